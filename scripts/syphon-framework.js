#!/usr/bin/env node
// Where lumisip.node finds Syphon.framework on macOS, for binding.gyp and the package entry.
//
//   node scripts/syphon-framework.js found DIR   1 where DIR/Syphon.framework is there, else 0
//   node scripts/syphon-framework.js rpath DIR   the run path to DIR relative to the add-on
//                                                (@loader_path/...), which travels with the package
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
// The folder of the built add-ons (node-gyp's build/Release, or build/Debug: as deep).
const addonDir = path.join(root, 'build', 'Release');
// Where the build looks when GYP_DEFINES names no other folder.
const defaultDir = path.join(root, 'vendor');

const found = (dir) => fs.existsSync(path.join(dir, 'Syphon.framework'));

function rpath(dir) {
  const relative = path.relative(addonDir, path.resolve(dir));
  return relative ? `@loader_path/${relative.split(path.sep).join('/')}` : '@loader_path';
}

module.exports = { defaultDir, found, rpath };

if (require.main === module) {
  const [command, dir] = process.argv.slice(2);
  if (!dir || !['found', 'rpath'].includes(command)) {
    console.error('usage: syphon-framework.js found|rpath DIR');
    process.exit(2);
  }
  process.stdout.write(command === 'found' ? (found(dir) ? '1' : '0') : rpath(dir));
}
