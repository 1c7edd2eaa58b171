'use strict';
// What start's options add, end to end on a real PulseAudio-protocol server (PulseAudio, or
// PipeWire's pulse server): the choice between two instances of one player (paplay, given an
// application.id of the suite's own through PULSE_PROP, so that another suite's paplay on the same
// server is not among them) by process id, the stop by itself that reaches onStop with the server's reason after the last chunk, and
// the bound on the chunks that wait for a JavaScript thread held busy. Skipped, with the reason,
// where no server is reachable; AURICAP_E2E=1 (CI) makes that a failure instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  modulePath,
  waitFor,
  within,
  notBuilt,
  noServer,
  quietSink,
  run,
  startPlayer,
  capture,
  listen,
  dominant,
  tempDir,
  RATE,
  stopsByItself,
  stopByItselfIn,
} = require('./support/pulse');

const required = Boolean(process.env.AURICAP_E2E);
const unbuilt = notBuilt();
const unreachable = noServer();
if (required && unreachable) throw new Error(`the end-to-end suite must run here: ${unreachable}`);
if (unreachable) console.log(`auricap end to end skipped: ${unreachable}`);
const addon = unbuilt ? null : require(modulePath);
if (!unreachable) {
  const sink = quietSink('auricap_event_tests');
  test.after(() => sink.unload());
}

const TWINS = 'org.pelora.PaplayTwins';
const DROP_LOG = '[PELORA] auricap chunks dropped: more than 2 s of audio waited for JavaScript; the oldest go';

// A 16-bit mono WAV file of a sine tone at 48 kHz.
function toneFile(dir, freq, seconds) {
  const n = RATE * seconds;
  const wav = Buffer.alloc(44 + n * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + n * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // one channel
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(RATE * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++)
    wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * freq * i) / RATE)), 44 + 2 * i);
  const file = path.join(dir, `tone-${freq}.wav`);
  fs.writeFileSync(file, wav);
  return file;
}

function listApps() {
  return new Promise((resolve, reject) =>
    addon.listApps((error, apps) => (error ? reject(new Error(error)) : resolve(apps))),
  );
}

test(
  'two paplay processes share a bundle id: pid picks either, without it the first listed; another pid is not found',
  { skip: unreachable ?? (spawnSync('paplay', ['--version']).status === 0 ? false : 'paplay is not installed') },
  async (t) => {
    const dir = tempDir('auricap-paplay-');
    const players = [];
    t.after(async () => {
      addon.stop();
      await Promise.all(players.map((player) => player.stop()));
    });
    const listed = async (pid) => {
      let apps = [];
      await waitFor(
        () => apps.some((app) => app.pid === pid),
        `paplay ${pid} to be listed`,
        8000,
        () => listApps().then((list) => (apps = list)),
      );
    };
    for (const freq of [440, 1000]) {
      const player = run('paplay', [toneFile(dir, freq, 60)], {
        env: { ...process.env, PULSE_PROP: `application.id=${TWINS}` },
      });
      player.pid = player.child.pid;
      player.freq = freq;
      players.push(player);
      await listed(player.pid);
    }
    const apps = (await listApps()).filter((app) => players.some((player) => player.pid === app.pid));
    assert.equal(apps.length, 2);
    assert.deepEqual(
      apps.map((app) => app.bundleId),
      [TWINS, TWINS],
      'one bundle id for both',
    );
    const bundleId = TWINS;
    const first = players.find((player) => player.pid === apps[0].pid);

    const rows = [
      { what: 'no pid', options: undefined, freq: first.freq },
      ...players.map((player) => ({ what: `pid ${player.pid}`, options: { pid: player.pid }, freq: player.freq })),
    ];
    for (const row of rows) {
      const running = capture(addon, bundleId, row.options);
      assert.deepEqual(await running.outcome, [null], row.what);
      const found = dominant(await listen(running));
      assert.ok(
        Math.abs(found - row.freq) <= 2,
        `${row.what}: the strongest tone is at ${found} Hz, not ${row.freq} Hz`,
      );
      addon.stop();
    }
    const other = capture(addon, bundleId, { pid: process.pid });
    assert.deepEqual(await other.outcome, [`Application not found: ${bundleId} (pid ${process.pid})`]);
    addon.stop();
  },
);

// A process that captures AURICAP_TARGET with onStop, reports "done ...", then "stop <reason>"
// and how many chunks came after it, calls stop, and should then exit on its own.
const STOP_WATCHER = `
  const addon = require(process.env.AURICAP_MODULE);
  let stoppedAt = null;
  let after = 0;
  addon.start(process.env.AURICAP_TARGET, () => { if (stoppedAt !== null) after++; }, (error) => {
    console.log('done ' + error);
  }, {
    onStop: (reason) => {
      stoppedAt = Date.now();
      console.log('stop ' + reason);
      setTimeout(() => {
        console.log('after ' + after);
        addon.stop();
      }, 200);
    },
  });
`;

test('a stream that stops by itself reaches onStop with the reason, after its last chunk', async (t) => {
  for (const row of stopsByItself({ unreachable, unbuilt })) {
    await t.test(row.what, { skip: row.skip ?? false }, async () => {
      const { exited, lines, stderr } = await stopByItselfIn(row, STOP_WATCHER, {
        name: 'Tone S',
        id: 'org.pelora.ToneS',
      });
      assert.deepEqual(exited, { code: 0, signal: null }, stderr);
      assert.deepEqual(lines, ['done null', `stop ${row.reason}`, 'after 0']);
    });
  }
});

// A process that captures a tone player, then holds its JavaScript thread busy until the add-on
// logs that chunks were dropped (its standard error goes to a file that it reads meanwhile), and
// a little longer; then it reports the samples of the chunks delivered before its next turn of the
// event loop (those that had waited, and those that came meanwhile) and how long that took, the
// count of drops that onDrop gave, and whether the capture went on.
const BUSY = `
  const fs = require('node:fs');
  const addon = require(process.env.AURICAP_MODULE);
  const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  let samples = 0;
  let dropped = 0;
  addon.start(process.env.AURICAP_TARGET, (chunk) => (samples += chunk.length / 4), (error) => {
    if (error !== null) throw new Error(error);
    setTimeout(() => {
      const until = Date.now() + 30000;
      while (!fs.readFileSync(process.env.AURICAP_LOG, 'utf8').includes(process.env.AURICAP_DROP_LOG)) {
        if (Date.now() > until) break;
        pause(20);
      }
      pause(500);
      const before = samples;
      const from = performance.now();
      setImmediate(() => {
        const waited = samples - before;
        const elapsed = performance.now() - from;
        setTimeout(() => {
          const later = samples - before - waited;
          console.log(JSON.stringify({ waited, elapsed, dropped, running: addon.isRunning(), later }));
          addon.stop();
        }, 500);
      });
    }, 300);
  }, { onDrop: (total) => (dropped = total) });
`;

test(
  'a JavaScript thread held busy finds at most 2 s of chunks waiting: the oldest were dropped, counted and logged once',
  { skip: unreachable ?? false },
  async (t) => {
    const id = 'org.pelora.ToneB';
    const player = await startPlayer({ name: 'Tone B', id, freqs: [600] });
    t.after(() => player.stop());
    const log = path.join(tempDir('auricap-busy-'), 'stderr');
    const fd = fs.openSync(log, 'w');
    const child = spawn(process.execPath, ['-e', BUSY], {
      env: {
        ...process.env,
        AURICAP_MODULE: modulePath,
        AURICAP_TARGET: id,
        AURICAP_LOG: log,
        AURICAP_DROP_LOG: DROP_LOG,
      },
      stdio: ['ignore', 'pipe', fd],
    });
    fs.closeSync(fd);
    let stdout = '';
    child.stdout.on('data', (data) => (stdout += data));
    const exited = await within(new Promise((resolve) => child.on('exit', (code) => resolve(code))), 60000);
    if (exited === 'hangs') child.kill('SIGKILL');
    const stderr = fs.readFileSync(log, 'utf8');
    assert.equal(exited, 0, stderr);
    const report = JSON.parse(stdout);
    assert.ok(report.dropped > 0, `onDrop counted the dropped chunks: ${stdout}`);
    // Those that waited are at most 2 s; those that came while they were delivered are at most the
    // time that took, in whole chunks of 10 ms, and one more that was being mixed.
    const meanwhile = (Math.ceil(report.elapsed / 10) + 1) * 480;
    assert.ok(report.waited <= 2 * RATE + meanwhile, `${report.waited} samples waited, more than 2 s: ${stdout}`);
    assert.ok(report.running && report.later > 0, 'the capture goes on');
    assert.deepEqual(
      stderr.split('\n').filter((line) => line.includes('PELORA')),
      [DROP_LOG],
    );
  },
);
