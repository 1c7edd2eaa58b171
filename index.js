'use strict';
// The package's entry: { auricap, lumisip }, each add-on loaded from build/Release on first use.
const path = require('node:path');

const BUILD = path.join(__dirname, 'build', 'Release');

function load(name) {
  const file = path.join(BUILD, `${name}.node`);
  try {
    return require(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error(
      `${name}: the native build ${file} is missing. Build it with \`npm install\` ` +
        `(or \`npm run build\`) in ${__dirname}.`,
    );
  }
}

const loaded = {};
for (const name of ['auricap', 'lumisip']) {
  Object.defineProperty(exports, name, {
    enumerable: true,
    get: () => (loaded[name] ??= load(name)),
  });
}
