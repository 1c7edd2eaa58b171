'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, capture, settle, lastStream } = require('./support/auricap');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };

// A running capture and its stream.
async function running() {
  await fresh();
  simulator.setApplications([PLAYER]);
  const started = capture(PLAYER.bundleId);
  assert.deepEqual(await started.outcome, [null]);
  return { started, stream: lastStream().id };
}

function floats(...values) {
  return Buffer.from(new Float32Array(values).buffer);
}

test.after(fresh);

test('a chunk holds the whole 4-byte samples of the buffer, as the bytes came', async () => {
  const { started, stream } = await running();
  const source = Buffer.alloc(4100);
  for (let i = 0; i < source.length; i++) source[i] = (i * 7 + 3) & 0xff;
  const sizes = [0, 1, 2, 3, 4, 8, 10, 4096, 4098];
  simulator.deliver(
    stream,
    sizes.map((size) => ({ bytes: source.subarray(0, size) })),
  );
  await settle();
  assert.deepEqual(
    started.chunks.map((c) => c.length),
    sizes.map((s) => s - (s % 4)),
  );
  started.chunks.forEach((chunk, i) => {
    assert.ok(Buffer.isBuffer(chunk));
    assert.deepEqual(chunk, source.subarray(0, sizes[i] - (sizes[i] % 4)));
  });
  const counters = simulator.counters();
  assert.equal(counters.lastListSize, 24);
  assert.equal(counters.lastFetchFlags, 1);
  assert.equal(counters.outstandingBlockBuffers, 0);
});

test('float samples keep their values, and each chunk is a Buffer of its own', async () => {
  const { started, stream } = await running();
  simulator.deliver(stream, [{ bytes: floats(0.5, -1, 3.25) }, { bytes: floats(0.5, -1, 3.25) }]);
  await settle();
  const [a, b] = started.chunks;
  assert.deepEqual([a.readFloatLE(0), a.readFloatLE(4), a.readFloatLE(8)], [0.5, -1, 3.25]);
  a.fill(0);
  assert.equal(b.readFloatLE(0), 0.5, 'changing one chunk leaves the other alone');
});

test('only audio buffers are fetched and delivered', async () => {
  const { started, stream } = await running();
  const before = simulator.counters().fetches;
  simulator.deliver(
    stream,
    [0, 2, 7, -1].map((type) => ({ size: 8, type })),
  );
  await settle();
  assert.equal(started.chunks.length, 0);
  assert.equal(simulator.counters().fetches, before);
  simulator.deliver(stream, [{ size: 8, type: 1 }]);
  await settle();
  assert.equal(started.chunks.length, 1);
});

test('a buffer whose audio cannot be had is dropped, its block buffer released, and the next one delivered', async () => {
  const { started, stream } = await running();
  simulator.deliver(stream, [
    { size: 8, fetchable: false, blockBufferOnFailure: true },
    { size: 8, fetchable: false },
    { size: 8, bufferCount: 0 }, // an empty list
    { size: 8, bufferCount: 2 }, // needs a larger list than the one-buffer list
    { bytes: floats(1) },
  ]);
  await settle();
  assert.equal(started.chunks.length, 1);
  assert.equal(started.chunks[0].readFloatLE(0), 1);
  assert.equal(simulator.counters().outstandingBlockBuffers, 0);
});

test('chunks arrive in the order the stream produced its buffers, none lost or doubled', async () => {
  const { started, stream } = await running();
  // The stand-in hands buffers over from several threads at once where the add-on chose a
  // concurrent queue; on the add-on's serial queue they are handled one at a time, in order.
  const many = Array.from({ length: 2000 }, (_, i) => ({ bytes: floats(i, i) }));
  simulator.deliver(stream, many, { threads: 4 });
  await settle();
  assert.deepEqual(
    started.chunks.map((c) => c.readFloatLE(0)),
    many.map((_, i) => i),
  );
});

// Format flags, as the platform defines them.
const FLOAT = 1;
const BIG_ENDIAN = 2;
const SIGNED = 4;
const PACKED = 8;
const NON_INTERLEAVED = 32;

test("a stream whose audio is not in the chunks' format is logged once and passes no audio", async () => {
  const rows = [
    { format: { sampleRate: 44100 }, named: '44100 Hz, 1 channel, 32-bit float, packed, non-interleaved' },
    {
      format: { channelsPerFrame: 2, formatFlags: FLOAT | PACKED, bytesPerFrame: 8, bytesPerPacket: 8 },
      named: '48000 Hz, 2 channels, 32-bit float, packed, interleaved',
    },
    {
      format: { formatFlags: SIGNED | PACKED | NON_INTERLEAVED, bitsPerChannel: 16 },
      named: '48000 Hz, 1 channel, 16-bit signed integer, packed, non-interleaved',
    },
    { format: { bitsPerChannel: 64 }, named: '48000 Hz, 1 channel, 64-bit float, packed, non-interleaved' },
    {
      format: { formatFlags: FLOAT | BIG_ENDIAN | PACKED | NON_INTERLEAVED },
      named: '48000 Hz, 1 channel, 32-bit float big-endian, packed, non-interleaved',
    },
    {
      format: { formatFlags: FLOAT | NON_INTERLEAVED },
      named: '48000 Hz, 1 channel, 32-bit float, not packed, non-interleaved',
    },
    { format: { formatID: 0x61616320 }, named: "48000 Hz, 1 channel, format 'aac '" },
    { format: { formatID: 7 }, named: '48000 Hz, 1 channel, format 0x00000007' },
  ];
  for (const { format, named } of [...rows, { format: null }]) {
    const { started, stream } = await running();
    const before = simulator.counters();
    // The first buffer decides for the stream: later ones in the right format are dropped too.
    simulator.deliver(stream, [{ size: 8, format }, { size: 8 }, { size: 8 }]);
    await settle();
    const reason = named ? `unsupported format ${named}` : 'no audio format description';
    assert.deepEqual(simulator.logLines(), [`[PELORA] auricap stream audio dropped: ${reason}`]);
    assert.equal(started.chunks.length, 0, reason);
    const after = simulator.counters();
    assert.equal(after.formatReads - before.formatReads, 1, `${reason}: read once`);
    assert.equal(after.fetches, before.fetches, `${reason}: no audio fetched`);
    assert.equal(addon.isRunning(), true, 'the capture itself goes on');
  }

  // Each stream is checked afresh, and a stream in the right format is checked only once. Mono
  // audio marked interleaved has the same bytes as non-interleaved mono and passes too.
  for (const first of [{}, { formatFlags: FLOAT | PACKED }]) {
    const { started, stream } = await running();
    const before = simulator.counters().formatReads;
    simulator.deliver(stream, [{ size: 4, format: first }, { size: 8 }, { size: 12, format: { sampleRate: 44100 } }]);
    await settle();
    assert.deepEqual(
      started.chunks.map((c) => c.length),
      [4, 8, 12],
    );
    assert.equal(simulator.counters().formatReads - before, 1);
    assert.deepEqual(simulator.logLines(), []);
  }
});

test('buffers before the start is confirmed are dropped without being fetched', async () => {
  await fresh();
  simulator.setApplications([PLAYER]);
  simulator.holdCompletions(true);
  const started = capture(PLAYER.bundleId);
  simulator.releaseCompletion(); // the stream exists, its start is not confirmed
  const before = simulator.counters().fetches;
  simulator.deliver(lastStream().id, [{ size: 8 }, { size: 8 }]);
  assert.equal(simulator.counters().fetches, before);
  simulator.releaseCompletion();
  assert.deepEqual(await started.outcome, [null]);
  simulator.deliver(lastStream().id, [{ size: 8 }]);
  await settle();
  assert.equal(started.chunks.length, 1);
});

test('chunks queued before stop still arrive after it; nothing handed over after stop is fetched', async () => {
  const { started, stream } = await running();
  simulator.deliver(stream, [{ size: 4 }, { size: 8 }, { size: 12 }]);
  addon.stop(); // before JavaScript has had a turn to run the queued items
  const before = simulator.counters().fetches;
  simulator.deliver(stream, [{ size: 16 }]);
  await settle();
  assert.deepEqual(
    started.chunks.map((c) => c.length),
    [4, 8, 12],
  );
  assert.equal(simulator.counters().fetches, before);
});

test('a failed start keeps its channel open but passes no audio', async () => {
  await fresh();
  simulator.setApplications([PLAYER]);
  simulator.failStart('Start refused');
  const started = capture(PLAYER.bundleId);
  assert.deepEqual(await started.outcome, ['Start refused']);
  simulator.deliver(lastStream().id, [{ size: 8 }]);
  await settle();
  assert.equal(started.chunks.length, 0);
});

test('a stream that stops by itself is logged, stops the flow, and is stopped by the next stop', async () => {
  for (const description of ['The application quit', null, '']) {
    const { started, stream } = await running();
    simulator.stopStreamByItself(stream, description);
    assert.equal(addon.isRunning(), false);
    assert.deepEqual(simulator.logLines(), [`[PELORA] auricap stream stopped: ${description ?? '(no error)'}`]);
    const before = simulator.counters().fetches;
    simulator.deliver(stream, [{ size: 8 }]);
    await settle();
    assert.equal(started.chunks.length, 0);
    assert.equal(simulator.counters().fetches, before);
    addon.stop();
    assert.equal(lastStream().stops, 1);
  }
});
