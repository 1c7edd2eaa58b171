'use strict';
// How much the sound server's daemons (pipewire, wireplumber and pipewire-pulse, or pulseaudio)
// and this process grow while auricap.node starts and stops captures and lists applications, in
// KB per 1 000 operations: the slope of a least-squares line through samples of each process's
// memory (RSS and PSS, from /proc/PID/smaps_rollup) taken after a warm-up (a tenth of the
// operations unless told). Phases:
//   awaited: start, `done` awaited, stop, the next start straight away;
//   not awaited: start and stop at once (the `done`s are collected ten at a time);
//   listings: listApps, one after another;
//   workers: a worker thread that loads auricap.node and lists once, or lumisip.node and lists its
//            servers once, terminated as soon as it has answered; and, as their baseline, one that
//            loads no add-on;
//   frame cycles: lumisip connects to the test publisher (64 x 32, 60 fps), grabs its first frame
//            and disconnects (where a PipeWire daemon answers in the same runtime folder).
// The phases begin once the daemons are steady with the player playing (see `steady`).
// At the end, once everything is stopped, it tells whether the server still holds a recording of
// ours (a source output, and on PipeWire a node, with media.name "auricap"). For this process it
// also prints its live memory: V8's heap in use and its external memory after a full collection,
// and malloc's bytes in use (build/Release/malloc_in_use.node, a test build), which hold whatever
// the add-ons keep, where its RSS also holds the free memory that V8 and malloc keep for reuse.
// The goal: under 1 KB per 1 000 operations, and nothing left.
// The server is the one the environment names (XDG_RUNTIME_DIR or PULSE_SERVER); its daemons are
// the processes of this user whose XDG_RUNTIME_DIR is ours.
// Usage: node bench/daemon-memory.js [--pairs N] [--listings N] [--workers N] [--cycles N]
//        [--warm-up F]
// (default 5 000 pairs of each kind, 500 listings, 200 workers of each add-on and 5 000 frame
// cycles; a desktop's worth is --pairs 20000; F: the share of each phase's operations before the
// first sample, default 0.1)
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { noServer, quietSink, modulePath, startPlayer, sleep } = require('../test/support/pulse');

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const PAIRS = option('--pairs', 5000);
const LISTINGS = option('--listings', 500);
const WORKERS = option('--workers', 200);
const CYCLES = option('--cycles', 5000);
const lumisipPath = path.resolve(__dirname, '..', process.env.LUMISIP || 'build/Release/lumisip.node');
const SAMPLES = 8;
const READINGS = 5;
const READING_MS = 200;
const WARM_UP = option('--warm-up', 0.1);
if (!(WARM_UP >= 0 && WARM_UP < 1)) throw new Error('--warm-up takes a share from 0 up to (not including) 1');
const GOAL_KB = 1;
const DAEMONS = ['pipewire', 'wireplumber', 'pipewire-pulse', 'pulseaudio'];
const SELF = 'this process';
const mallocPath = path.resolve(__dirname, '..', 'build', 'Release', 'malloc_in_use.node');
const mallocInUse = fs.existsSync(mallocPath) ? require(mallocPath).inUse : null;

const unavailable = noServer();
if (unavailable) {
  console.error(`daemon-memory: ${unavailable}`);
  process.exit(1);
}
const addon = require(modulePath);

// The daemons of our session, by name.
function daemons() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  const found = {};
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const name = fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim();
      if (!DAEMONS.includes(name)) continue;
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (runtime && !environ.includes(`XDG_RUNTIME_DIR=${runtime}`)) continue;
      found[name] = Number(entry);
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

function memory(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rss: field('Rss'), pss: field('Pss') };
}

// This process's live memory in KB, V8's (its heap in use and its external memory) and malloc's,
// or null without the malloc measure.
function liveMemory() {
  if (!mallocInUse) return null;
  const { heapUsed, external } = process.memoryUsage();
  return { v8: (heapUsed + external) / 1024, malloc: mallocInUse() / 1024 };
}

// Least-squares slope of y over x.
function slope(points) {
  const n = points.length;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  const sxy = points.reduce((s, p) => s + (p[0] - mx) * (p[1] - my), 0);
  const sxx = points.reduce((s, p) => s + (p[0] - mx) ** 2, 0);
  return sxx ? sxy / sxx : 0;
}

const start = (bundleId) =>
  new Promise((resolve) =>
    addon.start(
      bundleId,
      () => {},
      (error) => resolve(error),
    ),
  );

// Runs `count` operations, sampling every process's memory after the warm-up; prints the slopes.
// Each phase begins once the server has ended the recordings of the one before and had a few
// seconds more, so that its slopes do not take in the server settling after the last phase.
async function phase(label, count, operation, watched) {
  for (let i = 0; i < 100 && leftOver(false)['source outputs'] > 0; i++) await sleep(100);
  await sleep(3000);
  const warmUp = Math.max(1, Math.floor(count * WARM_UP));
  const step = Math.max(1, Math.floor((count - warmUp) / (SAMPLES - 1)));
  const samples = Object.fromEntries(Object.keys(watched).map((name) => [name, []]));
  // Each sample is the least of READINGS readings READING_MS apart: a daemon's memory jumps for a
  // moment (pipewire-pulse, during start/stop pairs, by up to 5 MB for 0.1-0.6 s, a few times a
  // second), and one such jump in a sample of eight tilts the whole slope.
  const take = async (done) => {
    // This process's own memory without the garbage that V8 has not collected yet, so that what
    // grows is what the add-on keeps (npm run bench:daemons runs Node with --expose-gc).
    global.gc?.();
    const least = {};
    for (let reading = 0; reading < READINGS; reading++) {
      if (reading > 0) await sleep(READING_MS);
      for (const [name, pid] of Object.entries(watched)) {
        const now = memory(pid);
        const kept = (least[name] ??= now);
        kept.rss = Math.min(kept.rss, now.rss);
        kept.pss = Math.min(kept.pss, now.pss);
      }
    }
    for (const [name, sample] of Object.entries(least)) {
      if (name === SELF) sample.live = liveMemory();
      samples[name].push([done, sample]);
    }
  };
  for (let done = 0; done < count;) {
    await operation(done);
    done++;
    if (done >= warmUp && (done - warmUp) % step === 0) await take(done);
  }
  const line = [];
  for (const [name, points] of Object.entries(samples)) {
    const rss = slope(points.map(([x, m]) => [x, m.rss])) * 1000;
    const pss = slope(points.map(([x, m]) => [x, m.pss])) * 1000;
    const live = (which) => (slope(points.map(([x, m]) => [x, m.live[which]])) * 1000).toFixed(1);
    const parts = points[0][1].live == null ? '' : `, live: V8 ${live('v8')}, malloc ${live('malloc')}`;
    line.push(`${name} ${rss.toFixed(1)}/${pss.toFixed(1)}${parts}`);
  }
  console.log(`${label} (${count}): KB per 1000, RSS/PSS: ${line.join(', ')}`);
}

// A worker that loads the add-on at `modulePath` (none: no add-on), makes one call and answers;
// terminated then.
async function workerRound(modulePath, call) {
  const load = modulePath ? `const addon = require(${JSON.stringify(modulePath)});` : '';
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     ${load}
     ${call}`,
    { eval: true },
  );
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
}

// lumisip's connect, first frame and disconnect, CYCLES times, against the test publisher.
async function frameCycles(watched) {
  const pipewire = require('../test/support/pipewire');
  const missing = pipewire.daemonMissing();
  if (missing) {
    console.log(`frame cycles: not run (${missing})`);
    return;
  }
  const lumisip = require(lumisipPath);
  const publisher = await pipewire.startPublisher({ name: 'daemon-memory', width: 64, height: 32, rate: 60 });
  let missed = 0;
  try {
    let uuid;
    for (let i = 0; i < 50 && !uuid; i++) uuid = lumisip.listServers().find((s) => s.name === 'daemon-memory')?.uuid;
    if (!uuid) throw new Error('the test publisher is not listed');
    await phase(
      'lumisip connect/grab/disconnect',
      CYCLES,
      async () => {
        const id = lumisip.connect(uuid);
        let frame = null;
        for (let i = 0; i < 200 && !frame; i++) {
          frame = lumisip.grabFrame(id);
          if (!frame) await sleep(2);
        }
        if (!frame) missed++;
        lumisip.disconnect(id);
      },
      watched,
    );
    console.log(`frame cycles without a frame within 0.4 s: ${missed}`);
  } finally {
    lumisip.stopAll();
    await publisher.stop();
  }
  // Our streams that the daemon still holds once every client is gone.
  const left = pipewire.captureNodesOf(process.pid).length;
  console.log(`lumisip streams left on the daemon: ${left}`);
}

// Our recordings that the server still holds: source outputs, and with `graph` on PipeWire nodes.
function leftOver(graph) {
  const outputs = spawnSync('pactl', ['list', 'source-outputs'], { encoding: 'utf8', maxBuffer: 1 << 28 }).stdout ?? '';
  const left = { 'source outputs': (outputs.match(/media\.name = "auricap"/g) ?? []).length };
  if (!graph) return left;
  const dump = spawnSync('pw-dump', [], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (dump.status === 0) {
    const objects = JSON.parse(dump.stdout);
    left.nodes = objects.filter((o) => o.info?.props?.['media.name'] === 'auricap').length;
  }
  return left;
}

// Waits until no daemon's RSS has moved by more than 16 KB for three seconds in a row, for at most
// a minute; answers the seconds it took. A new playback stream's buffer grows in the server as the
// player's audio first reaches each part of it: pipewire-pulse holds up to 4 MB per stream
// (PulseAudio's default maxlength), 192 KB a second of the player's mono float at 48 kHz, so for
// its first 20 s or so, whatever else runs. The phases are measured once that has ended.
async function steady(found) {
  const started = Date.now();
  let last = null;
  let still = 0;
  while (still < 3 && Date.now() - started < 60000) {
    await sleep(1000);
    const now = Object.values(found).map((pid) => memory(pid).rss);
    still = last && now.every((kb, i) => Math.abs(kb - last[i]) <= 16) ? still + 1 : 0;
    last = now;
  }
  return (Date.now() - started) / 1000;
}

(async () => {
  const sink = quietSink();
  const player = await startPlayer({ name: 'Bench Tone', id: 'org.pelora.BenchTone', freqs: [440] });
  const bundleId = 'org.pelora.BenchTone';
  // What the awaited starts and the listings answered other than success (a server that falls
  // behind answers "Timeout").
  const failures = [];
  const found = daemons();
  const watched = { ...found, [SELF]: process.pid };
  if (!mallocInUse) console.log(`this process's live memory: not measured (${mallocPath} is not built)`);
  console.log(
    `daemons: ${
      Object.entries(found)
        .map(([n, p]) => `${n} ${p}`)
        .join(', ') || 'none found'
    }`,
  );
  console.log(`the daemons were steady with the player ${(await steady(found)).toFixed(0)} s after it started`);
  try {
    await phase(
      'start/stop, done awaited',
      PAIRS,
      async () => {
        const error = await start(bundleId);
        if (error) failures.push(error);
        addon.stop();
      },
      watched,
    );
    let pending = [];
    await phase(
      'start/stop, done not awaited',
      PAIRS,
      async () => {
        pending.push(start(bundleId));
        addon.stop();
        if (pending.length === 10) {
          await Promise.all(pending);
          pending = [];
        }
      },
      watched,
    );
    await Promise.all(pending);
    await phase(
      'listings',
      LISTINGS,
      () =>
        new Promise((resolve) =>
          addon.listApps((error) => {
            if (error) failures.push(error);
            resolve();
          }),
        ),
      watched,
    );
    // What a worker that loads no add-on leaves in this process: Node's own, the baseline of the
    // two phases after it.
    await phase(
      'workers without an add-on',
      WORKERS,
      () => workerRound(null, 'parentPort.postMessage(null);'),
      watched,
    );
    await phase(
      'auricap workers',
      WORKERS,
      () => workerRound(modulePath, 'addon.listApps((error) => parentPort.postMessage(error));'),
      watched,
    );
    await phase(
      'lumisip workers',
      WORKERS,
      () => workerRound(lumisipPath, 'addon.listServers(); parentPort.postMessage(null);'),
      watched,
    );
    await frameCycles(watched);
    addon.stop();
    // A recording being closed ends within a few seconds at most.
    for (let i = 0; i < 50 && leftOver(false)['source outputs'] > 0; i++) await sleep(100);
    const left = leftOver(true);
    const summary = Object.entries(left).map(([what, n]) => `${n} ${what}`);
    const texts = [...new Set(failures)].map((text) => `${failures.filter((t) => t === text).length} × ${text}`);
    console.log(`failed starts and listings: ${texts.join(', ') || 'none'}`);
    console.log(`left on the server once stopped: ${summary.join(', ')} (goal: none; slopes under ${GOAL_KB} KB)`);
  } finally {
    await player.stop();
    sink.unload();
  }
  process.exit(0);
})();
