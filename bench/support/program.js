'use strict';
// Rounds of a benchmark program (a C++ one under bench/): the program measures one round, its
// baseline and its subject in turn, starting with the one that `--first baseline|subject` names,
// and prints one line per figure; this runs it once per round, the order alternating (rounds.js),
// and prints each figure as the median with its range over the rounds.
//
// A line `<figure>: <number>` is a figure; any other line (the instruction set, an accuracy
// count) is printed as it is, from the first round only.
const { spawnSync } = require('node:child_process');
const { interleave, summarize, formatRatio } = require('./rounds');

// One run of `program` with `args` and `--first first`; answers its lines, in order, as
// { figure, value } or { text }.
function runOnce(program, args, first) {
  const result = spawnSync(program, [...args, '--first', first], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    maxBuffer: 16 << 20,
  });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${program} exited with ${result.status ?? result.signal}`);
  return result.stdout
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => {
      const match = /^(.+): (-?\d+(?:\.\d+)?)$/.exec(line);
      return match ? { figure: match[1], value: Number(match[2]) } : { text: line };
    });
}

// Runs `rounds` rounds and prints the first round's text lines and every figure's median (range),
// in the program's order. `extra(index)` answers arguments for round `index` alone.
async function runProgramRounds(program, args, rounds, extra = () => []) {
  const results = await interleave(rounds, {
    round: ({ index, first }) => runOnce(program, [...args, ...extra(index)], first),
  });
  const values = new Map();
  for (const lines of results) {
    for (const { figure, value } of lines) if (figure) values.set(figure, [...(values.get(figure) ?? []), value]);
  }
  for (const line of results[0]) {
    if (line.text) console.log(line.text);
    else {
      const list = values.get(line.figure);
      if (list.length !== rounds) throw new Error(`"${line.figure}" came in ${list.length} of ${rounds} rounds`);
      console.log(`${line.figure}: ${formatRatio(summarize(list))}`);
    }
  }
}

module.exports = { runProgramRounds };
