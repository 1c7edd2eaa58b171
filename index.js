'use strict';
// The package's entry: each add-on is loaded from build/Release on first use.
const path = require('node:path');

function load(name) {
  return require(path.join(__dirname, 'build', 'Release', `${name}.node`));
}

let auricap;
let lumisip;
Object.defineProperty(exports, 'auricap', {
  enumerable: true,
  get: () => (auricap ??= load('auricap')),
});
Object.defineProperty(exports, 'lumisip', {
  enumerable: true,
  get: () => (lumisip ??= load('lumisip')),
});
