#!/usr/bin/env node
// Builds auricap.node and lumisip.node for this platform and architecture from clean (warnings as
// errors), strips them and puts them where lib/load.js looks for prebuilt add-ons:
// prebuilds/<platform>-<arch>/<name>.napi[.<libc>].node. Fails unless both were built.
// prebuilds/<platform>-<arch>/ is as deep as build/Release/, so run paths relative to the add-on
// (lumisip.node's to Syphon.framework in vendor/) hold for the prebuilt one too.
// `npm run build:prebuilds`; CI makes the linux-x64 ones, the macOS workflow the darwin-arm64 ones.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { paths } = require('../lib/load');
const { build } = require('./build-native');

const root = path.join(__dirname, '..');

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
}

const status = build();
if (status !== 0) process.exit(status);
for (const name of ['auricap', 'lumisip']) {
  const { build: built, prebuilt } = paths(root, name);
  if (!fs.existsSync(built)) {
    console.error(
      `prebuild: ${name}.node was not built here (on Linux it needs ${name === 'auricap' ? 'libpulse-dev' : 'libpipewire-0.3-dev'})`,
    );
    process.exit(1);
  }
  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  fs.copyFileSync(built, prebuilt);
  if (process.platform === 'darwin') {
    run('strip', ['-Sx', prebuilt]);
    run('codesign', ['--force', '--sign', '-', prebuilt]); // stripping voids the linker's signature
  } else {
    run('strip', ['--strip-unneeded', prebuilt]);
  }
  console.log(`prebuild: ${path.relative(root, prebuilt)}, ${fs.statSync(prebuilt).size} bytes`);
}
