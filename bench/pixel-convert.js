'use strict';
// Frame conversion throughput against memcpy of the same frame into a reused buffer, measured
// side by side on one core, on 1920 x 1080 and 3840 x 2160 frames that are all opaque, all
// translucent, or 90 % opaque with short translucent runs, in BGRA and RGBA order; then of the
// conversion from each layout that publishers use at 1080p, which ranks them by cost.
// bench/pixel_convert_bench.cc measures one round (the medians of interleaved repetitions); this
// runs it over several rounds, memcpy and conversion taking the lead in turn, and prints
// "isa: <instruction set>", then "<figure>: <median ratio> (<range> over N rounds)" lines, each
// ratio conversion / memcpy throughput.
// Usage: node bench/pixel-convert.js [--rounds N] [repetitions per round] [--verbose] [--isa NAME]
//   (default 5 rounds of 21 repetitions; after `npm run build:test`, runs
//   build/Release/pixel_convert_bench, or PIXEL_CONVERT_BENCH)
const path = require('node:path');
const { roundsOption } = require('./support/rounds');
const { runProgramRounds } = require('./support/program');

const bench = path.resolve(__dirname, '..', process.env.PIXEL_CONVERT_BENCH || 'build/Release/pixel_convert_bench');
const rounds = roundsOption(5);
const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
if (at !== -1) args.splice(at, 2);

console.log(`pixel-convert: ${rounds} rounds; ratios as median (range); 1.0 = as fast as memcpy`);
runProgramRounds(bench, args, rounds).catch((error) => {
  console.error(error.message);
  process.exit(1);
});
