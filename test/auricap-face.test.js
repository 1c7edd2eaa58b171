'use strict';
// apps() and capture(), the package's JavaScript forms of listApps and start, on the stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, settle, lastStream, runChild, modulePath } = require('./support/auricap');
const { auricapFace, CAPTURE_SIGNATURE, REPLACED, STOPPED_BY_ITSELF, MAX_UNREAD_SAMPLES } = require('../lib/auricap');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };
const CANCELLED = 'Capture start was cancelled';

// The face over the stand-in, with every Buffer that the add-on hands to a pcmCallback recorded.
const handed = [];
const auricap = auricapFace({
  ...addon,
  start: (bundleId, pcmCallback, done, ...rest) =>
    addon.start(bundleId, (chunk) => pcmCallback(handed.push(chunk) && chunk), done, ...rest),
});

const floats = (...values) => Buffer.from(new Float32Array(values).buffer);

// What a promise settled with: ['resolved', value] or ['rejected', message].
const outcome = (promise) =>
  promise.then(
    (value) => ['resolved', value],
    (error) => ['rejected', error instanceof Error ? error.message : error],
  );

// A capture that has started, and its stream.
async function running(options) {
  const capture = auricap.capture(PLAYER.bundleId, options);
  await capture.started;
  return { capture, stream: lastStream() };
}

test.after(fresh);
test.beforeEach(async () => {
  auricap.stop();
  await fresh();
  handed.length = 0;
  simulator.setApplications([PLAYER]);
});

test('apps() resolves the list, and rejects with an Error of the platform text', async () => {
  simulator.setApplications([
    PLAYER,
    { bundleId: 'org.example.other', name: '', pid: 7, category: 'public.app-category.music' },
  ]);
  assert.deepEqual(await auricap.apps(), [
    { name: 'Player', bundleId: PLAYER.bundleId, pid: 100, category: '' },
    { name: '', bundleId: 'org.example.other', pid: 7, category: 'public.app-category.music' },
  ]);
  for (const [description, message] of [
    ['The user declined', 'The user declined'],
    ['', 'Unknown capture error'],
  ]) {
    simulator.failContentQuery(description);
    const error = await auricap.apps().catch((e) => e);
    assert.ok(error instanceof Error);
    assert.equal(error.message, message);
  }
});

test('capture() checks its arguments before anything starts', () => {
  for (const args of [
    [],
    [42],
    [PLAYER.bundleId, null],
    [PLAYER.bundleId, 'signal'],
    [PLAYER.bundleId, { signal: {} }],
    [PLAYER.bundleId, { pid: 0 }],
    [PLAYER.bundleId, { pid: 1.5 }],
    [PLAYER.bundleId, { pid: '100' }],
  ]) {
    assert.throws(() => auricap.capture(...args), { name: 'TypeError', message: CAPTURE_SIGNATURE }, String(args[1]));
  }
  assert.equal(simulator.contentQueries().length, 0);
});

test('a start that fails rejects `started` and the first read with the message, and lets the channel go', async () => {
  const rows = [
    { what: 'no such application', id: 'com.example.absent', message: 'Application not found: com.example.absent' },
    { what: 'start refused', script: () => simulator.failStart('Start refused'), message: 'Start refused' },
  ];
  for (const row of rows) {
    await fresh();
    simulator.setApplications([PLAYER]);
    row.script?.();
    const capture = auricap.capture(row.id ?? PLAYER.bundleId);
    assert.deepEqual(await outcome(capture.started), ['rejected', row.message], row.what);
    assert.deepEqual(await outcome(capture.next()), ['rejected', row.message], row.what);
    assert.deepEqual(await capture.next(), { value: undefined, done: true }, 'thrown once');
  }
  // The add-on keeps a failed start's audio channel open until a stop; capture() stops it, so a
  // process whose capture failed ends by itself.
  const { code, stdout, stderr } = await runChild(`
    const { auricapFace } = require(${JSON.stringify(require.resolve('../lib/auricap'))});
    const auricap = auricapFace(require(${JSON.stringify(modulePath)}));
    (async () => {
      try { for await (const chunk of auricap.capture('com.example.absent')) void chunk; }
      catch (error) { console.log(error.message); }
    })();
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'Application not found: com.example.absent');
});

test('chunks are Float32Arrays over the very Buffers the add-on made, in order', async () => {
  const { capture, stream } = await running();
  simulator.deliver(stream.id, [
    { bytes: floats(0.5, -1, 3.25) },
    { size: 0 },
    { bytes: floats(0.25).subarray(0, 2) },
    { bytes: Buffer.concat([floats(7), Buffer.alloc(2)]) },
  ]);
  await settle();
  const chunks = [];
  for (let i = 0; i < 4; i++) chunks.push((await capture.next()).value);
  assert.deepEqual(
    chunks.map((c) => [...c]),
    [[0.5, -1, 3.25], [], [], [7]],
  );
  chunks.forEach((chunk, i) => {
    assert.ok(chunk instanceof Float32Array);
    assert.equal(chunk.buffer, handed[i].buffer, 'no copy of its own');
  });
});

test('an abort ends the iteration and the capture; an aborted signal starts nothing', async () => {
  const controller = new AbortController();
  const { capture, stream } = await running({ signal: controller.signal });
  simulator.deliver(stream.id, [{ bytes: floats(1) }]);
  await settle();
  const received = [];
  const reading = (async () => {
    for await (const chunk of capture) {
      received.push(...chunk);
      if (received.length === 1) controller.abort();
    }
  })();
  await reading;
  assert.deepEqual(received, [1]);
  assert.equal(addon.isRunning(), false);
  await settle();
  assert.equal(lastStream().stops, 1);
  assert.equal(lastStream().references, 0);

  const queries = simulator.contentQueries().length;
  const aborted = auricap.capture(PLAYER.bundleId, { signal: AbortSignal.abort() });
  assert.deepEqual(await capture.next(), { value: undefined, done: true });
  assert.deepEqual(await aborted.next(), { value: undefined, done: true });
  assert.equal((await outcome(aborted.started))[0], 'rejected');
  assert.equal(simulator.contentQueries().length, queries, 'no start');

  // An abort before the start has answered: the iteration ends, `started` hears of the cancel.
  simulator.holdCompletions(true);
  const early = new AbortController();
  const pending = auricap.capture(PLAYER.bundleId, { signal: early.signal });
  const next = pending.next();
  early.abort();
  assert.deepEqual(await next, { value: undefined, done: true });
  simulator.holdCompletions(false);
  assert.deepEqual(await outcome(pending.started), ['rejected', CANCELLED]);
});

test('a stop, or leaving the loop, ends the iteration and the capture', async () => {
  for (const how of ['stop', 'break']) {
    const { capture, stream } = await running();
    simulator.deliver(stream.id, [{ bytes: floats(1) }, { bytes: floats(2) }]);
    await settle();
    const received = [];
    for await (const chunk of capture) {
      received.push(...chunk);
      if (how === 'stop') auricap.stop();
      else break;
    }
    assert.deepEqual(received, [1], how);
    assert.equal(addon.isRunning(), false, how);
    await settle();
    assert.equal(lastStream().stops, 1, how);
  }
});

test('a stream that stops by itself: the chunks before it, then an Error of its reason; the stream is let go', async () => {
  for (const [description, message] of [
    ['Display disconnected', 'Display disconnected'],
    [null, STOPPED_BY_ITSELF],
  ]) {
    const { capture, stream } = await running();
    simulator.deliver(stream.id, [{ bytes: floats(1) }, { bytes: floats(2) }]);
    simulator.stopStreamByItself(stream.id, description);
    const received = [];
    const error = await (async () => {
      for await (const chunk of capture) received.push(...chunk);
    })().catch((e) => e);
    assert.ok(error instanceof Error, 'it throws');
    assert.equal(error.message, message);
    assert.deepEqual(received, [1, 2]);
    await settle();
    assert.equal(lastStream().stops, 1, 'stopped once more, so the process can end');
    assert.equal(lastStream().references, 0);
  }
  // A reader already waiting hears of it as soon as it comes, without a poll.
  const { capture, stream } = await running();
  const next = capture.next();
  simulator.stopStreamByItself(stream.id, 'Display asleep');
  assert.deepEqual(await outcome(next), ['rejected', 'Display asleep']);
});

test('pid picks the application with that process id among those of the bundle id', async () => {
  simulator.setApplications([PLAYER, { ...PLAYER, pid: 200 }]);
  for (const [options, pid] of [
    [undefined, 100],
    [{ pid: 200 }, 200],
  ]) {
    await running(options);
    assert.deepEqual(lastStream().filter.applications, [{ pid, bundleId: PLAYER.bundleId }]);
  }
  const absent = auricap.capture(PLAYER.bundleId, { pid: 300 });
  const message = `Application not found: ${PLAYER.bundleId} (pid 300)`;
  assert.deepEqual(await outcome(absent.started), ['rejected', message]);
  assert.deepEqual(await outcome(absent.next()), ['rejected', message]);
});

test('dropped counts the chunks that waited too long, in the add-on or unread in the iterator', async () => {
  const chunk = (i) => ({ bytes: floats(i, ...new Array(479).fill(0)) });
  assert.equal(MAX_UNREAD_SAMPLES, 96000);
  const { capture, stream } = await running();
  assert.equal(capture.dropped, 0);
  // The JavaScript thread is held in deliver(): the add-on keeps the newest 2 s.
  simulator.deliver(
    stream.id,
    Array.from({ length: 250 }, (_, i) => chunk(i)),
  );
  await settle();
  assert.equal(capture.dropped, 50);
  // Nobody reads: the iterator keeps the newest 2 s too.
  for (let i = 250; i < 280; i += 10) {
    simulator.deliver(
      stream.id,
      Array.from({ length: 10 }, (_, k) => chunk(i + k)),
    );
    await settle();
  }
  assert.equal(capture.dropped, 80);
  assert.equal((await capture.next()).value[0], 80, 'the oldest unread chunk left');
  auricap.stop();
});

test('a second capture, or a start, ends the first and says so; a bad start does not', async () => {
  for (const second of ['capture', 'start']) {
    const { capture: first, stream } = await running();
    simulator.deliver(stream.id, [{ bytes: floats(1) }]);
    await settle();
    assert.throws(() => auricap.start(42), TypeError);
    assert.equal(addon.isRunning(), true, 'a bad start leaves the capture running');

    let later;
    if (second === 'capture') later = auricap.capture(PLAYER.bundleId);
    else await new Promise((resolve) => auricap.start(PLAYER.bundleId, () => {}, resolve));
    assert.deepEqual((await first.next()).value, new Float32Array([1]), 'what came before');
    assert.deepEqual(await outcome(first.next()), ['rejected', REPLACED], second);
    if (later) {
      await later.started;
      simulator.deliver(lastStream().id, [{ bytes: floats(2) }]);
      assert.deepEqual((await later.next()).value, new Float32Array([2]));
    }
    assert.equal(addon.isRunning(), true, 'the later one runs');
    auricap.stop();
  }

  // Replaced before its start answered: `started` gets the add-on's cancel, the reader the reason.
  simulator.holdCompletions(true);
  const first = auricap.capture(PLAYER.bundleId);
  const second = auricap.capture(PLAYER.bundleId);
  simulator.holdCompletions(false);
  assert.deepEqual(await outcome(first.started), ['rejected', CANCELLED]);
  assert.deepEqual(await outcome(first.next()), ['rejected', REPLACED]);
  await second.started;
  assert.equal(addon.isRunning(), true);
});
