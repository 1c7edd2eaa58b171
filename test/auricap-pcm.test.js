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
  simulator.deliver(stream, sizes.map((size) => ({ bytes: source.subarray(0, size) })));
  await settle();
  assert.deepEqual(started.chunks.map((c) => c.length), sizes.map((s) => s - (s % 4)));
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
  simulator.deliver(stream, [0, 2, 7, -1].map((type) => ({ size: 8, type })));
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

test('chunks keep their order and none is lost or doubled when buffers come from several threads', async () => {
  const { started, stream } = await running();
  const ordered = Array.from({ length: 100 }, (_, i) => ({ bytes: floats(i) }));
  simulator.deliver(stream, ordered);
  await settle();
  assert.deepEqual(started.chunks.map((c) => c.readFloatLE(0)), ordered.map((_, i) => i));

  started.chunks.length = 0;
  const many = Array.from({ length: 2000 }, (_, i) => ({ bytes: floats(i, i) }));
  simulator.deliver(stream, many, { threads: 4 });
  await settle();
  const seen = started.chunks.map((c) => c.readFloatLE(0)).sort((x, y) => x - y);
  assert.deepEqual(seen, many.map((_, i) => i));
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
  assert.deepEqual(started.chunks.map((c) => c.length), [4, 8, 12]);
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
