#!/usr/bin/env node
// Checks the macOS platform files on a machine without the macOS SDK: each .mm file of
// src/main/native/platform/macos is compiled, syntax only, as Objective-C++ with ARC against the
// project's own declarations of the frameworks (test/support/macos-decls), with Node-API and
// node-addon-api from the running Node and the package. Every warning is an error, and under ARC
// a message that no declaration provides is one anyway, so a misspelt selector, an argument of the
// wrong type or an undeclared function or constant fails the check.
//
// `node scripts/check-macos.js` checks every file and exits non-zero when one fails or when clang++
// is missing. test/macos-layers.test.js uses checkFile() on broken copies.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const macosDir = path.join(root, 'src/main/native/platform/macos');
const declsDir = path.join(root, 'test/support/macos-decls');
const clang = process.env.CLANGXX || 'clang++';

const flags = [
  '-fsyntax-only',
  '-x',
  'objective-c++',
  '-fobjc-arc',
  '-fblocks',
  '-fobjc-runtime=macosx-13.0',
  '-Werror',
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

// Whether clang++ can be run here.
function haveClang() {
  const probe = spawnSync(clang, ['--version'], { encoding: 'utf8' });
  return probe.status === 0;
}

// Compiles one file. Its quoted includes are also looked up from the platform folder, so a copy
// of a platform file elsewhere compiles as the original does. Resolves with the exit status and
// the diagnostics.
function checkFile(file) {
  const args = [...flags, '-iquote', macosDir];
  for (const dir of includeDirs()) args.push('-I', dir);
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

function platformFiles() {
  return fs
    .readdirSync(macosDir)
    .filter((name) => name.endsWith('.mm'))
    .sort()
    .map((name) => path.join(macosDir, name));
}

module.exports = { checkFile, haveClang, platformFiles, macosDir };

async function main() {
  if (!haveClang()) {
    console.error(`check-macos: ${clang} is not installed`);
    return 1;
  }
  const files = platformFiles();
  if (files.length === 0) {
    console.error(`check-macos: no .mm files in ${macosDir}`);
    return 1;
  }
  const results = await Promise.all(files.map(checkFile));
  let failed = 0;
  files.forEach((file, i) => {
    const name = path.relative(root, file);
    if (results[i].status === 0) {
      console.log(`ok ${name}`);
    } else {
      failed++;
      console.error(`FAIL ${name}\n${results[i].diagnostics}`);
    }
  });
  console.log(`${files.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

if (require.main === module) main().then((code) => process.exit(code));
