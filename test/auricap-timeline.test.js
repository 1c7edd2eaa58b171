'use strict';
// auricap.node end to end on a PulseAudio-protocol server, over one minute of a real player (mpv)
// that is paused through its IPC socket (for 4 s, and once for 0.3 s) and stopped with SIGSTOP in
// turn: the samples a capture hands over count the time that passed, every gap is silence, and
// the player's tone is where it played. Skipped, with the reason, where no server or no mpv is
// here; AURICAP_E2E=1 (CI) makes that a failure instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  modulePath,
  noServer,
  quietSink,
  run,
  tempDir,
  power,
  waitFor,
  sleep,
  RATE,
  serverKind,
} = require('./support/pulse');

const required = Boolean(process.env.AURICAP_E2E);
const unreachable = noServer();
const noMpv = spawnSync('mpv', ['--version'], { encoding: 'utf8' }).status === 0 ? null : 'mpv is not installed';
const why = unreachable ?? noMpv;
if (required && why) throw new Error(`the timeline suite must run here: ${why}`);
if (why) console.log(`auricap timeline skipped: ${why}`);
const addon = why ? null : require(modulePath);
if (!why) {
  const sink = quietSink('auricap_timeline');
  test.after(() => sink.unload());
}

const FREQ = 440;
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms on CLOCK_MONOTONIC

// 2 s of a 440 Hz tone at half scale, mono 16-bit PCM at 48 kHz, which mpv plays in a loop.
function toneFile(dir) {
  const frames = 2 * RATE;
  const wav = Buffer.alloc(44 + 2 * frames);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + 2 * frames, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(2 * RATE, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(2 * frames, 40);
  for (let i = 0; i < frames; i++) {
    wav.writeInt16LE(Math.round(16384 * Math.sin((2 * Math.PI * FREQ * i) / RATE)), 44 + 2 * i);
  }
  const file = path.join(dir, 'tone.wav');
  fs.writeFileSync(file, wav);
  return file;
}

// Sends one command to mpv's IPC socket and waits for its answer.
function mpvCommand(socket, command) {
  return new Promise((resolve, reject) => {
    const connection = net.connect(socket);
    let answer = '';
    connection.on('error', reject);
    connection.on('data', (data) => {
      answer += data;
      const line = answer.split('\n').find((l) => l.includes('"error"'));
      if (!line) return;
      connection.end();
      const parsed = JSON.parse(line);
      if (parsed.error === 'success') resolve(parsed);
      else reject(new Error(`mpv: ${parsed.error}`));
    });
    connection.write(`${JSON.stringify({ command })}\n`);
  });
}

let lastApps = []; // the latest listing, for waitFor
const listApps = () => new Promise((resolve) => addon.listApps((error, apps) => resolve(apps ?? [])));

// The RMS of the samples.
function rms(samples) {
  let sum = 0;
  for (const v of samples) sum += v * v;
  return Math.sqrt(sum / samples.length);
}

// The share of the samples' power that lies at the tone's frequency (Goertzel over a Hann window,
// against the power of a pure tone of the same RMS).
function toneShare(samples) {
  const level = rms(samples);
  if (level === 0) return 0;
  const pure = Float32Array.from(
    { length: samples.length },
    (_, i) => level * Math.SQRT2 * Math.sin((2 * Math.PI * FREQ * i) / RATE),
  );
  return power(samples, FREQ) / power(pure, FREQ);
}

test(
  'a one-minute capture of a player that is paused and stopped in turn counts the time that passed, with silence in its gaps',
  { skip: why ?? false, timeout: 180000 },
  async (t) => {
    const dir = tempDir('auricap-timeline-');
    const socket = path.join(dir, 'mpv.sock');
    const player = run('mpv', [
      '--no-config',
      '--no-video',
      '--no-terminal',
      '--ao=pulse',
      '--loop-file=inf',
      `--input-ipc-server=${socket}`,
      toneFile(dir),
    ]);
    let stopped = false;
    t.after(async () => {
      addon.stop();
      if (stopped) process.kill(player.child.pid, 'SIGCONT');
      await player.stop();
    });
    let app;
    await waitFor(
      () => (app ??= lastApps.find((a) => a.pid === player.child.pid)),
      'mpv to play',
      10000,
      () => listApps().then((apps) => (lastApps = apps)),
    );
    await sleep(1000); // the sink has resumed and passes audio to monitors

    // Each chunk with the time it came, on the clock that the script's steps are timed by.
    const chunks = [];
    const started = await new Promise((resolve, reject) => {
      addon.start(
        app.bundleId,
        (chunk) => chunks.push({ at: now(), samples: chunk.length / 4, chunk }),
        (error) => (error ? reject(new Error(error)) : resolve(now())),
      );
    });

    // Seconds from the start's success: pauses of 4 s through the IPC, and stops of 4 s with
    // SIGSTOP, then a pause of 0.3 s (shorter than a recording takes to count as idle), and the
    // capture runs on to 60 s.
    const gaps = [
      { from: 8, to: 12, how: 'paused' },
      { from: 20, to: 24, how: 'SIGSTOPped' },
      { from: 32, to: 36, how: 'paused' },
      { from: 44, to: 48, how: 'SIGSTOPped' },
      { from: 52, to: 52.3, how: 'paused' },
    ];
    const until = (s) => sleep(Math.max(0, started + s * 1000 - now()));
    for (const gap of gaps) {
      await until(gap.from);
      if (gap.how === 'paused') {
        await mpvCommand(socket, ['set_property', 'pause', true]);
      } else {
        process.kill(player.child.pid, 'SIGSTOP');
        stopped = true;
      }
      await until(gap.to);
      if (gap.how === 'paused') {
        await mpvCommand(socket, ['set_property', 'pause', false]);
      } else {
        process.kill(player.child.pid, 'SIGCONT');
        stopped = false;
      }
    }
    await until(60);
    const running = addon.isRunning();
    addon.stop();
    assert.equal(running, true, 'the capture ran to the end');
    assert.equal(player.exited, null, `mpv exited: ${player.stderr}`);

    // Time: the samples handed over by the end are the time from the start's success, within
    // 20 ms, and at no chunk is the capture ahead of the time. (A chunk that the JavaScript thread
    // takes late looks further behind than it is: the end's figure is that of the chunk of the
    // last 2 s that was least behind.)
    const first = chunks[0];
    const last = chunks.at(-1);
    let counted = 0;
    let ahead = -Infinity;
    let behind = -Infinity;
    let drift = -Infinity;
    for (const chunk of chunks) {
      counted += chunk.samples;
      const off = (counted / RATE) * 1000 - (chunk.at - started);
      ahead = Math.max(ahead, off);
      behind = Math.max(behind, -off);
      if (chunk.at >= last.at - 2000) drift = Math.max(drift, off);
    }
    const elapsed = last.at - started;
    t.diagnostic(
      `${serverKind()}: ${chunks.length} chunks, ${(counted / RATE).toFixed(3)} s of samples in ${(elapsed / 1000).toFixed(3)} s ` +
        `(at the end ${drift.toFixed(1)} ms off; at most ${ahead.toFixed(1)} ms ahead, ${behind.toFixed(1)} ms behind); first chunk ` +
        `${(first.at - started).toFixed(1)} ms after the start`,
    );
    assert.ok(elapsed > 59000, `the chunks span ${elapsed.toFixed(0)} ms`);
    assert.ok(Math.abs(drift) <= 20, `at the end the samples are ${drift.toFixed(1)} ms off the time`);
    assert.ok(ahead <= 20, `the samples ran ${ahead.toFixed(1)} ms ahead of the time`);
    // Silence from the start: the first chunk comes as soon as its time has passed (and the mix
    // has waited two chunks), not when the player's audio does.
    assert.ok(first.at - started <= 100, `the first chunk came ${(first.at - started).toFixed(0)} ms after the start`);

    // Place: the tone in every stretch that mpv played, silence in every gap. A sample's place is
    // the time since the start, less the capture's latency (at most 320 ms); the stretches leave
    // 1 s at each end, and 2 s at the start, before which the new recording's first audio may
    // not have come (on a loaded machine).
    const samples = new Float32Array(chunks.reduce((n, c) => n + c.samples, 0));
    let at = 0;
    for (const { chunk } of chunks) {
      for (let i = 0; i + 4 <= chunk.length; i += 4) samples[at++] = chunk.readFloatLE(i);
    }
    const stretch = (from, to) => samples.subarray(Math.round(from * RATE), Math.round(to * RATE));
    const played = [
      [2, 7],
      [13, 19],
      [25, 31],
      [37, 43],
      [49, 51],
      [54, 59],
    ];
    for (const [from, to] of played) {
      const heard = stretch(from, to);
      assert.ok(
        rms(heard) > 0.3 && toneShare(heard) > 0.9,
        `${from}-${to} s: RMS ${rms(heard).toFixed(3)}, tone ${toneShare(heard).toFixed(2)}`,
      );
    }
    // (The short pause is judged by the count: had its time not been filled, the samples would
    // end 0.3 s short of the time.)
    for (const gap of gaps.filter((g) => g.to - g.from > 2)) {
      const quiet = stretch(gap.from + 1, gap.to - 1);
      assert.ok(rms(quiet) < 0.001, `${gap.how} ${gap.from + 1}-${gap.to - 1} s: RMS ${rms(quiet).toFixed(4)}`);
    }
  },
);
