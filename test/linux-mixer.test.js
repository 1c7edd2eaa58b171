'use strict';
// The mixer of the Linux capture service, a pure unit: the downmix, the sum of recordings, the
// places of their frames, the wait for slow recordings and its limits (idle, lag cap), the cut
// into chunks of a fixed length and the end of a capture. In the tables chunks are 4 frames and
// the rate is 1000 frames a second (a frame a millisecond), so that they stay readable.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const units = require(path.resolve(__dirname, '..', process.env.LINUX_UNITS ?? 'build/Release/linux_units.node'));

const settings = { chunkFrames: 4, rate: 1000, maxLagFrames: 50, idleAfterMs: 50 };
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
    what: 'a recording that lags the others by more than the lag cap is not waited for',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 20, append: 1, frames: frames(20, 0.5, 0.5) },
      // Its first two frames arrive 38 ms after they played, and it stays that far behind.
      { at: 40, append: 2, frames: frames(2, 0.25, 0.25) },
      { at: 60, append: 1, frames: frames(40, 0.5, 0.5) },
      { at: 60, run: true },
    ],
    chunks: [
      [60, [0.75, 0.75, 0.5, 0.5]],
      [60, [0.5, 0.5, 0.5, 0.5]],
    ],
    rechecks: [62],
  },
  {
    what: 'a recording that the server holds back and then sends at once is waited for, and keeps its place',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 4, append: 1, frames: frames(4, 0.25, 0.25) },
      { at: 4, append: 2, frames: frames(4, 0, 0, 0.01) },
      { at: 4, run: true },
      ...[8, 12, 16].flatMap((at) => [
        { at, append: 1, frames: frames(4, 0.25, 0.25) },
        { at, run: true },
      ]),
      { at: 20, append: 1, frames: frames(4, 0.25, 0.25) },
      ...[4, 8, 12, 16].map((from) => ({ at: 20, append: 2, frames: frames(4, from / 100, from / 100, 0.01) })),
      { at: 20, run: true },
    ],
    chunks: [
      [4, [0.25, 0.26, 0.27, 0.28]],
      [20, [0.29, 0.3, 0.31, 0.32]],
      [20, [0.33, 0.34, 0.35, 0.36]],
      [20, [0.37, 0.38, 0.39, 0.4]],
      [20, [0.41, 0.42, 0.43, 0.44]],
    ],
    rechecks: [null, 54, 54, 54, null],
  },
  {
    what: 'recordings whose first audio comes long after they were added begin together where the mix is',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 100, append: 1, frames: frames(4, 0.5, 0.5) },
      { at: 100, append: 2, frames: frames(4, 0.25, 0.25) },
      { at: 100, run: true },
    ],
    chunks: [[100, [0.75, 0.75, 0.75, 0.75]]],
    rechecks: [null],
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
      { at: 4, append: 2, frames: frames(4, 0.25, 0.25) },
      { at: 4, run: true },
      { at: 8, append: 2, frames: frames(4, 0.125, 0.125) },
      { at: 8, run: true },
    ],
    chunks: [
      [4, [0.75, 0.75, 0.25, 0.25]],
      [8, [0.125, 0.125, 0.125, 0.125]],
    ],
    rechecks: [null, null],
  },
  {
    what: 'at the end of a capture everything held goes out: whole chunks, then one shorter',
    steps: [
      { add: 1 },
      { add: 2 },
      { at: 6, append: 1, frames: frames(6, 0.5, 0.5) },
      { at: 6, run: true },
      { at: 7, finish: true },
      { at: 8, run: true },
    ],
    chunks: [
      [7, [0.5, 0.5, 0.5, 0.5]],
      [7, [0.5, 0.5]],
    ],
    rechecks: [50, null],
  },
  {
    what: 'a new recording that has delivered nothing holds the mix back until it counts as idle',
    steps: [
      { add: 1 },
      { at: 4, append: 1, frames: frames(4, 0.5, 0.5) },
      { at: 4, run: true },
      { at: 4, add: 2 },
      { at: 8, append: 1, frames: frames(4, 0.25, 0.25) },
      { at: 8, run: true },
      { at: 54, run: true },
    ],
    chunks: [
      [4, [0.5, 0.5, 0.5, 0.5]],
      [54, [0.25, 0.25, 0.25, 0.25]],
    ],
    rechecks: [null, 54, null],
  },
];

// Rows over a longer stretch, checked on the whole of what comes out: recording 1 delivers 4
// frames every 4 ms at 0.25; recording 2 as `second` says, at 0.01 times its frame's number, so
// that every frame shows where it went.
const steady = (until) =>
  Array.from({ length: until / 4 }, (_, i) => [
    { at: 4 * (i + 1), append: 1, frames: frames(4, 0.25, 0.25) },
    { at: 4 * (i + 1), run: true },
  ]);
const numbered = (at, from, count) =>
  Array.from({ length: count / 4 }, (_, i) => ({
    at,
    append: 2,
    frames: frames(4, (from + 4 * i) / 100, (from + 4 * i) / 100, 0.01),
  }));
const fill = (count, value) => Array(count).fill(value);
const longRows = [
  {
    what: 'a recording held back longer than the mix waits: what arrives after its place was mixed is dropped, the rest keeps its place, and the mix keeps time',
    // Recording 2 delivers frames 0-3 on time, then nothing until 68 ms, when its whole backlog
    // (frames 4-67) arrives in fragments microseconds apart, before recording 1's frames 64-67.
    second: [...numbered(4, 0, 4), ...numbered(68, 4, 64)],
    until: 68,
    // 68 frames for 68 ms: frames 4-63 of recording 2 came after their places went out.
    samples: [
      ...[0, 1, 2, 3].map((n) => 0.25 + n / 100),
      ...fill(60, 0.25),
      ...[64, 65, 66, 67].map((n) => 0.25 + n / 100),
    ],
  },
  {
    what: 'a recording that comes back after a break ends where the others are; its break is silence',
    second: [...numbered(4, 0, 4), ...numbered(100, 4, 4)],
    until: 100,
    samples: [
      ...[0, 1, 2, 3].map((n) => 0.25 + n / 100),
      ...fill(92, 0.25),
      ...[4, 5, 6, 7].map((n) => 0.25 + n / 100),
    ],
  },
];

test('the mixer over a longer stretch: late frames are dropped, never mixed into later places', () => {
  for (const row of longRows) {
    // Recording 2's deliveries go before recording 1's of the same time.
    const steps = [{ add: 1 }, { add: 2 }];
    const second = [...row.second];
    for (const [append, run] of steady(row.until)) {
      while (second.length && second[0].at <= append.at) steps.push(second.shift());
      steps.push(append, run);
    }
    const { chunks } = units.mix({ settings, steps });
    const samples = chunks.flatMap((chunk) => chunk.samples).map((v) => Math.round(v * 1e6) / 1e6);
    assert.deepEqual(samples, row.samples, row.what);
  }
});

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

test('the mixer keeps time and place with deliveries as the pulse server of PipeWire 0.3.65 makes them', () => {
  // When each of 16 streams of one player was recorded, for 3 s, on a 15-core machine: every
  // delivery was one 10 ms fragment (480 frames), with no holes; two of the recordings came every
  // 10 ms, the other 14 were held back again and again for 30-410 ms, and each backlog then came
  // within microseconds. Over the 3 s every recording delivered 48 000 frames a second.
  const trace = require('./fixtures/pipewire-pulse-deliveries.json');
  const fragment = trace.fragmentFrames;
  const events = trace.arrivalsMs
    .flatMap((times, source) => times.map((at) => ({ at, source: source + 1 })))
    .sort((a, b) => a.at - b.at);
  const end = events.at(-1).at;
  const delivered = Math.max(...trace.arrivalsMs.map((times) => times.length * fragment));
  // One run for each recording, which carries its frames' numbers (exact in float32: (n + 1) /
  // 2^23) while the others carry silence, so that every output frame shows which of its frames
  // went there.
  const scale = 2 ** 23;
  const zeros = new Float32Array(2 * fragment);
  for (const [index, times] of trace.arrivalsMs.entries()) {
    const marked = index + 1;
    const steps = trace.arrivalsMs.map((_, i) => ({ add: i + 1 }));
    let sent = 0;
    let next = 0;
    // A run after every delivery, and every millisecond as the timers of the capture would.
    for (let at = 0; at <= Math.ceil(end); at += 1) {
      for (; next < events.length && events[next].at <= at; next++) {
        const { source, at: when } = events[next];
        let frames = zeros;
        if (source === marked) {
          frames = new Float32Array(2 * fragment);
          for (let i = 0; i < fragment; i++) frames[2 * i] = frames[2 * i + 1] = (sent + i + 1) / scale;
          sent += fragment;
        }
        steps.push({ at: when, append: source, frames }, { at: when, run: true });
      }
      steps.push({ at, run: true });
    }
    steps.push({ at: end, finish: true });
    const { chunks } = units.mix({ steps, typed: true });
    const out = new Float32Array(chunks.reduce((n, chunk) => n + chunk.samples.length, 0));
    chunks.reduce((at, chunk) => (out.set(chunk.samples, at), at + chunk.samples.length), 0);
    // Time: as many frames as the recordings delivered, give or take 1 %.
    assert.ok(
      Math.abs(out.length - delivered) <= 0.01 * delivered,
      `recording ${marked}: ${out.length} frames out of ${delivered} delivered by each`,
    );
    // Place: the recording's frames come out in order, each once, each where it belongs: at the
    // same offset from its number.
    let present = 0;
    let last = -1;
    let least = Infinity;
    let most = -Infinity;
    for (let place = 0; place < out.length; place++) {
      if (out[place] === 0) continue;
      const number = Math.round(out[place] * scale) - 1;
      assert.ok(number > last, `recording ${marked}: frame ${number} at ${place} comes after frame ${last}`);
      last = number;
      present++;
      least = Math.min(least, place - number);
      most = Math.max(most, place - number);
    }
    assert.equal(most - least, 0, `recording ${marked}: its frames' places move by ${most - least} frames`);
    // All but those that the server held back for longer than the mix waits (300 ms, from where
    // the furthest recording is), which were up to 4 % of a recording's frames here.
    const onTime = times.filter((at, i) => at - (i + 1) * 10 <= 280).length * fragment;
    assert.ok(
      present >= onTime && present >= 0.95 * sent,
      `recording ${marked}: ${present} of its ${sent} frames are in the mix, ${onTime} came in time`,
    );
  }
});

test("a recording's samples in the format the server answered with, on float32's scale", () => {
  // The same stereo frame, (-0.5, 0.25), in each format a server may answer with.
  const rows = [
    { format: 'float32le', bytes: (b) => (b.writeFloatLE(-0.5, 0), b.writeFloatLE(0.25, 4)), size: 8 },
    { format: 'float32be', bytes: (b) => (b.writeFloatBE(-0.5, 0), b.writeFloatBE(0.25, 4)), size: 8 },
    { format: 's16le', bytes: (b) => (b.writeInt16LE(-16384, 0), b.writeInt16LE(8192, 2)), size: 4 },
    { format: 's16be', bytes: (b) => (b.writeInt16BE(-16384, 0), b.writeInt16BE(8192, 2)), size: 4 },
    { format: 's32le', bytes: (b) => (b.writeInt32LE(-(2 ** 30), 0), b.writeInt32LE(2 ** 29, 4)), size: 8 },
    { format: 's32be', bytes: (b) => (b.writeInt32BE(-(2 ** 30), 0), b.writeInt32BE(2 ** 29, 4)), size: 8 },
  ];
  for (const row of rows) {
    const bytes = Buffer.alloc(row.size);
    row.bytes(bytes);
    assert.deepEqual([...units.toFloat(row.format, bytes)], [-0.5, 0.25], row.format);
  }
  // Full scale stays within 1.0.
  assert.deepEqual([...units.toFloat('s16le', Buffer.from([0x00, 0x80, 0xff, 0x7f]))], [-1, 32767 / 32768]);
  // Left out: another format, rate or channel count (no resampling or remixing is done).
  for (const [format, rate, channels] of [
    ['u8', 48000, 2],
    ['s24le', 48000, 2],
    ['float32le', 44100, 2],
    ['float32le', 48000, 1],
  ]) {
    assert.equal(units.toFloat(format, Buffer.alloc(8), rate, channels), null, `${format} ${rate} ${channels}`);
  }
});
