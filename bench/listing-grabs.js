'use strict';
// How long the main thread's grabFrame calls take while worker threads list the servers, against
// the same grabs with no listing beside them, in the same run: lumisip.node on Linux against a
// PipeWire publisher (the test publisher, BGRA 64 x 32 at 60 frames per second, small so that a
// grab's own work is short and any wait for another thread shows). A worker's listServers waits
// 0.1 s for the directory on Linux, as the main thread's does; that wait must not hold other
// threads' calls. The goal: the 99th percentile of the grabs beside two listing workers at most
// 5 ms.
// Each round polls grabFrame every millisecond for `seconds`, once with two workers listing in a
// loop and once without, the order alternating; the figures are each round's 99th percentile and
// maximum, printed as the median with the range over the rounds (bench/support/rounds.js), and
// the ratio of the two 99th percentiles.
// Needs a running PipeWire daemon (PIPEWIRE_RUNTIME_DIR, as for the end-to-end suite).
// Usage: node bench/listing-grabs.js [--rounds N] [--seconds S] [--quick]   (default 5 rounds of 3 s)
const { Worker } = require('node:worker_threads');
const support = require('../test/support/pipewire');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const seconds = Number(args.includes('--seconds') ? args[args.indexOf('--seconds') + 1] : quick ? 1 : 3);
const rounds = roundsOption(quick ? 2 : 5);
const GOAL_MS = 5;

const missing = support.daemonMissing() ?? support.buildMissing();
if (missing) {
  console.log(`listing-grabs: skipped: ${missing}`);
  process.exit(0);
}
const lumisip = require(support.modulePath);

// Workers that list in a loop until told to stop; resolves once each has begun.
async function startListers(count) {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const workers = [];
  for (let i = 0; i < count; i++) {
    const worker = new Worker(
      `
      const { parentPort, workerData: { path, stop } } = require('node:worker_threads');
      const lumisip = require(path);
      parentPort.postMessage('listing');
      while (Atomics.load(stop, 0) === 0) lumisip.listServers();
    `,
      { eval: true, workerData: { path: support.modulePath, stop } },
    );
    await new Promise((resolve) => worker.once('message', resolve));
    workers.push(worker);
  }
  return async () => {
    Atomics.store(stop, 0, 1);
    await Promise.all(workers.map((worker) => new Promise((resolve) => worker.once('exit', resolve))));
  };
}

// The milliseconds of every grabFrame call, polling every millisecond for `seconds`.
async function grabTimes(id) {
  const times = [];
  const until = Date.now() + seconds * 1000;
  let frames = 0;
  while (Date.now() < until) {
    const begin = process.hrtime.bigint();
    if (lumisip.grabFrame(id) !== null) frames++;
    times.push(Number(process.hrtime.bigint() - begin) / 1e6);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  if (frames === 0) throw new Error('no frame arrived');
  return times;
}

const percentile = (values, p) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((values.length * p) / 100))];

async function main() {
  const name = support.uniqueName('listing-grabs');
  const publisher = await support.startPublisher({ name, format: 'bgra', width: 64, height: 32, rate: 60 });
  try {
    const uuid = lumisip.listServers().find((s) => s.name === name)?.uuid;
    const id = lumisip.connect(uuid);
    if (id < 1) throw new Error('could not connect to the publisher');
    const measure = async (listers) => {
      const stop = listers ? await startListers(listers) : async () => {};
      const times = await grabTimes(id);
      await stop();
      return { p99: percentile(times, 99), max: Math.max(...times), calls: times.length };
    };
    const results = await interleave(rounds, { baseline: () => measure(0), subject: () => measure(2) });
    const figure = (pick) => formatRatio(summarize(results.map(pick)), 3);
    console.log(
      `grabFrame ms, no listing beside it: p99 ${figure((r) => r.baseline.p99)}, max ${figure((r) => r.baseline.max)}`,
    );
    console.log(
      `grabFrame ms, two workers listing: p99 ${figure((r) => r.subject.p99)}, max ${figure((r) => r.subject.max)}`,
    );
    console.log(`p99 beside listings / alone: ${figure((r) => r.subject.p99 / r.baseline.p99)}`);
    const p99 = summarize(results.map((r) => r.subject.p99)).median;
    console.log(`goal: p99 beside listings at most ${GOAL_MS} ms: ${p99 <= GOAL_MS ? 'met' : 'not met'}`);
    lumisip.disconnect(id);
  } finally {
    await publisher.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
