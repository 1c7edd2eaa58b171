'use strict';
// The package as applications get it from a registry: the main package and this machine's
// prebuilt package (npm/pelora-native/ and npm/<target>/, `npm run build:prebuilds`), published
// with `npm publish` to the private registry at PELORA_REGISTRY (with the manifests of the other
// platforms' packages), then installed by name into fresh applications with a fresh HOME and no
// compiler on the PATH: with `npm install`, with `npm ci` from the lockfile, and with
// @electron/rebuild run over the result. And a clone without the development packages: what
// `npm install` builds and says there. Run by `bash .ci/run registry`, which starts the registry.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { TARGETS, targetOf, machine, packageName } = require('../lib/targets');
const { manifest } = require('../scripts/platform-package');

const root = path.join(__dirname, '..');
const registry = process.env.PELORA_REGISTRY;
const here = targetOf(machine());
const skip = !registry
  ? 'the registry test runs in `bash .ci/run registry` (PELORA_REGISTRY)'
  : !here && 'no prebuilt package is made for this machine';
if (skip) console.log(`skipped: ${skip}`);
// The newest @electron/rebuild whose dependencies all come from the npm registry (3.7 and later
// fetch a fork of node-gyp from elsewhere); an Electron version its ABI table knows.
const ELECTRON_REBUILD = '3.6.2';
const ELECTRON = '33.0.0';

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

// A folder of its own on the PATH that holds a shell, node and npm, and nothing else.
function bareBin(t) {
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
  return bin;
}

// A fresh application folder whose .npmrc names the registry, with a fresh HOME of its own (so an
// empty npm cache) and `PATH`: { app, home, env }.
function freshApplication(t, PATH, packageJson = { name: 'application', version: '1.0.0', private: true }) {
  const app = tempDir(t, 'application-');
  const home = tempDir(t, 'home-');
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify(packageJson, null, 2));
  fs.writeFileSync(path.join(app, '.npmrc'), `registry=${registry}\n`);
  return { app, home, env: { HOME: home, PATH, TMPDIR: os.tmpdir() } };
}

// What the installed package answers in `app`, required and imported: which add-ons load, from
// which folder, and whether from the stand-ins.
function loadsIn(app, env) {
  const check = `
    const where = (name) => require('node:path').relative(process.cwd(), Object.keys(require.cache).find((f) => f.endsWith('/' + name + '.node')));
    const answer = (auricap, lumisip) => ({
      auricap: Object.keys(auricap).length, lumisip: Object.keys(lumisip).length,
      standIn: 'simulator' in auricap || 'simulator' in lumisip,
      running: auricap.isRunning(), grab: lumisip.grabFrame(1),
      from: [where('auricap'), where('lumisip')],
    });`;
  const required = run(
    process.execPath,
    [
      '-e',
      `${check}\nconst { auricap, lumisip } = require('pelora-native'); console.log(JSON.stringify(answer(auricap, lumisip)));`,
    ],
    { cwd: app, env },
  );
  const imported = run(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      `import { createRequire } from 'node:module'; const require = createRequire(process.cwd() + '/');
       ${check}\nimport { auricap, lumisip } from 'pelora-native'; console.log(JSON.stringify(answer(auricap, lumisip)));`,
    ],
    { cwd: app, env },
  );
  return { required: JSON.parse(required.stdout), imported: JSON.parse(imported.stdout) };
}

function assertLoads(app, env, what) {
  const folder = path.join('node_modules', packageName(here));
  const expected = {
    auricap: 8,
    lumisip: 13,
    standIn: false,
    running: false,
    grab: null,
    from: [path.join(folder, 'auricap.node'), path.join(folder, 'lumisip.node')],
  };
  const { required, imported } = loadsIn(app, env);
  assert.deepEqual(required, expected, `${what}: require`);
  assert.deepEqual(imported, expected, `${what}: import`);
}

// Nothing under node_modules was built: no build/ folder in any package, no node-gyp headers.
function assertNothingBuilt(app, home) {
  const modules = path.join(app, 'node_modules');
  const builds = fs
    .readdirSync(modules, { recursive: true })
    .filter((file) => path.basename(file) === 'build' && fs.existsSync(path.join(modules, file, 'Release')));
  assert.deepEqual(builds, [], 'no build/Release under node_modules');
  for (const cache of ['.cache/node-gyp', '.electron-gyp'])
    assert.equal(fs.existsSync(path.join(home, cache)), false, `nothing in ~/${cache}`);
}

// Publishes the folder `dir` to the registry; answers what npm says it sent (its --json answer).
function publish(dir, userconfig) {
  const { stdout } = run('npm', ['publish', '--json', '--userconfig', userconfig, '--registry', registry], {
    cwd: dir,
    env: { ...process.env, npm_config_foreground_scripts: 'false' },
  });
  // The answer is the JSON object that ends the output, after what the prepare script printed.
  // npm 11 keys it by the package's name.
  const answer = JSON.parse(stdout.slice(stdout.search(/^\{$/m)));
  return answer.id ? answer : Object.values(answer)[0];
}

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

test(
  'published to a registry, the package installs by name without a compiler, and nothing rebuilds it',
  { skip },
  async (t) => {
    const platformDir = path.join(root, 'npm', here.name);
    assert.ok(fs.existsSync(path.join(platformDir, 'package.json')), `${platformDir} (npm run build:prebuilds)`);

    // A user of the registry, and an npm configuration with its token.
    const response = await fetch(new URL('-/user/org.couchdb.user:ci', registry), {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'ci', password: 'ci-password-of-this-run' }),
    });
    assert.equal(response.status, 201, await response.clone().text());
    const { token } = await response.json();
    const userconfig = path.join(tempDir(t, 'npmrc-'), '.npmrc');
    fs.writeFileSync(userconfig, `//${new URL(registry).host}/:_authToken=${token}\n`);

    // The clone refuses: its manifest names no platform package.
    const refused = spawnSync('npm', ['publish', '--dry-run', '--userconfig', userconfig, '--registry', registry], {
      cwd: root,
      encoding: 'utf8',
    });
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /the clone is not what a release publishes/);

    // A release: the platform packages first, then the main package.
    const platform = publish(platformDir, userconfig);
    const sent = { main: publish(path.join(root, 'npm', 'pelora-native'), userconfig), platform };
    // The other platforms' packages only a Mac builds: their manifests, as the script writes them,
    // without the add-ons. npm on this machine never installs them (their os or cpu differs), but
    // reads them to write a lockfile that names every platform, as it does from the real registry;
    // `npm ci` refuses a lockfile that lacks a package the main package names.
    const main = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    for (const target of TARGETS.filter((target) => target !== here)) {
      const dir = tempDir(t, 'manifest-');
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest(target, main)));
      publish(dir, userconfig);
    }
    for (const [what, tarball] of Object.entries(sent)) {
      console.log(
        `registry: ${tarball.id}: ${kib(tarball.size)} packed, ${kib(tarball.unpackedSize)} unpacked, ${tarball.entryCount} files`,
      );
      if (what === 'platform') assert.equal(tarball.id, `${packageName(here)}@${sent.main.version}`);
    }
    // The main package: JavaScript, types, docs and examples; no add-on, sources or build files that
    // would make npm or @electron/rebuild build it.
    const mainFiles = sent.main.files.map((f) => f.path).sort();
    for (const file of [
      'index.js',
      'index.mjs',
      'index.d.ts',
      'index.d.mts',
      'lib/load.js',
      'lib/targets.js',
      'README.md',
    ])
      assert.ok(mainFiles.includes(file), `${file} ships`);
    assert.deepEqual(
      mainFiles.filter((file) => /\.(node|gyp|gypi|cc|h|mm)$|^src\/|^scripts\//.test(file)),
      [],
      'no add-on or source in the main package',
    );
    assert.deepEqual(sent.platform.files.map((f) => f.path).sort(), [
      'README.md',
      'auricap.node',
      'lumisip.node',
      'package.json',
    ]);

    const bin = bareBin(t);
    const first = freshApplication(t, bin);
    await t.test('npm install pelora-native: nothing is built, and both add-ons load, required and imported', () => {
      const started = process.hrtime.bigint();
      const { stdout, stderr } = run(
        'npm',
        ['install', '--no-audit', '--no-fund', '--foreground-scripts', 'pelora-native'],
        {
          cwd: first.app,
          env: first.env,
        },
      );
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      console.log(`registry: npm install pelora-native with no compiler, fresh cache: ${seconds.toFixed(1)} s`);
      assert.doesNotMatch(stdout + stderr, /gyp|install script/i);
      assertNothingBuilt(first.app, first.home);
      assertLoads(first.app, first.env, 'npm install');
      const lock = JSON.parse(fs.readFileSync(path.join(first.app, 'package-lock.json'), 'utf8'));
      const entry = lock.packages[`node_modules/${packageName(here)}`];
      assert.deepEqual(
        { optional: entry.optional, os: entry.os, cpu: entry.cpu, libc: entry.libc },
        { optional: true, os: [here.os], cpu: [here.cpu], libc: here.libc ? [here.libc] : undefined },
      );
    });

    await t.test('npm ci from that lockfile in another fresh application: both add-ons load', () => {
      const { dependencies } = JSON.parse(fs.readFileSync(path.join(first.app, 'package.json'), 'utf8'));
      const second = freshApplication(t, bin, { name: 'application', version: '1.0.0', private: true, dependencies });
      fs.copyFileSync(path.join(first.app, 'package-lock.json'), path.join(second.app, 'package-lock.json'));
      run('npm', ['ci', '--no-audit', '--no-fund'], { cwd: second.app, env: second.env });
      assertNothingBuilt(second.app, second.home);
      assertLoads(second.app, second.env, 'npm ci');
    });

    await t.test('@electron/rebuild over that application builds nothing and downloads nothing', () => {
      run('npm', ['install', '--no-audit', '--no-fund', '--save-dev', `@electron/rebuild@${ELECTRON_REBUILD}`], {
        cwd: first.app,
        env: first.env,
      });
      const cli = path.join(first.app, 'node_modules', '@electron', 'rebuild', 'lib', 'cli.js');
      const { stdout, stderr } = run(process.execPath, [cli, '--version', ELECTRON, '--module-dir', first.app], {
        cwd: first.app,
        env: first.env,
      });
      const said = stdout + stderr;
      assert.match(said, /Rebuild Complete/, said);
      assert.doesNotMatch(said, /Building module|gyp/i, said);
      assertNothingBuilt(first.app, first.home);
      assertLoads(first.app, first.env, '@electron/rebuild');
    });
  },
);

// A copy of the clone's build inputs in a folder of its own, with the clone's node_modules.
function cloneCopy(t) {
  const dir = tempDir(t, 'clone-');
  for (const entry of ['package.json', 'binding.gyp', 'test-builds.gypi', 'src', 'scripts', 'lib'])
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

// A pkg-config folder that holds only the .pc file of `name` and those of what it requires.
function pkgConfigWith(t, name) {
  const dir = tempDir(t, 'pkgconfig-');
  const pending = [name];
  while (pending.length) {
    const next = pending.pop();
    const pcdir = run('pkg-config', ['--variable', 'pcfiledir', next]).stdout.trim();
    fs.copyFileSync(path.join(pcdir, `${next}.pc`), path.join(dir, `${next}.pc`));
    const requires = run('pkg-config', ['--print-requires', '--print-requires-private', next]).stdout;
    for (const line of requires.split('\n')) {
      const required = line.trim().split(/\s/)[0];
      if (required && !fs.existsSync(path.join(dir, `${required}.pc`))) pending.push(required);
    }
  }
  return dir;
}

test(
  'in a clone without the development packages, npm install says what was built, what was not and what to install',
  { skip: skip || (process.platform !== 'linux' && 'the development packages are those of Linux') },
  async (t) => {
    const rows = [
      {
        what: 'neither',
        pkgConfig: () => tempDir(t, 'pkgconfig-'),
        built: [],
        says: [
          'pelora-native: built no add-on',
          'pelora-native: auricap.node was not built: pkg-config finds no libpulse',
          'pelora-native: lumisip.node was not built: pkg-config finds no libpipewire-0.3',
          'pelora-native: to build the rest: sudo apt-get install libpulse-dev libpipewire-0.3-dev, then npm install (or npm run build)',
        ],
      },
      {
        what: 'libpulse only',
        pkgConfig: () => pkgConfigWith(t, 'libpulse'),
        built: ['auricap.node'],
        says: [
          'pelora-native: built auricap.node (build/Release/)',
          'pelora-native: lumisip.node was not built: pkg-config finds no libpipewire-0.3',
          'pelora-native: to build the rest: sudo apt-get install libpipewire-0.3-dev, then npm install (or npm run build)',
        ],
      },
    ];
    for (const row of rows) {
      const clone = cloneCopy(t);
      // What `npm install` runs in a clone once the dependencies are there: the prepare script.
      const result = spawnSync('npm', ['run', '--silent', 'prepare'], {
        cwd: clone,
        env: { ...process.env, PKG_CONFIG_LIBDIR: row.pkgConfig(), PKG_CONFIG_PATH: '' },
        encoding: 'utf8',
        timeout: 600000,
      });
      assert.equal(result.status, 0, `${row.what}:\n${result.stdout}\n${result.stderr}`);
      const said = result.stdout + result.stderr;
      assert.doesNotMatch(said, /Traceback|IndexError|gyp ERR/, row.what);
      assert.deepEqual(
        said.split('\n').filter((line) => line.startsWith('pelora-native: ')),
        row.says,
        row.what,
      );
      const release = path.join(clone, 'build', 'Release');
      const made = fs.existsSync(release) ? fs.readdirSync(release).filter((f) => f.endsWith('.node')) : [];
      assert.deepEqual(made, row.built, row.what);
    }
  },
);
