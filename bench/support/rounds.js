'use strict';
// How a benchmark tells the truth on a noisy machine: its baseline and its subject are measured in
// turn over several rounds, the order alternating from round to round, so that a machine that
// speeds up or slows down meets both alike; every round gives one ratio of the two, and the figure
// is the median of those ratios, printed with their range (lowest to highest).
//
//   const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');
//   const rounds = await interleave(roundsOption(5), { baseline: () => copyRate(), subject: () => convertRate() });
//   console.log(`convert / copy: ${formatRatio(summarize(rounds.map((r) => r.subject / r.baseline)))}`);
//
// Where the two must run at the same time (a latency measured side by side), a round measures both
// at once instead, and its `first` tells which of the two it is to start first.

// The number of rounds: `--rounds N` on the command line, else `fallback` (at least 2).
function roundsOption(fallback, argv = process.argv) {
  const at = argv.indexOf('--rounds');
  const rounds = at === -1 ? fallback : Number(argv[at + 1]);
  if (!Number.isInteger(rounds) || rounds < 2) throw new Error('--rounds takes a whole number of at least 2');
  return rounds;
}

// Runs `rounds` rounds. With { baseline, subject } (functions answering a figure, or a promise of
// one) each round runs both in turn, baseline first in rounds 0, 2, 4, ...; with { round } it
// calls round({ index, first }) once, `first` being 'baseline' or 'subject' alternately, which
// answers what it measured (such as { baseline, subject } measured together). Answers one entry
// per round: { baseline, subject }, or what round() answered.
async function interleave(rounds, { baseline, subject, round }) {
  const results = [];
  for (let index = 0; index < rounds; index++) {
    const first = index % 2 === 0 ? 'baseline' : 'subject';
    if (round) {
      results.push(await round({ index, first }));
    } else if (first === 'baseline') {
      const b = await baseline();
      results.push({ baseline: b, subject: await subject() });
    } else {
      const s = await subject();
      results.push({ baseline: await baseline(), subject: s });
    }
  }
  return results;
}

// The median (of an even count, the mean of the middle two) and the range of `values`.
function summarize(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return { median, low: sorted[0], high: sorted.at(-1), count: sorted.length };
}

// "0.98 (0.95-1.02 over 5 rounds)".
function formatRatio({ median, low, high, count }, digits = 2) {
  return `${median.toFixed(digits)} (${low.toFixed(digits)}-${high.toFixed(digits)} over ${count} rounds)`;
}

module.exports = { roundsOption, interleave, summarize, formatRatio };
