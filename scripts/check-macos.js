#!/usr/bin/env node
// Checks the macOS platform files on a machine without the macOS SDK: each .mm file of a macos
// folder under src/ (src/auricap/macos, src/lumisip/macos, src/common/macos) is compiled, syntax only, as Objective-C++ with ARC against the
// project's own declarations of the frameworks (test/support/macos-decls), with Node-API and
// node-addon-api from the running Node and the package. Every warning is an error, and under ARC
// a message that no declaration provides is one anyway, so a misspelt selector, an argument of the
// wrong type or an undeclared function or constant fails the check.
//
// Each file is compiled for macOS at the deployment target of the add-on it is built into, and
// every declaration carries the macOS version that introduced it, so a call newer than the target
// fails too (-Werror=unguarded-availability). The C and C++ standard headers are the host's own,
// for the host's architecture: availability does not depend on the architecture.
//
// `node scripts/check-macos.js` checks every file and exits non-zero when one fails or when clang++
// is missing. test/macos-layers.test.js uses checkFile() on broken copies.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const srcDir = path.join(root, 'src');
// The folders that hold .mm files: the macOS layer of each add-on and what both share.
const macosDirs = ['auricap', 'lumisip', 'common'].map((part) => path.join(srcDir, part, 'macos'));
const declsDir = path.join(root, 'test/support/macos-decls');
const clang = process.env.CLANGXX || 'clang++';

// The deployment target of each platform file: that of the add-on it is built into (binding.gyp),
// the lower one for a file that both add-ons share.
const deploymentTargets = {
  'capture_service.mm': '13.0', // auricap
  'frame_service.mm': '12.0', // lumisip
  'system_log.mm': '12.0', // both
};

const flags = [
  '-fsyntax-only',
  '-x',
  'objective-c++',
  '-fobjc-arc',
  '-fblocks',
  '-Werror',
  '-Werror=unguarded-availability',
  '-Werror=unguarded-availability-new',
  // As the add-on builds: C++17, no exceptions, the project's warnings.
  '-std=c++17',
  '-fno-exceptions',
  '-Wall',
  '-Wextra',
  '-Wno-unused-parameter',
  // A message to a receiver whose class or protocol lacks the method, a message to a bare `id`
  // (which no declaration checks), and a selector literal that nothing declares.
  '-Werror=objc-method-access',
  '-Wobjc-messaging-id',
  '-Wundeclared-selector',
  '-DNAPI_VERSION=8',
  '-DNAPI_DISABLE_CPP_EXCEPTIONS',
  '-DNODE_ADDON_API_DISABLE_DEPRECATED',
];

function includeDirs() {
  return [
    declsDir,
    path.join(path.resolve(process.execPath, '../..'), 'include', 'node'),
    require('node-addon-api').include_dir,
  ];
}

// The host's C and C++ header folders, in the order clang++ searches them for the host; a macOS
// target would not look there by itself. Its own built-in headers it finds for any target.
let hostDirs;
function hostIncludeDirs() {
  if (hostDirs) return hostDirs;
  const probe = spawnSync(clang, ['-x', 'c++', '-std=c++17', '-E', '-v', '-'], {
    input: '',
    encoding: 'utf8',
  });
  const lines = probe.stderr.split('\n').map((line) => line.trim());
  const first = lines.indexOf('#include <...> search starts here:') + 1;
  const last = lines.indexOf('End of search list.');
  if (first === 0 || last < first) throw new Error(`check-macos: cannot read ${clang}'s header folders`);
  const builtIn = /\/clang\/[^/]+\/include$/;
  hostDirs = lines.slice(first, last).filter((dir) => !builtIn.test(dir));
  return hostDirs;
}

// The target triple of a macOS build at `version`, for the host's architecture.
const macosTarget = (version) => `${process.arch === 'arm64' ? 'arm64' : 'x86_64'}-apple-macos${version}`;

// How a macOS target and the host's C and C++ headers are made to meet: the target's own C++
// library folder (not on this machine) is not searched, the nullability words that the target
// predefines are names of the C library's own, and the C++ library expects the GNU extensions
// that a Linux compiler turns on for C++.
const hostHeaderFlags = ['-nostdinc++', '-U__nonnull', '-U__nullable', '-D_GNU_SOURCE'];

// The deployment target of a platform file, by its name.
function targetOf(file) {
  const target = deploymentTargets[path.basename(file)];
  if (!target) throw new Error(`check-macos: no deployment target for ${path.basename(file)}`);
  return target;
}

// Whether clang++ can be run here.
function haveClang() {
  const probe = spawnSync(clang, ['--version'], { encoding: 'utf8' });
  return probe.status === 0;
}

// Compiles one file for macOS at `target` (by default the file's own deployment target). Its quoted
// includes are looked up under src/, as the build looks them up, so a copy of a platform file
// elsewhere compiles as the original does. Resolves with the exit status and the diagnostics.
function checkFile(file, target = targetOf(file)) {
  const args = [`--target=${macosTarget(target)}`, ...flags, ...hostHeaderFlags, '-iquote', srcDir];
  for (const dir of includeDirs()) args.push('-I', dir);
  for (const dir of hostIncludeDirs()) args.push('-isystem', dir);
  args.push(file);
  return new Promise((resolve, reject) => {
    const child = spawn(clang, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let diagnostics = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (diagnostics += chunk));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, diagnostics }));
  });
}

// Every .mm file, in the order of their names.
function platformFiles() {
  return macosDirs
    .flatMap((dir) =>
      fs
        .readdirSync(dir)
        .filter((name) => name.endsWith('.mm'))
        .map((name) => path.join(dir, name)),
    )
    .sort((a, b) => path.basename(a).localeCompare(path.basename(b)));
}

// The path of the platform file with this name.
function platformFile(name) {
  const found = platformFiles().find((file) => path.basename(file) === name);
  if (!found) throw new Error(`check-macos: no platform file ${name}`);
  return found;
}

module.exports = { checkFile, haveClang, platformFiles, platformFile, targetOf };

async function main() {
  if (!haveClang()) {
    console.error(`check-macos: ${clang} is not installed`);
    return 1;
  }
  const files = platformFiles();
  if (files.length === 0) {
    console.error(`check-macos: no .mm files in ${macosDirs.join(', ')}`);
    return 1;
  }
  const results = await Promise.all(files.map((file) => checkFile(file)));
  let failed = 0;
  files.forEach((file, i) => {
    const name = path.relative(root, file);
    if (results[i].status === 0) {
      console.log(`ok ${name} (macOS ${targetOf(file)})`);
    } else {
      failed++;
      console.error(`FAIL ${name}\n${results[i].diagnostics}`);
    }
  });
  console.log(`${files.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

if (require.main === module) main().then((code) => process.exit(code));
