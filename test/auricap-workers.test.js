'use strict';
// auricap from worker threads. Its capture is process-wide: a worker that loads it sees the main
// thread's capture, and a capture that a worker starts sends its audio and its outcome to that
// worker. When the worker ends (terminate, or process.exit inside it) while its capture runs or
// its start or listing is pending, the capture must stop and its channels close before Node frees
// them, and nothing may reach them afterwards. Each case runs in a process of its own, since the
// fault is a crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./support/child');
const { modulePath } = require('./support/auricap');
const pulse = require('./support/pulse');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };

// Runs `script` in a process of its own, in which `addon` is the stand-in build, `simulator` its
// control, `PLAYER` the scripted application and `worker(body, data)` starts a worker that runs
// `body` with `addon` loaded; `report(value)` prints the process's result. Resolves with it.
async function inChild(script, timeout = 30000) {
  const prelude = `
    const { Worker } = require('node:worker_threads');
    const addon = require(process.env.AURICAP_SIM);
    const { simulator } = addon;
    const PLAYER = ${JSON.stringify(PLAYER)};
    simulator.setApplications([PLAYER]);
    const worker = (body, workerData) => new Worker(
      'const { parentPort, workerData } = require("node:worker_threads");' +
      'const addon = require(process.env.AURICAP_SIM);' + body,
      { eval: true, workerData });
    const report = (value) => console.log(JSON.stringify(value));
    const settle = () => new Promise((resolve) => setTimeout(resolve, 20)).then(() => simulator.drain());
  `;
  const { code, signal, stdout, stderr } = await runNode(`${prelude}\n${script}`, {
    env: { AURICAP_SIM: modulePath },
    timeout,
  });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  return JSON.parse(stdout.trim().split('\n').at(-1));
}

// After the worker has gone: the main thread captures on its own, and what the worker started is
// stopped and let go.
const AFTERWARDS = `
  const afterwards = async () => {
    await settle();
    const before = { running: addon.isRunning(), streams: simulator.streams() };
    const chunks = [];
    const done = await new Promise((resolve) => addon.start(PLAYER.bundleId, (c) => chunks.push(c), resolve));
    while (chunks.length < 3) await new Promise((resolve) => setTimeout(resolve, 2));
    addon.stop();
    simulator.stopFlood();
    await settle();
    return {
      runningAfterWorker: before.running,
      workerStreams: before.streams.map(({ live, references, stops }) => ({ live, references, stopped: stops > 0 })),
      done,
      chunks: chunks.length,
      outstanding: simulator.counters().outstandingBlockBuffers,
    };
  };
`;

test('a worker that ends while its capture runs (terminate, or process.exit in pcmCallback) leaves the process running', async (t) => {
  const ends = {
    terminate: `parentPort.postMessage('audio');`,
    exit: `process.exit(0);`,
  };
  for (const [how, onAudio] of Object.entries(ends)) {
    await t.test(how, async () => {
      const result = await inChild(`
        ${AFTERWARDS}
        simulator.startFlood({ threads: 2, samples: 32 });
        (async () => {
          for (let round = 0; round < 5; round++) {
            const w = worker(\`
              let seen = 0;
              addon.start(${JSON.stringify(PLAYER.bundleId)}, () => { if (++seen === 3) { ${onAudio} } }, () => {});
            \`);
            w.on('message', () => w.terminate());
            await new Promise((resolve) => w.on('exit', resolve));
          }
          report(await afterwards());
        })();
      `);
      assert.equal(result.runningAfterWorker, false, "the worker's capture stopped with it");
      assert.equal(result.workerStreams.length, 5);
      for (const stream of result.workerStreams)
        assert.deepEqual(stream, { live: false, references: 0, stopped: true });
      assert.equal(result.done, null);
      assert.ok(result.chunks >= 3);
      assert.equal(result.outstanding, 0);
    });
  }
});

test('a worker that ends with its start and listing pending: the held completions, released afterwards in any order, reach nothing', async () => {
  const result = await inChild(`
    ${AFTERWARDS}
    (async () => {
      simulator.holdCompletions(true);
      const w = worker(\`
        addon.start(${JSON.stringify(PLAYER.bundleId)}, () => {}, () => parentPort.postMessage('done'));
        addon.listApps(() => parentPort.postMessage('listed'));
        parentPort.postMessage('pending');
      \`);
      const heard = [];
      w.on('message', (m) => heard.push(m));
      await new Promise((resolve) => w.on('message', resolve));
      // The content query of the start runs: its stream is made and its start is held in turn.
      simulator.releaseCompletion(0);
      await w.terminate();
      const held = simulator.heldCompletions();
      // Last first.
      while (simulator.heldCompletions().length) simulator.releaseCompletion(simulator.heldCompletions().length - 1);
      simulator.holdCompletions(false);
      simulator.startFlood({ threads: 1, samples: 16 });
      const after = await afterwards();
      report({ heard, held, ...after });
    })();
  `);
  assert.deepEqual(result.heard, ['pending']);
  // The listing's query, the start of the worker's stream, and the stop that its end asked for.
  assert.deepEqual(result.held, ['content', 'start', 'stop']);
  assert.equal(result.runningAfterWorker, false);
  assert.deepEqual(result.workerStreams[0], { live: false, references: 0, stopped: true });
  assert.equal(result.done, null);
});

test("a worker that only loads auricap sees the main thread's capture, and its end leaves that capture running", async () => {
  const result = await inChild(`
    simulator.startFlood({ threads: 1, samples: 16 });
    const chunks = [];
    addon.start(PLAYER.bundleId, (c) => chunks.push(c), async (error) => {
      const w = worker('parentPort.postMessage(addon.isRunning()); process.exit(0);');
      // Both listeners first: a worker that has exited by the time its message is read has the
      // message and 'exit' emitted in one go.
      const exited = new Promise((resolve) => w.on('exit', resolve));
      const seen = await new Promise((resolve) => w.on('message', resolve));
      await exited;
      const at = chunks.length;
      while (chunks.length < at + 3) await new Promise((resolve) => setTimeout(resolve, 2));
      const running = addon.isRunning();
      addon.stop();
      simulator.stopFlood();
      report({ error, seen, running });
    });
  `);
  assert.deepEqual(result, { error: null, seen: true, running: true });
});

test('two workers start, stop and list at once: every start and every listing answered once', async () => {
  const result = await inChild(
    `
    simulator.startFlood({ threads: 2, samples: 16 });
    const body = \`
      const CANCELLED = 'Capture start was cancelled';
      const answers = { starts: 0, dones: 0, wrong: [], listings: 0, listed: 0 };
      const once = (record) => { let calls = 0; return (...args) => { if (++calls > 1) answers.wrong.push('twice'); record(...args); }; };
      (async () => {
        for (let cycle = 0; cycle < 60; cycle++) {
          answers.starts++;
          const done = new Promise((resolve) => addon.start(${JSON.stringify(PLAYER.bundleId)}, () => {}, once((error) => {
            answers.dones++;
            if (error !== null && error !== CANCELLED) answers.wrong.push(error);
            resolve();
          })));
          answers.listings++;
          addon.listApps(once((error, apps) => { answers.listed++; if (error !== null || apps.length !== 1) answers.wrong.push(String(error)); }));
          if (cycle % 3 === 0) await done;
          if (cycle % 2 === 0) addon.stop();
          await new Promise((resolve) => setImmediate(resolve));
        }
        addon.stop();
        const until = Date.now() + 10000;
        while ((answers.dones < answers.starts || answers.listed < answers.listings) && Date.now() < until) {
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        parentPort.postMessage(answers);
      })();
    \`;
    const results = [];
    for (let i = 0; i < 2; i++) {
      worker(body).on('message', (answers) => {
        results.push(answers);
        if (results.length < 2) return;
        simulator.stopFlood();
        settle().then(() => report({ results, running: addon.isRunning(), outstanding: simulator.counters().outstandingBlockBuffers }));
      });
    }
  `,
    60000,
  );
  for (const answers of result.results) {
    assert.deepEqual(answers.wrong, []);
    assert.equal(answers.dones, answers.starts);
    assert.equal(answers.listed, answers.listings);
  }
  assert.equal(result.running, false);
  assert.equal(result.outstanding, 0);
});

// On the libpulse service: a worker captures a player and ends; the capture thread must not queue
// on the channel that Node freed with the worker.
const unreachable = pulse.noServer();
test(
  'on a PulseAudio-protocol server: a worker that ends while it captures a player leaves the process running',
  { skip: unreachable ?? false },
  async (t) => {
    const player = await pulse.startPlayer({ name: 'Tone W', id: 'org.pelora.ToneW', freqs: [500] });
    t.after(() => player.stop());
    for (const how of ['terminate', 'exit']) {
      await t.test(how, async () => {
        const lines = await pulse.inProcess(`
        const { Worker } = require('node:worker_threads');
        (async () => {
          for (let round = 0; round < 3; round++) {
            const w = new Worker(\`
              const { parentPort } = require('node:worker_threads');
              const addon = require(${JSON.stringify(pulse.modulePath)});
              let seen = 0;
              addon.start('org.pelora.ToneW', () => { if (++seen === 5) ${how === 'exit' ? 'process.exit(0)' : "parentPort.postMessage('audio')"}; }, () => {});
            \`, { eval: true });
            w.on('message', () => w.terminate());
            await new Promise((resolve) => w.on('exit', resolve));
          }
          const running = addon.isRunning();
          const record = pulse.capture(addon, 'org.pelora.ToneW');
          const [error] = await record.outcome;
          await pulse.waitFor(() => record.chunks.length >= 5, 'chunks');
          addon.stop();
          console.log(JSON.stringify({ running, error }));
        })();
      `);
        assert.deepEqual(lines.at(-1), { running: false, error: null });
      });
    }
  },
);

// Workers that use auricap and are terminated at random moments, against a live server: a worker
// that goes takes its pending answers and its channels with it, and that must never make the
// service's loop thread look hung (a new loop thread takes over only when libpulse hangs the
// old one after the server went away: auricap-pulse.test.js).
const TAKEOVER = "libpulse's thread hangs after the sound server went away; a new one takes over";
test(
  'on a PulseAudio-protocol server: workers that start, stop and list, terminated at random, get right answers and no new loop thread',
  { skip: unreachable ?? false, timeout: 240000 },
  async (t) => {
    const player = await pulse.startPlayer({ name: 'Tone T', id: 'org.pelora.ToneT', freqs: [700] });
    t.after(() => player.stop());
    const { code, signal, stdout, stderr } = await runNode(
      `
      const { Worker } = require('node:worker_threads');
      const addon = require(${JSON.stringify(pulse.modulePath)});
      const ID = 'org.pelora.ToneT';
      // Each worker starts, lists and stops at random, and reports every answer that is not right.
      const body = \`
        const { parentPort, workerData: id } = require('node:worker_threads');
        const addon = require(${JSON.stringify(pulse.modulePath)});
        const step = () => {
          const r = Math.random();
          if (r < 0.4) {
            addon.start(id, () => {}, (error) => {
              const right = error === null || error === 'Capture start was cancelled';
              parentPort.postMessage(right ? 'start' : 'start: ' + error);
            });
          } else if (r < 0.7) {
            addon.listApps((error, apps) => {
              const right = error === null && apps.some((app) => app.bundleId === id);
              parentPort.postMessage(right ? 'listing' : 'listing: ' + error);
            });
          } else {
            addon.stop();
          }
          setTimeout(step, Math.random() * 20);
        };
        step();
      \`;
      const heard = { start: 0, listing: 0, wrong: [] };
      const spawn = () => {
        const w = new Worker(body, { eval: true, workerData: ID });
        w.on('message', (m) => (m in heard ? heard[m]++ : heard.wrong.push(m)));
        w.on('error', (e) => heard.wrong.push('worker: ' + e.message));
        return w;
      };
      (async () => {
        const workers = [spawn(), spawn(), spawn()];
        for (let round = 0; round < 80; round++) {
          await new Promise((resolve) => setTimeout(resolve, Math.random() * 150));
          const at = Math.floor(Math.random() * workers.length);
          await workers[at].terminate();
          workers[at] = spawn();
        }
        await Promise.all(workers.map((w) => w.terminate()));
        // The main thread goes on with the same service.
        const [listError, apps] = await new Promise((resolve) => addon.listApps((...answer) => resolve(answer)));
        const chunks = [];
        const started = await new Promise((resolve) => addon.start(ID, (chunk) => chunks.push(chunk), resolve));
        while (chunks.length < 5) await new Promise((resolve) => setTimeout(resolve, 5));
        addon.stop();
        console.log(JSON.stringify({ heard, listError, listed: apps.some((app) => app.bundleId === ID), started, chunks: chunks.length }));
      })();
      `,
      { timeout: 180000 },
    );
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const result = JSON.parse(stdout.trim().split('\n').at(-1));
    t.diagnostic(`answers heard: ${result.heard.start} starts, ${result.heard.listing} listings`);
    assert.deepEqual(result.heard.wrong, []);
    assert.ok(result.heard.start > 0 && result.heard.listing > 0, 'the workers were answered');
    assert.deepEqual(
      { listError: result.listError, listed: result.listed, started: result.started },
      { listError: null, listed: true, started: null },
    );
    assert.ok(!stderr.includes(TAKEOVER), stderr);
  },
);
