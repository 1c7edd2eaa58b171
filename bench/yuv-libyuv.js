'use strict';
// The project's YUV conversion against Debian's libyuv on this machine: how far each is from the
// exact conversion over every (Y, U, V), and the time of each over a 1080p frame of I420, NV12,
// YUY2 and UYVY (bench/yuv_libyuv_bench.cc, which times one round: the medians of repetitions in
// which the two take turns). The times are taken over several rounds, libyuv and the project's
// conversion taking the lead in turn, and printed as the median with the range; the accuracy is
// the same in every run and is taken once. Built where libyuv's header is installed (Debian:
// libyuv-dev); otherwise prints why it is skipped.
// Usage: node bench/yuv-libyuv.js [--rounds N] [repetitions per round]   (default 5 rounds of 31)
const fs = require('node:fs');
const path = require('node:path');
const { roundsOption } = require('./support/rounds');
const { runProgramRounds } = require('./support/program');

const bench = path.resolve(__dirname, '..', process.env.YUV_LIBYUV_BENCH || 'build/Release/yuv_libyuv_bench');
if (!fs.existsSync(bench)) {
  console.log('yuv-libyuv: skipped: build/Release/yuv_libyuv_bench is not built (libyuv-dev is not installed)');
  process.exit(0);
}
const rounds = roundsOption(5);
const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
if (at !== -1) args.splice(at, 2);

console.log(`yuv-libyuv: ${rounds} rounds; times and ratios as median (range)`);
runProgramRounds(bench, args, rounds, (index) => (index === 0 ? [] : ['--no-accuracy'])).catch((error) => {
  console.error(error.message);
  process.exit(1);
});
