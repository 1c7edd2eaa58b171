'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { lumisip, simulator, modulePath, fresh, announce, runChild } = require('./support/lumisip');
const { pythonWithRuntime } = require('./support/child');

const EXPORTS = [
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
];

test('the exports are the seven polling functions and the four of events in table order, each without a name', () => {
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

// A value as its own properties show it, in order, each with its value and attributes: what an answer of lumisip is.
function shape(value) {
  if (value === null || typeof value !== 'object') return value;
  const properties = Reflect.ownKeys(value).map((key) => {
    const { value: v, writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(value, key);
    return [key, shape(v), writable, enumerable, configurable];
  });
  return [Array.isArray(value), properties];
}

test('setters on Object.prototype and Array.prototype that call lumisip change no answer and hang nothing', async () => {
  // Each setter calls every export; an export that ran one while holding the add-on's lock would wait on itself
  // for ever. Each case runs in a process of its own, which prints the answers without the setter and with it.
  const cases = [
    ['Object.prototype', 'width'],
    ['Object.prototype', 'height'],
    ['Object.prototype', 'name'],
    ['Object.prototype', 'appName'],
    ['Object.prototype', 'uuid'],
    ['Object.prototype', '0'],
    ['Array.prototype', '0'],
    ['Array.prototype', '1'],
  ];
  const results = await Promise.all(
    cases.map(([prototype, key]) =>
      runChild(
        `
        const server = lumisip.simulator.publish({ name: 'Screen', appName: 'Painter', uuid: 'U' });
        lumisip.simulator.publish({ name: 'Preview', uuid: 'V' });
        lumisip.listServers();
        const id = lumisip.connect('U');
        lumisip.simulator.publishFrame(server, { pixelFormat: 80, width: 3, height: 2 });
        lumisip.grabFrame(id);
        ${shape}
        const answers = () => [lumisip.listServers(), lumisip.getFrameSize(id)];
        const without = answers();
        let calls = 0;
        Object.defineProperty(${prototype}, ${JSON.stringify(key)}, {
          set() {
            calls++;
            lumisip.initDirectory();
            lumisip.listServers();
            lumisip.disconnect(lumisip.connect('V'));
            lumisip.grabFrame(id);
            lumisip.getFrameSize(id);
            lumisip.stopAll();
          },
          configurable: true,
        });
        const withSetter = answers();
        delete ${prototype}[${JSON.stringify(key)}];
        console.log(JSON.stringify({ without: shape(without), withSetter: shape(withSetter), calls }));
      `,
        20000,
      ),
    ),
  );
  const servers = [
    { name: 'Screen', appName: 'Painter', uuid: 'U' },
    { name: 'Preview', appName: '', uuid: 'V' },
  ];
  const expected = JSON.parse(JSON.stringify(shape([servers, { width: 3, height: 2 }])));
  cases.forEach(([prototype, key], i) => {
    const { code, signal, stdout, stderr } = results[i];
    const label = `a setter of ${prototype}[${JSON.stringify(key)}]`;
    assert.equal(signal, null, `${label}: ${stderr}`);
    assert.equal(code, 0, `${label}: ${stderr}`);
    const { without, withSetter, calls } = JSON.parse(stdout);
    assert.deepEqual(without, expected, label);
    assert.deepEqual(withSetter, without, `${label} (the setter ran ${calls} times)`);
  });
});
