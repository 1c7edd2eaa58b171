// The package's entry for `import`: the same objects as `require('pelora-native')` gives, as named
// exports and as the default export (index.js, whose add-ons load on first use).
//
// A named export has to be bound when the module is imported, so each add-on is loaded then. One
// that does not load here is exported as an object whose every use throws the loader's Error, so
// that an application that imports both but uses only one (auricap on a Mac without Syphon, say)
// starts all the same, and hears why at its first use of the other. Runs on the importing thread.
import { createRequire } from 'node:module';

const pelora = createRequire(import.meta.url)('./index.js');

function loaded(name) {
  try {
    return pelora[name];
  } catch (error) {
    const fail = () => {
      throw error;
    };
    return new Proxy(
      {},
      { get: fail, has: fail, ownKeys: fail, getOwnPropertyDescriptor: fail, set: fail, defineProperty: fail },
    );
  }
}

export const auricap = loaded('auricap');
export const lumisip = loaded('lumisip');
export default pelora;
