'use strict';
// The package's entry: { auricap, lumisip }, each add-on loaded on first use, with its exports as
// they are and the JavaScript forms written over them (lib/auricap.js, lib/lumisip.js).
const path = require('node:path');
const { auricapFace } = require('./lib/auricap');
const { lumisipFace } = require('./lib/lumisip');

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

const faces = { auricap: auricapFace, lumisip: lumisipFace };
const loaded = {};
for (const name of ['auricap', 'lumisip']) {
  Object.defineProperty(exports, name, {
    enumerable: true,
    get: () => (loaded[name] ??= faces[name](load(name))),
  });
}
