'use strict';
// auricap.node end to end, on the libpulse capture service against a real PulseAudio-protocol
// server (PulseAudio, or PipeWire's pulse server) with tone players as the applications. Skipped,
// with the reason, where no server is reachable; AURICAP_E2E=1 (CI) makes that a failure instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  modulePath, playerPath, waitFor, within, notBuilt, noServer, quietSink, run, startPlayer, capture, power,
  dominant, db, listen, tempDir, privateServer, inProcess,
} = require('./support/pulse');
const { auricapFace, STOPPED_BY_ITSELF } = require('../lib/auricap');

const required = Boolean(process.env.AURICAP_E2E);
const unbuilt = notBuilt();
const unreachable = noServer();
if (required && unreachable) throw new Error(`the end-to-end suite must run here: ${unreachable}`);
if (unreachable) console.log(`auricap end to end skipped: ${unreachable}`);
const addon = unbuilt ? null : require(modulePath);
if (!unreachable) {
  const sink = quietSink();
  test.after(() => sink.unload());
}

const A = { name: 'Tone A', id: 'org.pelora.ToneA', freqs: [440] };
const B = { name: 'Tone B', freqs: [1000] }; // sets no application.id: known by its binary
const C = { name: 'Tone C', id: 'org.pelora.ToneC', freqs: [600, 1500] };
const ALL_FREQS = [...A.freqs, ...B.freqs, ...C.freqs];

// The strongest tone is the expected one: within 2 Hz, the resolution of a 0.5 s window; a rate
// other than 48 kHz would put it tens of hertz away.
function assertTone(samples, freq) {
  const found = dominant(samples);
  assert.ok(Math.abs(found - freq) <= 2, `the strongest tone is at ${found} Hz, not ${freq} Hz`);
}

function listApps() {
  return new Promise((resolve) => addon.listApps((...args) => resolve(args)));
}

test('auricap on a PulseAudio-protocol server', { skip: unreachable ?? false }, async (t) => {
  const desktop = tempDir('auricap-desktop-');
  const emptyDir = tempDir('auricap-nothing-');
  const gameEntry = path.join(desktop, 'org.pelora.ToneA.desktop');
  fs.writeFileSync(gameEntry, '[Desktop Entry]\nType=Application\nName=Tone A\nExec=tone\nCategories=Game;AudioVideo;\n');
  fs.mkdirSync(path.join(desktop, 'applications'));
  fs.writeFileSync(
    path.join(desktop, 'applications', 'pelora-tones.desktop'),
    `[Desktop Entry]\nType=Application\nName=Tones\nExec="${playerPath}" --name Tones\nCategories=;AudioVideo;Audio;\n`,
  );

  const players = [];
  t.after(async () => {
    addon.stop();
    await Promise.all(players.map((player) => player.stop()));
  });
  // One after another, so that their streams are opened in this order.
  players.push(await startPlayer({ ...A, launchedFrom: gameEntry }));
  players.push(await startPlayer(B));
  players.push(await startPlayer(C));
  const [a, b, c] = players;

  await t.test('listApps lists each player once, in the order it began to play, and not the capture', async () => {
    const running = capture(addon, A.id);
    assert.deepEqual(await running.outcome, [null]);
    const rows = [
      { dataHome: desktop, categories: ['Game', 'AudioVideo', 'AudioVideo'] },
      { dataHome: emptyDir, categories: ['Game', '', ''] },
    ];
    for (const row of rows) {
      // Categories come from the desktop entries: A's from the one it was launched from, the
      // others' from the entry whose Exec is their executable, found only in its data directory.
      process.env.XDG_DATA_HOME = row.dataHome;
      process.env.XDG_DATA_DIRS = emptyDir;
      for (let round = 0; round < 2; round++) {
        const [error, apps] = await listApps();
        assert.equal(error, null);
        const ours = apps.filter((app) => players.some((player) => player.pid === app.pid));
        assert.deepEqual(ours, [
          { name: A.name, bundleId: A.id, pid: a.pid, category: row.categories[0] },
          { name: B.name, bundleId: 'auricap_tone_player', pid: b.pid, category: row.categories[1] },
          { name: C.name, bundleId: C.id, pid: c.pid, category: row.categories[2] },
        ]);
        assert.ok(!apps.some((app) => app.pid === process.pid), 'the capturing process is not listed');
      }
    }
    addon.stop();
  });

  await t.test('a capture holds the whole of its player and none of the others', async () => {
    const rows = [
      { player: A, present: [440] },
      { player: C, present: [600, 1500], what: 'a player on two streams is captured whole' },
    ];
    for (const row of rows) {
      const running = capture(addon, row.player.id);
      assert.deepEqual(await running.outcome, [null]);
      assert.equal(addon.isRunning(), true);
      const samples = await listen(running);
      addon.stop();
      assert.ok(running.chunks.every((chunk) => chunk.length > 0 && chunk.length % 4 === 0));
      // A tone found at its own frequency proves one channel of 32-bit floats at 48 kHz.
      const found = dominant(samples);
      assert.ok(row.present.some((f) => Math.abs(found - f) <= 2), `the strongest tone is at ${found} Hz`);
      const strongest = Math.max(...row.present.map((f) => power(samples, f)));
      for (const freq of row.present) {
        assert.ok(db(power(samples, freq) / strongest) > -6, `${freq} Hz is there (${row.what ?? ''})`);
      }
      for (const freq of ALL_FREQS.filter((f) => !row.present.includes(f))) {
        const isolation = db(power(samples, freq) / strongest);
        assert.ok(isolation <= -40, `${freq} Hz of another player is ${isolation.toFixed(1)} dB`);
      }
    }
  });

  await t.test('a stream the player opens after the start is captured, and closing one does not stop the capture', async () => {
    const player = await startPlayer({ name: 'Tone R', id: 'org.pelora.ToneR', freqs: [800], nextFreq: 1200 });
    players.push(player);
    const running = capture(addon, 'org.pelora.ToneR');
    assert.deepEqual(await running.outcome, [null]);
    assertTone(await listen(running), 800);
    // The player closes its stream and opens one at the next frequency.
    const readyBefore = player.lines.filter((line) => line === 'ready').length;
    player.child.kill('SIGUSR1');
    await waitFor(() => player.lines.filter((line) => line === 'ready').length > readyBefore, 'the new stream');
    running.chunks.length = 0;
    const later = await listen(running);
    assert.equal(addon.isRunning(), true);
    assertTone(later, 1200);
    assert.ok(db(power(later, 800) / power(later, 1200)) <= -40, 'the closed stream is gone');
    addon.stop();
  });

  await t.test('an identifier that no player carries is not found', async () => {
    const running = capture(addon, 'org.pelora.Nobody');
    assert.deepEqual(await running.outcome, ['Application not found: org.pelora.Nobody']);
    assert.equal(addon.isRunning(), false);
    addon.stop();
  });
});

// A process that captures AURICAP_TARGET, reports "done ...", waits until the capture stops by
// itself, reports "stopped", calls stop, and should then exit on its own.
const STOP_WATCHER = `
  const addon = require(process.env.AURICAP_MODULE);
  addon.start(process.env.AURICAP_TARGET, () => {}, (error) => {
    console.log('done ' + error);
    const timer = setInterval(() => {
      if (addon.isRunning()) return;
      clearInterval(timer);
      console.log('stopped');
      addon.stop();
    }, 5);
  });
`;

function hasPulseaudio() {
  return spawnSync('pulseaudio', ['--version'], { timeout: 5000 }).status === 0;
}

test('a capture stops by itself, logs the reason, and its process then exits after stop', async (t) => {
  const rows = [
    {
      what: 'the player exits',
      skip: unreachable,
      description: 'No such process',
      setup: async () => ({ env: {} }),
      trigger: (ctx) => ctx.player.stop(),
    },
    {
      what: 'the server goes away',
      skip: unbuilt ?? (hasPulseaudio() ? null : 'pulseaudio is not installed'),
      description: 'Connection terminated',
      setup: async () => {
        const { daemon, server } = await privateServer();
        return { env: { PULSE_SERVER: server, PULSE_SINK: undefined }, daemon };
      },
      trigger: (ctx) => ctx.daemon.stop(),
    },
  ];
  for (const row of rows) {
    await t.test(row.what, { skip: row.skip ?? false }, async () => {
      const ctx = await row.setup();
      const id = 'org.pelora.ToneX';
      try {
        ctx.player = await startPlayer({ name: 'Tone X', id, freqs: [500], env: ctx.env });
        const watcher = run(process.execPath, ['-e', STOP_WATCHER], {
          env: { ...process.env, ...ctx.env, AURICAP_MODULE: modulePath, AURICAP_TARGET: id },
        });
        await waitFor(() => watcher.lines.length > 0 || watcher.exited, 'the capture to start');
        assert.deepEqual(watcher.lines, ['done null'], watcher.stderr);
        await row.trigger(ctx);
        const exited = await within(watcher.exit, 10000);
        if (exited === 'hangs') watcher.child.kill('SIGKILL');
        assert.deepEqual(exited, { code: 0, signal: null }, watcher.stderr);
        assert.deepEqual(watcher.lines, ['done null', 'stopped']);
        assert.deepEqual(watcher.stderr.split('\n').filter((line) => line.includes('PELORA')), [
          `[PELORA] auricap stream stopped: ${row.description}`,
        ]);
      } finally {
        await ctx.player?.stop();
        await ctx.daemon?.stop();
      }
    });
  }
});

test('capture() gives a player\'s tone as Float32Arrays, and throws once the player has gone', { skip: unreachable ?? false }, async (t) => {
  const auricap = auricapFace(addon);
  const player = await startPlayer({ name: 'Tone F', id: 'org.pelora.ToneF', freqs: [700] });
  t.after(async () => {
    auricap.stop();
    await player.stop();
  });
  const capture = auricap.capture('org.pelora.ToneF');
  await capture.started;
  const chunks = [];
  let total = 0;
  const reading = (async () => {
    for await (const chunk of capture) {
      assert.ok(chunk instanceof Float32Array);
      chunks.push(chunk);
      total += chunk.length;
      if (total >= 0.7 * 48000 && !player.exited) player.stop();
    }
  })();
  const error = await within(reading.catch((e) => e), 10000);
  assert.ok(error instanceof Error, `the loop ends with an Error, not ${error}`);
  assert.equal(error.message, STOPPED_BY_ITSELF);
  assert.equal(addon.isRunning(), false);
  const samples = new Float32Array(total);
  let at = 0;
  for (const chunk of chunks) samples.set(chunk, (at += chunk.length) - chunk.length);
  assertTone(samples.subarray(0.2 * 48000, 0.7 * 48000), 700);
});

function pactl(server, ...args) {
  const result = spawnSync('pactl', args, { env: { ...process.env, PULSE_SERVER: server }, encoding: 'utf8', timeout: 5000 });
  assert.equal(result.status, 0, `pactl ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

test('a stream that moves to another sink goes on being captured', {
  skip: unbuilt ?? (hasPulseaudio() ? false : 'pulseaudio is not installed'),
}, async (t) => {
  // On the test's own PulseAudio daemon, which ends the monitor streams of a sink input that moves;
  // in a process of its own, whose one connection goes to that daemon.
  const { daemon, server } = await privateServer();
  t.after(() => daemon.stop());
  pactl(server, 'load-module', 'module-null-sink', 'sink_name=auricap_second', 'rate=48000');
  const [before, after] = await inProcess(`
    (async () => {
      const player = await pulse.startPlayer({ name: 'Tone M', id: 'org.pelora.ToneM', freqs: [700] });
      try {
        const running = pulse.capture(addon, 'org.pelora.ToneM');
        const [error] = await running.outcome;
        console.log(JSON.stringify({ error, tone: pulse.dominant(await pulse.listen(running)) }));
        const list = require('node:child_process').execFileSync('pactl', ['--format=json', 'list', 'sink-inputs']);
        const input = JSON.parse(list).find((entry) => entry.properties['application.process.id'] === String(player.pid));
        require('node:child_process').execFileSync('pactl', ['move-sink-input', String(input.index), 'auricap_second']);
        // The move itself is heard as a break (the new sink starts afresh); what follows is the tone.
        running.chunks.length = 0;
        await pulse.listen(running);
        running.chunks.length = 0;
        const tone = pulse.dominant(await pulse.listen(running));
        console.log(JSON.stringify({ tone, running: addon.isRunning() }));
        addon.stop();
      } finally {
        await player.stop();
      }
    })();
  `, { env: { PULSE_SERVER: server, PULSE_SINK: undefined } });
  assert.equal(before.error, null);
  assert.ok(Math.abs(before.tone - 700) <= 2, `before the move the strongest tone is at ${before.tone} Hz`);
  assert.deepEqual(after, { tone: after.tone, running: true });
  assert.ok(Math.abs(after.tone - 700) <= 2, `after the move the strongest tone is at ${after.tone} Hz`);
});

test('the permission queries answer true: there is no capture permission to hold', { skip: unbuilt ?? false }, () => {
  assert.deepEqual([addon.hasPermission(), addon.requestPermission()], [true, true]);
});

test('without a server, listApps and start report the library error and nothing hangs', { skip: unbuilt ?? false }, async () => {
  // No server is named and the runtime folder holds none; the add-on never starts one.
  const env = { ...process.env, XDG_RUNTIME_DIR: tempDir('auricap-noserver-'), AURICAP_MODULE: modulePath };
  for (const name of ['PULSE_SERVER', 'PULSE_RUNTIME_PATH', 'PULSE_CLIENTCONFIG', 'DISPLAY']) delete env[name];
  const child = run(process.execPath, ['-e', `
    const addon = require(process.env.AURICAP_MODULE);
    addon.listApps((...args) => {
      console.log(JSON.stringify(['listApps', ...args]));
      addon.start('org.pelora.ToneA', () => {}, (...done) => {
        console.log(JSON.stringify(['start', ...done]));
        addon.stop();
      });
    });
  `], { env });
  const exited = await within(child.exit, 10000);
  if (exited === 'hangs') child.kill('SIGKILL');
  assert.deepEqual(exited, { code: 0, signal: null }, child.stderr);
  assert.deepEqual(child.lines.map((line) => JSON.parse(line)), [
    ['listApps', 'Connection refused'],
    ['start', 'Connection refused'],
  ]);
  // An autospawned daemon would have answered (pulseaudio is installed in CI) and left its socket.
  assert.equal(fs.existsSync(path.join(env.XDG_RUNTIME_DIR, 'pulse', 'native')), false);
});
