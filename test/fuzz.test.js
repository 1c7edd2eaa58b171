'use strict';
// A short run of the fuzzers of both stand-in add-ons (test/fuzz/run.js) with a fixed seed: random
// call sequences from the main thread and from worker threads terminated at random, checked
// against a model of every answer. CI runs them longer under the sanitizer builds;
// `npm run fuzz -- --seed N --seconds S` runs them as long as wanted.
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNodeWith } = require('./support/child');
const auricap = require('./support/auricap');
const lumisip = require('./support/lumisip');

test('random call sequences over both stand-ins, from the main thread and workers, keep the model', async () => {
  const { code, stdout, stderr } = await runNodeWith(
    [path.join(__dirname, 'fuzz', 'run.js'), '--seconds', '2', '--seed', '1'],
    {
      env: { AURICAP_SIM: auricap.modulePath, LUMISIP_SIM: lumisip.modulePath },
      timeout: 120000,
    },
  );
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  // Both ran and did something: starts that were answered, frames that were compared, workers
  // that made calls and were terminated.
  assert.match(stdout, /fuzz auricap seed 1, 2 s: calls \d+, starts [1-9]\d*,.* chunks [1-9]/);
  assert.match(stdout, /fuzz lumisip seed 1, 2 s: calls \d+, frames [1-9]/);
  for (const target of ['auricap', 'lumisip'])
    assert.match(stdout, new RegExp(`fuzz ${target} seed 1, 2 s: .*workerCalls [1-9]\\d*, .*workersTerminated [1-9]`));
});
