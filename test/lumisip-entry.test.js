'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { lumisip, simulator, modulePath, fresh, announce } = require('./support/lumisip');
const { pythonWithRuntime } = require('./support/child');

const EXPORTS = ['initDirectory', 'listServers', 'connect', 'disconnect', 'grabFrame', 'getFrameSize', 'stopAll'];

test('the exports are the seven functions in table order, each without a name', () => {
  assert.deepEqual(Object.keys(lumisip), [...EXPORTS, 'simulator']);
  for (const name of EXPORTS) {
    assert.equal(typeof lumisip[name], 'function', name);
    assert.equal(lumisip[name].name, '', name);
  }
});

test('the API-version entry point answers 8', () => {
  const script =
    'import ctypes, os, sys\nprint(ctypes.CDLL(sys.argv[1], mode=os.RTLD_LAZY).node_api_module_get_api_version_v1())';
  const python = pythonWithRuntime();
  const result = spawnSync(python.command, ['-c', script, modulePath], { env: python.env, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '8');
});

test('bad arguments get the neutral answer, never an exception', () => {
  fresh();
  const server = announce({ name: 'Screen', appName: 'Painter', uuid: '1' });
  const bad = [[], ['1'], [1n], [new Number(1)], [new String('1')], [null], [undefined], [{}], [true]];
  for (const args of bad.filter((a) => typeof a[0] !== 'string')) {
    assert.equal(lumisip.connect(...args), -1, `connect(${String(args[0])})`);
  }
  assert.equal(simulator.counters().devicesMade, 0, 'a rejected connect makes no device');

  const id = lumisip.connect('1');
  assert.equal(id, 1);
  simulator.publishFrame(server, { pixelFormat: 80, width: 1, height: 1, bytes: Buffer.from([1, 2, 3, 255]) });
  for (const args of bad) {
    const label = `(${typeof args[0] === 'bigint' ? '1n' : String(args[0])})`;
    assert.equal(lumisip.grabFrame(...args), null, `grabFrame${label}`);
    assert.equal(lumisip.getFrameSize(...args), null, `getFrameSize${label}`);
    assert.equal(lumisip.disconnect(...args), undefined, `disconnect${label}`);
  }
  assert.equal(simulator.counters().clientsStopped, 0, 'no bad disconnect stopped the client');
  assert.deepEqual(lumisip.getFrameSize(id, 'extra'), { width: 0, height: 0 });
  assert.equal(lumisip.grabFrame(id, 'extra').length, 4, 'the frame was still there');
  assert.equal(lumisip.initDirectory('ignored'), undefined);
  assert.ok(Array.isArray(lumisip.listServers('ignored')));
  assert.equal(lumisip.stopAll('ignored'), undefined);
});
