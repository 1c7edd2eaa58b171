'use strict';
// The mixer of the Linux capture service, a pure unit: the downmix, the sum of recordings, the
// wait for slow recordings and its limits (idle, lag cap), the cut into chunks of a fixed length
// and the end of a capture. Chunks are 4 frames here, so that the tables stay readable.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const units = require(path.resolve(__dirname, '..', process.env.LINUX_UNITS ?? 'build/Release/linux_units.node'));

const settings = { chunkFrames: 4, maxLagFrames: 8, idleAfterMs: 50 };
// n stereo frames whose channels are l and r, plus the frame's position times `step`.
const frames = (n, l, r, step = 0) => Array.from({ length: n }, (_, i) => [l + i * step, r + i * step]);

const rows = [
  {
    what: 'a stereo frame becomes the mean of its channels; full scale stays at 1.0',
    steps: [
      { add: 1 },
      {
        append: 1,
        frames: [
          [1, 1],
          [1, -1],
          [0.5, 0],
          [-1, -1],
        ],
      },
      { run: true },
    ],
    chunks: [[0, [1, 0, 0.25, -1]]],
    rechecks: [null],
  },
  {
    what: 'frames are held until a chunk is whole, and the rest waits for the next',
    steps: [
      { add: 1 },
      { at: 1, append: 1, frames: frames(3, 0.1, 0.1, 0.1) },
      { at: 1, run: true },
      { at: 2, append: 1, frames: frames(3, 0.4, 0.4, 0.1) },
      { at: 2, run: true },
    ],
    chunks: [[2, [0.1, 0.2, 0.3, 0.4]]],
    rechecks: [51, 52],
  },
  {
    what: 'a partial chunk is completed with silence once every recording has been idle for 50 ms',
    steps: [
      { add: 1 },
      {
        at: 10,
        append: 1,
        frames: [
          [0.5, 0.5],
          [0.25, 0.25],
        ],
      },
      { at: 10, run: true },
      { at: 59, run: true },
      { at: 60, run: true },
      { at: 200, run: true },
    ],
    chunks: [[60, [0.5, 0.25, 0, 0]]],
    rechecks: [60, 60, null, null],
  },
  {
    what: 'two recordings are summed, and the mix waits for the one that has not delivered yet',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 5, append: 1, frames: frames(4, 0.25, 0.25) },
      { at: 5, run: true },
      { at: 20, append: 2, frames: frames(4, 0.5, 0.5) },
      { at: 20, run: true },
    ],
    chunks: [[20, [0.75, 0.75, 0.75, 0.75]]],
    rechecks: [50, null],
  },
  {
    what: 'a recording that has been idle for 50 ms is not waited for',
    steps: [{ add: 1 }, { add: 2 }, { at: 60, append: 1, frames: frames(4, 0.5, 0.5) }, { at: 60, run: true }],
    chunks: [[60, [0.5, 0.5, 0.5, 0.5]]],
    rechecks: [null],
  },
  {
    what: 'a recording more than the lag cap behind the fullest one is not waited for',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 1, append: 1, frames: frames(12, 0.5, 0.5) },
      { at: 1, append: 2, frames: frames(2, 0.25, 0.25) },
      { at: 1, run: true },
    ],
    chunks: [[1, [0.75, 0.75, 0.5, 0.5]]],
    rechecks: [51],
  },
  {
    what: 'a hole in a recording is silence',
    steps: [{ add: 1 }, { hole: 1, count: 2 }, { append: 1, frames: frames(2, 1, 0) }, { run: true }],
    chunks: [[0, [0, 0, 0.5, 0.5]]],
    rechecks: [null],
  },
  {
    what: 'a recording that ended is mixed to its last frame and then no longer waited for',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 1, append: 1, frames: frames(2, 0.5, 0.5) },
      { at: 1, end: 1 },
      { at: 2, append: 2, frames: frames(4, 0.25, 0.25) },
      { at: 2, run: true },
      { at: 3, append: 2, frames: frames(4, 0.125, 0.125) },
      { at: 3, run: true },
    ],
    chunks: [
      [2, [0.75, 0.75, 0.25, 0.25]],
      [3, [0.125, 0.125, 0.125, 0.125]],
    ],
    rechecks: [null, null],
  },
  {
    what: 'at the end of a capture everything held goes out: whole chunks, then one shorter',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 1, append: 1, frames: frames(6, 0.5, 0.5) },
      { at: 1, run: true },
      { at: 2, finish: true },
      { at: 3, run: true },
    ],
    chunks: [
      [2, [0.5, 0.5, 0.5, 0.5]],
      [2, [0.5, 0.5]],
    ],
    rechecks: [50, null],
  },
  {
    what: 'a new recording that has delivered nothing holds the mix back until it counts as idle',
    steps: [
      { add: 1 },
      { at: 1, append: 1, frames: frames(4, 0.5, 0.5) },
      { at: 1, run: true },
      { at: 2, add: 2 },
      { at: 3, append: 1, frames: frames(4, 0.25, 0.25) },
      { at: 3, run: true },
      { at: 52, run: true },
    ],
    chunks: [
      [1, [0.5, 0.5, 0.5, 0.5]],
      [52, [0.25, 0.25, 0.25, 0.25]],
    ],
    rechecks: [null, 52, null],
  },
];

test('the mixer: downmix, sum, waits and their limits, chunks of a fixed length', () => {
  for (const row of rows) {
    const result = units.mix({ settings, steps: row.steps });
    const chunks = result.chunks.map(({ at, samples }) => [at, samples.map((v) => Math.round(v * 1e6) / 1e6)]);
    assert.deepEqual({ chunks, rechecks: result.rechecks }, { chunks: row.chunks, rechecks: row.rechecks }, row.what);
  }
});

test('the mixer at its real settings hands over 480 frames at a time from fragments of any size', () => {
  // 5 ms fragments (240 frames, as PulseAudio delivers them) and 1024-frame ones (PipeWire's
  // default quantum) both come out as chunks of exactly 480.
  for (const fragment of [240, 1024, 1]) {
    const steps = [{ add: 1 }];
    let at = 0;
    for (let sent = 0; sent < 4800; sent += fragment) {
      steps.push({ at, append: 1, frames: frames(fragment, 0.5, 0.5) }, { at, run: true });
      at += (fragment / 48000) * 1000;
    }
    const { chunks } = units.mix({ steps });
    assert.ok(chunks.length >= Math.floor(4800 / 480) - 1, `${fragment}-frame fragments: ${chunks.length} chunks`);
    assert.ok(
      chunks.every((chunk) => chunk.samples.length === 480),
      `${fragment}-frame fragments`,
    );
  }
});
