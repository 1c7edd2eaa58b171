'use strict';
// The benchmarks' rounds: the order alternates, and the figure is the median with the range.
const test = require('node:test');
const assert = require('node:assert/strict');
const { interleave, summarize, formatRatio, roundsOption } = require('../bench/support/rounds');

test('rounds alternate which of baseline and subject comes first, and keep each pair together', async () => {
  const order = [];
  let n = 0;
  const rounds = await interleave(4, {
    baseline: async () => (order.push('b'), ++n),
    subject: () => (order.push('s'), ++n * 10),
  });
  assert.deepEqual(order.join(''), 'bssbbssb');
  assert.deepEqual(rounds, [
    { baseline: 1, subject: 20 },
    { baseline: 4, subject: 30 },
    { baseline: 5, subject: 60 },
    { baseline: 8, subject: 70 },
  ]);
  const firsts = await interleave(3, { round: ({ first }) => ({ baseline: first, subject: first }) });
  assert.deepEqual(
    firsts.map((r) => r.baseline),
    ['baseline', 'subject', 'baseline'],
  );
});

test('the figure is the median of the rounds with their range', () => {
  const rows = [
    [[1.2, 0.9, 1.0], { median: 1.0, low: 0.9, high: 1.2, count: 3 }],
    [[4, 1, 3, 2], { median: 2.5, low: 1, high: 4, count: 4 }],
  ];
  for (const [values, expected] of rows) assert.deepEqual(summarize(values), expected);
  assert.equal(formatRatio(summarize([0.951, 1.02, 0.98])), '0.98 (0.95-1.02 over 3 rounds)');
  assert.equal(roundsOption(5, ['node', 'x']), 5);
  assert.equal(roundsOption(5, ['node', 'x', '--rounds', '3']), 3);
  assert.throws(() => roundsOption(5, ['node', 'x', '--rounds', '1']), /at least 2/);
});
