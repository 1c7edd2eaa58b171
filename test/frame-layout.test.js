'use strict';
// Where the Linux frame service finds a frame's planes in a PipeWire buffer, or drops the buffer:
// the table of test/native/frame_layout_check.cc (GStreamer's stride-0 chunks, padded and offset
// rows, 4:2:0 as GStreamer and V4L2 lay it out, planes in blocks of their own, and the buffers
// that hold no whole frame). FRAME_LAYOUT_CHECK names another build of it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');

const check = path.resolve(__dirname, '..', process.env.FRAME_LAYOUT_CHECK || 'build/Release/frame_layout_check');

test('every buffer of the table is taken or dropped as the rules say', async () => {
  const { code, stdout, stderr } = await new Promise((resolve) => {
    execFile(check, (error, out, err) =>
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout: out, stderr: err }),
    );
  });
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  assert.match(stdout, /^frame layout: 0 of \d+ cases failed$/m);
});
