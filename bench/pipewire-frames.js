'use strict';
// lumisip.node against a real PipeWire publisher (the test publisher, BGRA at 1280 x 720 and
// 60 frames per second unless told otherwise): the frames a polling client sees against those
// published, the latency from the publisher handing a frame over to the grabFrame call that finds
// it and to that call's return, and the CPU the client process spends, by thread. Each figure is
// measured for a client that polls every millisecond and for one that polls once per 60 Hz
// display frame. The time grabFrame takes is set against the read-back and conversion of the same
// frame on the stand-in service, timed in the same run: what the PipeWire service adds on the
// JavaScript thread.
// Needs a running PipeWire daemon with a session manager (see README, "lumisip on a Linux desktop").
// Usage: node bench/pipewire-frames.js [--quick] [--size WxH] [--rate FPS] [--format bgra|rgba]
const fs = require('node:fs');
const support = require('../test/support/pipewire');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [width, height] = option('--size', '1280x720').split('x').map(Number);
const rate = Number(option('--rate', '60'));
const format = option('--format', 'bgra');
const seconds = args.includes('--quick') ? 3 : 10;

const missing = support.daemonMissing();
if (missing) {
  console.log(`pipewire-frames: skipped: ${missing}`);
  process.exit(0);
}
const lumisip = require(support.modulePath);
const ticksPerSecond = 100; // USER_HZ, the unit of /proc/<pid>/task/<tid>/stat times

// CPU seconds per thread name of this process so far.
function threadTimes() {
  const times = {};
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const used = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
      const key = Number(tid) === process.pid ? 'JavaScript thread' : name === 'lumisip-pipewir' ? 'PipeWire thread' : 'other threads';
      times[key] = (times[key] ?? 0) + used;
    } catch {
      // The thread ended while we looked.
    }
  }
  return times;
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

// Milliseconds of one read-back and conversion of the publisher's frame on the stand-in service.
function standInGrabMs() {
  const sim = require(require('node:path').join(__dirname, '..', 'build', 'Release', 'lumisip_sim.node'));
  sim.simulator.reset();
  const server = sim.simulator.publish({ uuid: 'bench' });
  const bytes = support.publisherFrame(width, height, 1, format);
  sim.simulator.publishFrame(server, { pixelFormat: format === 'bgra' ? 80 : 70, width, height, bytes });
  const iterations = 30;
  return sim.simulator.readBackAndConvert(server, iterations, true) / 1e6 / iterations;
}

async function measure(id, pollMs, baselineMs) {
  const latencies = { call: [], return: [] };
  let frames = 0;
  let firstCounter = null;
  let lastCounter = null;
  let grabNs = 0;
  const cpuBefore = process.cpuUsage();
  const threadsBefore = threadTimes();
  const begin = process.hrtime.bigint();
  const end = begin + BigInt(seconds * 1e9);
  await new Promise((resolve) => {
    const poll = () => {
      const before = process.hrtime.bigint();
      const frame = lumisip.grabFrame(id);
      const now = process.hrtime.bigint();
      grabNs += Number(now - before);
      if (frame) {
        frames++;
        const counter = support.frameCounter(frame);
        firstCounter ??= counter;
        lastCounter = counter;
        const published = support.frameTime(frame);
        latencies.call.push(Number(before - published) / 1e6);
        latencies.return.push(Number(now - published) / 1e6);
      }
      // The next poll on a fixed cadence, as a render loop has.
      if (now < end) setTimeout(poll, Math.max(0, (pollMs - (Number(now - begin) / 1e6) % pollMs)));
      else resolve();
    };
    poll();
  });
  const wall = Number(process.hrtime.bigint() - begin) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  const threadsAfter = threadTimes();
  for (const list of Object.values(latencies)) list.sort((a, b) => a - b);
  const published = lastCounter - firstCounter + 1;
  const label = `pipewire-frames ${width}x${height}@${rate} ${format}, poll every ${pollMs.toFixed(1)} ms`;
  console.log(`${label}: frames seen / published: ${(frames / published).toFixed(2)} (${(frames / wall).toFixed(1)} of ${(published / wall).toFixed(1)} per s)`);
  for (const [end, list] of Object.entries(latencies)) {
    console.log(
      `${label}: latency ms from publish to the grabFrame ${end}: p50 ${percentile(list, 0.5).toFixed(2)}, p95 ${percentile(list, 0.95).toFixed(2)}, max ${list.at(-1).toFixed(2)}`,
    );
  }
  const byThread = Object.keys(threadsAfter)
    .sort()
    .map((key) => `${key} ${((100 * (threadsAfter[key] - (threadsBefore[key] ?? 0))) / wall).toFixed(1)}`)
    .join(', ');
  console.log(`${label}: client CPU % of one core: ${((100 * (cpu.user + cpu.system)) / 1e6 / wall).toFixed(1)} (${byThread}; inside grabFrame ${((100 * grabNs) / 1e9 / wall).toFixed(1)})`);
  const grabMs = grabNs / 1e6 / frames; // polls that find nothing cost microseconds
  console.log(`${label}: grabFrame vs read-back + conversion on the stand-in: ${(grabMs / baselineMs).toFixed(2)} (${grabMs.toFixed(2)} ms vs ${baselineMs.toFixed(2)} ms)`);
}

(async () => {
  const publisher = await support.startPublisher({ name: support.uniqueName('bench'), width, height, rate, format, pad: 0, offset: 0 });
  try {
    const entry = lumisip.listServers().find((server) => server.name === publisher.name);
    const id = lumisip.connect(entry.uuid);
    const until = Date.now() + 3000;
    while (!lumisip.grabFrame(id) && Date.now() < until) await support.sleep(5);
    await support.sleep(1000); // warm up
    const baselineMs = standInGrabMs();
    for (const pollMs of [1, 1000 / 60]) await measure(id, pollMs, baselineMs);
  } finally {
    lumisip.stopAll();
    await publisher.stop();
  }
})();
