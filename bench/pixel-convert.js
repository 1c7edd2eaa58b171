'use strict';
// Frame conversion throughput against memcpy of the same frame into a reused buffer, measured
// side by side in one run on one core, on 1920 x 1080 and 3840 x 2160 frames that are all
// opaque, all translucent, or 90 % opaque with short translucent runs, in BGRA and RGBA order;
// then of the conversion from each layout that publishers use at 1080p, which ranks them by cost.
// Prints "isa: <instruction set>", then "<figure>: <ratio>" lines (conversion / memcpy throughput).
// Usage: node bench/pixel-convert.js [repetitions] [--verbose]
//   (after `npm install`; runs build/Release/pixel_convert_bench, or PIXEL_CONVERT_BENCH)
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const bench = path.resolve(__dirname, '..', process.env.PIXEL_CONVERT_BENCH || 'build/Release/pixel_convert_bench');
const result = spawnSync(bench, process.argv.slice(2), { stdio: 'inherit' });
if (result.error) throw result.error;
process.exit(result.status === null ? 1 : result.status);
