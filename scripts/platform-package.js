#!/usr/bin/env node
// Writes the packages that a release publishes, ready for `npm publish`:
//
//   npm/<target>/        the prebuilt package of one platform (lib/targets.js):
//     package.json       pelora-native-<target>, the main package's version, with the os, cpu and
//                        (on Linux) libc fields that let npm install only it
//     auricap.node       stripped
//     lumisip.node       stripped; on macOS with Syphon.framework beside it, where its run path
//     Syphon.framework   @loader_path finds it (binding.gyp)
//   npm/pelora-native/   the main package: the files the clone's package.json lists, and its
//                        manifest with every prebuilt package named as an optional dependency at
//                        the same version, and without the clone's scripts and dev dependencies
//
// The clone's own package.json names no prebuilt package, so that `npm install` in a clone
// never fetches a published add-on in place of the one it builds, and `npm ci` there does not
// depend on what is published; for the same reason the clone itself refuses `npm publish`.
//
//   node scripts/platform-package.js               builds both add-ons here (warnings as errors,
//                                                  only what changed, so the test builds stay) and
//                                                  writes this machine's package and the main one
//   node scripts/platform-package.js --from DIR    the same from the auricap.node and
//                                                  lumisip.node in DIR, as they are
//   --target NAME   another target than this machine's (with --from): linux-x64-gnu, darwin-arm64, ...
//   --out DIR       the folder of the platform package, instead of npm/<target>
//
// Syphon.framework is taken from where the build takes it (GYP_DEFINES' syphon_framework_dir, else
// vendor/). npm leaves symbolic links out of a package, so the framework goes in as the real files
// of its Versions/ folders only: the add-on loads it by its install name,
// @rpath/Syphon.framework/Versions/A/Syphon, which needs none of the links.
// `npm run build:prebuilds`; CI writes linux-x64-gnu, the macOS workflow the darwin ones.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { TARGETS, targetOf, machine, describe, packageName } = require('../lib/targets');
const { syphonDir } = require('./addons-here');

const root = path.join(__dirname, '..');
const NAMES = ['auricap', 'lumisip'];

// The package.json of the prebuilt package of `target`, for the main package's manifest `main`.
function manifest(target, main) {
  const where = `${target.os}-${target.cpu}${target.libc ? ` (${target.libc})` : ''}`;
  return {
    name: packageName(target),
    version: main.version,
    description: `The prebuilt auricap.node and lumisip.node of ${main.name} for ${where}`,
    os: [target.os],
    cpu: [target.cpu],
    ...(target.libc ? { libc: [target.libc] } : {}),
    files: [...NAMES.map((name) => `${name}.node`), ...(target.os === 'darwin' ? ['Syphon.framework/'] : [])],
    // Loaded from its own folder by path, never bundled into an archive by package managers.
    preferUnplugged: true,
    engines: main.engines,
    license: main.license,
  };
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
}

// The manifest of the main package as published, from the clone's `main`.
function mainManifest(main) {
  const { scripts, devDependencies, ...published } = main;
  (void scripts, devDependencies);
  const optionalDependencies = Object.fromEntries(TARGETS.map((target) => [packageName(target), main.version]));
  return { ...published, optionalDependencies };
}

// Writes the main package into `out`: the files `npm pack` takes from the clone, and its manifest.
function writeMainPackage(out) {
  const main = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const packed = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, encoding: 'utf8' });
  if (packed.status !== 0) throw new Error(`npm pack --dry-run failed:\n${packed.stderr}`);
  fs.rmSync(out, { recursive: true, force: true });
  for (const { path: file } of JSON.parse(packed.stdout)[0].files) {
    if (file === 'package.json') continue;
    fs.mkdirSync(path.dirname(path.join(out, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(out, file));
  }
  fs.writeFileSync(path.join(out, 'package.json'), `${JSON.stringify(mainManifest(main), null, 2)}\n`);
}

// Copies the real files and folders of `from` to `to`, leaving out symbolic links.
function copyWithoutLinks(from, to) {
  fs.mkdirSync(to, { recursive: true });
  for (const entry of fs.readdirSync(from, { withFileTypes: true })) {
    if (entry.isSymbolicLink()) continue;
    const source = path.join(from, entry.name);
    if (entry.isDirectory()) copyWithoutLinks(source, path.join(to, entry.name));
    else fs.copyFileSync(source, path.join(to, entry.name));
  }
}

// Writes the package of `target` into `out` from the add-ons in `from`; answers the files written.
function writePackage({ target, from, out, syphon = syphonDir(root) }) {
  const main = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  for (const name of NAMES) {
    const file = path.join(from, `${name}.node`);
    if (!fs.existsSync(file)) throw new Error(`${file}: not there (both add-ons must be built)`);
    fs.copyFileSync(file, path.join(out, `${name}.node`));
  }
  if (target.os === 'darwin') {
    const framework = path.join(syphon, 'Syphon.framework');
    if (!fs.existsSync(path.join(framework, 'Versions')))
      throw new Error(`${framework}: no framework there (scripts/build-syphon.sh builds it)`);
    copyWithoutLinks(path.join(framework, 'Versions'), path.join(out, 'Syphon.framework', 'Versions'));
  }
  fs.writeFileSync(path.join(out, 'package.json'), `${JSON.stringify(manifest(target, main), null, 2)}\n`);
  fs.writeFileSync(
    path.join(out, 'README.md'),
    `# ${packageName(target)}\n\nThe prebuilt add-ons of [${main.name}](https://www.npmjs.com/package/${main.name}) ` +
      `for ${target.name}. Install ${main.name}, which installs this package where it fits and loads it.\n`,
  );
  return fs.readdirSync(out);
}

// Builds both add-ons here and strips copies of them into a staging folder, which it answers.
function buildHere() {
  const { buildAddons } = require('./build-native');
  const status = buildAddons();
  if (status !== 0) process.exit(status);
  const staging = path.join(root, 'build', 'platform-package');
  fs.rmSync(staging, { recursive: true, force: true });
  fs.mkdirSync(staging, { recursive: true });
  for (const name of NAMES) {
    const built = path.join(root, 'build', 'Release', `${name}.node`);
    if (!fs.existsSync(built)) {
      console.error(`platform-package: ${name}.node was not built here (see the lines above)`);
      process.exit(1);
    }
    const file = path.join(staging, `${name}.node`);
    fs.copyFileSync(built, file);
    if (process.platform === 'darwin') {
      run('strip', ['-Sx', file]);
      run('codesign', ['--force', '--sign', '-', file]); // stripping voids the linker's signature
    } else {
      run('strip', ['--strip-unneeded', file]);
    }
  }
  return staging;
}

module.exports = { manifest, mainManifest, writePackage, writeMainPackage };

if (require.main === module) {
  const args = process.argv.slice(2);
  if (args.includes('--refuse-clone')) {
    console.error(
      'pelora-native: the clone is not what a release publishes, since its package.json names no ' +
        'prebuilt package: run `npm run build:prebuilds` and publish npm/<target>/ and then ' +
        'npm/pelora-native/ (docs/contributing.md)',
    );
    process.exit(1);
  }
  const option = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const named = option('--target');
  const target = named ? TARGETS.find((t) => t.name === named) : targetOf(machine());
  if (!target) {
    console.error(
      `platform-package: no prebuilt package for ${named ?? describe(machine())}; ` +
        `the targets are ${TARGETS.map((t) => t.name).join(', ')}`,
    );
    process.exit(2);
  }
  const from = option('--from') ?? buildHere();
  const out = path.resolve(option('--out') ?? path.join(root, 'npm', target.name));
  writePackage({ target, from, out });
  for (const file of fs.readdirSync(out)) {
    const { size } = fs.statSync(path.join(out, file));
    console.log(
      `platform-package: ${path.relative(root, path.join(out, file))}${file.endsWith('.node') ? `, ${size} bytes` : ''}`,
    );
  }
  writeMainPackage(path.join(root, 'npm', 'pelora-native'));
  console.log('platform-package: npm/pelora-native/, the main package');
}
