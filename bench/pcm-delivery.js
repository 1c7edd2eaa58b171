'use strict';
// PCM delivery through the add-on, against a bare thread-safe function carrying the same bytes,
// both fed by the stand-in's flood threads in the same run:
//   throughput: chunks per second that reach JavaScript, producer kept at most WINDOW ahead;
//   latency: from the stand-in's hand-over of a buffer to the start of the JavaScript callback,
//            at a steady 100 and 1000 chunks per second; both paths run at once, half a period
//            apart (which one leads alternates from round to round), so that they meet the same
//            conditions of the machine.
// Ratios are add-on / baseline for latency and baseline / add-on for throughput (1.0 = as fast),
// one per round, printed as the median with the range over the rounds (bench/support/rounds.js).
// Usage: node bench/pcm-delivery.js [--quick] [--rounds N]   (default 5 rounds; --quick: 2, shorter)
const path = require('node:path');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const addon = require(path.resolve(__dirname, '..', process.env.AURICAP_SIM || 'build/Release/auricap_sim.node'));
const { simulator } = addon;
const quick = process.argv.includes('--quick');
// The producer's lead, in chunks, and how many chunks each acknowledgement counts. The lead stays
// under the add-on's 2 s bound on waiting chunks (80 × 1024 samples < 96000), so that no chunk is
// dropped and both paths carry every one.
const WINDOW = 80;
const ACK = 16;
const ROUNDS = roundsOption(quick ? 2 : 5);

const now = () => process.hrtime.bigint();
const median = (values) => summarize(values).median;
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
      if (received % ACK === 0) simulator.acknowledge(ACK, kind === 'baseline');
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

// Both paths at `rate` chunks per second each, the one that does not lead half a period behind.
async function latency(samples, rate, first) {
  const seconds = quick ? 1 : rate >= 1000 ? 3 : 6;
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
      const addonFlood = () => simulator.startFlood(options);
      const baselineFlood = () => simulator.startBaselineFlood(collect('baseline'), options);
      const [lead, follow] = first === 'baseline' ? [baselineFlood, addonFlood] : [addonFlood, baselineFlood];
      lead();
      setTimeout(follow, 500 / rate);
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
  console.log(`pcm-delivery: ${ROUNDS} rounds; ratios as median (range); 1.0 = as fast as the baseline`);
  for (const samples of [480, 1024]) {
    const rounds = await interleave(ROUNDS, {
      baseline: () => throughput('baseline', samples),
      subject: () => throughput('addon', samples),
    });
    const rate = (kind) => median(rounds.map((r) => r[kind])).toFixed(0);
    const ratio = summarize(rounds.map((r) => r.baseline / r.subject));
    console.log(
      `throughput ${samples} samples: ratio ${formatRatio(ratio)}; add-on ${rate('subject')}/s, baseline ${rate('baseline')}/s (medians)`,
    );
  }
  for (const samples of [480, 1024]) {
    for (const rate of [100, 1000]) {
      const rounds = await interleave(ROUNDS, {
        round: async ({ first }) => {
          const { addon: subject, baseline } = await latency(samples, rate, first);
          return { subject, baseline };
        },
      });
      const line = ['p50', 'p99'].map((key) => {
        const ratio = summarize(rounds.map((r) => r.subject[key] / r.baseline[key]));
        const us = (kind) => median(rounds.map((r) => r[kind][key])).toFixed(1);
        return `${key} ratio ${formatRatio(ratio)}, add-on ${us('subject')} us, baseline ${us('baseline')} us`;
      });
      console.log(`latency ${samples} samples at ${rate}/s: ${line.join('; ')}`);
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
