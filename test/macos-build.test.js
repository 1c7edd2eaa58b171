'use strict';
// How the macOS add-ons are built and find Syphon.framework: the probe and run path that
// binding.gyp takes from scripts/syphon-framework.js, and on a Mac the built files themselves.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { defaultDir, found, rpath } = require('../scripts/syphon-framework');

const root = path.join(__dirname, '..');

test('the run path to the framework folder is relative to the add-on, so it travels with the package', () => {
  const rows = [
    [defaultDir, '@loader_path/../../vendor'],
    [path.join(root, 'build', 'Release'), '@loader_path'],
    [path.join(root, 'build', 'Release', 'Frameworks'), '@loader_path/Frameworks'],
    [path.join(root, '..', 'Frameworks'), '@loader_path/../../../Frameworks'],
  ];
  for (const [dir, expected] of rows) assert.equal(rpath(dir), expected, dir);
});

test('the probe finds the framework only inside the named folder', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'syphon-probe-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  assert.equal(found(dir), false);
  fs.mkdirSync(path.join(dir, 'Syphon.framework'));
  assert.equal(found(dir), true);
  assert.equal(found(path.join(dir, 'Syphon.framework')), false, 'the folder that holds it, not the framework');
});

const release = path.join(root, 'build', 'Release');
const mac = process.platform === 'darwin' ? false : 'the macOS add-ons are built on macOS';
const otool = (...args) => execFileSync('otool', args, { encoding: 'utf8' });

test('on a Mac the add-ons are built for the architecture of the Node that built them', { skip: mac }, () => {
  const arch = { arm64: 'arm64', x64: 'x86_64' }[process.arch];
  for (const name of ['auricap', 'lumisip']) {
    const file = path.join(release, `${name}.node`);
    if (!fs.existsSync(file)) continue; // lumisip.node without Syphon.framework
    assert.equal(execFileSync('lipo', ['-archs', file], { encoding: 'utf8' }).trim(), arch, name);
  }
});

const lumisip = path.join(release, 'lumisip.node');
const noLumisip = mac || (!fs.existsSync(lumisip) && 'lumisip.node is not built (no Syphon.framework)');
test(
  'on a Mac lumisip.node finds Syphon by a run path that travels, and links CoreGraphics',
  { skip: noLumisip },
  () => {
    const rpaths = [...otool('-l', lumisip).matchAll(/cmd LC_RPATH\n\s+cmdsize \d+\n\s+path (\S+)/g)].map((m) => m[1]);
    const named = /(?:^|\s)syphon_framework_dir=(\S+)/.exec(process.env.GYP_DEFINES ?? '');
    assert.ok(rpaths.includes(rpath(named ? named[1] : defaultDir)), rpaths.join(', '));
    // Beside the add-on: where the prebuilt darwin package carries the framework.
    assert.ok(rpaths.includes('@loader_path'), rpaths.join(', '));
    assert.ok(rpaths.includes('@executable_path/../Frameworks'), rpaths.join(', '));
    assert.deepEqual(
      rpaths.filter((entry) => entry.startsWith('/')),
      [],
      'no path of the build machine',
    );
    const libraries = otool('-L', lumisip);
    assert.match(libraries, /@rpath\/Syphon\.framework\//);
    assert.match(libraries, /CoreGraphics\.framework\//);
  },
);
