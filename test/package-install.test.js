'use strict';
// The package as an application gets it: `npm pack`, then `npm install` of the tarball into a
// fresh project with a fresh HOME, once with the prebuilt add-ons and no compiler on the PATH, once
// without prebuilt add-ons and with a compiler. Run by `bash .ci/run package` (PELORA_PACKAGE_TEST=1,
// after `npm run build:prebuilds`); it needs the npm registry for node-addon-api.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { paths } = require('../lib/load');

const root = path.join(__dirname, '..');
const NAMES = ['auricap', 'lumisip'];
const skip = process.env.PELORA_PACKAGE_TEST ? false : 'the packaging test runs in `bash .ci/run package`';
if (skip) console.log(`skipped: ${skip}`);

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600000, maxBuffer: 64 << 20, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// npm pack of `folder` into `into`: { file, size, unpackedSize, entryCount, files }.
function pack(folder, into) {
  const { stdout } = run('npm', ['pack', '--json', '--pack-destination', into, folder], { cwd: into });
  const [result] = JSON.parse(stdout);
  return { ...result, file: path.join(into, result.filename), files: result.files.map((f) => f.path).sort() };
}

// A fresh project with a fresh HOME (and so an empty npm cache and no node-gyp headers) that
// installs `tarball`. PATH is the given one. Answers { project, home, env, log }.
function installInFreshProject(t, tarball, PATH) {
  const project = tempDir(t, 'consumer-');
  const home = tempDir(t, 'home-');
  const env = { HOME: home, PATH, TMPDIR: os.tmpdir() };
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }),
  );
  const { stdout, stderr } = run('npm', ['install', '--foreground-scripts', '--no-audit', '--no-fund', tarball], {
    cwd: project,
    env,
  });
  return { project, home, env, log: stdout + stderr };
}

// What the installed package answers: which add-ons load, and whether from the stand-ins.
function requireBoth(project, env) {
  const script = `
    const { auricap, lumisip } = require('pelora-native');
    console.log(JSON.stringify({
      auricap: Object.keys(auricap), lumisip: Object.keys(lumisip),
      standIn: 'simulator' in auricap || 'simulator' in lumisip,
      running: auricap.isRunning(), grab: lumisip.grabFrame(1),
    }));`;
  return JSON.parse(run(process.execPath, ['-e', script], { cwd: project, env }).stdout);
}

const EXPECTED = {
  auricap: ['hasPermission', 'requestPermission', 'listApps', 'start', 'stop', 'isRunning', 'apps', 'capture'],
  lumisip: [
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
    'frames',
    'watch',
  ],
  standIn: false,
  running: false,
  grab: null,
};

test(
  'the packed package installs without a compiler from its prebuilds, and builds from source without them',
  { skip },
  async (t) => {
    const prebuilt = NAMES.map((name) => path.relative(root, paths(root, name).prebuilt));
    for (const file of prebuilt) assert.ok(fs.existsSync(path.join(root, file)), `${file} (npm run build:prebuilds)`);

    const packs = tempDir(t, 'packs-');
    const tarball = pack(root, packs);
    console.log(
      `package: ${tarball.filename}: ${tarball.size} bytes packed, ${tarball.unpackedSize} unpacked, ${tarball.entryCount} files`,
    );
    const folders = new Map();
    for (const file of tarball.files) folders.set(path.dirname(file), (folders.get(path.dirname(file)) ?? 0) + 1);
    console.log(`package: ${[...folders].map(([folder, n]) => `${folder} ${n}`).join(', ')}`);

    // What ships: the sources of the two add-ons, the prebuilds, the entry, the types, the README,
    // the examples; no tests, benchmarks, stand-ins or build output.
    for (const file of [
      'index.js',
      'index.d.ts',
      'lib/load.js',
      'binding.gyp',
      'README.md',
      'examples/capture.js',
      'scripts/install.js',
      'src/auricap/addon.cc',
      ...prebuilt,
    ]) {
      assert.ok(tarball.files.includes(file), `${file} ships`);
    }
    const allowed =
      /^(index\.js|index\.d\.ts|package\.json|README\.md|binding\.gyp|test-builds\.gypi|scripts\/(install|build-native|syphon-framework)\.js|lib\/[^/]+\.js|examples\/.+\.(js|html)|prebuilds\/[^/]+\/[^/]+\.node|src\/(?![^/]+\/sim\/).+\.(cc|h|mm))$/;
    assert.deepEqual(
      tarball.files.filter((file) => !allowed.test(file)),
      [],
      'nothing else ships',
    );

    await t.test('with the prebuilds and no compiler on the PATH, nothing is built and both add-ons load', () => {
      // A PATH that holds a shell, node and npm, and nothing else.
      const bin = tempDir(t, 'bin-');
      fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
      fs.symlinkSync(process.execPath, path.join(bin, 'node'));
      const npm = run('sh', ['-c', 'command -v npm']).stdout.trim();
      fs.symlinkSync(fs.realpathSync(npm), path.join(bin, 'npm'));
      const probe = spawnSync('/bin/sh', ['-c', 'command -v cc gcc g++ c++ clang make python3'], {
        env: { PATH: bin },
        encoding: 'utf8',
      });
      assert.equal(probe.stdout, '', 'no compiler, make or Python on that PATH');

      const { project, home, env, log } = installInFreshProject(t, tarball.file, bin);
      assert.match(log, /using the prebuilt auricap and lumisip/);
      const installed = path.join(project, 'node_modules', 'pelora-native');
      assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built');
      assert.equal(fs.existsSync(path.join(home, '.cache', 'node-gyp')), false, 'no headers were fetched');
      assert.deepEqual(requireBoth(project, env), EXPECTED);
    });

    await t.test('without prebuilds and with a compiler, the install builds the two add-ons and only those', () => {
      const unpacked = tempDir(t, 'unpacked-');
      run('tar', ['-xzf', tarball.file, '-C', unpacked]);
      fs.rmSync(path.join(unpacked, 'package', 'prebuilds'), { recursive: true });
      const bare = pack(path.join(unpacked, 'package'), unpacked);
      assert.equal(bare.files.filter((file) => file.startsWith('prebuilds/')).length, 0);
      console.log(`package without prebuilds: ${bare.size} bytes packed, ${bare.entryCount} files`);

      const { project, home, env, log } = installInFreshProject(t, bare.file, process.env.PATH);
      assert.match(log, /no prebuilt auricap for .*: building auricap and lumisip from source/);
      const release = path.join(project, 'node_modules', 'pelora-native', 'build', 'Release');
      assert.deepEqual(
        fs
          .readdirSync(release)
          .filter((file) => file !== 'obj.target' && !file.startsWith('.'))
          .sort(),
        ['auricap.node', 'lumisip.node'],
      );
      assert.equal(
        fs.existsSync(path.join(home, '.cache', 'node-gyp')),
        false,
        'built against the running Node, nothing fetched',
      );
      assert.deepEqual(requireBoth(project, env), EXPECTED);
    });
  },
);
