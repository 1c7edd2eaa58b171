'use strict';
// The examples, run as a reader of the README runs them: --help on each, and each one end to end
// against the Linux services (skipped, with the reason printed, where they do not run).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeWith } = require('./support/child');
const pipewire = require('./support/pipewire');
const pulse = require('./support/pulse');
const { readPng } = require('./support/png');

const root = path.join(__dirname, '..');

// Runs `node examples/<name>.js ...args` in the package folder.
function example(name, args, { timeout = 20000, onSpawn } = {}) {
  return runNodeWith([path.join(root, 'examples', `${name}.js`), ...args], { cwd: root, timeout, onSpawn });
}

// The audio examples need a PulseAudio-protocol server: skipped, with the reason, where none
// answers, unless the run requires them (AURICAP_E2E, as in CI).
function audioOptions() {
  const reason = pulse.noServer();
  if (!reason) return {};
  if (process.env.AURICAP_E2E) throw new Error(`the audio examples must run here: ${reason}`);
  console.log(`skipped: ${reason}`);
  return { skip: reason };
}

// The samples of a mono 32-bit float WAV at 48 kHz; throws where it is not one.
function readWav(file) {
  const wav = fs.readFileSync(file);
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(4), wav.length - 8);
  assert.equal(wav.toString('latin1', 8, 12), 'WAVE');
  const chunks = {};
  for (let at = 12; at + 8 <= wav.length; at += 8 + wav.readUInt32LE(at + 4)) {
    chunks[wav.toString('latin1', at, at + 4)] = wav.subarray(at + 8, at + 8 + wav.readUInt32LE(at + 4));
  }
  const format = chunks['fmt '];
  assert.deepEqual(
    [
      format.readUInt16LE(0),
      format.readUInt16LE(2),
      format.readUInt32LE(4),
      format.readUInt16LE(12),
      format.readUInt16LE(14),
    ],
    [3, 1, 48000, 4, 32],
    'IEEE float, one channel, 48 kHz, 4 bytes a frame, 32 bits',
  );
  assert.equal(chunks.fact.readUInt32LE(0), chunks.data.length / 4);
  return new Float32Array(
    chunks.data.buffer.slice(chunks.data.byteOffset, chunks.data.byteOffset + chunks.data.length),
  );
}

test('every example prints its usage for --help', async () => {
  for (const name of ['list-apps', 'capture', 'list-servers', 'grab', 'preview']) {
    const { code, stdout } = await example(name, ['--help']);
    assert.equal(code, 0, name);
    assert.match(stdout, new RegExp(`^Usage: node examples/${name}\\.js`), name);
  }
});

test(
  'list-servers shows a publisher, and grab writes its next frame as a PNG',
  pipewire.e2eOptions(pipewire.daemonMissing()),
  async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'examples-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const name = pipewire.uniqueName('example');
    const publisher = await pipewire.startPublisher({
      name,
      description: 'Example screen',
      app: 'Example app',
      width: 64,
      height: 48,
      format: 'bgra',
      rate: 30,
    });
    t.after(() => publisher.stop());

    const listing = await example('list-servers', []);
    assert.equal(listing.code, 0, listing.stderr);
    const [heading, ...rows] = listing.stdout.trim().split('\n');
    assert.match(heading, /^NAME\s+APPLICATION\s+UUID$/);
    const row = rows.find((line) => line.startsWith('Example screen'));
    assert.ok(row, listing.stdout);
    const uuid = row.split(/\s{2,}/).at(-1);
    assert.match(row, /Example app/);

    const out = path.join(dir, 'frame.png');
    const grab = await example('grab', [uuid, '--out', out]);
    assert.equal(grab.code, 0, grab.stderr);
    assert.match(grab.stdout, /: 64 x 48, grab took \d+\.\d\d ms/);
    const png = readPng(out);
    assert.deepEqual([png.width, png.height], [64, 48]);
    for (let i = 3; i < png.rgba.length; i += 4) assert.equal(png.rgba[i], 255, 'opaque');
    // The counter in the frame's first pixel names it: the whole image is that frame, converted.
    assert.ok(png.rgba.equals(pipewire.expectedGrab(png.rgba, 64, 48, 'bgra')), 'the publisher pattern');

    const missing = await example('grab', ['no-such-uuid', '--out', out]);
    assert.equal(missing.code, 1);
    assert.match(missing.stderr, /No frame server with uuid no-such-uuid/);
  },
);

test('list-apps shows a player, and capture writes its tone to a WAV until Ctrl-C', audioOptions(), async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'examples-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const sink = pulse.quietSink();
  t.after(() => sink.unload());
  const player = await pulse.startPlayer({ name: 'Example tone', id: 'org.pelora.ExampleTone', freqs: [523] });
  t.after(() => player.stop());

  const listing = await example('list-apps', []);
  assert.equal(listing.code, 0, listing.stderr);
  assert.match(listing.stdout.split('\n')[0], /^NAME\s+BUNDLE ID\s+PID\s+CATEGORY$/);
  assert.match(listing.stdout, new RegExp(`^Example tone\\s+org\\.pelora\\.ExampleTone\\s+${player.pid}\\b`, 'm'));

  // A timed capture ends by itself and writes its file (how much audio a server passes in its
  // first second after a sink wakes up is the server's matter).
  const timed = path.join(dir, 'timed.wav');
  const short = await example('capture', ['org.pelora.ExampleTone', '--seconds', '1', '--out', timed]);
  assert.equal(short.code, 0, short.stderr);
  assert.match(short.stdout, /Done: wrote .*timed\.wav/);
  assert.ok(readWav(timed).length <= 1.3 * 48000, 'no more than its second of audio');

  // Ctrl-C stops a long one; its last half second is the player's tone. (A server may pass no
  // audio for the first moments after a sink wakes up, so the tone is looked for at the end.)
  const out = path.join(dir, 'capture.wav');
  let stdout = '';
  const stopped = await example('capture', ['org.pelora.ExampleTone', '--seconds', '60', '--out', out], {
    timeout: 30000,
    onSpawn: (child) => {
      child.stdout.on('data', (d) => {
        stdout += d;
        const elapsed = [...stdout.matchAll(/(\d+\.\d) s {2}\[/g)].map((m) => Number(m[1])).at(-1);
        if (elapsed >= 3.5 && !child.interrupted) child.interrupted = child.kill('SIGINT');
      });
    },
  });
  assert.equal(stopped.code, 0, stopped.stderr);
  assert.match(stopped.stdout, /Stopped: wrote .*capture\.wav/);
  assert.match(stopped.stdout, /dBFS/, 'the level meter');
  const samples = readWav(out);
  assert.ok(samples.length >= 48000, `${samples.length} samples`);
  const found = pulse.dominant(samples.subarray(samples.length - 24000));
  assert.ok(Math.abs(found - 523) <= 2, `the strongest tone is at ${found} Hz`);

  const absent = await example('capture', ['org.pelora.Absent', '--out', path.join(dir, 'absent.wav')]);
  assert.equal(absent.code, 1);
  assert.match(absent.stderr, /Could not capture org\.pelora\.Absent: Application not found: org\.pelora\.Absent/);
});
