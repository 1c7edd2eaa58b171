'use strict';
// The frame conversion's exhaustive check, test/native/pixel_convert_check.cc, built by
// binding.gyp as an executable: every (colour, alpha) pair, the worked pixels, odd counts and
// alignments, and broken opaque blocks, for each compiled form that this CPU runs.
// PIXEL_CONVERT_CHECK names another build of it (the sanitizer run sets it).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');

const root = path.join(__dirname, '..');
const checkPath = path.resolve(root, process.env.PIXEL_CONVERT_CHECK || 'build/Release/pixel_convert_check');

function runCheck(args) {
  return new Promise((resolve) => {
    execFile(checkPath, args, { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

test('every compiled form of the conversion matches the plain division', async () => {
  const { code, stdout, stderr } = await runCheck([]);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  const forms = stdout.match(/^[\w]+: \d+ cases, 0 failed$/gm) ?? [];
  // At least the form that this CPU dispatches to and the public entry point itself.
  assert.ok(forms.length >= 2, stdout);
  assert.ok(forms.some((line) => line.startsWith('unpremultiplyToRgba:')), stdout);
});

test('the check catches conversions that wrap, round or skip the exchange', async () => {
  const { code, stdout, stderr } = await runCheck(['--faulty']);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  assert.match(stdout, /every faulty form is caught/);
});
