'use strict';
// The prebuilt packages' names and manifests, as npm chooses among them, and the layout
// scripts/platform-package.js writes (for macOS with Syphon.framework beside lumisip.node), as
// `npm pack` would ship it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { TARGETS, targetOf, packageName } = require('../lib/targets');
const { manifest, mainManifest } = require('../scripts/platform-package');

const root = path.join(__dirname, '..');
const main = require('../package.json');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layout-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('each machine finds its prebuilt package, and the published main package names each at its version', () => {
  const rows = [
    [{ platform: 'linux', arch: 'x64', libc: 'glibc' }, 'pelora-native-linux-x64-gnu'],
    [{ platform: 'linux', arch: 'x64', libc: 'musl' }, null],
    [{ platform: 'linux', arch: 'arm64', libc: 'glibc' }, null],
    [{ platform: 'darwin', arch: 'arm64', libc: null }, 'pelora-native-darwin-arm64'],
    [{ platform: 'darwin', arch: 'x64', libc: null }, 'pelora-native-darwin-x64'],
    [{ platform: 'win32', arch: 'x64', libc: null }, null],
  ];
  for (const [machine, expected] of rows) {
    const target = targetOf(machine);
    assert.equal(target && packageName(target), expected, JSON.stringify(machine));
  }
  // As published; the clone's own manifest names none, so that a clone builds its own.
  const published = mainManifest(main);
  assert.deepEqual(
    published.optionalDependencies,
    Object.fromEntries(TARGETS.map((target) => [packageName(target), main.version])),
  );
  assert.equal(main.optionalDependencies, undefined);
  assert.equal(published.scripts, undefined, 'no install script, nor any other');
  assert.equal(published.devDependencies, undefined);
  assert.equal(published.gypfile, false, 'npm does not run node-gyp on its own');
  assert.equal(published.private, undefined, 'publishable');
  assert.deepEqual(published.exports, main.exports);
});

test('a prebuilt package declares the os, cpu and libc that npm installs it on', () => {
  const rows = [
    ['linux-x64-gnu', { os: ['linux'], cpu: ['x64'], libc: ['glibc'] }, ['auricap.node', 'lumisip.node']],
    ['darwin-arm64', { os: ['darwin'], cpu: ['arm64'] }, ['auricap.node', 'lumisip.node', 'Syphon.framework/']],
    ['darwin-x64', { os: ['darwin'], cpu: ['x64'] }, ['auricap.node', 'lumisip.node', 'Syphon.framework/']],
  ];
  for (const [name, fields, files] of rows) {
    const written = manifest(
      TARGETS.find((target) => target.name === name),
      main,
    );
    assert.deepEqual({ os: written.os, cpu: written.cpu, libc: written.libc }, { libc: undefined, ...fields }, name);
    assert.equal(written.name, `pelora-native-${name}`);
    assert.equal(written.version, main.version);
    assert.equal(written.license, main.license);
    assert.deepEqual(written.files, files, name);
    assert.equal(written.main ?? written.scripts, undefined, `${name} has nothing to run`);
  }
});

test('the darwin package carries Syphon.framework beside lumisip.node, its real files only, as npm packs it', (t) => {
  // Add-ons and a framework laid out as Xcode builds one: Versions/A with the links beside it.
  const dir = tempDir(t);
  const addons = path.join(dir, 'addons');
  fs.mkdirSync(addons);
  for (const name of ['auricap', 'lumisip']) fs.writeFileSync(path.join(addons, `${name}.node`), `${name} for darwin`);
  const framework = path.join(dir, 'vendor', 'Syphon.framework');
  fs.mkdirSync(path.join(framework, 'Versions', 'A', 'Resources'), { recursive: true });
  fs.mkdirSync(path.join(framework, 'Versions', 'A', 'Headers'));
  fs.writeFileSync(path.join(framework, 'Versions', 'A', 'Syphon'), 'the library');
  fs.writeFileSync(path.join(framework, 'Versions', 'A', 'Resources', 'Info.plist'), '<plist/>');
  fs.writeFileSync(path.join(framework, 'Versions', 'A', 'Headers', 'Syphon.h'), '// header');
  fs.symlinkSync('A', path.join(framework, 'Versions', 'Current'));
  for (const link of ['Syphon', 'Resources', 'Headers'])
    fs.symlinkSync(path.join('Versions', 'Current', link), path.join(framework, link));

  const out = path.join(dir, 'package');
  const script = spawnSync(
    process.execPath,
    [path.join(root, 'scripts', 'platform-package.js'), '--target', 'darwin-arm64', '--from', addons, '--out', out],
    { encoding: 'utf8', env: { ...process.env, GYP_DEFINES: `syphon_framework_dir=${path.dirname(framework)}` } },
  );
  assert.equal(script.status, 0, script.stderr);
  const packed = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: out, encoding: 'utf8' });
  assert.equal(packed.status, 0, packed.stderr);
  const [result] = JSON.parse(packed.stdout);
  assert.equal(result.name, 'pelora-native-darwin-arm64');
  assert.deepEqual(result.files.map((file) => file.path).sort(), [
    'README.md',
    // The install name the add-on links, @rpath/Syphon.framework/Versions/A/Syphon, found by its
    // run path @loader_path (test/macos-build.test.js checks that on a Mac).
    'Syphon.framework/Versions/A/Headers/Syphon.h',
    'Syphon.framework/Versions/A/Resources/Info.plist',
    'Syphon.framework/Versions/A/Syphon',
    'auricap.node',
    'lumisip.node',
    'package.json',
  ]);
});
