#!/usr/bin/env node
'use strict';
// `npm run demo`: the live preview (examples/preview.js's server and page) over the add-ons built
// on their stand-ins, so that it shows frames and sound on a machine with no sound or video
// server: a synthetic application plays a tone, and a frame server publishes a moving test
// pattern. Builds the two stand-in builds first where they are missing or older than the sources.
// Everything runs on the JavaScript main thread; the stand-ins hand the audio and the frames over
// from their own threads, as the platforms do.
const fs = require('node:fs');
const path = require('node:path');
const { randomUUID } = require('node:crypto');
const { parseArguments, fail } = require('../examples/support/cli');
const { servePreview } = require('../examples/support/preview-server');
const { build } = require('./build-native');
const { RATE, PATTERN, toneSamples, patternFrame } = require('./demo-sources');

const USAGE = `Usage: npm run demo [-- --port N]

Serves the live preview on 127.0.0.1, port N (default 0: a free one), over stand-ins of the
platforms: an application "Demo tone" playing a tone, and a frame server "Demo pattern" publishing
a moving test pattern. It prints the page's address; Ctrl-C exits. \`node examples/preview.js\` is
the same page over the real add-ons.`;

const root = path.join(__dirname, '..');
const { options } = parseArguments(USAGE);
const port = Number(options.port ?? 0);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail('--port takes a port number from 0 to 65535');

// ---- The stand-in builds ----
const builds = { auricap: 'auricap_sim', lumisip: 'lumisip_sim' };
const buildPath = (target) => path.join(root, 'build', 'Release', `${target}.node`);

// The newest modification time under `file` (a file or a folder), in milliseconds.
function newest(file) {
  const stat = fs.statSync(file);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return Math.max(stat.mtimeMs, ...fs.readdirSync(file).map((entry) => newest(path.join(file, entry))));
}

const sources = () => Math.max(...['src', 'binding.gyp', 'test-builds.gypi'].map((f) => newest(path.join(root, f))));
const stale = (target) => !fs.existsSync(buildPath(target)) || fs.statSync(buildPath(target)).mtimeMs < sources();
if (Object.values(builds).some(stale)) {
  console.log('Building the stand-in builds (build/Release/auricap_sim.node, lumisip_sim.node)…');
  // Warnings are not errors here: this is a reader's compiler, not the project's CI.
  const status = build({ test: true, werror: false, targets: Object.values(builds) });
  if (status !== 0) fail('The stand-in builds failed: see the compiler output above');
}

let ws;
try {
  ws = require('ws');
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  fail('npm run demo needs the ws package, a development dependency: run `npm install` in the clone');
}

// The package's faces over the stand-in builds, as index.js puts them over the add-ons.
const auricapAddon = require(buildPath(builds.auricap));
const lumisipAddon = require(buildPath(builds.lumisip));
const pelora = {
  auricap: require('../lib/auricap').auricapFace(auricapAddon),
  lumisip: require('../lib/lumisip').lumisipFace(lumisipAddon),
};

// ---- The synthetic application: "Demo tone", captured at the pace of the clock ----
const TONE_APP = {
  bundleId: 'org.pelora.DemoTone',
  name: 'Demo tone',
  pid: process.pid,
  category: 'public.app-category.music',
};
const CHUNK = RATE / 50; // 20 ms
auricapAddon.simulator.setApplications([TONE_APP]);
const toneStart = performance.now();
let played = 0; // samples of the tone played so far, captured or not
const toneTimer = setInterval(() => {
  // What the clock says has been played; after a stall of this thread, at most 0.2 s of it.
  const due = Math.floor(((performance.now() - toneStart) * RATE) / 1000);
  played = Math.max(played, due - RATE / 5);
  const live = auricapAddon.simulator.streams().filter((stream) => stream.live);
  for (; played + CHUNK <= due; played += CHUNK) {
    const samples = toneSamples(played, CHUNK);
    const bytes = Buffer.from(samples.buffer);
    for (const stream of live) auricapAddon.simulator.deliver(stream.id, [{ bytes }]);
  }
}, 10);

// ---- The frame server: "Demo pattern", PATTERN.rate frames a second ----
const BGRA8_UNORM = 80; // the Metal pixel format of a Syphon server's frames
const serverId = lumisipAddon.simulator.publish({
  name: 'Demo pattern',
  appName: 'pelora demo',
  uuid: randomUUID().toUpperCase(),
});
const patternStart = performance.now();
let published = -1;
const patternTimer = setInterval(
  () => {
    const due = Math.floor(((performance.now() - patternStart) * PATTERN.rate) / 1000);
    if (due === published) return;
    published = due;
    const { width, height } = PATTERN;
    lumisipAddon.simulator.publishFrame(serverId, {
      pixelFormat: BGRA8_UNORM,
      width,
      height,
      bytes: patternFrame(due),
    });
  },
  1000 / PATTERN.rate / 2,
);

servePreview({
  pelora,
  ws,
  port,
  server: options.server,
  app: options.app,
  fail,
  onStop: () => {
    clearInterval(toneTimer);
    clearInterval(patternTimer);
  },
});
