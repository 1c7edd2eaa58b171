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
    execFile(program, ['--gtest_brief=1', `--gtest_output=json:${report}`], (error, out, err) =>
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout: out, stderr: err }),
    );
  });
  // The report names each failing case with its messages; a program that ended before writing it
  // (a crash, a sanitizer's report) has only its output to show.
  const results = fs.existsSync(report) ? JSON.parse(fs.readFileSync(report, 'utf8')) : null;
  const failures = (results?.testsuites ?? []).flatMap((suite) =>
    suite.testsuite.flatMap((c) => (c.failures ?? []).map(({ failure }) => `${suite.name}.${c.name}: ${failure}`)),
  );
  assert.equal(code, 0, failures.length ? failures.join('\n\n') : `${stdout}\n${stderr}`);
  assert.ok(results, `no report\n${stdout}`);
  assert.ok(results.tests > 0, 'no test ran');
  assert.equal(results.failures, 0, failures.join('\n\n'));
  assert.equal(results.errors, 0, stdout);
  for (const suite of results.testsuites) t.diagnostic(`${suite.name}: ${suite.tests} tests, ${suite.failures} failed`);
});
