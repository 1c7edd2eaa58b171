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
  modulePath,
  playerPath,
  waitFor,
  within,
  notBuilt,
  noServer,
  quietSink,
  run,
  startPlayer,
  capture,
  power,
  dominant,
  db,
  RATE,
  listen,
  tempDir,
  privateServer,
  inProcess,
  serverKind,
  privateSession,
  sleep,
  hasPulseaudio,
  stopsByItself,
  stopByItselfIn,
} = require('./support/pulse');
const { auricapFace } = require('../lib/auricap');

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
  fs.writeFileSync(
    gameEntry,
    '[Desktop Entry]\nType=Application\nName=Tone A\nExec=tone\nCategories=Game;AudioVideo;\n',
  );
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
      // Steady chunks of 480 samples (10 ms) on both servers, whatever fragments the server sends.
      const sizes = new Set(running.chunks.map((chunk) => chunk.length / 4));
      assert.deepEqual([...sizes], [480], 'every chunk holds 480 samples');
      // A tone found at its own frequency proves one channel of 32-bit floats at 48 kHz.
      const found = dominant(samples);
      assert.ok(
        row.present.some((f) => Math.abs(found - f) <= 2),
        `the strongest tone is at ${found} Hz`,
      );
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

  await t.test(
    'a stream the player opens after the start is captured, and closing one does not stop the capture',
    async () => {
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
    },
  );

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

test('a capture stops by itself, logs the reason, and its process then exits after stop', async (t) => {
  for (const row of stopsByItself({ unreachable, unbuilt })) {
    await t.test(row.what, { skip: row.skip ?? false }, async () => {
      const { exited, lines, stderr } = await stopByItselfIn(row, STOP_WATCHER, {
        name: 'Tone X',
        id: 'org.pelora.ToneX',
      });
      assert.deepEqual(exited, { code: 0, signal: null }, stderr);
      assert.deepEqual(lines, ['done null', 'stopped']);
      assert.deepEqual(
        stderr.split('\n').filter((line) => line.includes('PELORA')),
        [`[PELORA] auricap stream stopped: ${row.reason}`],
      );
    });
  }
});

test(
  "capture() gives a player's tone as Float32Arrays, and throws once the player has gone",
  { skip: unreachable ?? false },
  async (t) => {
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
    let firstSound = -1; // the capture begins with silence until the recording's first audio
    const reading = (async () => {
      for await (const chunk of capture) {
        assert.ok(chunk instanceof Float32Array);
        chunks.push(chunk);
        const loud = chunk.findIndex((v) => Math.abs(v) > 0.001);
        if (firstSound < 0 && loud >= 0) firstSound = total + loud;
        total += chunk.length;
        if (firstSound >= 0 && total >= firstSound + 0.7 * 48000 && !player.exited) player.stop();
      }
    })();
    const error = await within(
      reading.catch((e) => e),
      10000,
    );
    assert.ok(error instanceof Error, `the loop ends with an Error, not ${error}`);
    assert.equal(error.message, 'No such process', "the platform's reason");
    assert.equal(addon.isRunning(), false);
    const samples = new Float32Array(total);
    let at = 0;
    for (const chunk of chunks) samples.set(chunk, (at += chunk.length) - chunk.length);
    assert.ok(firstSound >= 0, 'the capture heard nothing');
    assertTone(samples.subarray(firstSound + 0.2 * 48000, firstSound + 0.7 * 48000), 700);
  },
);

function pactl(server, ...args) {
  const result = spawnSync('pactl', args, {
    env: { ...process.env, PULSE_SERVER: server },
    encoding: 'utf8',
    timeout: 5000,
  });
  assert.equal(result.status, 0, `pactl ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

test(
  'a stream that moves to another sink goes on being captured',
  {
    skip: unbuilt ?? (hasPulseaudio() ? false : 'pulseaudio is not installed'),
  },
  async (t) => {
    // On the test's own PulseAudio daemon, which ends the monitor streams of a sink input that moves;
    // in a process of its own, whose one connection goes to that daemon.
    const { daemon, server } = await privateServer();
    t.after(() => daemon.stop());
    pactl(server, 'load-module', 'module-null-sink', 'sink_name=auricap_second', 'rate=48000');
    const [before, after] = await inProcess(
      `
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
  `,
      { env: { PULSE_SERVER: server, PULSE_SINK: undefined } },
    );
    assert.equal(before.error, null);
    assert.ok(Math.abs(before.tone - 700) <= 2, `before the move the strongest tone is at ${before.tone} Hz`);
    assert.deepEqual(after, { tone: after.tone, running: true });
    assert.ok(Math.abs(after.tone - 700) <= 2, `after the move the strongest tone is at ${after.tone} Hz`);
  },
);

test('the permission queries answer true: there is no capture permission to hold', { skip: unbuilt ?? false }, () => {
  assert.deepEqual([addon.hasPermission(), addon.requestPermission()], [true, true]);
});

test(
  'without a server, listApps and start report the library error and nothing hangs',
  { skip: unbuilt ?? false },
  async () => {
    // No server is named and the runtime folder holds none; the add-on never starts one.
    const env = { ...process.env, XDG_RUNTIME_DIR: tempDir('auricap-noserver-'), AURICAP_MODULE: modulePath };
    for (const name of ['PULSE_SERVER', 'PULSE_RUNTIME_PATH', 'PULSE_CLIENTCONFIG', 'DISPLAY']) delete env[name];
    const child = run(
      process.execPath,
      [
        '-e',
        `
    const addon = require(process.env.AURICAP_MODULE);
    addon.listApps((...args) => {
      console.log(JSON.stringify(['listApps', ...args]));
      addon.start('org.pelora.ToneA', () => {}, (...done) => {
        console.log(JSON.stringify(['start', ...done]));
        addon.stop();
      });
    });
  `,
      ],
      { env },
    );
    const exited = await within(child.exit, 10000);
    if (exited === 'hangs') child.kill('SIGKILL');
    assert.deepEqual(exited, { code: 0, signal: null }, child.stderr);
    assert.deepEqual(
      child.lines.map((line) => JSON.parse(line)),
      [
        ['listApps', 'Connection refused'],
        ['start', 'Connection refused'],
      ],
    );
    // An autospawned daemon would have answered (pulseaudio is installed in CI) and left its socket.
    assert.equal(fs.existsSync(path.join(env.XDG_RUNTIME_DIR, 'pulse', 'native')), false);
  },
);

// ---- Real players, levels, one connection, a frozen server, a killed server -------------------

const kind = unreachable ? null : serverKind();

// A WAV file of 32-bit float samples at 48 kHz: `channels` functions of the sample index.
function writeWav(file, seconds, channels) {
  const frames = seconds * 48000;
  const data = Buffer.alloc(frames * channels.length * 4);
  for (let i = 0; i < frames; i++) {
    channels.forEach((sample, c) => data.writeFloatLE(sample(i), (i * channels.length + c) * 4));
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(channels.length, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(48000 * channels.length * 4, 28);
  header.writeUInt16LE(channels.length * 4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

const sine = (freq) => (i) => Math.sin((2 * Math.PI * freq * i) / 48000);
// The mean power at `freq` over the 100 ms blocks of `samples`.
function blockPower(samples, freq) {
  const block = RATE / 10;
  const blocks = Math.floor(samples.length / block);
  let sum = 0;
  for (let i = 0; i < blocks; i++) sum += power(samples.subarray(i * block, (i + 1) * block), freq);
  return sum / blocks;
}
const rmsDb = (samples) => db(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);

test(
  'players people have are listed and captured at one level on both servers, never above full scale',
  {
    skip: unreachable ?? false,
  },
  async (t) => {
    const dir = tempDir('auricap-sounds-');
    // Full-scale sines: a mono source; stereo with equal channels; stereo with 440 Hz on the left
    // and 1000 Hz on the right. Each stream is recorded as stereo and its channels averaged, so the
    // first two arrive as a full-scale sine (-3.01 dB RMS) and the third as two half-scale ones.
    const sources = [
      { what: 'mono', channels: [sine(440)], rms: -3.01, tones: [440] },
      { what: 'stereo, equal channels', channels: [sine(440), sine(440)], rms: -3.01, tones: [440] },
      { what: 'stereo, two tones', channels: [sine(440), sine(1000)], rms: -6.02, tones: [440, 1000] },
    ];
    for (const source of sources) {
      source.file = path.join(dir, `${source.channels.length}-${source.tones.join('-')}.wav`);
      writeWav(source.file, 10, source.channels);
    }
    // pw-play speaks PipeWire directly: its process is known from its client only.
    const players = [{ command: 'paplay', name: 'paplay', bundleId: 'pacat' }];
    if (kind === 'pipewire-pulse') players.push({ command: 'pw-play', name: 'pw-play', bundleId: 'pw-cat' });
    else t.diagnostic('pw-play speaks PipeWire only: its rows run against PipeWire');
    const measured = [];
    for (const player of players) {
      for (const source of sources) {
        const child = run(player.command, [source.file]);
        try {
          let entry;
          await waitFor(
            () => (entry = lastListing.find((app) => app.pid === child.child.pid)) || child.exited,
            `${player.name} to be listed`,
            8000,
            refreshListing,
          );
          assert.equal(child.exited, null, child.stderr);
          assert.equal(entry.name, player.name);
          assert.equal(entry.bundleId, player.bundleId);
          const running = capture(addon, player.bundleId);
          assert.deepEqual(await running.outcome, [null]);
          const samples = await listen(running);
          addon.stop();
          const level = rmsDb(samples);
          const peak = samples.reduce((most, v) => Math.max(most, Math.abs(v)), 0);
          measured.push(`${player.name} ${source.what}: ${level.toFixed(2)} dB RMS, peak ${peak.toFixed(4)}`);
          assert.ok(
            Math.abs(level - source.rms) <= 0.5,
            `${player.name}, ${source.what}: ${level.toFixed(2)} dB, not ${source.rms}`,
          );
          assert.ok(peak <= 1, `${player.name}, ${source.what}: a peak of ${peak}`);
          if (source.tones.length === 2) {
            // Each tone's mean power over 100 ms blocks: a capture that a loaded machine delays
            // past the mix's wait loses samples there, and a tone's phase jumps; one sum over the
            // whole window would count that jump against one tone more than the other.
            const [left, right] = source.tones.map((freq) => blockPower(samples, freq));
            const apart = db(left / right);
            assert.ok(Math.abs(apart) <= 0.5, `both tones at one level: ${apart.toFixed(2)} dB apart`);
          }
          assert.deepEqual([...new Set(running.chunks.map((chunk) => chunk.length / 4))], [480]);
        } finally {
          addon.stop();
          await child.stop();
        }
      }
    }
    t.diagnostic(`${kind}: ${measured.join('; ')}`);
  },
);

// ---- Time and level of a player with many streams ---------------------------------------------

// The places of the tone player's markers (10 ms bursts at 6 kHz) in the samples: where a 5 ms
// window first holds more than half of a whole burst's power at 6 kHz, one per burst; a burst cut
// by the start of the samples is left out.
function markerPlaces(samples) {
  const size = 240;
  const hop = 24;
  const powers = [];
  for (let at = 0; at + size <= samples.length; at += hop) powers.push(power(samples.subarray(at, at + size), 6000));
  const full = Math.max(...powers);
  const places = [];
  for (let i = 1; i < powers.length; i++) {
    const at = i * hop;
    const onset = powers[i] > full / 2 && powers[i - 1] <= full / 2;
    if (onset && at >= RATE / 100 && (!places.length || at - places.at(-1) > RATE / 2)) {
      places.push(at);
    }
  }
  return places;
}

// The power of an amplitude-0.25 tone (the player's) at `freq` over `n` samples.
function tonePower(freq, n) {
  return power(
    Float32Array.from({ length: n }, (_, i) => 0.25 * Math.sin((2 * Math.PI * freq * i) / RATE)),
    freq,
  );
}

// Captures `player` until `seconds` of audio have come, while `during` runs; answers the samples,
// the places of its markers in them and the samples per second of the player's audio between the
// first and the last (`rate`) and per second of the system's clock (`wall`).
async function timedCapture(player, id, seconds, during = async () => {}) {
  const running = capture(addon, id);
  assert.deepEqual(await running.outcome, [null]);
  try {
    const enough = () => running.chunks.reduce((n, chunk) => n + chunk.length / 4, 0) >= seconds * RATE;
    await during();
    await waitFor(enough, `${seconds} s of audio`, 4 * seconds * 1000);
  } finally {
    addon.stop();
  }
  const samples = running.samples();
  const places = markerPlaces(samples);
  const spans = places.slice(1).map((place, i) => place - places[i]);
  // The markers are RATE samples apart in the player's streams: the samples between the first and
  // the last captured are those of as many seconds of the player's audio.
  const rate = (places.at(-1) - places[0]) / spans.length;
  // The player announces every marker with the time it is due to play, on the system's clock:
  // their spacing is the sink's second. (The first is announced before the stream knows its
  // latency.)
  const due = player.lines
    .filter((line) => line.startsWith('marker '))
    .slice(1)
    .map((line) => Number(line.split(' ')[2]));
  const second = (due.at(-1) - due[0]) / (due.length - 1) / 1e9;
  return { samples, places, spans, rate, wall: rate / second };
}

// Every tone at the player's level within 1 dB, from 1 s on (the first second holds the start).
function assertLevels(samples, freqs, what) {
  const levels = levelsOf(samples, freqs);
  const off = freqs.filter((_, i) => Math.abs(levels[i]) > 1);
  assert.deepEqual(off, [], `${what}: levels ${levels.map((l) => l.toFixed(2)).join(' ')} dB`);
  return levels;
}

// A marker a second, and 100 ms of target latency, with which a player does not run dry on a
// loaded machine (one of 17 streams at 20 ms ran dry about 100 times in 8 s at a load average of
// 26, which leaves gaps in what the server plays).
const PLAYER = ['--marker', '1000', '--latency-ms', '100'];

// Levels of `freqs` in `samples` from 1 s on (the first second holds the start), in dB against
// the player's amplitude: the mean of each tone's power over blocks of 100 ms. Lost samples lower
// it as they lower what is heard; where the mix has moved a recording by a few samples to keep it
// in step (its tone's phase jumps there), the blocks on either side still count in full, as they
// would not in one sum over the whole capture.
function levelsOf(samples, freqs) {
  const block = RATE / 10;
  const heard = samples.subarray(RATE);
  const blocks = Math.floor(heard.length / block);
  return freqs.map((freq) => {
    let sum = 0;
    for (let i = 0; i < blocks; i++) sum += power(heard.subarray(i * block, (i + 1) * block), freq);
    return db(sum / blocks / tonePower(freq, block));
  });
}

// Runs `round` (which starts its own player and answers what it measured) until an attempt in
// which every marker came a second of the player's audio after the one before and every tone of
// `freqs` is within 1 dB of the player's level, up to 4 times. On a loaded machine a player may
// run dry, which leaves a gap in what the server plays, and the server may hold a recording back
// for longer than the mix waits (its late samples are dropped): such an attempt shows the
// machine, not the capture. Made-up or lost samples fail every attempt.
async function untilUndisturbed(t, what, freqs, round) {
  for (let attempt = 1; ; attempt++) {
    const result = await round();
    const even = result.places.length >= 8 && result.spans.every((span) => Math.abs(span / RATE - 1) <= 0.01);
    const levels = levelsOf(result.samples, freqs);
    if (even && levels.every((level) => Math.abs(level) <= 1)) return result;
    const why = even
      ? `levels ${levels.map((l) => l.toFixed(2)).join(' ')} dB`
      : `${result.places.length} markers, ${result.spans.join(' ')} samples apart`;
    assert.ok(even || attempt < 4, `${what}: in each of 4 attempts uneven markers (last: ${why})`);
    if (attempt === 4) return result; // the level check that follows says which tone is off
    t.diagnostic(`${what}: ${why} in attempt ${attempt}; again`);
  }
}

test(
  'a player with 1, 4 or 16 streams is captured at 48 000 samples a second, every tone at its level',
  { skip: unreachable ?? false, timeout: 600000 },
  async (t) => {
    for (const streams of [1, 4, 16]) {
      const freqs = Array.from({ length: streams }, (_, i) => 300 + 100 * i);
      const id = `org.pelora.ToneS${streams}`;
      const what = `${streams} streams`;
      const { samples, spans, rate, wall } = await untilUndisturbed(t, what, freqs, async () => {
        const player = await startPlayer({ name: `Tone S${streams}`, id, freqs, more: PLAYER });
        try {
          return await timedCapture(player, id, 10);
        } finally {
          await player.stop();
        }
      });
      // 48 000 samples for each second of the player's audio. (Per second of the system's clock the
      // count also takes in how the player's latency moves, which on a loaded machine is more than
      // 1 %: it is shown, not judged.)
      assert.ok(Math.abs(rate / RATE - 1) <= 0.01, `${what}: ${rate.toFixed(0)} samples a second`);
      const levels = assertLevels(samples, freqs, what);
      t.diagnostic(
        `${kind}, ${what}: ${rate.toFixed(0)} samples a second of audio, ${wall.toFixed(0)} of the clock (markers ${Math.min(...spans)}-${Math.max(...spans)} apart), levels ${Math.min(...levels).toFixed(2)} to ${Math.max(...levels).toFixed(2)} dB`,
      );
    }
  },
);

test(
  "one player's capture keeps its time and levels while another player's streams come and go out of step",
  { skip: unreachable ?? false, timeout: 300000 },
  async (t) => {
    const A = { name: 'Tone OA', id: 'org.pelora.ToneOA', freqs: [300, 400, 500, 600] };
    const B = { name: 'Tone OB', id: 'org.pelora.ToneOB', freqs: [700, 800, 900, 1000] };
    const { samples, rate, wall } = await untilUndisturbed(t, 'A', A.freqs, async () => {
      const player = await startPlayer({ ...A, more: PLAYER });
      let other;
      try {
        // B begins 1.3 s into the capture, out of step with A's streams and markers, and stops
        // again after 4 s, while the capture goes on.
        const measured = await timedCapture(player, A.id, 10, async () => {
          await sleep(1300);
          other = await startPlayer({ ...B, more: ['--latency-ms', '100'] });
          setTimeout(() => other.stop(), 4000);
        });
        return measured;
      } finally {
        await Promise.all([player.stop(), other?.stop()]);
      }
    });
    assert.ok(Math.abs(rate / RATE - 1) <= 0.01, `${rate.toFixed(0)} samples a second`);
    const levels = assertLevels(samples, A.freqs, 'A');
    const heard = samples.subarray(RATE);
    const others = B.freqs.map((freq) => db(power(heard, freq) / tonePower(freq, heard.length)));
    assert.ok(
      others.every((level) => level <= -40),
      `B's tones are in A's capture: ${others.map((l) => l.toFixed(1))} dB`,
    );
    t.diagnostic(
      `${kind}: ${rate.toFixed(0)} samples a second of audio, ${wall.toFixed(0)} of the clock; A ${levels.map((l) => l.toFixed(2))} dB`,
    );
  },
);

// The latest listing of this process, refreshed by refreshListing (for waitFor).
let lastListing = [];
let listingInFlight = false;
function refreshListing() {
  if (listingInFlight) return;
  listingInFlight = true;
  addon.listApps((error, apps) => {
    listingInFlight = false;
    lastListing = apps ?? [];
  });
}

test(
  'one connection serves every start, stop and listing: 2000 start/stop pairs refuse no other client',
  {
    skip: unreachable ?? false,
  },
  async (t) => {
    const player = await startPlayer({ name: 'Tone P', id: 'org.pelora.ToneP', freqs: [500] });
    t.after(() => player.stop());
    // Another client, every 20 ms, for as long as the pairs run.
    const others = [];
    const ticker = setInterval(() => {
      const other = run('pactl', ['info']);
      others.push(other);
    }, 20);
    const dones = [];
    const listings = [];
    try {
      for (let i = 0; i < 2000; i++) {
        addon.start(
          'org.pelora.ToneP',
          () => {},
          (error) => dones.push(error),
        );
        addon.stop();
        if (i % 20 === 0) addon.listApps((error) => listings.push(error));
        await sleep(1);
      }
    } finally {
      clearInterval(ticker);
    }
    await waitFor(() => dones.length === 2000 && listings.length === 100, 'every done and listing', 30000);
    const results = await Promise.all(
      others.map((other) => other.exit.then((exit) => ({ exit, stderr: other.stderr }))),
    );
    const refused = results.filter(({ exit }) => exit.code !== 0);
    t.diagnostic(
      `${results.length} runs of pactl info, ${refused.length} refused; done texts: ${JSON.stringify([...new Set(dones)])}`,
    );
    assert.ok(results.length >= 50, `pactl ran ${results.length} times`);
    assert.deepEqual(refused, []);
    // A stop right after its start cancels it; nothing else is heard, least of all a server's refusal.
    assert.deepEqual(
      [...new Set(dones)].filter((text) => text !== 'Capture start was cancelled' && text !== null),
      [],
    );
    assert.deepEqual([...new Set(listings)], [null]);
    // The whole run went through this process's one connection.
    const listed = (what) =>
      JSON.parse(
        spawnSync('pactl', ['--format=json', 'list', what], { encoding: 'utf8', timeout: 5000 }).stdout,
      ).filter((entry) => entry.properties['application.process.id'] === String(process.pid));
    assert.equal(
      listed('clients').length,
      1,
      JSON.stringify(listed('clients').map((client) => client.properties['application.name'])),
    );
    // A capture stopped as soon as it has started, while the server is still making its recording,
    // leaves no recording behind on that connection.
    for (let i = 0; i < 5; i++) {
      const running = capture(addon, 'org.pelora.ToneP');
      assert.deepEqual(await running.outcome, [null]);
      addon.stop();
    }
    await sleep(1000);
    assert.deepEqual(
      listed('source-outputs').map((output) => output.properties['media.name']),
      [],
    );
  },
);

test(
  'every recording ends on the server: after rapid start/stop pairs, awaited or not, none is left and the next capture hears its player',
  { skip: unreachable ?? false },
  async (t) => {
    const player = await startPlayer({ name: 'Tone R', id: 'org.pelora.ToneR', freqs: [700] });
    t.after(() => player.stop());
    const json = (command, args) =>
      JSON.parse(spawnSync(command, args, { encoding: 'utf8', timeout: 10000, maxBuffer: 1 << 28 }).stdout);
    // Our recordings as the server lists them, and on PipeWire as nodes of its graph.
    const outputs = () =>
      json('pactl', ['--format=json', 'list', 'source-outputs'])
        .filter((output) => output.properties['media.name'] === 'auricap')
        .map((output) => output.index);
    const nodes = () =>
      serverKind() === 'pipewire-pulse'
        ? json('pw-dump', [])
            .filter((object) => object.info?.props?.['media.name'] === 'auricap')
            .map((object) => `${object.id} ${object.info.state}`)
        : [];
    // The most recordings of ours that the server holds at once while the pairs run.
    const most = {};
    for (const awaited of [true, false]) {
      const outcomes = [];
      most[awaited ? 'awaited' : 'not awaited'] = 0;
      for (let i = 0; i < 400; i++) {
        const running = capture(addon, 'org.pelora.ToneR');
        if (awaited) assert.deepEqual(await running.outcome, [null]);
        addon.stop();
        outcomes.push(running.outcome);
        if (i % 20 === 0) await sleep(1);
        if (i % 40 === 39) {
          const key = awaited ? 'awaited' : 'not awaited';
          most[key] = Math.max(most[key], outputs().length);
        }
      }
      await Promise.all(outcomes);
    }
    t.diagnostic(`the most recordings of ours on the server at once: ${JSON.stringify(most)}`);
    // One sink input has one recording of ours at a time: the next waits until the last has ended
    // (a second may show while the server's listing catches up with a deletion).
    for (const [pairs, count] of Object.entries(most)) {
      assert.ok(count <= 2, `${count} recordings of one sink input at once, ${pairs}`);
    }
    // A recording being closed is ended on the server within seconds, whatever the server made of
    // it; one that is left stays for the connection's lifetime.
    const noneLeft = async (after) => {
      await waitFor(() => outputs().length === 0 && nodes().length === 0, 'no recording left', 20000).catch(() => {});
      assert.deepEqual(outputs(), [], `source outputs of ours, ${after}`);
      assert.deepEqual(nodes(), [], `nodes of ours, ${after}`);
    };
    await noneLeft('after the pairs');
    // A capture that follows them hears its player.
    const running = capture(addon, 'org.pelora.ToneR');
    try {
      assert.deepEqual(await running.outcome, [null]);
      assertTone(await listen(running), 700);
    } finally {
      addon.stop(); // else a failure here leaves the capture running, and the file never exits
    }
    await noneLeft('after a capture that heard its player');
  },
);

// The server of a private session of the kind under test: what a client of it connects to.
const serverDaemon = kind;

test(
  'a recording that the server never answers is still ended on the server once its capture stops, while the connection stays',
  { skip: unreachable ?? (kind !== 'pipewire-pulse' && 'PipeWire answers a recording once WirePlumber links it') },
  async (t) => {
    const session = await privateSession('pipewire-pulse');
    t.after(() => session.stop());
    const player = await startPlayer({ name: 'Tone U', id: 'org.pelora.ToneU', freqs: [500], env: session.env });
    t.after(() => player.stop());
    // Without WirePlumber nothing links a new recording, and the pulse server never answers it.
    const stopped = spawnSync(
      'bash',
      [path.join(__dirname, '..', 'scripts', 'session.sh'), 'stop', session.dir, 'wireplumber'],
      {
        encoding: 'utf8',
        timeout: 30000,
      },
    );
    assert.equal(stopped.status, 0, stopped.stderr);
    // The child keeps its connection open throughout: closing it would end its recordings anyway.
    const lines = await inProcess(
      `
      const { spawnSync } = require('node:child_process');
      const ours = () => JSON.parse(spawnSync('pactl', ['--format=json', 'list', 'source-outputs'], { encoding: 'utf8' }).stdout)
        .filter((output) => output.properties['media.name'] === 'auricap').length;
      (async () => {
        const outcome = await new Promise((resolve) => addon.start('org.pelora.ToneU', () => {}, (...args) => resolve(args)));
        await pulse.waitFor(() => ours() > 0, 'the recording on the server').catch(() => {});
        console.log(JSON.stringify({ outcome, whileRunning: ours() }));
        addon.stop();
        await pulse.waitFor(() => ours() === 0, 'no recording', 15000).catch(() => {});
        console.log(JSON.stringify({ afterStop: ours() }));
        process.exit(0);
      })();
    `,
      { env: session.env },
    );
    assert.deepEqual(lines, [{ outcome: [null], whileRunning: 1 }, { afterStop: 0 }]);
  },
);

test(
  'a stopped server cannot hang the callbacks: queries and starts answer "Timeout" after 5 s, stop never waits',
  {
    skip: unreachable ?? false,
    timeout: 90000,
  },
  async (t) => {
    const session = await privateSession(kind);
    const server = session.pid(serverDaemon);
    t.after(async () => {
      process.kill(server, 'SIGCONT');
      await session.stop();
    });
    const player = await startPlayer({ name: 'Tone F', id: 'org.pelora.ToneF', freqs: [500], env: session.env });
    t.after(() => player.stop());
    // Each line: what was asked, how long its answer took in ms, and the answer.
    const frozenRequests = `
    const timed = (what, ask) => new Promise((resolve) => {
      const began = Date.now();
      ask((...answer) => resolve({ what, ms: Date.now() - began, answer: answer.length > 1 ? [answer[0], answer[1].length] : answer }));
    });
    const frozen = async () => {
      const results = await Promise.all([
        timed('listApps', (done) => addon.listApps(done)),
        timed('start', (done) => addon.start('org.pelora.ToneF', () => {}, done)),
      ]);
      const began = Date.now();
      addon.stop();
      results.push({ what: 'stop', ms: Date.now() - began });
      return results;
    };
  `;
    const rows = [
      {
        what: 'stopped after this process connected',
        script: `${frozenRequests}
        (async () => {
          const first = await timed('listApps', (done) => addon.listApps(done));
          process.kill(${server}, 'SIGSTOP');
          const results = await frozen();
          process.kill(${server}, 'SIGCONT');
          results.push(await timed('listApps', (done) => addon.listApps(done)));
          console.log(JSON.stringify([first, ...results]));
        })();`,
        listed: true,
      },
      {
        what: 'stopped before this process connected',
        before: () => process.kill(server, 'SIGSTOP'),
        script: `${frozenRequests}
        (async () => {
          const results = await frozen();
          process.kill(${server}, 'SIGCONT');
          results.push(await timed('listApps', (done) => addon.listApps(done)));
          console.log(JSON.stringify(results));
        })();`,
      },
    ];
    for (const row of rows) {
      row.before?.();
      const [results] = await inProcess(row.script, { env: session.env, timeout: 30000 });
      const answers = results.map(({ what, answer }) => [what, answer]);
      const expected = [
        ['listApps', ['Timeout']],
        ['start', ['Timeout']],
        ['stop', undefined],
      ];
      if (row.listed) expected.unshift(['listApps', [null, results[0].answer[1]]]);
      expected.push(['listApps', [null, results.at(-1).answer[1]]]);
      assert.deepEqual(answers, expected, row.what);
      assert.ok(results.at(-1).answer[1] >= 1, `${row.what}: the player is listed once the server runs again`);
      for (const { what, ms, answer } of results) {
        if (answer?.[0] === 'Timeout')
          assert.ok(ms >= 4900 && ms < 7000, `${row.what}: ${what} answered after ${ms} ms`);
        if (what === 'stop') assert.ok(ms < 100, `${row.what}: stop took ${ms} ms`);
      }
    }
  },
);

// Texts that `done` and a listing may receive while the server comes and goes.
const SERVER_FAULTS = ['Connection refused', 'Connection terminated', 'Timeout', 'No such process'];

test(
  'a server killed at random moments never stops the JavaScript thread, and the next server is used',
  {
    skip: unreachable ?? false,
    timeout: 120000,
  },
  async (t) => {
    const session = await privateSession(kind);
    t.after(() => session.stop());
    const { fork } = require('node:child_process');
    // The child starts, stops and lists without pause and answers every ping on its JavaScript thread.
    const script = path.join(tempDir('auricap-kills-'), 'workload.js');
    fs.writeFileSync(
      script,
      `
      const addon = require(${JSON.stringify(modulePath)});
      const texts = new Set();
      let pending = 0;
      let running = true;
      const note = (error) => { texts.add(error); pending--; };
      process.on('message', (message) => {
        if (message === 'ping') return process.send('pong');
        running = false;
        const finish = () => {
          if (pending > 0) return setTimeout(finish, 10);
          addon.stop();
          addon.listApps((error, apps) => process.send({ texts: [...texts], final: error, apps: apps?.map((app) => app.bundleId) }));
        };
        finish();
      });
      (async () => {
        while (running) {
          pending += 2;
          addon.start('org.pelora.ToneK', () => {}, note);
          addon.listApps(note);
          await new Promise((resolve) => setTimeout(resolve, Math.random() * 30));
          if (Math.random() < 0.7) addon.stop();
        }
      })();
  `,
    );
    const child = fork(script, [], {
      env: session.env,
      stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
    });
    t.after(() => child.kill('SIGKILL'));
    let lastPong = Date.now();
    let longest = 0;
    let result;
    child.on('message', (message) => {
      if (message === 'pong') lastPong = Date.now();
      else result = message;
    });
    const watchdog = setInterval(() => {
      longest = Math.max(longest, Date.now() - lastPong);
      child.send('ping');
    }, 50);
    const players = [];
    let rounds = 0;
    const until = Date.now() + 30000;
    try {
      while (rounds < 12 && Date.now() < until) {
        rounds++;
        players.push(await startPlayer({ name: 'Tone K', id: 'org.pelora.ToneK', freqs: [500], env: session.env }));
        // A third of the kills come right after the server came up, while connections are made.
        await sleep(rounds % 3 === 0 ? Math.random() * 20 : 50 + Math.random() * 500);
        process.kill(session.pid(serverDaemon), 'SIGKILL');
        await sleep(Math.random() * 200);
        await session.start();
        assert.ok(longest <= 1000, `round ${rounds}: the JavaScript thread did not answer for ${longest} ms`);
      }
      // The last server runs on, with a player: the service must find it.
      players.push(await startPlayer({ name: 'Tone K', id: 'org.pelora.ToneK', freqs: [500], env: session.env }));
      await sleep(500);
      child.send('finish');
      await waitFor(() => result, 'the child to finish', 20000);
    } finally {
      clearInterval(watchdog);
      await Promise.all(players.map((player) => player.stop()));
    }
    t.diagnostic(
      `${rounds} rounds; the JavaScript thread answered within ${longest} ms at worst; texts: ${JSON.stringify(result.texts)}`,
    );
    assert.ok(longest <= 1000, `the JavaScript thread did not answer for ${longest} ms`);
    const unexpected = result.texts.filter(
      (text) =>
        ![null, 'Capture start was cancelled', 'Application not found: org.pelora.ToneK', ...SERVER_FAULTS].includes(
          text,
        ),
    );
    assert.deepEqual(unexpected, []);
    assert.equal(result.final, null, 'a listing after the last restart answers');
    assert.ok(result.apps.includes('org.pelora.ToneK'), 'and it holds the player of the last server');
  },
);

function hasGdb() {
  return spawnSync('gdb', ['--version'], { timeout: 5000 }).status === 0;
}

// Runs Node with `script` under gdb, which carries out `commands` in batch mode (breakpoints may
// name libpulse's functions before it is loaded). gdb runs the Node binary itself: in a sanitizer
// run process.execPath is a script that preloads the sanitizer's runtime, which the debuggee then
// gets through gdb. The run of pulse.run(), in a process group of its own.
function underGdb(script, commands, env, { nonStop = false } = {}) {
  const runtime = process.env.SANITIZER_RUNTIME;
  const settings = [
    ...(runtime ? [`set exec-wrapper env LD_PRELOAD=${runtime}`] : []),
    ...(nonStop ? ['set non-stop on'] : []),
    'set pagination off',
    'handle SIGPIPE nostop noprint pass',
    'set breakpoint pending on',
  ];
  return run(
    'gdb',
    [
      '-q',
      '-batch',
      ...[...settings, ...commands].flatMap((command) => ['-ex', command]),
      '--args',
      fs.realpathSync('/proc/self/exe'),
      script,
    ],
    { env, group: true },
  );
}

const TAKEOVER_LOG = "[PELORA] auricap: libpulse's thread hangs after the sound server went away; a new one takes over";

test(
  "a connection that dies while libpulse takes up the server's shared ring buffer: the service carries on",
  {
    // PulseAudio offers the ring buffer right after authentication; libpulse 16.1 then spins for
    // ever in pa_pstream_unlink if the connection dies before the switch is done. gdb holds the
    // loop thread at the switch while the server is killed, which a random kill hits only rarely.
    skip:
      unreachable ??
      (kind !== 'pulseaudio'
        ? 'only PulseAudio offers the shared ring buffer'
        : hasGdb()
          ? false
          : 'gdb is not installed'),
    timeout: 200000,
  },
  async (t) => {
    const session = await privateSession('pulseaudio');
    t.after(() => session.stop());
    const script = path.join(tempDir('auricap-ringbuffer-'), 'probe.js');
    fs.writeFileSync(
      script,
      `
    const addon = require(${JSON.stringify(modulePath)});
    const began = Date.now();
    const ask = () => new Promise((resolve) => addon.listApps((...answer) => resolve([answer[0], Date.now() - began])));
    (async () => {
      const lost = await ask(); // the connection dies under it
      const stuck = await ask(); // handed to the loop that libpulse holds
      require('node:child_process').execFileSync('bash', [${JSON.stringify(path.join(__dirname, '..', 'scripts', 'session.sh'))}, 'start', 'pulseaudio', ${JSON.stringify(session.dir)}]);
      const again = await ask();
      console.log(JSON.stringify({ lost, stuck, again }));
    })();
  `,
    );
    // About one attempt in ten, libpulse finishes the switch before it sees the connection die
    // and does not hang; such an attempt shows nothing either way and is made again (the probe
    // restarts the server at its end).
    const attempt = async () => {
      const server = session.pid('pulseaudio');
      const gdb = underGdb(
        script,
        [
          // The switch: pa_pstream_set_srbchannel with a channel (its second argument) not null.
          'break pa_pstream_set_srbchannel if $rsi != 0',
          'run',
          `shell kill -9 ${server}; while kill -0 ${server} 2>/dev/null; do sleep 0.05; done`,
          'delete',
          'continue',
        ],
        session.env,
      );
      const exited = await within(gdb.exit, 40000);
      if (exited === 'hangs') gdb.killGroup(); // gdb and the node it runs
      assert.notEqual(exited, 'hangs', gdb.stderr);
      assert.ok(
        gdb.lines.some((line) => line.includes('hit Breakpoint 1')),
        'the loop thread reached the switch',
      );
      return { gdb, ...JSON.parse(gdb.lines.find((line) => line.startsWith('{'))) };
    };
    let result;
    for (let tries = 0; tries < 4; tries++) {
      result = await attempt();
      if (result.stuck[0] === 'Timeout') break;
      t.diagnostic(`libpulse did not hang in attempt ${tries + 1} (${result.stuck[0]}); again`);
    }
    const { gdb, lost, stuck, again } = result;
    assert.equal(lost[0], 'Connection terminated');
    assert.equal(stuck[0], 'Timeout');
    assert.equal(again[0], null, 'a new loop thread answers once the server is back');
    assert.ok(gdb.lines.includes(TAKEOVER_LOG) || gdb.stderr.includes(TAKEOVER_LOG));
  },
);

test(
  'a loop thread held up past the bounds while the server lives is not taken over: the held requests time out, and the same thread answers afterwards',
  {
    // gdb stops the loop thread alone (non-stop mode) in the first listing, for 9 s.
    skip: unreachable ?? (hasGdb() ? false : 'gdb is not installed'),
    timeout: 120000,
  },
  async () => {
    const script = path.join(tempDir('auricap-held-'), 'probe.js');
    fs.writeFileSync(
      script,
      `
    const fs = require('node:fs');
    const addon = require(${JSON.stringify(modulePath)});
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const ask = () => new Promise((resolve) => addon.listApps((error) => resolve(error)));
    const loopThreads = () =>
      fs.readdirSync('/proc/self/task').filter((tid) => fs.readFileSync('/proc/self/task/' + tid + '/comm', 'utf8') === 'auricap-pulse\\n').length;
    (async () => {
      const held = [ask()]; // its listing holds the loop thread
      for (let i = 0; i < 3; i++) {
        await sleep(1000);
        held.push(ask()); // queued behind it
      }
      const answers = await Promise.all(held);
      await sleep(4000); // the loop thread is let go by then
      const after = await ask();
      console.log(JSON.stringify({ first: answers[0], answers, after, loopThreads: loopThreads() }));
    })();
  `,
    );
    const gdb = underGdb(
      script,
      ['break pa_context_get_sink_input_info_list', 'run', 'shell sleep 9', 'delete', 'continue -a'],
      process.env,
      { nonStop: true },
    );
    const exited = await within(gdb.exit, 60000);
    if (exited === 'hangs') gdb.killGroup();
    assert.notEqual(exited, 'hangs', gdb.stderr);
    assert.ok(
      gdb.lines.some((line) => line.includes('hit Breakpoint 1')),
      'the loop thread was held',
    );
    const result = JSON.parse(gdb.lines.find((line) => line.startsWith('{')));
    assert.equal(result.first, 'Timeout', 'the held listing outlived its bound');
    for (const answer of result.answers) assert.ok([null, 'Timeout'].includes(answer), answer);
    assert.equal(result.after, null);
    assert.equal(result.loopThreads, 1, 'one loop thread, the one that was held');
    assert.ok(!gdb.stderr.includes(TAKEOVER_LOG) && !gdb.lines.includes(TAKEOVER_LOG), gdb.stderr);
  },
);
