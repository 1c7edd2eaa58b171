'use strict';
// lumisip.node against a real PipeWire publisher (the test publisher, BGRA at 1920 x 1080 and
// 60 frames per second unless told otherwise, drawing its pattern once per buffer so that the
// publisher itself costs little), run side by side with a GStreamer client of the same publisher
// that converts every frame to RGBA:
//   gst-launch-1.0 pipewiresrc target-object=<serial> ! videoconvert ! video/x-raw,format=RGBA ! fakesink
// Figures, for a client that polls once per 60 Hz display frame (grabbing into a buffer it keeps,
// index.d.ts's idiom, and into a new buffer each time) and for one that polls every millisecond:
// the frames seen against those published, the latency from the publisher handing a frame over
// to the grabFrame call that finds it and to that call's return, the CPU the client process
// spends by thread, and that CPU against the GStreamer client's over the same seconds. The goal:
// at 60 Hz, at most 1.3 times the GStreamer client's.
// The two clients run side by side, in rounds: each round connects both afresh (the GStreamer
// client first in one round, this process's first in the next), measures each way of polling in
// turn, and ends both. Each figure is printed as its median with the range over the rounds
// (bench/support/rounds.js); a latency's maximum is the largest of all rounds.
// Needs a running PipeWire daemon with a session manager (see docs/linux.md)
// and GStreamer's PipeWire plugin.
// Usage: node bench/pipewire-frames.js [--rounds N] [--seconds S] [--quick] [--size WxH] [--rate FPS]
//   [--format bgra|rgba]   (default 5 rounds of 6 s per way of polling; --quick: 2 rounds of 3 s)
const support = require('../test/support/pipewire');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');
const {
  threadTimes,
  processTime,
  percentile,
  startGstreamerClient,
  stopGstreamerClient,
} = require('./support/clients');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [width, height] = option('--size', '1920x1080').split('x').map(Number);
const rate = Number(option('--rate', '60'));
const format = option('--format', 'bgra');
const quick = args.includes('--quick');
const seconds = Number(option('--seconds', quick ? '3' : '6'));
const rounds = roundsOption(quick ? 2 : 5);
const GOAL = 1.3;

const missing = support.daemonMissing() ?? support.gstreamerMissing();
if (missing) {
  console.log(`pipewire-frames: skipped: ${missing}`);
  process.exit(0);
}
const lumisip = require(support.modulePath);
// One way of polling for `seconds`, beside the GStreamer client; answers its figures.
async function measure(id, { pollMs, target, gstreamer }) {
  const latencies = { call: [], return: [] };
  let frames = 0;
  let firstCounter = null;
  let lastCounter = null;
  let grabNs = 0;
  let kept = null;
  const cpuBefore = process.cpuUsage();
  const threadsBefore = threadTimes();
  const gstBefore = processTime(gstreamer.pid);
  const begin = process.hrtime.bigint();
  const end = begin + BigInt(seconds * 1e9);
  await new Promise((resolve) => {
    const poll = () => {
      const before = process.hrtime.bigint();
      const frame = lumisip.grabFrame(id, target ? kept : undefined);
      const now = process.hrtime.bigint();
      grabNs += Number(now - before);
      if (frame) {
        if (target) kept = frame;
        frames++;
        const counter = support.frameCounter(frame);
        firstCounter ??= counter;
        lastCounter = counter;
        const published = support.frameTime(frame);
        latencies.call.push(Number(before - published) / 1e6);
        latencies.return.push(Number(now - published) / 1e6);
      }
      // The next poll on a fixed cadence, as a render loop has.
      if (now < end) setTimeout(poll, Math.max(0, pollMs - ((Number(now - begin) / 1e6) % pollMs)));
      else resolve();
    };
    poll();
  });
  const wall = Number(process.hrtime.bigint() - begin) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  const threadsAfter = threadTimes();
  const gstPercent = (100 * (processTime(gstreamer.pid) - gstBefore)) / wall;
  const latency = {};
  for (const [which, list] of Object.entries(latencies)) {
    list.sort((a, b) => a - b);
    latency[which] = { p50: percentile(list, 0.5), p95: percentile(list, 0.95), max: list.at(-1) };
  }
  const published = lastCounter - firstCounter + 1;
  const byThread = {};
  for (const key of Object.keys(threadsAfter)) {
    byThread[key] = (100 * (threadsAfter[key] - (threadsBefore[key] ?? 0))) / wall;
  }
  const percent = (100 * (cpu.user + cpu.system)) / 1e6 / wall;
  return {
    seen: frames / published,
    seenPerSecond: frames / wall,
    publishedPerSecond: published / wall,
    latency,
    percent,
    byThread,
    grabPercent: (100 * grabNs) / 1e9 / wall,
    gstPercent,
    ratio: percent / gstPercent,
  };
}

const ways = [
  { pollMs: 1000 / 60, target: true },
  { pollMs: 1000 / 60, target: false },
  { pollMs: 1, target: true },
];

// One round: both clients connected afresh, the one that `first` names first (the GStreamer
// client is the baseline); every way of polling in turn; both ended. Answers one result per way.
async function round(entry, first) {
  let gstreamer = null;
  let id = -1;
  const connect = async () => {
    id = lumisip.connect(entry.uuid);
    const until = Date.now() + 3000;
    while (!lumisip.grabFrame(id)) {
      if (Date.now() > until) throw new Error('no frame came within 3 s');
      await support.sleep(5);
    }
  };
  const startBaseline = async () => (gstreamer = await startGstreamerClient(entry.uuid.split('-').at(-1)));
  try {
    if (first === 'baseline') {
      await startBaseline();
      await connect();
    } else {
      await connect();
      await startBaseline();
    }
    await support.sleep(1000); // warm up
    const results = [];
    for (const way of ways) results.push(await measure(id, { ...way, gstreamer }));
    return results;
  } finally {
    if (id !== -1) lumisip.disconnect(id);
    if (gstreamer) await stopGstreamerClient(gstreamer);
  }
}

function report(results, { pollMs, target }) {
  const label = `pipewire-frames ${width}x${height}@${rate} ${format}, poll every ${pollMs.toFixed(1)} ms${target ? ' into a kept buffer' : ''}`;
  const of = (pick, digits = 2) => formatRatio(summarize(results.map(pick)), digits);
  const median = (pick, digits = 1) => summarize(results.map(pick)).median.toFixed(digits);
  console.log(
    `${label}: frames seen / published: ${of((r) => r.seen)} (medians ${median((r) => r.seenPerSecond)} of ${median((r) => r.publishedPerSecond)} per s)`,
  );
  for (const which of ['call', 'return']) {
    const max = Math.max(...results.map((r) => r.latency[which].max));
    console.log(
      `${label}: latency ms from publish to the grabFrame ${which}: p50 ${of((r) => r.latency[which].p50)}, p95 ${of((r) => r.latency[which].p95)}, max ${max.toFixed(2)}`,
    );
  }
  const threads = [...new Set(results.flatMap((r) => Object.keys(r.byThread)))].sort();
  const byThread = threads.map((key) => `${key} ${median((r) => r.byThread[key] ?? 0)}`).join(', ');
  console.log(
    `${label}: client CPU % of one core: ${of((r) => r.percent, 1)} (medians: ${byThread}; inside grabFrame ${median((r) => r.grabPercent)})`,
  );
  const goal = pollMs > 10 ? ` (goal: at most ${GOAL.toFixed(2)})` : '';
  console.log(`${label}: GStreamer client CPU % of one core: ${of((r) => r.gstPercent, 1)}`);
  console.log(`${label}: client CPU vs the GStreamer client's: ${of((r) => r.ratio)}${goal}`);
}

(async () => {
  const publisher = await support.startPublisher({
    name: support.uniqueName('bench'),
    width,
    height,
    rate,
    format,
    pad: 0,
    offset: 0,
    static: true,
  });
  try {
    const entry = lumisip.listServers().find((server) => server.name === publisher.name);
    console.log(`pipewire-frames: ${rounds} rounds of ${seconds} s per way of polling; figures as median (range)`);
    const results = await interleave(rounds, { round: ({ first }) => round(entry, first) });
    ways.forEach((way, w) =>
      report(
        results.map((r) => r[w]),
        way,
      ),
    );
  } finally {
    lumisip.stopAll();
    await publisher.stop();
  }
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
