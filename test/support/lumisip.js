'use strict';
// Loads the lumisip add-on built on the stand-in frame service, and helpers shared by its tests.
// LUMISIP_SIM names another build of it (the sanitizer run sets it).
const path = require('node:path');
const { runNode } = require('./child');
const { straight, expectedRgba } = require('./frames');

const root = path.join(__dirname, '..', '..');
const modulePath = path.resolve(root, process.env.LUMISIP_SIM || 'build/Release/lumisip_sim.node');
const lumisip = require(modulePath);
const { simulator } = lumisip;

// No clients, no device, no servers, empty records.
function fresh() {
  lumisip.stopAll();
  simulator.reset();
}

// Publishes a server and lets the directory take it in.
function announce(description) {
  const server = simulator.publish(description);
  lumisip.listServers();
  return server;
}

// Runs a script in a fresh Node process that starts with `lumisip` loaded from the same build.
function runChild(script, timeout = 10000) {
  return runNode(`const lumisip = require(process.env.LUMISIP_SIM);\n${script}`, {
    env: { LUMISIP_SIM: modulePath },
    timeout,
  });
}

module.exports = { lumisip, simulator, modulePath, fresh, announce, straight, expectedRgba, runChild };
