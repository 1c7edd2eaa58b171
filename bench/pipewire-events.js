'use strict';
// The package's frames() against a real PipeWire publisher (the test publisher, BGRA at 1920 x
// 1080 and 60 frames per second unless told otherwise), beside a GStreamer client of the same
// publisher that converts every frame to RGBA (bench/support/clients.js). frames() waits for the
// add-on's frame event and grabs into the buffer of the frame before (`reuse`); its baseline is
// the way frames() worked before the events: a grab into a kept buffer every 60 Hz display frame.
// The three figures, each against its goal:
// - the latency from the publisher handing a frame over to JavaScript's grabFrame call that takes
//   it, median and 95th percentile (goal at most 1 ms and 3 ms), and on to the converted frame in
//   hand (a 1080p conversion adds about a millisecond);
// - the client process's CPU ÷ the GStreamer client's over the same seconds (goal at most 0.7),
//   and the time spent inside the grabFrame calls that took a frame ÷ the same GStreamer CPU (the
//   conversion, which reads the publisher's frame and writes the RGBA one: the part no way of
//   waking can save);
// - with the publisher paused (SIGSTOP), the JavaScript thread's wake-ups per second while
//   frames() waits for the next frame (goal at most 2), counted as the main thread's voluntary
//   context switches.
// Rounds alternate which of the two clients connects first (bench/support/rounds.js); each figure
// is printed as its median with the range over the rounds.
// Needs a running PipeWire daemon with a session manager (see docs/linux.md) and GStreamer's
// PipeWire plugin.
// Usage: node bench/pipewire-events.js [--rounds N] [--seconds S] [--quick] [--size WxH] [--rate FPS]
//   (default 4 rounds of 6 s of frames and 3 s paused per way; --quick: 2 rounds of 3 s and 2 s)
const support = require('../test/support/pipewire');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');
const {
  processTime,
  percentile,
  startGstreamerClient,
  stopGstreamerClient,
  mainThreadWakeups,
} = require('./support/clients');
const { lumisipFace } = require('../lib/lumisip');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [width, height] = option('--size', '1920x1080').split('x').map(Number);
const rate = Number(option('--rate', '60'));
const quick = args.includes('--quick');
const seconds = Number(option('--seconds', quick ? '3' : '6'));
const pausedSeconds = quick ? 2 : 3;
const rounds = roundsOption(quick ? 2 : 4);
const GOALS = { p50: 1, p95: 3, cpu: 0.7, wakeups: 2 };
const DISPLAY_FRAME_MS = 1000 / 60;

const missing = support.daemonMissing() ?? support.gstreamerMissing();
if (missing) {
  console.log(`pipewire-events: skipped: ${missing}`);
  process.exit(0);
}
const now = () => process.hrtime.bigint();
// The package's lumisip, with the time of the last grabFrame call (when JavaScript took the
// frame) and the time spent in the calls that took one.
const addon = require(support.modulePath);
let grabCalled = 0n;
let grabbingNs = 0n;
const lumisip = lumisipFace({
  ...addon,
  grabFrame(...args) {
    grabCalled = now();
    const frame = addon.grabFrame(...args);
    if (frame) grabbingNs += now() - grabCalled;
    return frame;
  },
});

// The latencies and CPU of one way of taking frames for `seconds`, beside the GStreamer client.
// `take(deadline, onFrame)` resolves once the deadline has passed, calling onFrame for each frame.
async function measure(take, gstreamer) {
  const latencies = { call: [], frame: [] };
  const cpuBefore = process.cpuUsage();
  const gstBefore = processTime(gstreamer.pid);
  const grabbingBefore = grabbingNs;
  const begin = now();
  await take(begin + BigInt(seconds * 1e9), (frame) => {
    const published = support.frameTime(frame);
    latencies.call.push(Number(grabCalled - published) / 1e6);
    latencies.frame.push(Number(now() - published) / 1e6);
  });
  const wall = Number(now() - begin) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  const percent = (100 * (cpu.user + cpu.system)) / 1e6 / wall;
  const gstPercent = (100 * (processTime(gstreamer.pid) - gstBefore)) / wall;
  const grabbingPercent = (100 * Number(grabbingNs - grabbingBefore)) / 1e9 / wall;
  const latency = {};
  for (const [which, list] of Object.entries(latencies)) {
    list.sort((a, b) => a - b);
    latency[which] = { p50: percentile(list, 0.5), p95: percentile(list, 0.95) };
  }
  return {
    frames: latencies.call.length / wall,
    latency,
    percent,
    gstPercent,
    ratio: percent / gstPercent,
    grabbingRatio: grabbingPercent / gstPercent,
  };
}

// frames() until the deadline: the iteration is ended by an abort at the deadline.
function takeByEvents(uuid) {
  return async (deadline, onFrame) => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), Number(deadline - now()) / 1e6);
    for await (const { data } of lumisip.frames(uuid, { reuse: true, signal: controller.signal })) onFrame(data);
    clearTimeout(timer);
  };
}

// A grab into a kept buffer every display frame, on a fixed cadence, as frames() did before.
function takeByPolling(id) {
  return (deadline, onFrame) =>
    new Promise((resolve) => {
      let kept = null;
      const begin = now();
      const poll = () => {
        const frame = lumisip.grabFrame(id, kept);
        if (frame) onFrame((kept = frame));
        const at = now();
        if (at >= deadline) return resolve();
        const elapsed = Number(at - begin) / 1e6;
        setTimeout(poll, DISPLAY_FRAME_MS - (elapsed % DISPLAY_FRAME_MS));
      };
      poll();
    });
}

// The JavaScript thread's wake-ups per second over `pausedSeconds` of `wait`, which resolves
// after about that long (the one timer that ends it is counted too).
async function wakeupsWhile(wait) {
  const before = mainThreadWakeups();
  const begin = now();
  await wait();
  return (mainThreadWakeups() - before) / (Number(now() - begin) / 1e9);
}

// With the publisher paused: frames() waiting for its next frame, and the polling baseline.
async function pausedWakeups(publisher, uuid, id) {
  const controller = new AbortController();
  const iteration = lumisip.frames(uuid, { signal: controller.signal });
  await iteration.next(); // connected, and a frame has come
  publisher.child.kill('SIGSTOP');
  try {
    await support.sleep(300); // the frames on their way before the pause
    const pending = iteration.next();
    const subject = await wakeupsWhile(() => support.sleep(pausedSeconds * 1000));
    controller.abort();
    await pending;
    const deadline = () => now() + BigInt(pausedSeconds * 1e9);
    const baseline = await wakeupsWhile(() => takeByPolling(id)(deadline(), () => {}));
    return { subject, baseline };
  } finally {
    publisher.child.kill('SIGCONT');
  }
}

async function round(publisher, entry, first) {
  let gstreamer = null;
  let id = -1;
  const startBaseline = async () => (gstreamer = await startGstreamerClient(entry.uuid.split('-').at(-1)));
  const connect = async () => {
    id = lumisip.connect(entry.uuid);
    for (const until = Date.now() + 3000; !lumisip.grabFrame(id); await support.sleep(5)) {
      if (Date.now() > until) throw new Error('no frame came within 3 s');
    }
  };
  try {
    if (first === 'baseline') {
      await startBaseline();
      await connect();
    } else {
      await connect();
      await startBaseline();
    }
    await support.sleep(1000); // warm up
    // The polling client stays connected, idle, while frames() runs on a client of its own.
    const events = await measure(takeByEvents(entry.uuid), gstreamer);
    const polling = await measure(takeByPolling(id), gstreamer);
    const paused = await pausedWakeups(publisher, entry.uuid, id);
    return { events, polling, paused };
  } finally {
    if (id !== -1) lumisip.disconnect(id);
    if (gstreamer) await stopGstreamerClient(gstreamer);
  }
}

function report(results) {
  const label = `pipewire-events ${width}x${height}@${rate} bgra`;
  const of = (pick, digits = 2) => formatRatio(summarize(results.map(pick)), digits);
  const median = (pick, digits = 1) => summarize(results.map(pick)).median.toFixed(digits);
  for (const [way, name] of [
    ['events', 'frames() on the frame event, into a kept buffer'],
    ['polling', 'a grab into a kept buffer every display frame (frames() before the events)'],
  ]) {
    const goal = way === 'events' ? ` (goal: at most ${GOALS.p50} / ${GOALS.p95})` : '';
    console.log(
      `${label}, ${name}: latency ms from publish to JavaScript's grabFrame call: p50 ${of((r) => r[way].latency.call.p50)}, p95 ${of((r) => r[way].latency.call.p95)}${goal}`,
    );
    console.log(
      `${label}, ${name}: latency ms from publish to the converted frame in hand: p50 ${of((r) => r[way].latency.frame.p50)}, p95 ${of((r) => r[way].latency.frame.p95)}`,
    );
    console.log(
      `${label}, ${name}: client CPU vs the GStreamer client's: ${of((r) => r[way].ratio)}${way === 'events' ? ` (goal: at most ${GOALS.cpu})` : ''} (medians: client ${median((r) => r[way].percent)} %, GStreamer ${median((r) => r[way].gstPercent)} % of one core, ${median((r) => r[way].frames)} frames/s)`,
    );
    console.log(
      `${label}, ${name}: of which inside grabFrame, the conversion, vs the GStreamer client's CPU: ${of((r) => r[way].grabbingRatio)}`,
    );
  }
  console.log(
    `${label}, publisher paused: JavaScript thread wake-ups per second: frames() ${of((r) => r.paused.subject, 1)} (goal: at most ${GOALS.wakeups}); polling every display frame ${of((r) => r.paused.baseline, 1)}`,
  );
}

(async () => {
  const publisher = await support.startPublisher({
    name: support.uniqueName('bench'),
    width,
    height,
    rate,
    format: 'bgra',
    pad: 0,
    offset: 0,
    static: true,
  });
  try {
    const entry = lumisip.listServers().find((server) => server.name === publisher.name);
    console.log(
      `pipewire-events: ${rounds} rounds of ${seconds} s per way of taking frames and ${pausedSeconds} s paused; figures as median (range)`,
    );
    report(await interleave(rounds, { round: ({ first }) => round(publisher, entry, first) }));
  } finally {
    lumisip.stopAll();
    await publisher.stop();
  }
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
