'use strict';
// The package's entry for `require`: { auricap, lumisip }, each add-on loaded on first use
// (lib/load.js: this platform's prebuilt package, else a build from source), with its exports as
// they are and the JavaScript forms written over them (lib/auricap.js, lib/lumisip.js). The entry
// for `import` is index.mjs.
const { load } = require('./lib/load');
const { auricapFace } = require('./lib/auricap');
const { lumisipFace } = require('./lib/lumisip');

const faces = { auricap: auricapFace, lumisip: lumisipFace };
const loaded = {};
for (const name of ['auricap', 'lumisip']) {
  Object.defineProperty(exports, name, {
    enumerable: true,
    get: () => (loaded[name] ??= faces[name](load(__dirname, name))),
  });
}
