'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, settle, sleep, waitFor } = require('./support/auricap');

const PLAYER = { bundleId: 'com.example.player', name: 'Player', pid: 100 };
const CYCLES = 300;

test.after(fresh);

test('hundreds of start/stop cycles under a flood of buffers from several threads', async (t) => {
  await fresh();
  simulator.setApplications([PLAYER]);
  const seen = new Set();
  const starts = [];
  let duplicates = 0;
  let late = 0;
  let outOfOrder = 0;
  let delivered = 0;

  // Each buffer carries its hand-over number. `mark` is the last number handed over when the
  // start was superseded (by stop or the next start): nothing numbered above it may reach it.
  // Within one start, chunks arrive in the order of their numbers.
  const begin = () => {
    const state = { mark: Infinity, done: [], last: 0 };
    addon.start(
      PLAYER.bundleId,
      (chunk) => {
        const number = Number(chunk.readBigUInt64LE(0));
        if (seen.has(number)) duplicates++;
        seen.add(number);
        if (number > state.mark) late++;
        if (number <= state.last) outOfOrder++;
        state.last = number;
        delivered++;
      },
      (...args) => state.done.push(args),
    );
    const previous = starts.at(-1);
    if (previous && previous.mark === Infinity) previous.mark = simulator.lastSequence();
    starts.push(state);
    return state;
  };
  const end = (state) => {
    addon.stop();
    state.mark = simulator.lastSequence();
  };

  simulator.startFlood({ threads: 3, samples: 16, ratePerThread: 4000 });
  try {
    for (let cycle = 0; cycle < CYCLES; cycle++) {
      const state = begin();
      switch (cycle % 4) {
        case 0: // run for a moment
          await waitFor(() => state.done.length > 0, 'done');
          await sleep(3);
          end(state);
          break;
        case 1: // stop while the start is on its way
          await new Promise((resolve) => setImmediate(resolve));
          end(state);
          break;
        case 2: // stop at once
          end(state);
          break;
        case 3: // superseded by the next start
          break;
      }
    }
    end(starts.at(-1));
  } finally {
    simulator.stopFlood();
  }

  await waitFor(() => starts.every((s) => s.done.length > 0), 'every done');
  await settle();
  t.diagnostic(`${delivered} chunks delivered over ${CYCLES} cycles`);
  assert.ok(delivered > 0, 'audio flowed during the run');
  assert.equal(late, 0, 'buffers handed over after a stop reached an earlier start');
  assert.equal(duplicates, 0);
  assert.equal(outOfOrder, 0, 'chunks arrived out of their hand-over order');
  assert.ok(
    starts.every((s) => s.done.length === 1),
    'done called exactly once per start',
  );
  assert.ok(
    starts.every((s) => s.done[0].length === 1 && [null, 'Capture start was cancelled'].includes(s.done[0][0])),
  );
  assert.equal(addon.isRunning(), false);
  const streams = simulator.streams();
  assert.deepEqual(
    streams.filter((s) => s.live).map((s) => s.id),
    [],
    'no stream left running',
  );
  assert.deepEqual(
    streams.filter((s) => s.references > 0).map((s) => s.id),
    [],
    'no stream left held',
  );
  assert.equal(simulator.counters().outstandingBlockBuffers, 0);
});
