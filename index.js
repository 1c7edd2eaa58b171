'use strict';
// The package's entry: { auricap, lumisip }, each add-on loaded on first use, with its exports as
// they are and the JavaScript forms written over them (lib/auricap.js, lib/lumisip.js).
const path = require('node:path');
const { auricapFace } = require('./lib/auricap');
const { lumisipFace } = require('./lib/lumisip');

const BUILD = path.join(__dirname, 'build', 'Release');

// ---- macOS: where Syphon.framework goes ----
// On macOS lumisip.node is built only where the build finds Syphon.framework (binding.gyp).
function missingBuildHint(name) {
  if (name !== 'lumisip' || process.platform !== 'darwin') return '';
  return (
    ` On macOS it is built only where Syphon.framework is found: put the framework at ` +
    `${path.join(__dirname, 'vendor', 'Syphon.framework')} (or name the folder that holds it with ` +
    `GYP_DEFINES="syphon_framework_dir=/path/to/folder"), then run \`npm install\` again.`
  );
}
// ---- end of macOS ----

function load(name) {
  const file = path.join(BUILD, `${name}.node`);
  try {
    return require(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error(
      `${name}: the native build ${file} is missing. Build it with \`npm install\` ` +
        `(or \`npm run build\`) in ${__dirname}.${missingBuildHint(name)}`,
    );
  }
}

const faces = { auricap: auricapFace, lumisip: lumisipFace };
const loaded = {};
for (const name of ['auricap', 'lumisip']) {
  Object.defineProperty(exports, name, {
    enumerable: true,
    get: () => (loaded[name] ??= faces[name](load(name))),
  });
}
