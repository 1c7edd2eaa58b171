'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNode } = require('./support/child');

const root = path.join(__dirname, '..');
const NAMES = ['auricap', 'lumisip'];
const built = NAMES.filter((name) => fs.existsSync(path.join(root, 'build', 'Release', `${name}.node`)));
const unbuilt = built.length === 2 ? null : 'auricap.node and lumisip.node are not both built here';
if (unbuilt) console.log(`skipped: ${unbuilt}`);

// A copy of the package entry in a folder of its own, with `files` ({ relative path: source }).
function entryCopy(t, files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'entry-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  for (const [file, source] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(source, path.join(dir, file));
  }
  return dir;
}

test('with no build, the entry names what it looked for and the command that builds it', (t) => {
  const dir = entryCopy(t);
  const entry = require(dir);
  assert.deepEqual(Object.keys(entry), NAMES);
  for (const name of NAMES) {
    assert.throws(
      () => entry[name],
      (error) =>
        error.message.startsWith(`${name}: `) &&
        error.message.includes(path.join(dir, 'build', 'Release', `${name}.node`)) &&
        error.message.includes(path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`)) &&
        error.message.includes('npm install') &&
        !error.message.includes('Syphon'),
    );
  }

  // On macOS lumisip.node is not built without Syphon.framework: the message says where it goes.
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { ...platform, value: 'darwin' });
  try {
    assert.throws(
      () => entry.lumisip,
      (error) => error.message.includes(path.join(dir, 'vendor', 'Syphon.framework')),
    );
    assert.throws(
      () => entry.auricap,
      (error) => !error.message.includes('Syphon'),
    );
  } finally {
    Object.defineProperty(process, 'platform', platform);
  }
});

test(
  'the entry loads a build from source first, else the prebuild of this platform, architecture and C library',
  { skip: unbuilt ?? false },
  async (t) => {
    const here = `prebuilds/${process.platform}-${process.arch}`;
    const tags = process.platform === 'linux' ? 'napi.glibc' : 'napi';
    const real = (name) => path.join(root, 'build', 'Release', `${name}.node`);
    const sim = (name) => path.join(root, 'build', 'Release', `${name}_sim.node`);
    const rows = [
      { what: 'this platform', files: { [`${here}/NAME.${tags}.node`]: real }, loads: 'prebuilt' },
      {
        what: 'a build beside it wins',
        files: { [`${here}/NAME.${tags}.node`]: sim, 'build/Release/NAME.node': real },
        loads: 'built',
      },
      {
        what: 'another architecture',
        files: { [`prebuilds/${process.platform}-nonesuch/NAME.${tags}.node`]: real },
        loads: null,
      },
      ...(process.platform === 'linux'
        ? [{ what: 'another C library', files: { [`${here}/NAME.napi.musl.node`]: real }, loads: null }]
        : []),
    ];
    for (const row of rows) {
      const files = {};
      for (const name of NAMES) {
        for (const [file, source] of Object.entries(row.files)) files[file.replace('NAME', name)] = source(name);
      }
      const dir = entryCopy(t, files);
      // A process of its own: an add-on loaded from two files would share its state.
      const { code, stdout, stderr } = await runNode(`
      const entry = require(${JSON.stringify(dir)});
      console.log(JSON.stringify(${JSON.stringify(NAMES)}.map((name) => {
        try { return 'simulator' in entry[name] ? 'stand-in' : 'real'; } catch (error) { return error.message.split('\\n')[0]; }
      })));
    `);
      assert.equal(code, 0, stderr);
      const answers = JSON.parse(stdout);
      if (row.loads) assert.deepEqual(answers, ['real', 'real'], row.what);
      else
        for (const [i, answer] of answers.entries())
          assert.match(answer, new RegExp(`^${NAMES[i]}: no build of it loads here`), row.what);
    }
  },
);

test(
  'the package entry loads both add-ons, their exports as they are and the JavaScript forms',
  { skip: unbuilt ?? false },
  () => {
    const { auricap, lumisip } = require('..');
    const native = {
      auricap: require('../build/Release/auricap.node'),
      lumisip: require('../build/Release/lumisip.node'),
    };
    assert.deepEqual(Object.keys(auricap), [...Object.keys(native.auricap), 'apps', 'capture']);
    assert.deepEqual(Object.keys(native.auricap), [
      'hasPermission',
      'requestPermission',
      'listApps',
      'start',
      'stop',
      'isRunning',
    ]);
    assert.deepEqual(Object.keys(lumisip), [...Object.keys(native.lumisip), 'frames', 'watch']);
    assert.deepEqual(Object.keys(native.lumisip), [
      'initDirectory',
      'listServers',
      'connect',
      'disconnect',
      'grabFrame',
      'getFrameSize',
      'stopAll',
      'servers',
      'watchClient',
      'unwatchClient',
      'refWatchClient',
    ]);
    // start, stop and stopAll are passed through so that capture() and frames() hear of them; the
    // rest are the add-ons' own.
    for (const name of ['hasPermission', 'requestPermission', 'listApps', 'isRunning'])
      assert.equal(auricap[name], native.auricap[name], name);
    for (const name of Object.keys(native.lumisip).filter((name) => name !== 'stopAll'))
      assert.equal(lumisip[name], native.lumisip[name], name);
    assert.equal(lumisip.stopAll(), undefined);
    assert.equal(require('..').auricap, auricap, 'loaded once');
  },
);
