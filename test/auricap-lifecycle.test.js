'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, capture, settle, lastStream } = require('./support/auricap');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };
const floats = (...values) => Buffer.from(new Float32Array(values).buffer);
const CANCELLED = 'Capture start was cancelled';

test.after(fresh);
test.beforeEach(async () => {
  await fresh();
  simulator.setApplications([PLAYER]);
});

test('every outcome of a start reaches done once, with its message', async (t) => {
  const rows = [
    {
      what: 'query error',
      script: () => simulator.failContentQuery('The user declined'),
      expect: 'The user declined',
      streams: 0,
    },
    {
      what: 'query error with an empty description',
      script: () => simulator.failContentQuery(''),
      expect: 'Unknown capture error',
      streams: 0,
    },
    {
      what: 'no such application',
      id: 'com.example.other',
      expect: 'Application not found: com.example.other',
      streams: 0,
    },
    { what: 'empty identifier', id: '', expect: 'Application not found: ', streams: 0 },
    {
      what: 'identifier in another case',
      id: 'COM.example.Player',
      expect: 'Application not found: COM.example.Player',
      streams: 0,
    },
    {
      what: 'an application without identifier never matches',
      script: () => simulator.setApplications([{ bundleId: null, name: 'Anonymous', pid: 5 }]),
      id: '',
      expect: 'Application not found: ',
      streams: 0,
    },
    {
      what: 'no display',
      script: () => simulator.setDisplays(0),
      expect: 'No display available for ScreenCaptureKit filter',
      streams: 0,
    },
    {
      what: 'output refused with an error',
      script: () => simulator.failAddOutput({ error: 'Output refused' }),
      expect: 'Output refused',
      streams: 1,
    },
    {
      what: 'output refused with an empty description',
      script: () => simulator.failAddOutput({ error: '' }),
      expect: 'Unknown capture error',
      streams: 1,
    },
    {
      what: 'output refused without an error object',
      script: () => simulator.failAddOutput({ error: null }),
      expect: 'addStreamOutput failed',
      streams: 1,
    },
    {
      what: 'start of capture fails',
      script: () => simulator.failStart('Start refused'),
      expect: 'Start refused',
      streams: 1,
      starts: 1,
    },
    {
      what: 'start of capture fails without description',
      script: () => simulator.failStart(''),
      expect: 'Unknown capture error',
      streams: 1,
      starts: 1,
    },
    { what: 'capture starts', expect: null, streams: 1, starts: 1, running: true },
  ];
  for (const row of rows) {
    await t.test(row.what, async () => {
      await fresh();
      simulator.setApplications([PLAYER]);
      row.script?.();
      const started = capture(row.id ?? PLAYER.bundleId);
      assert.deepEqual(await started.outcome, [row.expect]);
      await settle();
      assert.equal(started.doneCalls.length, 1);
      assert.equal(addon.isRunning(), row.running ?? false);
      const streams = simulator.streams();
      assert.equal(streams.length, row.streams);
      if (row.streams) {
        assert.equal(streams[0].starts, row.starts ?? 0);
        // A failed start drops what it made; a running one keeps its stream.
        assert.equal(streams[0].references, row.running ? 1 : 0);
        assert.equal(streams[0].stops, 0);
      }
    });
  }
});

test('the stream is made on the first display with the first matching application and the capture settings', async () => {
  simulator.setApplications([
    { bundleId: 'com.example.other', name: 'Other', pid: 1 },
    { bundleId: PLAYER.bundleId, name: 'Player', pid: 100 },
    { bundleId: PLAYER.bundleId, name: 'Player 2', pid: 200 },
  ]);
  simulator.setDisplays(3);
  const started = capture(PLAYER.bundleId);
  assert.deepEqual(await started.outcome, [null]);
  assert.deepEqual(simulator.contentQueries(), [{ excludeDesktopWindows: false, onScreenWindowsOnly: false }]);
  const stream = lastStream();
  assert.deepEqual(stream.filter, { display: 1, applications: [{ pid: 100, bundleId: PLAYER.bundleId }] });
  assert.deepEqual(stream.configuration, {
    capturesAudio: true,
    excludesCurrentProcessAudio: true,
    sampleRate: 48000,
    channelCount: 1,
    width: 2,
    height: 2,
    minimumFrameInterval: { value: 1, timescale: 1 },
  });
  // The delegate is the only output, for audio, on a serial queue of the user-interactive class.
  assert.deepEqual(stream.outputs, [
    { output: stream.delegate, type: 1, queue: 'serial', qosClass: 0x21, label: 'auricap.audio' },
  ]);
  assert.equal(stream.starts, 1);
});

test('stop takes a running capture to idle; stop with nothing running does nothing', async () => {
  assert.equal(addon.stop(), undefined);
  assert.equal(addon.stop(), undefined);
  assert.equal(addon.isRunning(), false);

  const started = capture(PLAYER.bundleId);
  await started.outcome;
  assert.equal(addon.isRunning(), true);
  addon.stop();
  assert.equal(addon.isRunning(), false);
  addon.stop();
  await settle();
  const [stream] = simulator.streams();
  assert.equal(stream.stops, 1, 'asked to stop once');
  assert.equal(stream.references, 0, 'dropped');
  assert.equal(stream.live, false);
});

test('start while running stops the old stream at once and runs again once the new one has started', async () => {
  const first = capture(PLAYER.bundleId);
  await first.outcome;
  simulator.holdCompletions(true);
  const second = capture(PLAYER.bundleId);
  assert.equal(addon.isRunning(), false);
  assert.equal(simulator.streams()[0].stops, 1);
  simulator.holdCompletions(false);
  assert.deepEqual(await second.outcome, [null]);
  assert.equal(addon.isRunning(), true);
  await settle();
  const [old, current] = simulator.streams();
  assert.equal(old.references, 0, 'the old stream was dropped');
  assert.equal(old.live, false);
  assert.equal(current.references, 1);
  assert.equal(first.doneCalls.length, 1);
});

test('a stream that stops by itself is held until the next stop or start, which stops it once more', async () => {
  for (const next of ['stop', 'start']) {
    await fresh();
    simulator.setApplications([PLAYER]);
    const started = capture(PLAYER.bundleId);
    await started.outcome;
    const stream = lastStream();
    simulator.stopStreamByItself(stream.id, 'Display disconnected');
    await settle();
    assert.equal(addon.isRunning(), false);
    assert.deepEqual(simulator.logLines(), ['[PELORA] auricap stream stopped: Display disconnected']);
    assert.equal(lastStream().references, 1, 'still held while interrupted');
    if (next === 'stop') addon.stop();
    else await capture(PLAYER.bundleId).outcome;
    await settle();
    const after = simulator.streams()[0];
    assert.equal(after.stops, 1, next);
    assert.equal(after.references, 0, next);
  }
});

test('a stop while the query is pending cancels the start', async () => {
  simulator.holdCompletions(true);
  const started = capture(PLAYER.bundleId);
  addon.stop();
  simulator.releaseCompletion();
  assert.deepEqual(await started.outcome, [CANCELLED]);
  assert.equal(simulator.streams().length, 0, 'no stream made');
  assert.equal(addon.isRunning(), false);
});

test('a stop while capture is starting cancels the start and stops the stream that started anyway', async () => {
  simulator.holdCompletions(true);
  const started = capture(PLAYER.bundleId);
  simulator.releaseCompletion(); // content: stream made, start requested
  assert.deepEqual(simulator.heldCompletions(), ['start']);
  addon.stop();
  assert.deepEqual(simulator.heldCompletions(), ['start', 'stop']);
  simulator.releaseCompletion(); // the start succeeds after the stop was asked for
  assert.deepEqual(await started.outcome, [CANCELLED]);
  simulator.holdCompletions(false);
  await settle();
  assert.equal(addon.isRunning(), false);
  const [stream] = simulator.streams();
  assert.equal(stream.stops, 2);
  assert.equal(stream.live, false);
  assert.equal(stream.references, 0);
});

test('a stale failed start reports the cancellation and leaves the newer capture alone', async () => {
  simulator.holdCompletions(true);
  const first = capture(PLAYER.bundleId);
  simulator.releaseCompletion(); // first stream made, its start pending
  const second = capture(PLAYER.bundleId); // tears the first stream down
  simulator.releaseCompletion(1); // the second query
  simulator.failStart('too late');
  simulator.releaseCompletion(0); // the first start fails
  simulator.failStart(null);
  simulator.holdCompletions(false);
  assert.deepEqual(await first.outcome, [CANCELLED]);
  assert.deepEqual(await second.outcome, [null]);
  await settle();
  assert.equal(addon.isRunning(), true);
  const [a, b] = simulator.streams();
  assert.equal(a.stops, 1, 'the first stream was stopped by the second start, not again');
  assert.equal(b.references, 1);
  assert.equal(b.stops, 0);
});

test('overlapping starts each report once, and only the latest owns the capture', async () => {
  for (const order of [
    [0, 0],
    [1, 0],
  ]) {
    await fresh();
    simulator.setApplications([PLAYER]);
    simulator.holdCompletions(true);
    const first = capture(PLAYER.bundleId);
    const second = capture(PLAYER.bundleId);
    assert.deepEqual(simulator.heldCompletions(), ['content', 'content']);
    for (const index of order) simulator.releaseCompletion(index);
    simulator.holdCompletions(false);
    assert.deepEqual(await first.outcome, [CANCELLED], `order ${order}`);
    assert.deepEqual(await second.outcome, [null], `order ${order}`);
    await settle();
    assert.equal(first.doneCalls.length + second.doneCalls.length, 2);
    assert.equal(addon.isRunning(), true);
    const streams = simulator.streams();
    assert.equal(streams.length, 1, 'the stale query made no stream');
    simulator.deliver(streams[0].id, [{ size: 4 }]);
    await settle();
    assert.equal(first.chunks.length, 0);
    assert.equal(second.chunks.length, 1);
  }
});

test('done and pcmCallback are called with this undefined', async () => {
  let doneThis = 'unset';
  let pcmThis = 'unset';
  const done = new Promise((resolve) => {
    addon.start(
      PLAYER.bundleId,
      function () {
        pcmThis = this;
      },
      function () {
        doneThis = this;
        resolve();
      },
    );
  });
  await done;
  simulator.deliver(lastStream().id, [{ size: 4 }]);
  await settle();
  assert.equal(doneThis, undefined);
  assert.equal(pcmThis, undefined);
});

test('a stream asked to stop is held until its stop completes', async () => {
  for (const next of ['stop', 'start']) {
    await fresh();
    simulator.setApplications([PLAYER]);
    await capture(PLAYER.bundleId).outcome;
    simulator.drain(); // the start's completion has let go of the stream
    assert.equal(simulator.streams()[0].references, 1, 'held by the capture state');
    simulator.holdCompletions(true);
    if (next === 'stop') addon.stop();
    else capture(PLAYER.bundleId);
    assert.equal(simulator.heldCompletions()[0], 'stop', next);
    assert.equal(simulator.streams()[0].references, 1, `${next}: held while its stop is pending`);
    simulator.releaseCompletion(0);
    simulator.drain();
    assert.equal(simulator.streams()[0].references, 0, `${next}: let go once the stop completed`);
  }
});

// A running capture on the first stream, then a second start whose stop of the first stream and
// whose own completions are held; the second start is taken to running with the first stream's
// stop still pending, as when the platform answers that stop late.
async function displaced() {
  const first = capture(PLAYER.bundleId);
  assert.deepEqual(await first.outcome, [null]);
  const old = lastStream().id;
  simulator.holdCompletions(true);
  const second = capture(PLAYER.bundleId);
  assert.deepEqual(simulator.heldCompletions(), ['stop', 'content']);
  return { first, second, old };
}

test('buffers of a stream that a later start displaced never reach the new capture', async () => {
  const { first, second, old } = await displaced();
  const fetches = simulator.counters().fetches;
  simulator.deliver(old, [{ bytes: floats(1) }]); // while the new start queries
  simulator.releaseCompletion(1); // content: the second stream made, its start pending
  simulator.deliver(old, [{ bytes: floats(2) }]);
  simulator.releaseCompletion(1); // the second start succeeds
  assert.equal(addon.isRunning(), true);
  const current = lastStream().id;
  simulator.deliver(old, [{ bytes: floats(3) }]);
  simulator.deliver(current, [{ bytes: floats(4) }]);
  simulator.deliver(old, [{ bytes: floats(5) }]);
  simulator.releaseCompletion(0); // the old stream's stop
  assert.deepEqual(await second.outcome, [null]);
  await settle();
  assert.deepEqual(
    second.chunks.map((c) => c.readFloatLE(0)),
    [4],
  );
  assert.deepEqual(first.chunks, []);
  assert.equal(simulator.counters().fetches - fetches, 1, "only the current stream's buffer was fetched");
  assert.equal(simulator.counters().outstandingBlockBuffers, 0);
});

test('a displaced stream that stops by itself is logged and leaves the new capture running', async () => {
  const { second, old } = await displaced();
  simulator.releaseCompletion(1); // content
  simulator.releaseCompletion(1); // start
  assert.deepEqual(await second.outcome, [null]);
  simulator.stopStreamByItself(old, 'Stream interrupted');
  assert.equal(addon.isRunning(), true);
  assert.deepEqual(simulator.logLines(), ['[PELORA] auricap stream stopped: Stream interrupted']);
  simulator.deliver(lastStream().id, [{ size: 4 }]);
  simulator.releaseCompletion(0); // the old stream's stop
  await settle();
  assert.equal(second.chunks.length, 1, 'audio still flows');
  // The current stream's own stop still ends the capture.
  simulator.stopStreamByItself(lastStream().id, null);
  assert.equal(addon.isRunning(), false);
});
