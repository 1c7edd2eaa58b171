'use strict';
// The project's YUV conversion against Debian's libyuv on this machine: how far each is from the
// exact conversion over every (Y, U, V), and the time of each over a 1080p frame of I420, NV12,
// YUY2 and UYVY (bench/yuv_libyuv_bench.cc). Built where libyuv's header is installed (Debian:
// libyuv-dev); otherwise prints why it is skipped.
// Usage: node bench/yuv-libyuv.js [repetitions]
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const bench = path.resolve(__dirname, '..', process.env.YUV_LIBYUV_BENCH || 'build/Release/yuv_libyuv_bench');
if (!fs.existsSync(bench)) {
  console.log('yuv-libyuv: skipped: build/Release/yuv_libyuv_bench is not built (libyuv-dev is not installed)');
  process.exit(0);
}
const result = spawnSync(bench, process.argv.slice(2), { stdio: 'inherit' });
if (result.error) throw result.error;
process.exit(result.status === null ? 1 : result.status);
