'use strict';
// Loads the lumisip add-on built on the stand-in frame service, and helpers shared by its tests.
// LUMISIP_SIM names another build of it (the sanitizer run sets it).
const path = require('node:path');
const { runNode } = require('./child');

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

// The straight colour of a premultiplied byte, as the conversion promises: rounded down, at most 255.
function straight(value, alpha) {
  if (alpha === 0 || alpha === 255) return value;
  return Math.min(255, Math.floor((value * 255) / alpha));
}

// The bytes a frame of `order` ('rgba' or 'bgra') must come back as.
function expectedRgba(bytes, order) {
  const out = Buffer.alloc(bytes.length);
  for (let i = 0; i < bytes.length; i += 4) {
    const a = bytes[i + 3];
    const [c0, c1, c2] = [bytes[i], bytes[i + 1], bytes[i + 2]].map((v) => straight(v, a));
    out[i] = order === 'bgra' ? c2 : c0;
    out[i + 1] = c1;
    out[i + 2] = order === 'bgra' ? c0 : c2;
    out[i + 3] = 255;
  }
  return out;
}

// Runs a script in a fresh Node process that starts with `lumisip` loaded from the same build.
function runChild(script, timeout = 10000) {
  return runNode(`const lumisip = require(process.env.LUMISIP_SIM);\n${script}`, {
    env: { LUMISIP_SIM: modulePath },
    timeout,
  });
}

module.exports = { lumisip, simulator, modulePath, fresh, announce, straight, expectedRgba, runChild };
