'use strict';
// lumisip from worker threads. Its state is process-wide: a worker that loads it shares the
// clients of every other thread, so calls from several JavaScript threads at once must each find
// that state whole; and a worker that ends must not take away the code that the add-on's own
// threads still run. Each case runs in a process of its own, since the fault is a crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./support/child');
const sim = require('./support/lumisip');
const pipewire = require('./support/pipewire');

const withDaemon = pipewire.e2eOptions(pipewire.daemonMissing());

// Stand-in frame k: 8 x 4 RGBA pixels, pixel 0 opaque and holding k, the rest translucent.
const FRAME = `
  const frameBytes = (k) => {
    const bytes = Buffer.alloc(8 * 4 * 4);
    bytes.set([k & 0xff, (k >> 8) & 0xff, (k >> 16) & 0xff, 255]);
    for (let i = 4; i < bytes.length; i += 4) {
      const a = (k + i) & 0xff;
      bytes.set([(k * 7 + i) % (a + 1), i % (a + 1), (k + 3 * i) % (a + 1), a], i);
    }
    return bytes;
  };
`;

test('two workers and the main thread use the stand-in at once: every frame exact, every client stopped and released once', async () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const support = require(${JSON.stringify(require.resolve('./support/lumisip'))});
    const { lumisip, simulator } = support;
    ${FRAME}
    const server = simulator.publish({ name: 'Shared', appName: 'Painter', uuid: 'shared' });
    lumisip.listServers();

    // For half a second from its start, and on until it has had frames (at most 20 s), each worker connects, polls
    // and disconnects in a loop, with a stopAll now and then that ends the other threads' clients too; it checks
    // every frame it gets. A frame reaches only the clients that exist when the main thread publishes it, so each
    // round pauses with its client connected, which lets the main thread in to publish: a worker starved of
    // processor time by a busy machine gets fewer frames, never none.
    const body = \`
      const { parentPort, workerData: duration } = require('node:worker_threads');
      const { lumisip, expectedRgba } = require(${JSON.stringify(require.resolve('./support/lumisip'))});
      ${FRAME.replace(/`/g, '\\`')}
      let frames = 0, wrong = 0, failedConnects = 0;
      const pause = new Int32Array(new SharedArrayBuffer(4));
      const until = Date.now() + duration, latest = Date.now() + 20000;
      for (let round = 0; Date.now() < until || (frames === 0 && Date.now() < latest); round++) {
        const id = lumisip.connect('shared');
        if (id < 1) failedConnects++;
        Atomics.wait(pause, 0, 0, 1);
        for (let poll = 0; poll < 20; poll++) {
          const frame = lumisip.grabFrame(id);
          lumisip.getFrameSize(id);
          if (!frame) continue;
          frames++;
          const k = frame[0] | (frame[1] << 8) | (frame[2] << 16);
          if (!frame.equals(expectedRgba(frameBytes(k), 'rgba'))) wrong++;
        }
        lumisip.disconnect(id);
        if (round % 50 === 49) lumisip.stopAll();
      }
      parentPort.postMessage({ frames, wrong, failedConnects });
    \`;
    const results = [];
    let k = 0;
    let own = lumisip.connect('shared');
    const publishing = setInterval(() => {
      simulator.publishFrame(server, { pixelFormat: 70, width: 8, height: 4, bytes: frameBytes(++k) });
      if (lumisip.grabFrame(own) === null && lumisip.getFrameSize(own) === null) own = lumisip.connect('shared');
    }, 1);
    for (let w = 0; w < 2; w++) {
      new Worker(body, { eval: true, workerData: 500 }).on('message', (result) => {
        results.push(result);
        if (results.length < 2) return;
        clearInterval(publishing);
        lumisip.stopAll();
        const c = simulator.counters();
        console.log(JSON.stringify({ results, counters: c, published: k }));
      });
    }
  `;
  const { code, signal, stdout, stderr } = await runNode(script, {
    env: { LUMISIP_SIM: sim.modulePath },
    timeout: 60000,
  });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const { results, counters } = JSON.parse(stdout);
  for (const result of results) {
    assert.equal(result.failedConnects, 0);
    assert.equal(result.wrong, 0, `${result.wrong} of ${result.frames} frames were not exact`);
  }
  assert.ok(
    results.every((r) => r.frames > 0),
    `frames reached every worker: ${results.map((r) => r.frames)}`,
  );
  assert.equal(counters.clientsStopped, counters.clientsMade, 'every client stopped once');
  assert.equal(counters.clientsReleased, counters.clientsMade, 'every client released once');
  assert.equal(counters.devicesReleased, counters.devicesMade);
  assert.equal(counters.texturesReleased, counters.texturesGiven);
});

test("a worker's end disconnects the clients its connects made, and only those, however the worker ends", async (t) => {
  // The main thread has two clients; the worker grabs from one and disconnects the other, and makes two of its
  // own; the main thread grabs from one of those and disconnects it, then the worker ends.
  const script = (how) => `
    const { Worker } = require('node:worker_threads');
    const { simulator } = lumisip;
    const server = simulator.publish({ name: 'S', uuid: 'S' });
    lumisip.listServers();
    const frame = () => simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 1 });
    const mine = lumisip.connect('S');
    const spare = lumisip.connect('S');
    frame();
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const lumisip = require(process.env.LUMISIP_SIM);
      const ids = [lumisip.connect('S'), lumisip.connect('S')];
      const grabbed = lumisip.grabFrame(workerData.mine) !== null;
      lumisip.disconnect(workerData.spare);
      parentPort.postMessage({ ids, grabbed });
      if (workerData.how === 'terminate') setInterval(() => lumisip.getFrameSize(ids[0]), 1);
      parentPort.once('message', () => (workerData.how === 'exit' ? process.exit(0) : parentPort.close()));
    \`, { eval: true, workerData: { mine, spare, how: ${JSON.stringify(how)} } });
    let r;
    worker.once('message', ({ ids, grabbed }) => {
      frame();
      r = { grabbed, ours: lumisip.grabFrame(ids[1]) !== null };
      lumisip.disconnect(ids[1]);
      r.whileAlive = [lumisip.getFrameSize(ids[0]), lumisip.simulator.clients().length];
      if (${JSON.stringify(how)} === 'terminate') worker.terminate();
      else worker.postMessage('end');
      worker.once('exit', () => {
        r.after = [ids[0], ids[1], mine, spare].map((id) => lumisip.getFrameSize(id));
        r.clients = simulator.clients();
        r.counters = simulator.counters();
        frame();
        r.mineGrabs = lumisip.grabFrame(mine) !== null;
        console.log(JSON.stringify(r));
      });
    });
  `;
  for (const how of ['terminate', 'exit', 'return']) {
    await t.test(how, async () => {
      const { code, signal, stdout, stderr } = await sim.runChild(script(how), 20000);
      assert.equal(signal, null, stderr);
      assert.equal(code, 0, stderr);
      const r = JSON.parse(stdout);
      assert.equal(r.grabbed, true, "the worker grabbed from the main thread's client");
      assert.equal(r.ours, true, "the main thread grabbed from the worker's client");
      assert.deepEqual(r.whileAlive, [{ width: 0, height: 0 }, 2], "the worker's other client, and the live ones");
      assert.deepEqual(r.after, [null, null, { width: 2, height: 1 }, null], 'the worker, then the main thread');
      assert.deepEqual(
        r.clients.map(({ id, stopped }) => ({ id, stopped })),
        [{ id: 1, stopped: false }],
        "only the main thread's own client is left",
      );
      assert.equal(r.counters.clientsMade, 4);
      assert.equal(r.counters.clientsStopped, 3, 'each of the three others stopped once');
      assert.equal(r.counters.clientsReleased, 3);
      assert.equal(r.mineGrabs, true, "the main thread's client still gets frames");
    });
  }
});

test("a watch's events reach the thread that made it; a worker's end lets its watches go and closes its clients' watches elsewhere", async () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { once } = require('node:events');
    (async () => {
    const { lumisip, simulator } = require(${JSON.stringify(require.resolve('./support/lumisip'))});
    const server = simulator.publish({ uuid: 'shared' });
    lumisip.listServers();
    const mainId = lumisip.connect('shared');
    const heard = [];
    lumisip.watchClient(mainId, (event) => heard.push(event));

    // The worker watches the main thread's client, and connects and watches one of its own, then
    // stays until terminated. Its listeners tell the main thread what they hear.
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const lumisip = require(process.env.LUMISIP_SIM);
      const own = lumisip.connect('shared');
      const tell = (whose) => (event) => parentPort.postMessage([whose, event, require('node:worker_threads').isMainThread]);
      lumisip.watchClient(own, tell('own'));
      parentPort.postMessage(['ready', own]);
      parentPort.on('message', () => lumisip.watchClient(workerData, tell('main')));
    \`, { eval: true, workerData: mainId });
    const fromWorker = [];
    worker.on('message', (m) => fromWorker.push(m));
    const [[, workerId]] = await once(worker, 'message');
    const closedElsewhere = [];
    lumisip.watchClient(workerId, (event) => closedElsewhere.push(event)); // the main thread's watch replaces the worker's own
    worker.postMessage('watch the main client');
    await new Promise((resolve) => setTimeout(resolve, 100));
    simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await worker.terminate();
    for (let i = 0; i < 50; i++) simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
    await new Promise((resolve) => setTimeout(resolve, 50));
    lumisip.disconnect(mainId);
    const mainWatch = lumisip.watchClient(mainId, () => {});
    console.log(JSON.stringify({ heard, fromWorker, closedElsewhere, mainWatch, clients: simulator.clients().length }));
    })();
  `;
  const { code, signal, stdout, stderr } = await runNode(script, {
    env: { LUMISIP_SIM: sim.modulePath },
    timeout: 20000,
  });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(
    result.fromWorker.slice(1),
    [['main', 'frame', false]],
    "the worker's watch of the main client, on the worker",
  );
  assert.deepEqual(result.heard, [], "the worker's watch replaced the main thread's");
  assert.deepEqual(result.closedElsewhere, ['frame', 'closed'], "the worker's client, closed as the worker ended");
  assert.equal(result.mainWatch, false, 'no watch of a client that is gone');
  assert.equal(result.clients, 0);
});

test("a worker's grabs go on while the main thread's listServers waits for the directory", async () => {
  // The main thread lists again and again; the worker grabs as soon as a listing is inside its wait (the stand-in
  // has recorded the run of its run loop) and notes whether that listing was still going when the grab returned.
  // A listing that kept the add-on's lock through its wait would hold every grab until it returned.
  const script = `
    const { Worker } = require('node:worker_threads');
    const { simulator } = lumisip;
    const server = simulator.publish({ name: 'S', uuid: 'S' });
    lumisip.listServers();
    const id = lumisip.connect('S');
    // [0]: 2k + 1 while the main thread's listing k runs, 2k + 2 once it has returned; [1]: rounds in which a grab
    // with a frame returned inside the listing's wait; [2]: the worker is ready.
    const state = new Int32Array(new SharedArrayBuffer(12));
    const worker = new Worker(\`
      const { workerData: { id, state, base } } = require('node:worker_threads');
      const lumisip = require(process.env.LUMISIP_SIM);
      Atomics.store(state, 2, 1);
      for (;;) {
        const now = Atomics.load(state, 0);
        if (now < 0) break;
        if (now % 2 === 0) continue;
        const k = (now - 1) / 2;
        // The listing k has begun its wait once the stand-in has recorded its run loop.
        if (lumisip.simulator.runLoopIntervals().length <= base + k) continue;
        const frame = lumisip.grabFrame(id);
        if (frame !== null && Atomics.load(state, 0) === now) Atomics.add(state, 1, 1);
        while (Atomics.load(state, 0) === now);
      }
    \`, { eval: true, workerData: { id, state, base: simulator.runLoopIntervals().length } });
    worker.once('online', () => {
      while (Atomics.load(state, 2) === 0);
      let k = 0;
      for (; k < 20 && Atomics.load(state, 1) === 0; k++) {
        simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 1 });
        Atomics.store(state, 0, 2 * k + 1);
        lumisip.listServers();
        Atomics.store(state, 0, 2 * k + 2);
      }
      Atomics.store(state, 0, -1);
      worker.once('exit', () => console.log(JSON.stringify({ listings: k, inside: Atomics.load(state, 1) })));
    });
  `;
  const { code, signal, stdout, stderr } = await sim.runChild(script, 30000);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const { listings, inside } = JSON.parse(stdout);
  assert.ok(inside > 0, `no grab returned while a listing waited, in ${listings} listings`);
});

test('a listing off the main thread writes one line saying so and answers what the directory holds', async () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { simulator } = lumisip;
    simulator.publish({ name: 'Known', appName: 'Painter', uuid: 'K' });
    const main = [lumisip.listServers()];
    simulator.publish({ name: 'Pending', uuid: 'P' });
    const intervals = simulator.runLoopIntervals().length;
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const lumisip = require(process.env.LUMISIP_SIM);
      parentPort.postMessage([lumisip.listServers(), lumisip.listServers()]);
    \`, { eval: true });
    worker.once('message', (listings) => {
      const runs = simulator.runLoopIntervals().length - intervals;
      const lines = simulator.logLines();
      main.push(lumisip.listServers());
      console.log(JSON.stringify({ main, listings, runs, lines, linesAfter: simulator.logLines() }));
    });
  `;
  const { code, signal, stdout, stderr } = await sim.runChild(script);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const r = JSON.parse(stdout);
  const known = { name: 'Known', appName: 'Painter', uuid: 'K' };
  assert.deepEqual(r.listings, [[known], [known]], "the worker's listings: the directory as it was");
  assert.equal(r.runs, 0, "the worker's listings ran no run loop");
  assert.deepEqual(r.lines, [
    "[PELORA] lumisip: listServers called off the main thread answers only what the Syphon directory holds already; the directory learns of servers on the main thread's run loop, so call listServers from the main thread",
  ]);
  assert.deepEqual(
    r.main,
    [[known], [known, { name: 'Pending', appName: '', uuid: 'P' }]],
    "the main thread's listings take in what waits",
  );
  assert.deepEqual(r.linesAfter, r.lines, "the main thread's listing writes no line");
});

test('workers terminated while inside a stand-in call end quietly, and the process goes on', async () => {
  // Each worker spends its time inside listServers, which makes the entries of the 2000 servers
  // that the main thread's listing took in, so terminate finds it there, and the call's remaining
  // Node-API calls fail as the environment goes away.
  const script = `
    const { Worker } = require('node:worker_threads');
    const lumisip = require(process.env.LUMISIP_SIM);
    for (let i = 0; i < 2000; i++) lumisip.simulator.publish({ name: 'S' + i, uuid: 'S' + i });
    lumisip.listServers();
    const body = \`
      const { parentPort } = require('node:worker_threads');
      const lumisip = require(process.env.LUMISIP_SIM);
      parentPort.postMessage(lumisip.listServers().length);
      const again = () => { lumisip.listServers(); setImmediate(again); };
      again();
    \`;
    let ended = 0;
    const next = () => {
      if (ended === 5) return console.log('ended', ended);
      const worker = new Worker(body, { eval: true });
      worker.on('message', () => setTimeout(() => worker.terminate(), 20 + 17 * ended));
      worker.on('exit', () => { ended++; next(); });
    };
    next();
  `;
  const { code, signal, stdout, stderr } = await runNode(script, {
    env: { LUMISIP_SIM: sim.modulePath },
    timeout: 30000,
  });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'ended 5');
});

// A worker that loads lumisip.node and lists (which starts the PipeWire thread), then ends.
const ENDING_WORKER = `
  const { Worker } = require('node:worker_threads');
  const how = process.argv[1];
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const lumisip = require(process.env.LUMISIP_MODULE);
    lumisip.listServers();
    if (${JSON.stringify('exit')} === process.env.HOW) process.exit(0);
    parentPort.postMessage('listed');
    setInterval(() => lumisip.listServers(), 1);
  \`, { eval: true, env: { ...process.env, HOW: how } });
  worker.on('message', () => worker.terminate());
  worker.on('exit', () => {
    console.log('ended');
    // The test now starts a publisher; the PipeWire thread takes in its announcement.
    setTimeout(() => console.log('survived'), 1500);
  });
`;

test(
  'a worker that used lumisip.node ends by process.exit or terminate, and the process lives on as publishers come',
  withDaemon,
  async (t) => {
    for (const how of ['exit', 'terminate']) {
      await t.test(how, async () => {
        let publisher;
        let started;
        const result = await pipewire.runChild(`process.argv[1] = ${JSON.stringify(how)};\n${ENDING_WORKER}`, {
          env: { ...process.env, LUMISIP_MODULE: pipewire.modulePath },
          onSpawn: (child) => {
            child.stdout.on('data', (data) => {
              if (!started && String(data).includes('ended')) {
                started = pipewire.startPublisher({
                  name: pipewire.uniqueName(`after-${how}`),
                  width: 16,
                  height: 8,
                  rate: 60,
                });
                started.then(
                  (p) => (publisher = p),
                  () => {},
                );
              }
            });
          },
        });
        await started?.catch(() => {});
        await publisher?.stop();
        assert.equal(result.signal, null, result.stderr);
        assert.equal(result.code, 0, result.stderr);
        assert.deepEqual(result.stdout.trim().split('\n'), ['ended', 'survived']);
        assert.ok(publisher, 'a publisher appeared while the process lived on');
      });
    }
  },
);

test(
  'two workers and the main thread poll one PipeWire publisher at once: every frame exact',
  withDaemon,
  async (t) => {
    const name = pipewire.uniqueName('shared');
    const publisher = await pipewire.startPublisher({ name, format: 'bgra', width: 32, height: 16, rate: 60 });
    t.after(() => publisher.stop());
    // Each thread lists, then polls a client of its own every millisecond, making a new one every
    // 100 polls, until the deadline.
    const poller = `
    const check = async (lumisip, support, until) => {
      const uuid = lumisip.listServers().find((s) => s.name === ${JSON.stringify(name)})?.uuid;
      let frames = 0, wrong = 0, id = lumisip.connect(uuid);
      for (let poll = 1; Date.now() < until; poll++) {
        const frame = lumisip.grabFrame(id);
        lumisip.getFrameSize(id);
        if (frame) {
          frames++;
          if (!frame.equals(support.expectedGrab(frame, 32, 16, 'bgra'))) wrong++;
        }
        if (poll % 100 === 0) {
          lumisip.disconnect(id);
          id = lumisip.connect(uuid);
        }
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
      lumisip.disconnect(id);
      return { uuid: !!uuid, frames, wrong };
    };
  `;
    const { code, signal, stdout, stderr } = await pipewire.runChild(
      `
    const { Worker } = require('node:worker_threads');
    ${poller}
    const until = Date.now() + 3000;
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const lumisip = require(${JSON.stringify(pipewire.modulePath)});
      const support = require(${JSON.stringify(require.resolve('./support/pipewire'))});
      ${poller.replace(/`/g, '\\`')}
      check(lumisip, support, workerData).then((r) => parentPort.postMessage(r));
    \`;
    const results = [];
    const report = (r) => { results.push(r); if (results.length === 3) console.log(JSON.stringify(results)); };
    for (let w = 0; w < 2; w++) new Worker(body, { eval: true, workerData: until }).on('message', report);
    check(lumisip, support, until).then(report);
  `,
      { timeout: 30000 },
    );
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const results = JSON.parse(stdout);
    for (const r of results) {
      assert.ok(r.uuid, 'every thread found the publisher');
      assert.equal(r.wrong, 0, `${r.wrong} of ${r.frames} frames were not exact`);
    }
    assert.ok(
      results.some((r) => r.frames > 0),
      'frames arrived',
    );
  },
);
