'use strict';
// The headless Chromium that the preview's browser check and its benchmark run: Debian's
// `chromium` from PATH, with the same switches and environment in both.

const { spawnSync } = require('node:child_process');

// The path of `chromium` on PATH, or '' when there is none.
function chromiumPath() {
  return spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim();
}

// No GPU, and nothing that reaches out to the network or syncs.
const chromiumFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium refuses to start as root with its sandbox on.
const sandboxed = process.getuid?.() !== 0;

// This process's environment without the session bus, which would have Chromium start an
// accessibility bus that outlives it.
function chromiumEnv() {
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

module.exports = { chromiumPath, chromiumFlags, chromiumEnv, sandboxed };
