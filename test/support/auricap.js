'use strict';
// Loads the auricap add-on built on the stand-in capture service, and helpers shared by its tests.
// AURICAP_SIM names another build of it (the sanitizer run sets it).
const path = require('node:path');
const { runNode } = require('./child');
const { capture: recordCapture } = require('./capture');

const root = path.join(__dirname, '..', '..');
const modulePath = path.resolve(root, process.env.AURICAP_SIM || 'build/Release/auricap_sim.node');
const addon = require(modulePath);
const { simulator } = addon;

const turn = () => new Promise((resolve) => setImmediate(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lets service-thread completions and the channel items they queue run to their end.
async function settle() {
  for (let i = 0; i < 3; i++) {
    simulator.drain();
    await sleep(5);
    await turn();
  }
}

async function waitFor(predicate, what, timeout = 5000) {
  const until = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(2);
  }
}

// Back to a quiet add-on and a default script: no capture, nothing held, records cleared.
async function fresh() {
  addon.stop();
  simulator.holdCompletions(false);
  await settle();
  simulator.reset();
}

// Starts a capture on the stand-in build, with start's options where given (see ./capture.js).
const capture = (bundleId, options) => recordCapture(addon, bundleId, options);

const lastStream = () => simulator.streams().at(-1);

// Runs a script in a fresh Node process; AURICAP_SIM there names the same build.
function runChild(script, options = {}) {
  return runNode(script, { ...options, env: { AURICAP_SIM: modulePath } });
}

module.exports = { addon, simulator, modulePath, settle, waitFor, sleep, fresh, capture, lastStream, runChild };
