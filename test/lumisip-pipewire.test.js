'use strict';
// lumisip.node end to end against a running PipeWire daemon and its session manager, with the
// project's test publisher (test/fixtures/lumisip-publisher.c). Skipped, with the reason printed,
// where no daemon answers; the no-daemon case needs only the build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const support = require('./support/pipewire');
const { lumisipFace } = require('../lib/lumisip');

const { sleep, uniqueName, expectedGrab, frameCounter, runChild } = support;

const withDaemon = support.e2eOptions(support.daemonMissing());
const withBuild = support.e2eOptions(support.buildMissing());
const withSession = support.e2eOptions(support.sessionMissing());
const lumisip = withDaemon.skip ? null : require(support.modulePath);

// Publishers started by the running test; each is stopped after the test whatever happens.
const running = new Set();
async function publish(options) {
  const publisher = await support.startPublisher(options);
  running.add(publisher);
  publisher.listedName = options.description ?? options.name;
  return publisher;
}
async function unpublish(publisher) {
  running.delete(publisher);
  await publisher.stop();
}
test.afterEach(async () => {
  await Promise.all([...running].map(unpublish));
  lumisip?.stopAll();
});

// The listing's entries of these publishers, in the listing's order.
function listed(...publishers) {
  const names = new Set(publishers.map((p) => p.listedName));
  return lumisip.listServers().filter((entry) => names.has(entry.name));
}

// Lists the directory and connects a client to the publisher.
function connectTo(publisher) {
  const [entry] = listed(publisher);
  assert.ok(entry, `${publisher.listedName} is listed`);
  return lumisip.connect(entry.uuid);
}

// Polls the client until it has a frame; the frame, or null after `timeout` ms.
async function nextFrame(id, timeout = 3000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const frame = lumisip.grabFrame(id);
    if (frame) return frame;
    await sleep(2);
  }
  return null;
}

test('with no daemon, listServers answers [] after its 0.1 s and connect -1; nothing hangs', withBuild, async (t) => {
  const env = support.noDaemonEnv();
  t.after(() => fs.rmSync(env.XDG_RUNTIME_DIR, { recursive: true, force: true }));
  const { code, stdout, stderr } = await runChild(
    `
    const time = (f) => { const t = process.hrtime.bigint(); const r = f(); return [r, Number(process.hrtime.bigint() - t) / 1e6]; };
    const [, init] = time(() => lumisip.initDirectory());
    const [servers, list] = time(() => lumisip.listServers());
    const connects = [lumisip.connect('pipewire-00000000-1'), lumisip.connect('')];
    lumisip.stopAll();
    console.log(JSON.stringify({ init, servers, list, connects }));
  `,
    { env },
  );
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(result.servers, []);
  assert.deepEqual(result.connects, [-1, -1]);
  assert.ok(result.list >= 99 && result.list < 1000, `listServers took ${result.list} ms`);
  assert.ok(result.init < 1000, `initDirectory took ${result.init} ms`);
});

test('publishers are listed in registry order with name, appName and a uuid each; the listing is a snapshot', withDaemon, async () => {
  // A Video/Source named by node.description with application.name on the node, then a
  // Stream/Output/Video named by node.name with application.name on its client only.
  const first = await publish({ name: uniqueName('a'), description: uniqueName('Screen'), app: 'Painter', appOn: 'node' });
  const second = await publish({ name: uniqueName('b'), kind: 'stream', app: 'Drawer', appOn: 'client' });

  const entries = listed(first, second);
  for (const entry of entries) assert.deepEqual(Object.keys(entry), ['name', 'appName', 'uuid']);
  assert.deepEqual(
    entries.map(({ name, appName }) => ({ name, appName })),
    [
      { name: first.listedName, appName: 'Painter' },
      { name: second.name, appName: 'Drawer' },
    ],
  );
  const [uuidA, uuidB] = entries.map((entry) => entry.uuid);
  assert.ok(uuidA && uuidB && uuidA !== uuidB, `${uuidA} ${uuidB}`);
  assert.deepEqual(listed(first, second), entries, 'the same on the next listing');

  // The directory takes in the publisher's end only while listServers lets it.
  await unpublish(first);
  await sleep(300);
  assert.equal(lumisip.connect(uuidA), 1, 'still in the directory, so a client is made');
  assert.equal(lumisip.grabFrame(1), null, 'a client of a publisher that has gone');
  assert.deepEqual(listed(first, second), [entries[1]]);
  assert.equal(lumisip.connect(uuidA), -1, 'gone from the directory');

  // A uuid names its publisher in every process while the daemon runs, and the directory's first
  // request takes in what the daemon has.
  const { code, stdout, stderr } = await runChild(`lumisip.initDirectory(); console.log(lumisip.connect(${JSON.stringify(uuidB)}));`);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), '1');
});

test('grabFrame returns the publisher pattern converted as the add-on converts, once per frame', withDaemon, async () => {
  const cases = [
    { format: 'bgra', width: 7, height: 5, pad: 12, offset: 20 },
    { format: 'rgba', width: 64, height: 48, pad: 0, offset: 0 },
    { format: 'bgra', width: 640, height: 480, pad: 256, offset: 4096 },
  ];
  let nullRegrabs = 0;
  for (const { format, width, height, pad, offset } of cases) {
    const label = `${format} ${width}x${height} pad ${pad} offset ${offset}`;
    lumisip.stopAll();
    const publisher = await publish({ name: uniqueName(format), format, width, height, pad, offset, rate: 10 });
    const id = connectTo(publisher);
    assert.equal(id, 1, label);
    assert.deepEqual(lumisip.getFrameSize(id), { width: 0, height: 0 });

    const frame = await nextFrame(id);
    assert.ok(frame, `${label}: a frame arrives`);
    assert.equal(frame.length, width * height * 4, label);
    assert.ok(frame.equals(expectedGrab(frame, width, height, format)), `${label}: frame ${frameCounter(frame)} converted exactly`);
    assert.deepEqual(lumisip.getFrameSize(id), { width, height });
    // Grabbed again at once: nothing, unless the publisher has handed over a newer frame meanwhile.
    const again = lumisip.grabFrame(id);
    if (again === null) nullRegrabs++;
    else assert.ok(frameCounter(again) > frameCounter(frame), `${label}: frame ${frameCounter(frame)} was given out twice`);

    const later = await nextFrame(id);
    assert.ok(later && frameCounter(later) > frameCounter(frame), `${label}: the next frame is a newer one`);
    assert.ok(later.equals(expectedGrab(later, width, height, format)), label);
    await unpublish(publisher);
  }
  assert.ok(nullRegrabs > 0, 'a grab right after a grab found nothing');
});

test('frames() yields the publisher pattern into one reused buffer, each frame once, and ends once the publisher has gone', withDaemon, async () => {
  const face = lumisipFace(lumisip);
  const publisher = await publish({ name: uniqueName('frames'), format: 'bgra', width: 16, height: 8, rate: 30 });
  const [entry] = listed(publisher);
  const counters = [];
  const buffers = new Set();
  const reading = (async () => {
    for await (const { width, height, data } of face.frames(entry.uuid, { reuse: true, serverCheck: 200 })) {
      assert.deepEqual([width, height], [16, 8]);
      assert.ok(data.equals(expectedGrab(data, 16, 8, 'bgra')), `frame ${frameCounter(data)} converted exactly`);
      counters.push(frameCounter(data));
      buffers.add(data);
      if (counters.length === 3) await unpublish(publisher);
    }
  })();
  const ended = await Promise.race([reading.then(() => 'ended'), sleep(10000).then(() => 'hangs')]);
  assert.equal(ended, 'ended');
  assert.ok(counters.length >= 3);
  assert.ok(counters.every((n, i) => i === 0 || n > counters[i - 1]), `each frame once, newer each time: ${counters}`);
  assert.equal(lumisip.getFrameSize(1), null, 'the client was disconnected');
  assert.equal(buffers.size, 1, 'every frame went into the first frame\'s buffer');
});

test('a publisher that offers neither RGBA nor BGRA gives a client that never has a frame', withDaemon, async () => {
  const neither = await publish({ name: uniqueName('yuy2'), format: 'neither', width: 16, height: 8, rate: 30 });
  const control = await publish({ name: uniqueName('control'), format: 'bgra', width: 16, height: 8, rate: 30 });
  const idNeither = connectTo(neither);
  const idControl = connectTo(control);
  let neitherFrames = 0;
  let controlFrames = 0;
  const until = Date.now() + 1000;
  while (Date.now() < until) {
    if (lumisip.grabFrame(idNeither)) neitherFrames++;
    if (lumisip.grabFrame(idControl)) controlFrames++;
    await sleep(5);
  }
  assert.ok(controlFrames > 5, `the control client had ${controlFrames} frames`);
  assert.equal(neitherFrames, 0);
  assert.deepEqual(lumisip.getFrameSize(idNeither), { width: 0, height: 0 });
});

test('frames with a short chunk, a stride below width × 4 or a size change without a new format are dropped', withDaemon, async () => {
  // Every odd frame of this publisher is malformed (in turn: short chunk, low stride, larger size).
  const width = 24;
  const height = 10;
  const publisher = await publish({ name: uniqueName('bad'), bad: true, width, height, rate: 40 });
  const id = connectTo(publisher);
  const counters = [];
  const until = Date.now() + 1500;
  while (Date.now() < until) {
    const frame = lumisip.grabFrame(id);
    if (frame) {
      counters.push(frameCounter(frame));
      assert.equal(frame.length, width * height * 4);
      assert.ok(frame.equals(expectedGrab(frame, width, height, 'bgra')), `frame ${frameCounter(frame)} is exact`);
    }
    await sleep(1);
  }
  assert.ok(counters.length >= 10, `${counters.length} frames seen`);
  assert.deepEqual(counters.filter((n) => n % 2), [], `no malformed frame came through: ${counters}`);
  // Polling was fast enough to see every good frame, so a malformed one let through would show.
  assert.ok(counters.some((n, i) => i > 0 && n - counters[i - 1] === 2), `${counters}`);
});

test('a publisher that stops leaves an invalid client; disconnect and stopAll free the streams; the process exits by itself', withDaemon, async () => {
  const { code, signal, stdout, stderr } = await runChild(`
    (async () => {
      const { sleep, uniqueName, startPublisher } = support;
      const nodes = () => support.captureNodesOf(process.pid).length;
      const settle = async (count) => { for (let i = 0; i < 100 && nodes() !== count; i++) await sleep(20); return nodes(); };
      const frame = async (id) => { for (let i = 0; i < 1500; i++) { const f = lumisip.grabFrame(id); if (f) return f; await sleep(2); } return null; };
      const a = await startPublisher({ name: uniqueName('a'), format: 'rgba', width: 8, height: 6, rate: 30 });
      const b = await startPublisher({ name: uniqueName('b'), format: 'bgra', width: 5, height: 4, rate: 30 });
      const servers = lumisip.listServers();
      const uuid = (p) => servers.find((s) => s.name === p.name).uuid;
      const idA = lumisip.connect(uuid(a));
      const idB = lumisip.connect(uuid(b));
      const r = { ids: [idA, idB], first: [!!(await frame(idA)), !!(await frame(idB))], nodes: [await settle(2)] };
      lumisip.disconnect(idB);
      r.nodes.push(await settle(1));
      await sleep(200); // a frame of a's is waiting now
      await a.stop();
      await sleep(300);
      r.afterStop = [lumisip.grabFrame(idA), lumisip.getFrameSize(idA)];
      lumisip.stopAll();
      r.nodes.push(await settle(0));
      await b.stop();
      console.log(JSON.stringify(r));
    })();
  `);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(result.ids, [1, 2]);
  assert.deepEqual(result.first, [true, true]);
  assert.deepEqual(result.nodes, [2, 1, 0], 'capture streams on the daemon: both, after disconnect, after stopAll');
  assert.deepEqual(result.afterStop, [null, { width: 8, height: 6 }]);
  assert.deepEqual(
    stderr.split('\n').filter((line) => line.startsWith('[PELORA]')),
    ['[PELORA] lumisip frame: 8x6 pixelFormat=70', '[PELORA] lumisip frame: 5x4 pixelFormat=80'],
  );
});

test('a daemon that starts later, or restarts, is found again by the next listing, and clients of the old one are invalid', withSession, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumisip-session-'));
  t.after(() => support.endSession(dir));
  const { code, signal, stdout, stderr } = await runChild(
    `
    (async () => {
      const { sleep, uniqueName, startPublisher, frameCounter } = support;
      const frame = async (id) => { for (let i = 0; i < 1500; i++) { const f = lumisip.grabFrame(id); if (f) return f; await sleep(2); } return null; };
      const r = { before: lumisip.listServers() };
      const session = await support.startSession(${JSON.stringify(dir)});
      const publish = async () => {
        const p = await startPublisher({ name: uniqueName('restart'), width: 8, height: 4, rate: 30, env: session.env });
        return { p, entry: lumisip.listServers().find((s) => s.name === p.name) };
      };
      try {
        const first = await publish();
        const id1 = lumisip.connect(first.entry.uuid);
        r.first = [id1, !!(await frame(id1))];
        await sleep(200); // a frame is waiting now
        await session.stopDaemon();
        await first.p.stop();
        await sleep(200);
        r.afterStop = [lumisip.grabFrame(id1), lumisip.listServers()];
        await session.startDaemon();
        const second = await publish();
        const id2 = lumisip.connect(second.entry.uuid);
        r.second = [id2, !!(await frame(id2)), second.entry.uuid !== first.entry.uuid];
        lumisip.stopAll();
        await second.p.stop();
      } finally {
        await session.stop();
      }
      console.log(JSON.stringify(r));
    })();
  `,
    { env: support.runtimeEnv(dir), timeout: 30000 },
  );
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(result.before, [], 'no daemon yet');
  assert.deepEqual(result.first, [1, true], 'the daemon that started after the first request');
  assert.deepEqual(result.afterStop, [null, []], 'the daemon has gone');
  assert.deepEqual(result.second, [2, true, true], 'the restarted daemon, on the device made before');
});
