'use strict';
// A worker thread of a fuzz run (test/fuzz/crew.js): loads the add-on and makes random calls on
// it, as the run's phase allows, until it is terminated. Its calls come from the target's
// `threadFuzz`, which the main thread also uses in the shared phase.

const { parentPort, workerData } = require('node:worker_threads');
const { random } = require('./random');

const { target, modulePath, seed, tag, shared } = workerData;
const addon = require(modulePath);
const { threadFuzz } = require(`./${target}`);
const fuzz = threadFuzz(addon, { r: random(seed), tag, shared, main: false });

let phase = workerData.phase;
fuzz.phase = phase;
let reported = null;
const turn = () => new Promise((resolve) => setImmediate(resolve));

parentPort.on('message', async (message) => {
  if (message.phase) {
    phase = message.phase;
    fuzz.phase = phase;
    // The call under way, if any, has returned: this runs between calls.
    parentPort.postMessage({ reply: message.id });
  } else if (message.check) {
    await fuzz.check();
    report();
    parentPort.postMessage({ reply: message.id });
  }
});

function report() {
  if (fuzz.failure && !reported) {
    reported = fuzz.failure;
    parentPort.postMessage({ failure: fuzz.failure.message, seed });
  }
}

(async () => {
  let calls = 0;
  for (;;) {
    if (phase !== 'quiet') {
      fuzz.step();
      calls++;
    }
    report();
    if (calls >= 16 || (calls && phase === 'quiet')) {
      parentPort.postMessage({ calls });
      calls = 0;
    }
    // The event loop turns often, so that callbacks and phase changes come in. In the exact phase
    // the worker paces its calls, so that the main thread's exact run keeps most of the time.
    if (phase === 'shared') await turn();
    else await new Promise((resolve) => setTimeout(resolve, phase === 'quiet' ? 5 : 1));
  }
})();
