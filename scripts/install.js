#!/usr/bin/env node
// The package's install step. Where the prebuilt auricap.node and lumisip.node for this platform,
// architecture and C library are in prebuilds/ and load, there is nothing to build, and no
// compiler is needed. Otherwise, or with `npm install --build-from-source`, both are built from
// source (scripts/build-native.js), with warnings as errors only in a clone of the project.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { paths, target } = require('../lib/load');
const { build } = require('./build-native');

const root = path.join(__dirname, '..');
const NAMES = ['auricap', 'lumisip'];

// Why the prebuilt add-on `name` cannot be used here, or null. It is loaded in a child process,
// so that one whose libraries are missing (libpulse, libpipewire) is found out now.
function unusable(name) {
  const { prebuilt } = paths(root, name);
  if (!fs.existsSync(prebuilt)) return `no prebuilt ${name} for ${target()}`;
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', prebuilt], { encoding: 'utf8' });
  if (probe.status === 0) return null;
  const reason = probe.stderr.split('\n').find((line) => /Error/.test(line)) ?? `exit ${probe.status}`;
  return `the prebuilt ${name} does not load here: ${reason.trim()}`;
}

function main() {
  const log = (line) => console.log(`pelora-native: ${line}`);
  let reason = process.env.npm_config_build_from_source === 'true' ? 'building from source, as asked' : null;
  if (!reason) {
    const reasons = NAMES.map(unusable).filter(Boolean);
    if (reasons.length === 0) {
      log(`using the prebuilt ${NAMES.join(' and ')} for ${target()}`);
      return 0;
    }
    reason = reasons.join('; ');
  }
  log(`${reason}: building ${NAMES.join(' and ')} from source`);
  return build({ werror: fs.existsSync(path.join(root, '.git')) });
}

process.exit(main());
