'use strict';
// What start's options add, on the stand-in: the end of a start's delivery (onStop, after its
// last chunk), the bound on the chunks that wait for JavaScript (onDrop and the log line), and
// the choice among applications of one bundle id by process id.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, capture, settle, lastStream } = require('./support/auricap');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };
const SIGNATURE = 'start(bundleId: string, pcmCallback: Function, done: Function)';
const OPTIONS_SIGNATURE =
  'start(bundleId: string, pcmCallback: Function, done: Function, options?: { pid?: number, onStop?: Function, onDrop?: Function })';
const NO_REASON = 'The capture stopped by itself';
const DROP_LOG = '[PELORA] auricap chunks dropped: more than 2 s of audio waited for JavaScript; the oldest go';

// A buffer of `samples` floats whose first is `tag`.
function tagged(tag, samples = 480) {
  const bytes = Buffer.alloc(samples * 4);
  bytes.writeFloatLE(tag, 0);
  return { bytes };
}
const tagOf = (chunk) => chunk.readFloatLE(0);
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

// A capture that has started, with its options, and its stream.
async function running(options = {}) {
  const started = capture(PLAYER.bundleId, options);
  assert.deepEqual(await started.outcome, [null]);
  return { started, stream: lastStream().id };
}

test.after(fresh);
test.beforeEach(async () => {
  await fresh();
  simulator.setApplications([PLAYER]);
});

test('a fourth argument that is no options object, or none, changes nothing', async () => {
  for (const fourth of [[], [undefined], [null], [42], ['pid'], [() => {}], [{}], [{ pid: undefined }]]) {
    const record = { chunks: [], done: [] };
    await new Promise((resolve) => {
      addon.start(
        PLAYER.bundleId,
        (chunk) => record.chunks.push(chunk),
        (...args) => resolve(record.done.push(args)),
        ...fourth,
      );
    });
    assert.deepEqual(record.done, [[null]], String(fourth[0]));
    simulator.deliver(lastStream().id, [tagged(1)]);
    simulator.stopStreamByItself(lastStream().id, 'Display disconnected');
    await settle();
    assert.deepEqual(record.chunks.map(tagOf), [1], String(fourth[0]));
    assert.equal(addon.isRunning(), false);
    addon.stop();
  }
});

test('bad options throw the TypeError of the signature with options, before anything starts', async () => {
  const { started } = await running();
  const queries = simulator.contentQueries().length;
  const bad = [
    { pid: 0 },
    { pid: -5 },
    { pid: 1.5 },
    { pid: '100' },
    { pid: NaN },
    { pid: Infinity },
    { pid: 2 ** 31 },
    { pid: null },
    { onStop: 'no' },
    { onDrop: {} },
  ];
  for (const options of bad) {
    const result = (() => {
      try {
        return addon.start(
          PLAYER.bundleId,
          () => {},
          () => {},
          options,
        );
      } catch (error) {
        return error;
      }
    })();
    assert.ok(result instanceof TypeError, JSON.stringify(options));
    assert.equal(result.message, OPTIONS_SIGNATURE);
  }
  // The first three arguments are checked first, with the message they always had.
  assert.throws(() => addon.start(PLAYER.bundleId, () => {}, null, { pid: 0 }), {
    name: 'TypeError',
    message: SIGNATURE,
  });
  // A getter that throws: its exception, and nothing starts.
  const throwing = {
    get pid() {
      throw new RangeError('from the getter');
    },
  };
  assert.throws(
    () =>
      addon.start(
        PLAYER.bundleId,
        () => {},
        () => {},
        throwing,
      ),
    { name: 'RangeError' },
  );
  assert.equal(simulator.contentQueries().length, queries, 'no start');
  assert.equal(addon.isRunning(), true, 'the capture runs on');
  simulator.deliver(lastStream().id, [tagged(3)]);
  await settle();
  assert.deepEqual(started.chunks.map(tagOf), [3]);
});

test('a stream that stops by itself: onStop gets the reason once, after the chunks handed over before it', async () => {
  const rows = [
    { description: 'The user stopped sharing', reason: 'The user stopped sharing' },
    { description: '', reason: NO_REASON, log: '' },
    { description: null, reason: NO_REASON, log: '(no error)' },
  ];
  for (const row of rows) {
    await fresh();
    simulator.setApplications([PLAYER]);
    const { started, stream } = await running();
    simulator.deliver(stream, [tagged(1), tagged(2)]);
    simulator.stopStreamByItself(stream, row.description);
    simulator.deliver(stream, [tagged(3)]);
    assert.equal(await started.stopped, row.reason);
    await settle();
    addon.stop(); // ends nothing more: the delivery has ended
    await settle();
    assert.deepEqual(
      started.events,
      [
        ['chunk', 0],
        ['chunk', 1],
        ['stop', row.reason],
      ],
      row.reason,
    );
    assert.deepEqual(started.chunks.map(tagOf), [1, 2]);
    assert.deepEqual(simulator.logLines(), [`[PELORA] auricap stream stopped: ${row.log ?? row.reason}`]);
  }
});

test('a stop or a later start ends the delivery with null after its last chunk; a stale stop adds nothing', async () => {
  for (const end of ['stop', 'start', 'start without options']) {
    await fresh();
    simulator.setApplications([PLAYER]);
    const { started, stream } = await running();
    simulator.deliver(stream, [tagged(1), tagged(2)]);
    let later;
    if (end === 'stop') addon.stop();
    else if (end === 'start') later = capture(PLAYER.bundleId, {});
    else later = capture(PLAYER.bundleId);
    simulator.stopStreamByItself(stream, 'Too late'); // the old stream's stop after it was let go
    assert.equal(await started.stopped, null);
    await settle();
    assert.deepEqual(
      started.events,
      [
        ['chunk', 0],
        ['chunk', 1],
        ['stop', null],
      ],
      end,
    );
    if (later) {
      assert.deepEqual(await later.outcome, [null]);
      assert.equal(addon.isRunning(), true, `${end}: the later capture runs`);
      assert.deepEqual(later.events, [], end);
    }
    addon.stop();
  }
});

test('a failed start ends its delivery only at the stop that lets its channel go', async () => {
  simulator.failStart('Start refused');
  const started = capture(PLAYER.bundleId, {});
  assert.deepEqual(await started.outcome, ['Start refused']);
  await settle();
  assert.deepEqual(started.events, []);
  addon.stop();
  assert.equal(await started.stopped, null);
});

test('at most 2 s of chunks wait for a busy JavaScript thread: the oldest are dropped, counted and logged once', async () => {
  for (const options of [{}, undefined]) {
    await fresh();
    simulator.setApplications([PLAYER]);
    const { started, stream } = await running(options);
    // The JavaScript thread is held in deliver() while 3.1 s of 10 ms chunks are handed over.
    simulator.deliver(
      stream,
      range(0, 310).map((i) => tagged(i)),
    );
    await settle();
    // 200 chunks of 480 samples are 2 s: the 110 oldest made way for them.
    assert.deepEqual(started.chunks.map(tagOf), range(110, 310));
    // Delivered again as they come once JavaScript keeps up; held again, the next gap is counted
    // on from the first.
    simulator.deliver(stream, [tagged(310)]);
    await settle();
    simulator.deliver(
      stream,
      range(311, 561).map((i) => tagged(i)),
    );
    await settle();
    assert.deepEqual(started.chunks.map(tagOf), [...range(110, 311), ...range(361, 561)]);
    assert.deepEqual(simulator.logLines(), [DROP_LOG], 'logged once per capture');
    if (options) {
      const drops = started.events.filter(([kind]) => kind === 'drop');
      assert.deepEqual(drops, [
        ['drop', 110],
        ['drop', 160],
      ]);
      // Each count comes just before the first chunk after its gap.
      assert.deepEqual(started.events[0], ['drop', 110]);
      assert.deepEqual(started.events[202], ['drop', 160]);
      assert.deepEqual(started.events[203], ['chunk', 201]);
    }
    addon.stop();
    // The next capture logs its own first drop.
    const next = await running();
    simulator.deliver(
      next.stream,
      range(0, 201).map((i) => tagged(i)),
    );
    await settle();
    assert.equal(next.started.chunks.length, 200);
    assert.deepEqual(simulator.logLines(), [DROP_LOG, DROP_LOG]);
    addon.stop();
  }
});

test('the end is never dropped: it follows the newest chunks that waited', async () => {
  const { started, stream } = await running();
  simulator.deliver(
    stream,
    range(0, 250).map((i) => tagged(i)),
  );
  simulator.stopStreamByItself(stream, 'Display asleep');
  assert.equal(await started.stopped, 'Display asleep');
  assert.deepEqual(started.chunks.map(tagOf), range(50, 250));
  assert.deepEqual(started.events.at(0), ['drop', 50]);
  assert.deepEqual(started.events.at(-1), ['stop', 'Display asleep']);
});

test('pid chooses among the applications of one bundle id; without it the first listed is taken', async () => {
  const twin = (pid) => ({ ...PLAYER, pid });
  simulator.setApplications([twin(100), { bundleId: 'org.example.other', name: 'Other', pid: 300 }, twin(200)]);
  const rows = [
    { options: undefined, pid: 100 },
    { options: {}, pid: 100 },
    { options: { pid: 200 }, pid: 200 },
    { options: { pid: 100 }, pid: 100 },
    { options: { pid: 300 }, message: `Application not found: ${PLAYER.bundleId} (pid 300)` },
    { options: { pid: 999 }, message: `Application not found: ${PLAYER.bundleId} (pid 999)` },
    { id: 'com.example.absent', options: { pid: 100 }, message: 'Application not found: com.example.absent (pid 100)' },
  ];
  for (const row of rows) {
    const streams = simulator.streams().length;
    const started = capture(row.id ?? PLAYER.bundleId, row.options);
    const [message] = await started.outcome;
    const what = JSON.stringify(row.options);
    if (row.message) {
      assert.equal(message, row.message, what);
      assert.equal(simulator.streams().length, streams, `${what}: no stream`);
    } else {
      assert.equal(message, null, what);
      assert.deepEqual(lastStream().filter.applications, [{ pid: row.pid, bundleId: PLAYER.bundleId }], what);
    }
    addon.stop();
  }
});
