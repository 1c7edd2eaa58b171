'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addon, simulator, modulePath, fresh, capture, settle, lastStream, runChild } = require('./support/auricap');
const { pythonWithRuntime } = require('./support/child');

const EXPORTS = ['hasPermission', 'requestPermission', 'listApps', 'start', 'stop', 'isRunning'];
const START_SIGNATURE = 'start(bundleId: string, pcmCallback: Function, done: Function)';

test('isRunning answers false before any start', () => {
  assert.equal(addon.isRunning(), false);
});

test('the exports are the six functions in table order, each without a name', () => {
  // The stand-in build adds `simulator` after them.
  assert.deepEqual(Object.keys(addon), [...EXPORTS, 'simulator']);
  for (const name of EXPORTS) {
    assert.equal(typeof addon[name], 'function', name);
    assert.equal(addon[name].name, '', name);
  }
});

test('registration fills in and hands back the exports object it was given', async () => {
  const { code, stdout, stderr } = await runChild(`
    const module = { exports: {} };
    const given = module.exports;
    process.dlopen(module, process.env.AURICAP_SIM);
    console.log(module.exports === given, Object.keys(given).join());
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), `true ${[...EXPORTS, 'simulator'].join()}`);
});

test('the API-version entry point answers 8', () => {
  const script = [
    'import ctypes, os, sys',
    'lib = ctypes.CDLL(sys.argv[1], mode=os.RTLD_LAZY)',
    'print(lib.node_api_module_get_api_version_v1())',
  ].join('\n');
  const python = pythonWithRuntime();
  const result = spawnSync(python.command, ['-c', script, modulePath], { env: python.env, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '8');
});

test('the permission queries ask the service on every call and ignore arguments', async () => {
  await fresh();
  for (const [preflight, request] of [
    [false, false],
    [true, true],
    [false, true],
  ]) {
    simulator.setPermission({ preflight, request });
    assert.equal(addon.hasPermission(), preflight);
    assert.equal(addon.hasPermission('ignored', 1), preflight);
    assert.equal(addon.requestPermission(), request);
    assert.equal(addon.requestPermission({}), request);
  }
  assert.deepEqual(simulator.permissionCalls(), { preflight: 6, request: 6 });
});

test('start validates its arguments, throws the signature and leaves a running capture running', async () => {
  await fresh();
  simulator.setApplications([{ bundleId: 'com.example.player', name: 'Player', pid: 100 }]);
  const running = capture('com.example.player');
  assert.deepEqual(await running.outcome, [null]);
  const stream = lastStream();

  const fn = () => assert.fail('a rejected start must never call back');
  const bad = [
    [],
    ['com.example.player'],
    ['com.example.player', fn],
    [42, fn, fn],
    [undefined, fn, fn],
    [null, fn, fn],
    [new String('com.example.player'), fn, fn],
    ['com.example.player', 'pcm', fn],
    ['com.example.player', fn, {}],
  ];
  for (const args of bad) {
    let returned = 'not returned';
    assert.throws(
      () => {
        returned = addon.start(...args);
      },
      (error) => error instanceof TypeError && error.message === START_SIGNATURE,
      `start(${args.map(String).join(', ')})`,
    );
    assert.equal(returned, 'not returned');
  }
  await settle();
  assert.equal(addon.isRunning(), true);
  assert.equal(simulator.contentQueries().length, 1);
  assert.equal(simulator.streams().length, 1);
  assert.equal(lastStream().stops, 0);
  simulator.deliver(stream.id, [{ size: 8 }]);
  await settle();
  assert.equal(running.chunks.length, 1, 'audio still reaches the running capture');
  addon.stop();
});

test('start ignores arguments after the third and returns undefined', async () => {
  await fresh();
  simulator.setApplications([{ bundleId: 'com.example.player', name: 'Player', pid: 100 }]);
  let outcome;
  const returned = addon.start(
    'com.example.player',
    () => {},
    (e) => (outcome = e),
    'extra',
    7,
  );
  assert.equal(returned, undefined);
  await settle();
  assert.equal(outcome, null);
  assert.equal(addon.stop('ignored'), undefined);
});
