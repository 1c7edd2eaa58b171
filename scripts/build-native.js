#!/usr/bin/env node
// Builds with node-gyp against the running Node's own headers, so nothing is downloaded.
//
//   node scripts/build-native.js              auricap.node and lumisip.node, building only what
//                                             changed; `npm install` in a clone runs this (prepare)
//   node scripts/build-native.js --test       those and every test build (stand-ins, checks,
//                                             fixtures, benchmark programs), building only what
//                                             changed; `npm test` runs this first
//   node scripts/build-native.js --sanitize   the test builds and their sanitizer variants, from clean
//   --no-werror                               warnings are not errors
//
// Before building, it says which of the two add-ons this machine has what it takes to build
// (scripts/addons-here.js); it builds those, and ends with a line naming what was built, what was
// not and what to install for the rest. With neither buildable it runs no compiler and succeeds,
// so that a clone without the development packages still installs (its lint and JavaScript
// checks work; the suites of an add-on that is not built skip).
//
// GYP_DEFINES from the environment are passed on (e.g. syphon_framework_dir on macOS).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonsHere, summary } = require('./addons-here');

const root = path.join(__dirname, '..');
const nodedir = path.resolve(process.execPath, '../..');

function nodeGyp() {
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    // Without dev dependencies: use the node-gyp that npm carries.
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

// Builds in `cwd` (the package folder). test: the test builds too; sanitize: the sanitizer
// variants too, from clean; werror: warnings are errors; targets: only these targets (e.g. the
// stand-ins, which need nothing the unit tests need). Answers the exit status.
function build({ test = false, sanitize = false, werror = true, targets = [], cwd = root } = {}) {
  const defines = [process.env.GYP_DEFINES, `werror=${werror ? 1 : 0}`];
  if (test || sanitize) defines.push('test_builds=1');
  if (sanitize) defines.push('sanitize=1');
  const env = { ...process.env, GYP_DEFINES: defines.filter(Boolean).join(' ') };
  if (sanitize) return run(['rebuild', '-j', 'max'], env, cwd);
  const status = run(['configure'], env, cwd);
  return status || run(['build', '-j', 'max', ...targets], env, cwd);
}

// The two add-ons as `npm install` in a clone and `npm run build` make them: only those this
// machine can build, and a summary of what was and was not built. Answers the exit status.
function buildAddons({ werror = true, cwd = root } = {}) {
  const log = (line) => console.log(`pelora-native: ${line}`);
  const addons = addonsHere(cwd);
  let status = 0;
  if (addons.some((addon) => addon.buildable)) status = build({ werror, cwd });
  const built = addons.map((addon) => ({
    ...addon,
    built: status === 0 && addon.buildable && fs.existsSync(path.join(cwd, 'build', 'Release', `${addon.name}.node`)),
  }));
  for (const line of summary(built)) log(line);
  return status;
}

module.exports = { build, buildAddons };

if (require.main === module) {
  const flags = new Set(process.argv.slice(2));
  const werror = !flags.has('--no-werror');
  if (flags.has('--test') || flags.has('--sanitize')) {
    process.exit(build({ test: flags.has('--test'), sanitize: flags.has('--sanitize'), werror }));
  }
  process.exit(buildAddons({ werror }));
}
