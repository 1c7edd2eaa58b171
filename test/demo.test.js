'use strict';
// `npm run demo` as a reader starts it: in the package folder (PELORA_DEMO_ROOT, where CI puts a
// fresh clone; else this repository), with no sound or video server (an empty runtime folder and
// none of their addresses), its page in headless Chromium at three window sizes, then Ctrl-C to the
// whole process group as a terminal sends it. The screenshots go to PELORA_LOG_DIR (default:
// pelora-logs in the temporary folder), never into the repository.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { patternFrame, frameNumber, PATTERN, TONE } = require('../scripts/demo-sources');
const preview = require('./support/preview-page');

const root = path.resolve(process.env.PELORA_DEMO_ROOT || path.join(__dirname, '..'));
const logDir = process.env.PELORA_LOG_DIR || path.join(os.tmpdir(), 'pelora-logs');
const SIZES = [
  { width: 1366, height: 768 },
  { width: 600, height: 800 },
  { width: 390, height: 800 },
];

// Starts `npm run demo` in its own process group; resolves once it has printed the page's address
// (a fresh clone builds the stand-ins first, which takes a few minutes on two cores).
function startDemo(t) {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-demo-runtime-'));
  t.after(() => fs.rmSync(runtime, { recursive: true, force: true }));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  for (const name of [
    'PIPEWIRE_RUNTIME_DIR',
    'PIPEWIRE_REMOTE',
    'PULSE_SERVER',
    'PULSE_RUNTIME_PATH',
    'DBUS_SESSION_BUS_ADDRESS',
  ])
    delete env[name];
  const child = spawn('npm', ['run', 'demo'], { cwd: root, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const demo = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (demo.stdout += d));
  child.stderr.on('data', (d) => (demo.stderr += d));
  demo.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // Ctrl-C in a terminal: SIGINT to npm, the shell it starts and the demo's Node alike.
  demo.interrupt = () => process.kill(-child.pid, 'SIGINT');
  t.after(() => {
    if (groupAlive(child.pid)) process.kill(-child.pid, 'SIGKILL');
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`the demo printed no address: ${demo.stdout}${demo.stderr}`)),
      600000,
    );
    child.stdout.on('data', () => {
      const url = demo.stdout.match(/^Preview: (http:\/\/127\.0\.0\.1:\d+\/)$/m)?.[1];
      if (url && !demo.url) {
        demo.url = url;
        clearTimeout(timer);
        resolve(demo);
      }
    });
    demo.exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`the demo exited (${code}): ${demo.stdout}${demo.stderr}`));
    });
  });
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

/* global document, window -- the functions below run in the page */

// The pixels drawn into a canvas, as RGBA bytes.
async function canvasPixels(page, id) {
  const { width, height, base64 } = await page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  }, id);
  return { width, height, bytes: Buffer.from(base64, 'base64') };
}

// The test pattern's frame `n` as the page should draw it: RGBA, from the pattern's BGRA.
function patternRgba(n) {
  const bytes = patternFrame(n);
  for (let i = 0; i < bytes.length; i += 4) [bytes[i], bytes[i + 2]] = [bytes[i + 2], bytes[i]];
  return bytes;
}

// Skipped, with the reason, where Chromium cannot be driven, unless the run requires the check
// (PELORA_DEMO_REQUIRED, as CI's check of a fresh clone sets it).
const reason = preview.browserMissing();
if (reason && process.env.PELORA_DEMO_REQUIRED) throw new Error(`the demo's browser check must run here: ${reason}`);
if (reason) console.log(`skipped: ${reason}`);

test(
  'npm run demo shows the pattern and the tone with no server running, fits three window sizes and ends on Ctrl-C',
  { skip: reason ?? false, timeout: 900000 },
  async (t) => {
    const demo = await startDemo(t);
    const page = await preview.openBrowser(t, SIZES[0]);
    await page.goto(demo.url);
    assert.equal(
      await preview.waitForState(page, 'connection', 'playing'),
      'This page is linked to the preview process',
    );
    // Nothing chosen yet: the empty pictures say so.
    assert.equal((await preview.layout(page)).frameOverlay, 'No frame server chosen: pick one above');
    assert.equal(await page.textContent('#fps'), '–');

    await preview.pick(page, 'server', 'Demo pattern');
    await preview.pick(page, 'app', 'Demo tone');
    assert.equal(await preview.waitForState(page, 'video-status', 'playing'), 'Showing Demo pattern');
    assert.equal(await preview.waitForState(page, 'audio-status', 'capturing'), 'Capturing Demo tone');
    await page.waitForFunction(
      () => document.getElementById('level').value > -60 && Number(document.getElementById('fps').textContent) > 0,
      null,
      { timeout: 10000 },
    );
    await preview.sleep(1500);

    // The frame drawn is the pattern's frame it says it is, pixel for pixel, the right way up.
    const frame = await canvasPixels(page, 'frame');
    assert.deepEqual([frame.width, frame.height], [PATTERN.width, PATTERN.height]);
    const n = frameNumber(frame.bytes);
    assert.ok(n > 0, 'the pattern moves');
    assert.ok(frame.bytes.equals(patternRgba(n)), `the canvas holds frame ${n} of the pattern`);
    assert.equal(await page.textContent('#size'), `${PATTERN.width} × ${PATTERN.height}`);
    // The rate shown is the pattern's, also while the frames that waited for a page held up for
    // 0.2 s are in the rate's window: read every 50 ms for 1.5 s after the hold.
    const rates = await page.evaluate(
      () =>
        new Promise((resolve) => {
          for (const end = performance.now() + 200; performance.now() < end;);
          const values = [];
          const timer = setInterval(() => values.push(Number(document.getElementById('fps').textContent)), 50);
          setTimeout(() => {
            clearInterval(timer);
            resolve(values);
          }, 1500);
        }),
    );
    assert.ok(
      rates.every((fps) => fps > 0 && fps <= PATTERN.rate + 1),
      `frames/s shown of ${PATTERN.rate}: ${rates.join(' ')}`,
    );

    // The meter, read every 50 ms over a little more than the tone's swell: its loudest reading is
    // the tone's loudest peak (a stall of the page could only lower some readings), and the
    // frames have moved on meanwhile.
    const readings = await page.evaluate(
      (ms) =>
        new Promise((resolve) => {
          const values = [];
          const timer = setInterval(() => values.push(document.getElementById('level').value), 50);
          setTimeout(() => {
            clearInterval(timer);
            resolve(values);
          }, ms);
        }),
      1200 / TONE.swell,
    );
    const loudest = Math.max(...readings);
    const peak = 20 * Math.log10(TONE.high);
    assert.ok(Math.abs(loudest - peak) < 1.5, `the meter's loudest reading is ${loudest} dBFS, the tone's ${peak}`);
    const later = await canvasPixels(page, 'frame');
    assert.ok(frameNumber(later.bytes) > n, 'newer frames came in the meantime');
    const [minutes, seconds] = (await page.textContent('#elapsed')).split(':').map(Number);
    assert.ok(minutes * 60 + seconds >= 1, 'the elapsed time runs');
    // The waveform's last second (the right fifth) is drawn, in the tone's green.
    const wave = await canvasPixels(page, 'wave');
    let drawn = 0;
    for (let y = 0; y < wave.height; y++) {
      for (let x = Math.floor(wave.width * 0.8); x < wave.width; x++) {
        const i = 4 * (y * wave.width + x);
        if (wave.bytes[i + 1] > 150 && wave.bytes[i] < 150) drawn++;
      }
    }
    assert.ok(drawn > wave.width * 0.2 * wave.height * 0.1, `${drawn} pixels of the last second drawn`);

    fs.mkdirSync(logDir, { recursive: true });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      // The waveform's canvas takes its new width on the next frames.
      await page.waitForFunction(() => {
        const wave = document.getElementById('wave');
        return wave.width === Math.round(wave.clientWidth * window.devicePixelRatio);
      });
      const file = path.join(logDir, `demo-${size.width}x${size.height}.png`);
      await page.screenshot({ path: file });
      t.diagnostic(`screenshot: ${file}`);
      const shown = await preview.layout(page);
      assert.deepEqual(preview.layoutProblems(shown), [], `${size.width} × ${size.height}: ${file}`);
      const { width, height } = shown.boxes['#frame'];
      assert.ok(
        Math.abs(width / height - PATTERN.width / PATTERN.height) < 0.02,
        `the frame is shown ${width} × ${height}`,
      );
      if (size === SIZES[0]) {
        for (const part of ['#frame', '#sound'])
          assert.ok(
            shown.boxes[part].bottom <= size.height,
            `${part} ends at ${shown.boxes[part].bottom} of ${size.height}`,
          );
      }
    }

    // Ctrl-C: the demo says so, every process of it ends, and the page tells.
    demo.interrupt();
    const exited = await Promise.race([demo.exited, preview.sleep(10000).then(() => 'hangs')]);
    assert.notEqual(exited, 'hangs', `the demo still runs: ${demo.stderr}`);
    assert.match(demo.stdout, /^Stopping$/m);
    await preview.sleep(200);
    assert.equal(groupAlive(demo.child.pid), false, 'a process of the demo outlives it');
    assert.match(await preview.waitForState(page, 'connection', 'gone'), /has stopped/);
  },
);
