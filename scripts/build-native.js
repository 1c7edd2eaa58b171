#!/usr/bin/env node
// Builds with node-gyp against the running Node's own headers, so nothing is downloaded.
//
//   node scripts/build-native.js              auricap.node and lumisip.node, from clean
//   node scripts/build-native.js --test       those and every test build (stand-ins, checks,
//                                             fixtures, benchmark programs), building only what
//                                             changed; `npm test` runs this first
//   node scripts/build-native.js --sanitize   the test builds and their sanitizer variants, from clean
//   --no-werror                               warnings are not errors (an application's install)
//
// GYP_DEFINES from the environment are passed on (e.g. syphon_framework_dir on macOS).
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');
const nodedir = path.resolve(process.execPath, '../..');

function nodeGyp() {
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    // Installed as a dependency without dev dependencies: use the node-gyp that npm carries.
    if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
    throw new Error('node-gyp not found: run `npm install` in the package folder');
  }
}

// Runs node-gyp with `args` in `cwd`; answers its exit status.
function run(args, env, cwd) {
  const result = spawnSync(process.execPath, [nodeGyp(), ...args, `--nodedir=${nodedir}`], {
    cwd,
    env,
    stdio: 'inherit',
  });
  return result.status === null ? 1 : result.status;
}

// Builds in `cwd` (the package folder). test: the test builds too, incrementally; sanitize: the
// sanitizer variants too, from clean; werror: warnings are errors; targets: with test, only these
// of the test builds (e.g. the stand-ins, which need nothing the unit tests need). Answers the
// exit status.
function build({ test = false, sanitize = false, werror = true, targets = [], cwd = root } = {}) {
  const defines = [process.env.GYP_DEFINES, `werror=${werror ? 1 : 0}`];
  if (test || sanitize) defines.push('test_builds=1');
  if (sanitize) defines.push('sanitize=1');
  const env = { ...process.env, GYP_DEFINES: defines.filter(Boolean).join(' ') };
  if (test && !sanitize) {
    const status = run(['configure'], env, cwd);
    return status || run(['build', '-j', 'max', ...targets], env, cwd);
  }
  return run(['rebuild', '-j', 'max'], env, cwd);
}

module.exports = { build };

if (require.main === module) {
  const flags = new Set(process.argv.slice(2));
  process.exit(
    build({ test: flags.has('--test'), sanitize: flags.has('--sanitize'), werror: !flags.has('--no-werror') }),
  );
}
