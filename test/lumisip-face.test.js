'use strict';
// frames(), the package's async iterator over a client's grabFrame, on the stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumisip, simulator, fresh, announce, expectedRgba, runChild } = require('./support/lumisip');
const { lumisipFace, FRAMES_SIGNATURE } = require('../lib/lumisip');

// The face over the stand-in, with the arguments of every grabFrame call and what it answered.
const grabs = [];
const face = lumisipFace({
  ...lumisip,
  grabFrame(...args) {
    const result = lumisip.grabFrame(...args);
    grabs.push({ args, result });
    return result;
  },
});

const { performance } = require('node:perf_hooks');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const UUID = 'Server-A';
const opaque = (width, height, value) => Buffer.alloc(width * height * 4, value);

// A published server and an iterator over its frames.
function serving(options) {
  fresh();
  grabs.length = 0;
  const server = announce({ name: 'Screen', appName: 'Painter', uuid: UUID });
  return { server, frames: face.frames(UUID, options) };
}

// Each test may hang on a fault (a read that never answers): none waits longer than this.
const it = (name, fn) => test(name, { timeout: 15000 }, fn);

test.after(fresh);

it('frames() checks its arguments before it connects', () => {
  fresh();
  const rows = [
    [[], TypeError],
    [[1], TypeError],
    [[UUID, null], TypeError],
    [[UUID, { signal: 'abort' }], TypeError],
    [[UUID, { interval: '16' }], TypeError],
    [[UUID, { reuse: 1 }], TypeError],
    [[UUID, { interval: -1 }], RangeError],
    [[UUID, { interval: Infinity }], RangeError],
    [[UUID, { interval: NaN }], RangeError],
    [[UUID, { serverCheck: 0 }], RangeError],
  ];
  for (const [args, type] of rows) {
    assert.throws(() => face.frames(...args), type, JSON.stringify(args));
  }
  assert.throws(() => face.frames(), { message: FRAMES_SIGNATURE });
  assert.equal(simulator.counters().clientsMade, 0);
});

it('each published frame comes once, converted, with its size; the loop ends with the client let go', async () => {
  const { server, frames } = serving({ interval: 2 });
  const published = [
    { pixelFormat: 80, width: 3, height: 2, bytes: Buffer.from([...Array(24).keys()].map((i) => (i * 37) & 0xff)) },
    { pixelFormat: 70, width: 2, height: 1, bytes: Buffer.from([10, 20, 30, 40, 1, 2, 3, 255]) },
  ];
  const received = [];
  for (const frame of published) {
    const next = frames.next(); // connects on the first read
    setTimeout(() => simulator.publishFrame(server, frame), 20);
    const { value, done } = await next;
    assert.equal(done, false);
    received.push(value);
  }
  assert.deepEqual(
    received.map(({ width, height }) => [width, height]),
    published.map(({ width, height }) => [width, height]),
  );
  assert.deepEqual(received[0].data, expectedRgba(published[0].bytes, 'bgra'));
  assert.deepEqual(received[1].data, expectedRgba(published[1].bytes, 'rgba'));
  assert.equal(received[1].data, grabs.at(-1).result, 'what grabFrame answered');
  assert.deepEqual(await frames.return(), { value: undefined, done: true });
  assert.deepEqual(simulator.clients(), [], 'disconnected');
  assert.equal(simulator.counters().clientsStopped, 1);
});

it('frames() grabs when a frame arrives, never on a clock; interval spaces the frames it gives', async () => {
  const { server, frames } = serving({});
  const reading = frames.next();
  await sleep(150);
  assert.equal(grabs.length, 1, 'one grab on the first read, then none while nothing is published');
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1, bytes: opaque(1, 1, 9) });
  assert.equal((await reading).value.width, 1);
  assert.equal(grabs.length, 2);
  await frames.return();

  // Frames published at once after each other: each read waits out the interval since the last.
  const spaced = serving({ interval: 40 });
  const times = [];
  for (let i = 0; i < 3; i++) {
    const next = spaced.frames.next();
    simulator.publishFrame(spaced.server, { pixelFormat: 70, width: 1, height: 1, bytes: opaque(1, 1, i) });
    await next;
    times.push(performance.now());
  }
  await spaced.frames.return();
  // Timers never fire early (Node rounds to the millisecond, hence the 1 ms).
  for (let i = 1; i < times.length; i++)
    assert.ok(times[i] - times[i - 1] >= 39, `${times[i] - times[i - 1]} ms apart`);
  assert.deepEqual(
    grabs.map((g) => g.result !== null),
    [false, true, true, true],
    'the first read finds nothing; then no grab without a frame to take',
  );
});

it("watch: one 'frame' per frame the listener has not heard of, then 'gone', then 'closed'", async () => {
  fresh();
  const server = announce({ uuid: UUID });
  const id = face.connect(UUID);
  const events = [];
  const watching = face.watch(id, (event) => events.push(event));
  assert.notEqual(watching, null);
  for (let i = 0; i < 3; i++) simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  await sleep(20);
  assert.deepEqual(events, ['frame'], 'three frames before the listener ran: one event');
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  await sleep(20);
  assert.deepEqual(events, ['frame', 'frame']);

  simulator.retract(server);
  await sleep(20);
  assert.deepEqual(events, ['frame', 'frame'], 'the directory has not taken the retirement in yet');
  await face.servers(); // lets the run loop take it in
  await sleep(20);
  assert.deepEqual(events, ['frame', 'frame', 'gone']);
  face.disconnect(id);
  await sleep(20);
  assert.deepEqual(events, ['frame', 'frame', 'gone', 'closed']);
  watching.close(); // after the end: does nothing
});

it('a watch made late hears of a gone client at once; closed, stopAll and unwatch end it', async () => {
  for (const end of ['close', 'stopAll', 'disconnect']) {
    fresh();
    const server = announce({ uuid: UUID });
    const id = face.connect(UUID);
    simulator.retract(server);
    lumisip.listServers();
    const events = [];
    const watching = face.watch(id, (event) => events.push(event));
    if (end === 'close') watching.close();
    else if (end === 'stopAll') face.stopAll();
    else face.disconnect(id);
    await sleep(20);
    assert.deepEqual(events, end === 'close' ? [] : ['gone', 'closed'], end);
  }

  // A watch in place of another: the first hears nothing more.
  fresh();
  const server = announce({ uuid: UUID });
  const id = face.connect(UUID);
  const first = [];
  const second = [];
  face.watch(id, (event) => first.push(event));
  face.watch(id, (event) => second.push(event));
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  await sleep(20);
  assert.deepEqual([first, second], [[], ['frame']]);

  assert.equal(
    face.watch(99, () => {}),
    null,
    'no such client',
  );
  assert.throws(() => face.watch(id), TypeError);
  assert.equal(lumisip.watchClient(id, 'f'), false);
  assert.equal(
    lumisip.watchClient('1', () => {}),
    false,
  );
  face.disconnect(id);
});

it('a watch keeps the process alive only while frames() waits for a frame', async () => {
  // A worker that publishes after 300 ms, and does not keep the process alive itself.
  const publishLater = `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const lumisip = require(process.env.LUMISIP_SIM);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
      lumisip.simulator.publishFrame(1, { pixelFormat: 70, width: 2, height: 1 });
    \`, { eval: true });
    worker.unref();
  `;
  const setup = `
    const { lumisipFace } = require(${JSON.stringify(require.resolve('../lib/lumisip'))});
    const face = lumisipFace(lumisip);
    lumisip.simulator.publish({ uuid: 'A' });
    lumisip.listServers();
  `;
  const waits = await runChild(`${setup}
    face.frames('A').next().then(({ value }) => console.log('frame', value.width));
    ${publishLater}`);
  assert.equal(waits.stdout.trim(), 'frame 2', waits.stderr);

  const watches = await runChild(`${setup}
    face.watch(face.connect('A'), (event) => console.log(event));
    ${publishLater}
    process.on('exit', () => console.log('exit'));`);
  assert.equal(watches.code, 0, watches.stderr);
  assert.equal(watches.stdout.trim(), 'exit', 'the process ended with the watch open');
});

it('servers() answers the listing as a promise, letting the run loop take in what has arrived without waiting', async () => {
  fresh();
  simulator.publish({ name: 'Screen', appName: 'Painter', uuid: UUID });
  const answer = face.servers();
  assert.ok(answer instanceof Promise);
  assert.deepEqual(await answer, [{ name: 'Screen', appName: 'Painter', uuid: UUID }]);
  assert.deepEqual(simulator.runLoopIntervals(), [0]);
  assert.deepEqual(await face.servers(), lumisip.listServers());
});

it('with reuse, each grab is offered the buffer of the frame before', async () => {
  for (const reuse of [false, true]) {
    const { server, frames } = serving({ interval: 1, reuse });
    const sizes = [
      [2, 2],
      [2, 2],
      [3, 1],
    ];
    const data = [];
    for (const [width, height] of sizes) {
      const bytes = opaque(width, height, 40 * (data.length + 1));
      const next = frames.next(); // connects on the first read
      simulator.publishFrame(server, { pixelFormat: 80, width, height, bytes });
      const { value } = await next;
      assert.deepEqual([value.width, value.height], [width, height]);
      assert.deepEqual(value.data, expectedRgba(bytes, 'bgra'));
      data.push(value.data);
    }
    await frames.return();
    const offered = grabs.filter((g) => g.result !== null).map((g) => g.args[1]);
    if (reuse) {
      assert.equal(offered[0], undefined, 'nothing to offer the first grab');
      assert.equal(offered[1], data[0], 'then the frame before');
      assert.equal(offered[2], data[1]);
      assert.equal(data[1], data[0], 'a frame of the same size went into the same buffer');
      assert.notEqual(data[2], data[1], 'one of another size into a new one');
    } else {
      assert.deepEqual(offered, [undefined, undefined, undefined]);
      assert.equal(new Set(data).size, 3);
    }
    data.forEach((buffer, i) => assert.equal(buffer, grabs.filter((g) => g.result !== null)[i].result));
  }
});

it('an abort ends the iteration and lets the client go at once; an aborted signal connects nothing', async () => {
  const controller = new AbortController();
  const { frames } = serving({ signal: controller.signal, interval: 5 });
  const reading = frames.next();
  await sleep(20);
  assert.equal(simulator.clients().length, 1);
  controller.abort();
  assert.deepEqual(simulator.clients(), [], 'at once');
  assert.deepEqual(await reading, { value: undefined, done: true });

  fresh();
  announce({ uuid: UUID });
  assert.deepEqual(await face.frames(UUID, { signal: AbortSignal.abort() }).next(), { value: undefined, done: true });
  assert.equal(simulator.counters().clientsMade, 0);
});

it('the iteration ends when the client is gone: disconnected elsewhere, or its server gone', async () => {
  for (const how of ['stopAll', 'disconnect', 'retract']) {
    const { server, frames } = serving({ interval: 2, serverCheck: 60 });
    const reading = frames.next();
    await sleep(10);
    if (how === 'retract') simulator.retract(server);
    else if (how === 'stopAll') lumisip.stopAll();
    else lumisip.disconnect(simulator.clients()[0].id);
    assert.deepEqual(await reading, { value: undefined, done: true }, how);
    assert.deepEqual(simulator.clients(), [], how);
  }

  // A server gone before the directory heard of it: the first grab finds the client unusable,
  // which ends the iteration as the retirement would.
  {
    const { server, frames } = serving({});
    simulator.retract(server);
    assert.deepEqual(await frames.next(), { value: undefined, done: true });
    assert.equal(simulator.counters().clientsMade, 1, 'it had connected');
    assert.deepEqual(simulator.clients(), []);
  }

  // A server that only goes quiet is still there: the iteration waits for its next frame.
  const { server, frames } = serving({ interval: 2, serverCheck: 30 });
  const reading = frames.next();
  await sleep(200);
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1, bytes: opaque(1, 1, 255) });
  const { value } = await reading;
  assert.deepEqual([value.width, value.height], [1, 1]);
  await frames.return();
});

it("after the package's stopAll, an iterator leaves alone the newer client that gets its id", async () => {
  const controller = new AbortController();
  const { frames } = serving({ signal: controller.signal, interval: 2 });
  const reading = frames.next();
  await sleep(10);
  face.stopAll();
  const id = face.connect(UUID);
  assert.equal(id, 1, 'the numbering starts again, at the id the iterator had');
  assert.deepEqual(await reading, { value: undefined, done: true });
  controller.abort();
  assert.notEqual(face.getFrameSize(id), null, 'neither the end nor the abort disconnects the newer client');
  assert.deepEqual(
    simulator.clients().map(({ stopped }) => stopped),
    [false],
  );
  face.disconnect(id);
});

it('a server the directory has not taken in yet is found; none, or no client, is an Error', async () => {
  fresh();
  const server = simulator.publish({ name: 'Late', uuid: UUID });
  const frames = face.frames(UUID, { interval: 1 });
  const next = frames.next();
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1, bytes: opaque(1, 1, 255) });
  assert.equal((await next).value.width, 1);
  await frames.return();

  for (const [script, message] of [
    [() => {}, 'No frame server with uuid Server-B'],
    [
      () => {
        announce({ uuid: 'Server-B' });
        simulator.failClient(true);
      },
      'Could not connect to the frame server Server-B',
    ],
  ]) {
    fresh();
    script();
    const error = await face
      .frames('Server-B')
      .next()
      .catch((e) => e);
    assert.ok(error instanceof Error);
    assert.equal(error.message, message);
  }
  simulator.failClient(false);
});
