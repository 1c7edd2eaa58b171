#!/usr/bin/env node
// Builds the add-ons with node-gyp against the running Node's own headers, so nothing is
// downloaded. `--sanitize` also builds the sanitizer variants of the stand-in builds.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const nodedir = path.resolve(process.execPath, '../..');
const sanitize = process.argv.includes('--sanitize');

function nodeGyp() {
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    // Installed as a dependency without dev dependencies: use the node-gyp that npm carries.
    if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
    throw new Error('node-gyp not found: run `npm install` in the package folder');
  }
}

const env = { ...process.env };
if (sanitize) env.GYP_DEFINES = [env.GYP_DEFINES, 'sanitize=1'].filter(Boolean).join(' ');
const result = spawnSync(process.execPath, [nodeGyp(), 'rebuild', `--nodedir=${nodedir}`, '-j', 'max'], {
  cwd: path.join(__dirname, '..'),
  env,
  stdio: 'inherit',
});
process.exit(result.status === null ? 1 : result.status);
