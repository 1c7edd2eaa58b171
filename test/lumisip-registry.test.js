'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumisip, simulator, fresh, announce } = require('./support/lumisip');

test.beforeEach(fresh);

test('failed connects make no client and use up no id', () => {
  announce({ name: 'Screen', appName: 'Painter', uuid: 'Server-A' });
  const failures = [
    ['an unknown uuid', () => lumisip.connect('Server-B')],
    ['a uuid in another case', () => lumisip.connect('server-a')],
    [
      'no device',
      () => {
        simulator.failDevice(true);
        const id = lumisip.connect('Server-A');
        simulator.failDevice(false);
        return id;
      },
    ],
    [
      'no client',
      () => {
        simulator.failClient(true);
        const id = lumisip.connect('Server-A');
        simulator.failClient(false);
        return id;
      },
    ],
  ];
  for (const [what, attempt] of failures) assert.equal(attempt(), -1, what);
  const counters = simulator.counters();
  assert.equal(counters.clientsMade, 0);
  assert.equal(counters.devicesMade, 1, 'only the failed client made the device, and it was kept');
  assert.equal(lumisip.connect('Server-A'), 1);
  assert.equal(simulator.counters().devicesMade, 1);
});

test('clients share one device and get ids from 1; disconnect stops and forgets only its own', () => {
  const server = announce({ name: 'Screen', appName: 'Painter', uuid: 'Server-A' });
  assert.equal(lumisip.connect('Server-A'), 1);
  assert.equal(lumisip.connect('Server-A'), 2);
  assert.equal(lumisip.connect('Server-A'), 3);
  const clients = simulator.clients();
  assert.equal(simulator.counters().devicesMade, 1);
  assert.ok(clients.every((c) => c.device === 1 && c.server === server));

  assert.equal(lumisip.disconnect(2), undefined);
  assert.deepEqual(
    simulator.clients().map((c) => [c.id, c.stopped]),
    [
      [1, false],
      [3, false],
    ],
  );
  const afterOne = simulator.counters();
  assert.equal(afterOne.clientsStopped, 1);
  assert.equal(afterOne.clientsReleased, 1, 'the add-on dropped its client');
  lumisip.disconnect(2);
  lumisip.disconnect(-1);
  assert.equal(simulator.counters().clientsStopped, 1, 'a second disconnect and -1 do nothing');
  assert.equal(lumisip.getFrameSize(2), null);
  assert.deepEqual(lumisip.getFrameSize(1), { width: 0, height: 0 });
  assert.equal(lumisip.connect('Server-A'), 4, 'ids are not handed out twice');
  assert.equal(simulator.counters().devicesReleased, 0, 'the device outlives its clients');
});

test('stopAll stops every client, drops the device and numbers from 1 again', () => {
  const server = announce({ name: 'Screen', appName: 'Painter', uuid: 'Server-A' });
  lumisip.connect('Server-A');
  lumisip.connect('Server-A');
  assert.equal(lumisip.stopAll(), undefined);
  let counters = simulator.counters();
  assert.equal(counters.clientsStopped, 2);
  assert.equal(counters.clientsReleased, 2);
  assert.equal(counters.devicesReleased, 1);
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  assert.equal(lumisip.grabFrame(1), null, 'an id from before stopAll names nothing');

  assert.equal(lumisip.connect('Server-A'), 1);
  counters = simulator.counters();
  assert.equal(counters.devicesMade, 2, 'a new device');
  assert.equal(simulator.clients()[0].device, 2);

  lumisip.disconnect(1);
  lumisip.stopAll(); // an empty table: the device still goes, and the numbering restarts
  assert.equal(simulator.counters().devicesReleased, 2);
  assert.equal(lumisip.connect('Server-A'), 1);
});
