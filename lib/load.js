'use strict';
// Finds and loads one of the package's two add-ons, in this order:
//   1. build/Release/<name>.node: a build from source (an install that compiled, or a clone);
//   2. prebuilds/<platform>-<arch>/<name>.napi[.<libc>].node: the add-on prebuilt for this
//      platform and architecture and, on Linux, this C library (glibc or musl), in the folder
//      layout of prebuildify and node-gyp-build, with the add-on's name first in the file name.
// scripts/install.js uses the same paths to decide whether an install needs a compiler.
const fs = require('node:fs');
const path = require('node:path');

let libcFamily;
// The C library of this process on Linux: 'glibc' or 'musl'; null elsewhere.
function libc() {
  if (process.platform !== 'linux') return null;
  libcFamily ??= process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
  return libcFamily;
}

// Where `name` is looked for under the package folder `root`: { build, prebuilt }.
function paths(root, name) {
  const tags = ['napi', libc()].filter(Boolean).join('.');
  return {
    build: path.join(root, 'build', 'Release', `${name}.node`),
    prebuilt: path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, `${name}.${tags}.node`),
  };
}

// What this machine is, as a prebuild's folder and tags name it.
const target = () => [`${process.platform}-${process.arch}`, libc()].filter(Boolean).join(', ');

// ---- macOS: where Syphon.framework goes ----
// On macOS lumisip.node is built only where the build finds Syphon.framework (binding.gyp).
function missingBuildHint(root, name) {
  if (name !== 'lumisip' || process.platform !== 'darwin') return [];
  return [
    `On macOS it is built only where Syphon.framework is found: put the framework at ` +
      `${path.join(root, 'vendor', 'Syphon.framework')} (or name the folder that holds it with ` +
      `GYP_DEFINES="syphon_framework_dir=/path/to/folder"), then run \`npm install\` again.`,
  ];
}
// ---- end of macOS ----

// The add-on `name` of the package in `root`; an Error that says what was looked for and how to
// build it where neither file loads.
function load(root, name) {
  const { build, prebuilt } = paths(root, name);
  const failures = [];
  for (const file of [build, prebuilt]) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (error) {
      failures.push(`  ${file}: ${error.message.split('\n')[0]}`);
    }
  }
  throw new Error(
    [
      `${name}: no build of it loads here (${target()}). Looked for ${build}, then ${prebuilt}.`,
      ...failures,
      `Build it from source with \`npm install\` (or \`npm rebuild\`) in ${root}: that needs a C++17 ` +
        'compiler, make and Python 3, and on Linux libpulse-dev (auricap) or libpipewire-0.3-dev (lumisip).',
      ...missingBuildHint(root, name),
    ].join('\n'),
  );
}

module.exports = { load, paths, libc, target };
