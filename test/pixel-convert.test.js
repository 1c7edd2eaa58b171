'use strict';
// The frame conversions' exhaustive checks, built by binding.gyp as executables:
// - test/native/pixel_convert_check.cc, the undoing of premultiplied alpha in place: every
//   (colour, alpha) pair, the worked pixels, odd counts and alignments, and broken opaque blocks;
// - test/native/frame_convert_check.cc, every layout to RGBA from the publisher's rows: every
//   premultiplied (colour, alpha) pair, every (Y, U, V) triple under each matrix and range, and
//   frames of each layout at odd sizes with padded rows;
// each for every compiled form that this CPU runs. PIXEL_CONVERT_CHECK and FRAME_CONVERT_CHECK
// name other builds of them (the sanitizer run sets them).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');

const root = path.join(__dirname, '..');
const checks = {
  pixel: path.resolve(root, process.env.PIXEL_CONVERT_CHECK || 'build/Release/pixel_convert_check'),
  frame: path.resolve(root, process.env.FRAME_CONVERT_CHECK || 'build/Release/frame_convert_check'),
};

function runCheck(which, args) {
  return new Promise((resolve) => {
    execFile(checks[which], args, { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

test('every compiled form of the conversion matches the plain division', async () => {
  const { code, stdout, stderr } = await runCheck('pixel', []);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  const forms = stdout.match(/^[\w]+: \d+ cases, 0 failed$/gm) ?? [];
  // At least the form that this CPU dispatches to and the public entry point itself.
  assert.ok(forms.length >= 2, stdout);
  assert.ok(
    forms.some((line) => line.startsWith('unpremultiplyToRgba:')),
    stdout,
  );
});

test('the check catches conversions that wrap, round or skip the exchange', async () => {
  const { code, stdout, stderr } = await runCheck('pixel', ['--faulty']);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  assert.match(stdout, /every faulty form is caught/);
});

test('every compiled form converts every layout as its reference does, YUV within 1', async () => {
  const { code, stdout, stderr } = await runCheck('frame', []);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  const forms = stdout.match(/^[\w]+: \d+ cases, 0 failed$/gm) ?? [];
  assert.ok(forms.length >= 2, stdout);
  assert.ok(
    forms.some((line) => line.startsWith('convertToRgba:')),
    stdout,
  );
  // For each matrix and range, how many YUV bytes are not the nearest value: from each form, or
  // under the sanitizers from the first.
  const reports = stdout.match(/bytes are 1 from the nearest value$/gm)?.length;
  assert.ok(reports === forms.length * 4 || (/_asan$/.test(checks.frame) && reports === 4), stdout);
});

test('the frame check catches a wrong matrix, range, chroma row, byte order or alpha', async () => {
  const { code, stdout, stderr } = await runCheck('frame', ['--faulty']);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  assert.match(stdout, /every faulty form is caught/);
});
