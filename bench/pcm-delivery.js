'use strict';
// PCM delivery through the add-on, against a bare thread-safe function carrying the same bytes,
// both fed by the stand-in's flood threads in the same run:
//   throughput: chunks per second that reach JavaScript, producer kept at most WINDOW ahead;
//   latency: from the stand-in's hand-over of a buffer to the start of the JavaScript callback,
//            at a steady 100 and 1000 chunks per second; both paths run at once, half a period
//            apart, so that they meet the same conditions of the machine.
// Ratios are add-on / baseline for latency and baseline / add-on for throughput (1.0 = as fast).
// Usage: node bench/pcm-delivery.js [--quick]
const path = require('node:path');

const addon = require(path.resolve(__dirname, '..', process.env.AURICAP_SIM || 'build/Release/auricap_sim.node'));
const { simulator } = addon;
const quick = process.argv.includes('--quick');
const WINDOW = 256;
const ROUNDS = quick ? 1 : 3;

const now = () => process.hrtime.bigint();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

// Feeds `count` chunks through one path; `onChunk` sees each Buffer.
function run(kind, options, count, onChunk) {
  return new Promise((resolve, reject) => {
    let received = 0;
    const finish = () => {
      if (kind === 'addon') {
        simulator.stopFlood();
        addon.stop();
      } else {
        simulator.stopBaselineFlood();
      }
      setImmediate(resolve);
    };
    const callback = (chunk) => {
      if (received >= count) return;
      onChunk(chunk, received);
      received++;
      if (received % 64 === 0) simulator.acknowledge(64, kind === 'baseline');
      if (received === count) finish();
    };
    if (kind === 'baseline') return simulator.startBaselineFlood(callback, options);
    addon.start('com.example.bench', callback, (error) => {
      if (error !== null) return reject(new Error(error));
      simulator.startFlood(options);
    });
  });
}

async function throughput(kind, samples) {
  const count = quick ? 20000 : 100000;
  let first = 0n;
  let last = 0n;
  await run(kind, { threads: 1, samples, window: WINDOW }, count, (_, i) => {
    if (i === 0) first = now();
    last = now();
  });
  return ((count - 1) * 1e9) / Number(last - first);
}

// Both paths at `rate` chunks per second each, the baseline half a period behind.
async function latency(samples, rate) {
  const seconds = quick ? 1 : rate >= 1000 ? 4 : 10;
  const count = rate * seconds;
  const warmup = Math.ceil(count / 20);
  const delays = { addon: [], baseline: [] };
  const received = { addon: 0, baseline: 0 };
  const options = { threads: 1, samples, ratePerThread: rate };
  await new Promise((resolve, reject) => {
    let finished = 0;
    const finish = () => {
      if (++finished < 2) return;
      simulator.stopFlood();
      simulator.stopBaselineFlood();
      addon.stop();
      setImmediate(resolve);
    };
    const collect = (kind) => (chunk) => {
      const delay = Number(now() - chunk.readBigUInt64LE(8)) / 1000;
      const i = received[kind]++;
      if (i >= warmup && i < warmup + count) delays[kind].push(delay);
      if (i === warmup + count - 1) finish();
    };
    addon.start('com.example.bench', collect('addon'), (error) => {
      if (error !== null) return reject(new Error(error));
      simulator.startFlood(options);
      setTimeout(() => simulator.startBaselineFlood(collect('baseline'), options), 500 / rate);
    });
  });
  const result = {};
  for (const kind of ['addon', 'baseline']) {
    const sorted = delays[kind].sort((a, b) => a - b);
    result[kind] = { p50: percentile(sorted, 50), p99: percentile(sorted, 99) };
  }
  return result;
}

async function main() {
  simulator.reset();
  simulator.setApplications([{ bundleId: 'com.example.bench', name: 'Bench', pid: 1 }]);
  console.log(`pcm-delivery (${ROUNDS} round${ROUNDS > 1 ? 's' : ''}, medians; ratio 1.0 = as fast as the baseline)`);
  for (const samples of [480, 1024]) {
    const rates = { addon: [], baseline: [] };
    for (let r = 0; r < ROUNDS; r++) {
      rates.baseline.push(await throughput('baseline', samples));
      rates.addon.push(await throughput('addon', samples));
    }
    const a = median(rates.addon);
    const b = median(rates.baseline);
    console.log(
      `throughput ${samples} samples: add-on ${a.toFixed(0)}/s, baseline ${b.toFixed(0)}/s, ratio ${(b / a).toFixed(2)}`,
    );
  }
  for (const samples of [480, 1024]) {
    for (const rate of [100, 1000]) {
      const results = { addon: [], baseline: [] };
      for (let r = 0; r < ROUNDS; r++) {
        const round = await latency(samples, rate);
        results.addon.push(round.addon);
        results.baseline.push(round.baseline);
      }
      const pick = (kind, key) => median(results[kind].map((x) => x[key]));
      const line = ['p50', 'p99'].map((key) => {
        const a = pick('addon', key);
        const b = pick('baseline', key);
        return `${key} add-on ${a.toFixed(1)} us, baseline ${b.toFixed(1)} us, ratio ${(a / b).toFixed(2)}`;
      });
      console.log(`latency ${samples} samples at ${rate}/s: ${line.join('; ')}`);
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
