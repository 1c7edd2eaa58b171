'use strict';
// The platforms that a prebuilt package exists for, and which one is this machine's. Each prebuilt
// package (pelora-native-<name>) holds auricap.node and lumisip.node for one platform, architecture
// and, on Linux, C library; npm installs only the one whose os, cpu and libc fields fit, since the
// main package names them all as optional dependencies. scripts/platform-package.js writes them.
// Runs on whichever thread loads the package.
const detectLibc = require('detect-libc');

const PREFIX = 'pelora-native-';

// name: the package's name after the prefix; os, cpu, libc: its package.json fields
// (libc only on Linux, as npm reads it: 'glibc' or 'musl').
const TARGETS = [
  { name: 'linux-x64-gnu', os: 'linux', cpu: 'x64', libc: 'glibc' },
  { name: 'darwin-arm64', os: 'darwin', cpu: 'arm64' },
  { name: 'darwin-x64', os: 'darwin', cpu: 'x64' },
];

// The target of a machine ({ platform, arch, libc }), or null where no prebuilt package is made.
function targetOf({ platform, arch, libc }) {
  return TARGETS.find((t) => t.os === platform && t.cpu === arch && (t.libc ?? null) === (libc ?? null)) ?? null;
}

// This machine: its platform, architecture and C library ('glibc' or 'musl' on Linux, else null).
function machine() {
  const libc = process.platform === 'linux' ? detectLibc.familySync() : null;
  return { platform: process.platform, arch: process.arch, libc };
}

// The machine as its messages name it: "linux-x64 (glibc)", "darwin-arm64".
const describe = ({ platform, arch, libc }) => `${platform}-${arch}${libc ? ` (${libc})` : ''}`;

const packageName = (target) => PREFIX + target.name;

module.exports = { TARGETS, targetOf, machine, describe, packageName };
