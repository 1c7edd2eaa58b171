'use strict';
// The stand-ins' control calls from worker threads that are terminated while they make them. Once
// a worker is being terminated, every Node-API call that may run JavaScript fails; a control call
// must then return without acting, not end the process (node-addon-api aborts on a call made with
// the empty value a failed read leaves). Each worker goes round the control calls in a tight loop
// and is terminated a few milliseconds in, so the end lands inside any of them; afterwards the main
// thread finds the stand-in whole. Each case runs in a process of its own, since the fault is a
// crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./support/child');
const auricap = require('./support/auricap');
const lumisip = require('./support/lumisip');

// Starts `rounds` workers one after another, each running `body` (with `addon` loaded from the
// module in MODULE), and terminates each 0-6 ms after it says it has begun; then runs `after()`
// and prints what it answers.
const terminateWorkers = (rounds, body, after) => `
  const { Worker } = require('node:worker_threads');
  const addon = require(process.env.MODULE);
  const { simulator } = addon;
  const body = ${JSON.stringify(`
    const { parentPort } = require('node:worker_threads');
    const addon = require(process.env.MODULE);
    const { simulator } = addon;
    ${body}
  `)};
  const after = async () => { ${after} };
  let ended = 0;
  const next = () => {
    if (ended === ${rounds}) {
      return after().then((result) => console.log(JSON.stringify({ ended, ...result })));
    }
    const worker = new Worker(body, { eval: true });
    worker.on('message', () => setTimeout(() => worker.terminate(), ended % 7));
    worker.on('exit', () => { ended++; next(); });
  };
  start().then(next);
`;

const CASES = {
  lumisip: {
    module: lumisip.modulePath,
    // A server whose frames every control call that takes arguments touches; the add-on's own
    // calls in between.
    script: terminateWorkers(
      40,
      `
      const server = simulator.publish({ name: 'W', appName: 'Worker', uuid: 'worker' });
      addon.listServers();
      const bytes = Buffer.alloc(4 * 2 * 4, 0x40);
      const nv12 = Buffer.alloc(4 * 2 + 4 * 1, 0x80);
      const calls = [
        () => simulator.publish({ name: 'X', appName: 'Y', uuid: 'Z' }),
        () => simulator.publishFrame(server, { pixelFormat: 70, width: 4, height: 2, bytes }),
        () => simulator.publishFrame(server, {
          pixelFormat: 0x34323076, width: 4, height: 2, layout: 'NV12', strides: [4, 4], offsets: [0, 8],
          matrix: 'bt709', range: 'full', bytes: nv12,
        }),
        () => simulator.republishFrame(server),
        () => simulator.refuseFormats(server, []),
        () => simulator.failTextures(server, false),
        () => simulator.failDevice(false),
        () => simulator.failClient(false),
        () => addon.grabFrame(addon.connect('worker')),
        () => simulator.counters(),
        () => simulator.clients(),
        () => simulator.logLines(),
        () => simulator.lastReadBack(),
      ];
      parentPort.postMessage('begun');
      for (let i = 0; ; i++) calls[i % calls.length]();
    `,
      `
      // The main thread's own server and client still work, frame for frame.
      const server = simulator.publish({ name: 'Main', uuid: 'main' });
      addon.listServers();
      const id = addon.connect('main');
      const bytes = Buffer.alloc(2 * 2 * 4, 0xff);
      simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 2, bytes });
      const frame = addon.grabFrame(id);
      addon.stopAll();
      const c = simulator.counters();
      return {
        frame: frame && frame.equals(bytes),
        stoppedAll: c.clientsStopped === c.clientsMade,
        lines: simulator.logLines().length > 0,
      };
    `,
    ),
    expected: { ended: 40, frame: true, stoppedAll: true, lines: true },
  },
  auricap: {
    module: auricap.modulePath,
    // The main thread's capture runs throughout: the workers deliver to its stream, a fixed
    // pattern, so that any chunk that reaches it shows what was handed over whole.
    script: terminateWorkers(
      40,
      `
      const player = { bundleId: 'com.example.player', name: 'Player', pid: 100 };
      const [stream] = simulator.streams();
      const bytes = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);
      const calls = [
        () => simulator.setApplications([player]),
        () => simulator.setDisplays(1),
        () => simulator.failContentQuery(null),
        () => simulator.failAddOutput(null),
        () => simulator.failStart(null),
        () => simulator.setPermission({ preflight: true, request: true }),
        () => simulator.deliver(stream.id, [{ bytes }, { bytes, fetchable: true }], { threads: 2 }),
        () => simulator.acknowledge(0),
        () => simulator.counters(),
        () => simulator.streams(),
        () => simulator.heldCompletions(),
        () => simulator.holdCompletions(false),
        () => simulator.logLines(),
      ];
      parentPort.postMessage('begun');
      for (let i = 0; ; i++) calls[i % calls.length]();
    `,
      `
      await new Promise((resolve) => setTimeout(resolve, 50));
      const running = addon.isRunning();
      const [stream] = simulator.streams();
      simulator.deliver(stream.id, [{ bytes: Buffer.from([9, 9, 9, 9]) }]);
      while (!chunks.some((c) => c[0] === 9)) await new Promise((resolve) => setTimeout(resolve, 2));
      addon.stop();
      simulator.drain();
      const whole = chunks.every((c) => c.equals(Buffer.from([1, 2, 3, 4, 5, 6, 7, 8])) || c.equals(Buffer.from([9, 9, 9, 9])));
      return { running, whole, outstanding: simulator.counters().outstandingBlockBuffers };
    `,
    ),
    prelude: `
      const chunks = [];
      const start = () => {
        simulator.setApplications([{ bundleId: 'com.example.player', name: 'Player', pid: 100 }]);
        return new Promise((resolve) => addon.start('com.example.player', (c) => chunks.push(c), resolve));
      };
    `,
    expected: { ended: 40, running: true, whole: true, outstanding: 0 },
  },
};
CASES.lumisip.prelude = 'const start = async () => {};';

test('workers terminated inside any control call of either stand-in end quietly; the stand-in stays whole', async (t) => {
  for (const [name, { module, script, prelude, expected }] of Object.entries(CASES)) {
    await t.test(name, async () => {
      const { code, signal, stdout, stderr } = await runNode(`${prelude}\n${script}`, {
        env: { MODULE: module },
        timeout: 60000,
      });
      assert.equal(signal, null, stderr);
      assert.equal(code, 0, stderr);
      assert.deepEqual(JSON.parse(stdout.trim().split('\n').at(-1)), expected);
    });
  }
});
