'use strict';
// The unit tests of the pure C++ units, one GoogleTest program (test/native/*_test.cc, built by
// test-builds.gypi): the mixer with its replay of PipeWire's pulse server, the sample formats,
// who plays a sink input, the desktop-entry texts, the audio format check, where a frame's planes
// lie in a PipeWire buffer, and the frame conversions, exhaustively for each compiled form that
// this CPU runs. NATIVE_UNITS names another build of it (the sanitizer run sets it).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const program = path.resolve(__dirname, '..', process.env.NATIVE_UNITS || 'build/Release/native_units');

test('every unit test of the native program passes', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'native-units-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const report = path.join(dir, 'report.json');
  const { code, stdout, stderr } = await new Promise((resolve) => {
    execFile(program, [`--gtest_output=json:${report}`], { maxBuffer: 16 << 20 }, (error, out, err) =>
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout: out, stderr: err }),
    );
  });
  // GoogleTest's own lines name each failing case and its message.
  const failed = stdout.split('\n').filter((line) => /^\[ {2}FAILED {2}\]|Failure$/.test(line));
  assert.equal(code, 0, `${failed.join('\n')}\n${stdout.slice(-4000)}\n${stderr}`);
  const results = JSON.parse(fs.readFileSync(report, 'utf8'));
  assert.ok(results.tests > 0, 'no test ran');
  assert.equal(results.failures, 0, stdout);
  assert.equal(results.errors, 0, stdout);
  for (const suite of results.testsuites) t.diagnostic(`${suite.name}: ${suite.tests} tests, ${suite.failures} failed`);
});
