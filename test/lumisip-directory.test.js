'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumisip, simulator, fresh, runChild } = require('./support/lumisip');

test.beforeEach(fresh);

test('the directory is asked for once by initDirectory, on every listServers, and never by stopAll', async () => {
  // The directory flag is process-wide, so this runs in a process of its own.
  const { code, stdout, stderr } = await runChild(`
    const requests = () => lumisip.simulator.counters().directoryRequests;
    const seen = [];
    lumisip.initDirectory(); seen.push(requests());
    lumisip.initDirectory(); seen.push(requests());
    lumisip.listServers(); seen.push(requests());
    lumisip.initDirectory(); seen.push(requests());
    lumisip.stopAll(); lumisip.initDirectory(); seen.push(requests());
    lumisip.listServers(); seen.push(requests());
    console.log(seen.join());
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), '1,1,2,2,2,3');
});

test('connect finds only the servers the directory has taken in', async () => {
  const { code, stdout, stderr } = await runChild(`
    lumisip.simulator.publish({ name: 'Screen', appName: 'Painter', uuid: 'U-1' });
    const answers = [lumisip.connect('U-1')];
    lumisip.initDirectory();
    answers.push(lumisip.connect('U-1'));
    lumisip.listServers();
    answers.push(lumisip.connect('U-1'));
    console.log(answers.join());
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), '-1,-1,1');
});

test('listServers lets the run loop run for 0.1 s, then lists every server in the directory order', () => {
  assert.deepEqual(lumisip.listServers(), []);
  simulator.publish({ name: 'Main output', appName: 'Painter', uuid: 'A' });
  simulator.publish({ name: 'Preview', uuid: 'B' });
  simulator.publish({ appName: 'Mixer', uuid: 'C' });
  simulator.publish({ name: 'Anonymous', appName: 'Mixer' });
  simulator.publish({});
  const started = process.hrtime.bigint();
  const servers = lumisip.listServers();
  const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
  assert.ok(elapsed >= 95, `held the thread ${elapsed} ms`);
  assert.deepEqual(servers, [
    { name: 'Main output', appName: 'Painter', uuid: 'A' },
    { name: 'Preview', appName: '', uuid: 'B' },
    { name: '', appName: 'Mixer', uuid: 'C' },
    { name: 'Anonymous', appName: 'Mixer', uuid: '' },
    { name: '', appName: '', uuid: '' },
  ]);
  for (const server of servers) assert.deepEqual(Object.keys(server), ['name', 'appName', 'uuid']);
  assert.deepEqual(simulator.runLoopIntervals(), [0.1, 0.1]);
});

test('a retracted server leaves the next listing; stopAll leaves the directory as it was', () => {
  const a = simulator.publish({ name: 'A', appName: 'App', uuid: 'A' });
  simulator.publish({ name: 'B', appName: 'App', uuid: 'B' });
  assert.equal(lumisip.listServers().length, 2);
  simulator.retract(a);
  lumisip.stopAll();
  assert.deepEqual(
    lumisip.listServers().map((s) => s.uuid),
    ['B'],
  );
});
