'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeWith } = require('./support/child');
const { load } = require('../lib/load');
const { targetOf, machine, packageName } = require('../lib/targets');

const root = path.join(__dirname, '..');
const NAMES = ['auricap', 'lumisip'];
const { version } = require('../package.json');
const release = path.join(root, 'build', 'Release');
const built = NAMES.every((name) => fs.existsSync(path.join(release, `${name}.node`)));
const here = targetOf(machine());
const unbuilt = !built
  ? 'auricap.node and lumisip.node are not both built here'
  : !here && 'no prebuilt package is made for this machine';
if (unbuilt) console.log(`skipped: ${unbuilt}`);

// An application folder with the package entry installed as npm lays it out: node_modules/
// pelora-native (the entry, lib/, package.json and `build`, { file in build/Release: source }),
// detect-libc beside it, and, with `platform` ({ version, files: { file: source } }), this
// machine's prebuilt package.
function application(t, { build = {}, platform } = {}) {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'entry-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  const modules = path.join(app, 'node_modules');
  const main = path.join(modules, 'pelora-native');
  fs.mkdirSync(path.join(main, 'build', 'Release'), { recursive: true });
  for (const file of ['index.js', 'index.mjs', 'package.json'])
    fs.copyFileSync(path.join(root, file), path.join(main, file));
  fs.cpSync(path.join(root, 'lib'), path.join(main, 'lib'), { recursive: true });
  fs.symlinkSync(path.dirname(require.resolve('detect-libc/package.json')), path.join(modules, 'detect-libc'));
  for (const [file, source] of Object.entries(build))
    fs.copyFileSync(source, path.join(main, 'build', 'Release', file));
  if (platform) {
    const dir = path.join(modules, packageName(here));
    fs.mkdirSync(dir);
    fs.writeFileSync(
      path.join(dir, 'package.json'),
      JSON.stringify({ name: packageName(here), version: platform.version }),
    );
    for (const [file, source] of Object.entries(platform.files)) {
      if (Buffer.isBuffer(source)) fs.writeFileSync(path.join(dir, file), source);
      else fs.copyFileSync(source, path.join(dir, file));
    }
  }
  return { app, main };
}

// { file: source } for both add-ons, the builds of build/Release.
const both = () => Object.fromEntries(NAMES.map((name) => [`${name}.node`, path.join(release, `${name}.node`)]));

// What `require('pelora-native')` answers in `app`, in a process of its own (an add-on loaded from
// two files would share its state): for each add-on the folder its .node file was loaded from,
// relative to node_modules, or its Error's message.
async function answers(app) {
  const { code, stdout, stderr } = await runNodeWith(
    [
      '-e',
      `const path = require('node:path');
       const entry = require('pelora-native');
       console.log(JSON.stringify(${JSON.stringify(NAMES)}.map((name) => {
         try { entry[name]; } catch (error) { return error.message; }
         const file = Object.keys(require.cache).find((file) => path.basename(file) === name + '.node');
         return path.relative(path.resolve('node_modules'), path.dirname(file));
       })));`,
    ],
    { cwd: app },
  );
  assert.equal(code, 0, stderr);
  return JSON.parse(stdout);
}

test(
  "the entry loads this machine's prebuilt package, else a build from source, else says what to do",
  { skip: unbuilt },
  async (t) => {
    const pkg = packageName(here);
    const prebuilt = [pkg, pkg];
    const fromSource = Array(2).fill(path.join('pelora-native', 'build', 'Release'));
    const rows = [
      { what: 'the prebuilt package', platform: { version, files: both() }, expect: prebuilt },
      { what: 'a build from source', build: both(), expect: fromSource },
      {
        what: 'the prebuilt package comes before a build',
        platform: { version, files: both() },
        build: both(),
        expect: prebuilt,
      },
      {
        what: 'a prebuilt package of another version is passed over',
        platform: { version: '0.0.1', files: both() },
        build: both(),
        expect: fromSource,
      },
      {
        what: 'nothing installed or built',
        expect: [
          [`${pkg} is not installed`, 'build/Release/auricap.node: not there', 'npm install', '--omit=optional'],
          [`${pkg} is not installed`, 'build/Release/lumisip.node: not there', 'npm install'],
        ],
      },
      {
        what: 'a prebuilt package of another version, and no build',
        platform: { version: '0.0.1', files: both() },
        expect: [[`${pkg} is 0.0.1, not ${version}`], [`${pkg} is 0.0.1, not ${version}`]],
      },
      {
        what: 'a file that does not load',
        platform: {
          version,
          files: { 'auricap.node': Buffer.from('not an add-on'), 'lumisip.node': both()['lumisip.node'] },
        },
        expect: [[`${pkg}/auricap.node: `, 'does not load', process.platform === 'linux' ? 'libpulse0' : ''], pkg],
      },
    ];
    for (const row of rows) {
      const { app } = application(t, row);
      const got = await answers(app);
      for (const [i, expected] of row.expect.entries()) {
        if (typeof expected === 'string') {
          assert.equal(got[i], expected, `${row.what}: ${NAMES[i]}`);
          continue;
        }
        assert.match(got[i], new RegExp(`^pelora-native: ${NAMES[i]} cannot be loaded on `), row.what);
        assert.match(got[i], /\nTried:\n[^]*\nPossible solutions:\n/, row.what);
        for (const part of expected)
          assert.ok(got[i].includes(part), `${row.what}: ${NAMES[i]} says "${part}":\n${got[i]}`);
      }
    }
  },
);

test('the Error names the package of each platform, or that none is made, and how to build there', () => {
  const rows = [
    {
      here: { platform: 'darwin', arch: 'arm64', libc: null },
      says: ['on darwin-arm64.', 'pelora-native-darwin-arm64 is not installed', 'vendor/Syphon.framework'],
    },
    { here: { platform: 'darwin', arch: 'x64', libc: null }, says: ['pelora-native-darwin-x64 is not installed'] },
    {
      here: { platform: 'linux', arch: 'x64', libc: 'glibc' },
      says: ['pelora-native-linux-x64-gnu is not installed', 'apt-get install libpulse-dev libpipewire-0.3-dev'],
    },
    {
      here: { platform: 'linux', arch: 'x64', libc: 'musl' },
      says: ['on linux-x64 (musl).', 'no prebuilt package is made for linux-x64 (musl)'],
      not: ['npm install pelora-native'],
    },
    {
      here: { platform: 'linux', arch: 'arm64', libc: 'glibc' },
      says: ['no prebuilt package is made for linux-arm64'],
    },
    { here: { platform: 'win32', arch: 'x64', libc: null }, says: ['no prebuilt package is made for win32-x64'] },
  ];
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'entry-'));
  try {
    for (const row of rows) {
      let message;
      assert.throws(
        () => load(empty, 'lumisip', row.here),
        (error) => ((message = error.message), error.code === 'PELORA_NATIVE_NOT_LOADED'),
      );
      for (const part of row.says)
        assert.ok(message.includes(part), `${row.here.platform}-${row.here.arch}: "${part}" in\n${message}`);
      for (const part of row.not ?? []) assert.ok(!message.includes(part), `"${part}" not in\n${message}`);
      assert.ok(message.includes(path.join(empty, 'build', 'Release', 'lumisip.node')), message);
    }
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});

test(
  'import gives the named and the default exports; an add-on that does not load throws at its first use',
  { skip: unbuilt },
  async (t) => {
    const script = (body) => [
      '--input-type=module',
      '-e',
      `import pelora, { auricap, lumisip } from 'pelora-native';\n${body}`,
    ];
    const { app } = application(t, { platform: { version, files: both() } });
    const loaded = await runNodeWith(
      script(`console.log(JSON.stringify({
        auricap: Object.keys(auricap), lumisip: Object.keys(lumisip),
        same: pelora.auricap === auricap && pelora.lumisip === lumisip, running: auricap.isRunning(),
      }));`),
      { cwd: app },
    );
    assert.equal(loaded.code, 0, loaded.stderr);
    const answer = JSON.parse(loaded.stdout);
    assert.deepEqual(answer.auricap, Object.keys(require('..').auricap));
    assert.deepEqual(answer.lumisip, Object.keys(require('..').lumisip));
    assert.equal(answer.same, true);
    assert.equal(answer.running, false);

    const { app: half } = application(t, {
      platform: { version, files: { 'auricap.node': both()['auricap.node'] } },
    });
    const partly = await runNodeWith(
      script(`console.log(auricap.isRunning());
        for (const use of [() => lumisip.listServers(), () => 'frames' in lumisip, () => Object.keys(lumisip)]) {
          try { use(); console.log('no error'); } catch (error) { console.log(error.message.split('\\n')[0]); }
        }`),
      { cwd: half },
    );
    assert.equal(partly.code, 0, partly.stderr);
    assert.deepEqual(partly.stdout.trim().split('\n'), [
      'false',
      ...Array(3).fill(`pelora-native: lumisip cannot be loaded on ${require('../lib/targets').describe(machine())}.`),
    ]);
  },
);

test(
  'the package entry loads both add-ons, their exports as they are and the JavaScript forms',
  { skip: built ? false : 'auricap.node and lumisip.node are not both built here' },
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
