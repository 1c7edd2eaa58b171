'use strict';
// examples/preview.js, its server on its own and its page in a real browser: Debian's Chromium
// (the `chromium` on PATH), headless, driven by playwright-core, against real frame publishers
// (the project's test publisher and GStreamer's pipewiresink) and a tone player on the session's
// sound server. The screenshots go to PELORA_LOG_DIR (default: pelora-logs in the temporary
// folder), never into the repository.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const WebSocket = require('ws');
const pipewire = require('./support/pipewire');
const pulse = require('./support/pulse');
const { readPng, crop } = require('./support/png');
const { browserMissing: chromiumMissing, openBrowser, pick, waitForState, layout } = require('./support/preview-page');

const root = path.join(__dirname, '..');
const logDir = process.env.PELORA_LOG_DIR || path.join(os.tmpdir(), 'pelora-logs');
const WIDTH = 320;
const HEIGHT = 240;

// Starts the example with `args`; resolves once it has printed its address.
function startPreview(args = []) {
  const child = spawn(process.execPath, [path.join(root, 'examples', 'preview.js'), ...args], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const record = { child, stdout: '', stderr: '' };
  child.stderr.on('data', (d) => (record.stderr += d));
  record.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  record.stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return record.exited;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the preview printed no address: ${record.stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      record.stdout += d;
      const url = record.stdout.match(/^Preview: (http:\/\/127\.0\.0\.1:\d+\/)$/m)?.[1];
      if (url && !record.url) {
        record.url = url;
        clearTimeout(timer);
        resolve(record);
      }
    });
    record.exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`the preview exited (${code}): ${record.stderr}`));
    });
  });
}

// The answer to a request to the preview's address: an HTTP status, or for a WebSocket
// 'open' with the first two messages, or the status it was refused with.
function ask(url, { host, origin, socket = false }) {
  const headers = host ? { Host: host } : {};
  if (!socket) {
    return new Promise((resolve, reject) => {
      http.get(url, { headers }, (response) => resolve(response.resume().statusCode)).on('error', reject);
    });
  }
  return new Promise((resolve) => {
    const client = new WebSocket(`${url.replace('http:', 'ws:')}socket`, { headers, origin });
    const messages = [];
    client.on('unexpected-response', (request, response) => resolve(response.statusCode));
    client.on('message', (data) => {
      messages.push(JSON.parse(data));
      if (messages.length === 2) {
        client.close();
        resolve(['open', ...messages.map((m) => `${m.type} ${m.state}`)]);
      }
    });
    client.on('error', () => {});
  });
}

test('the preview serves its page and socket only to its own address, and checks its options', async (t) => {
  for (const [args, message] of [
    [['--port', 'x'], /--port takes a port number from 0 to 65535/],
    [['--port', '70000'], /--port takes a port number/],
  ]) {
    const { status, stderr } = spawnSync(process.execPath, [path.join(root, 'examples', 'preview.js'), ...args], {
      encoding: 'utf8',
      timeout: 10000,
    });
    assert.equal(status, 1, args.join(' '));
    assert.match(stderr, message);
  }

  const preview = await startPreview();
  t.after(() => preview.stop());
  const port = new URL(preview.url).port;
  const own = `http://127.0.0.1:${port}`;
  const cases = [
    ['the page', {}, 200],
    ['the page as localhost', { host: `localhost:${port}` }, 200],
    ['the page under another name', { host: `pelora.example:${port}` }, 403],
    ['the socket from the page', { socket: true, origin: own }, ['open', 'video off', 'audio off']],
    ['the socket from another site', { socket: true, origin: 'http://pelora.example' }, 403],
    ['the socket without an origin', { socket: true }, 403],
    ['the socket under another name', { socket: true, origin: own, host: `pelora.example:${port}` }, 403],
  ];
  for (const [what, request, expected] of cases) assert.deepEqual(await ask(preview.url, request), expected, what);
  assert.equal(await ask(`${preview.url}other`, {}), 404);
});

// Why the browser check cannot run here, or null. Where the run requires the audio end-to-end
// suite (AURICAP_E2E, as the end-to-end runs of CI set it), a missing piece fails instead.
function browserMissing() {
  const reason = pipewire.daemonMissing() ?? pulse.noServer() ?? chromiumMissing();
  if (reason && process.env.AURICAP_E2E) throw new Error(`the browser check must run here: ${reason}`);
  if (reason) console.log(`skipped: ${reason}`);
  return reason;
}
const browserReason = browserMissing();
const browserOptions = browserReason ? { skip: browserReason } : {};

// Takes a screenshot of the page into the log folder; answers its path and the canvas's pixels.
async function screenshot(page, name) {
  fs.mkdirSync(logDir, { recursive: true });
  const file = path.join(logDir, `preview-${name}.png`);
  await page.screenshot({ path: file });
  const box = await page.locator('#frame').boundingBox();
  assert.deepEqual([box.width, box.height], [WIDTH, HEIGHT], 'the canvas is shown at its own size');
  return { file, pixels: crop(readPng(file), Math.round(box.x), Math.round(box.y), WIDTH, HEIGHT) };
}

// The first pixel, row by row from the top, where `actual` differs from `expected`, or null.
function firstDifference(actual, expected, width) {
  for (let i = 0; i < actual.length; i += 4) {
    if (!actual.subarray(i, i + 4).equals(expected.subarray(i, i + 4))) {
      const at = i / 4;
      return `pixel (${at % width}, ${Math.floor(at / width)}) is ${[...actual.subarray(i, i + 4)]}, the pattern has ${[...expected.subarray(i, i + 4)]}`;
    }
  }
  return null;
}

// GStreamer's "colors" test pattern as RGBA: what its own pipeline makes, one frame written to
// standard output. It is the same in every frame (the default bars have a corner of noise) and
// differs between top and bottom (bars alone do not), so a picture upside down does not match.
function smpteBars() {
  const pipeline = [
    '-q',
    'videotestsrc',
    'pattern=colors',
    'num-buffers=1',
    '!',
    `video/x-raw,format=RGBA,width=${WIDTH},height=${HEIGHT}`,
    '!',
    'fdsink',
    'fd=1',
  ];
  const result = spawnSync('gst-launch-1.0', pipeline, { maxBuffer: 16 << 20 });
  assert.equal(result.status, 0, String(result.stderr));
  assert.equal(result.stdout.length, WIDTH * HEIGHT * 4);
  return result.stdout;
}

// The publishers: each starts one named after `name` and answers { stop, expected(pixels) }.
const publishers = {
  async fixture(name) {
    const publisher = await pipewire.startPublisher({
      name,
      description: name,
      app: 'Preview test',
      width: WIDTH,
      height: HEIGHT,
      format: 'bgra',
      rate: 30,
    });
    // The counter in a frame's first pixel names the frame; the rest follows from it.
    return { stop: () => publisher.stop(), expected: (pixels) => pipewire.expectedGrab(pixels, WIDTH, HEIGHT, 'bgra') };
  },
  // Debian's pipewiresink (0.3.65) serves only the first client that links to it: once that one
  // has gone it never draws again, so the page's client must be its first.
  async gstreamer(name) {
    const caps = `video/x-raw,format=BGRA,width=${WIDTH},height=${HEIGHT},framerate=30/1`;
    const properties = `stream-properties=props,node.description=${name},application.name=GStreamer`;
    const child = spawn(
      'gst-launch-1.0',
      [
        '-q',
        'videotestsrc',
        'pattern=colors',
        'is-live=true',
        '!',
        caps,
        '!',
        'pipewiresink',
        'mode=provide',
        properties,
      ],
      {
        stdio: ['ignore', 'ignore', 'pipe'],
      },
    );
    let errors = '';
    child.stderr.on('data', (d) => (errors += d));
    const exited = new Promise((resolve) => child.once('exit', resolve));
    exited.then((code) => code && console.log(`gst-launch-1.0 exited (${code}): ${errors}`));
    const bars = smpteBars();
    return {
      stop: () => {
        if (child.exitCode === null) child.kill('SIGTERM');
        return exited;
      },
      expected: () => bars,
    };
  },
};

for (const kind of Object.keys(publishers)) {
  test(
    `the page shows the frames of ${kind === 'fixture' ? 'the test publisher' : "GStreamer's pipewiresink"} and a player's level, and shows them go`,
    browserOptions,
    async (t) => {
      const sink = pulse.quietSink();
      t.after(() => sink.unload());
      const name = pipewire.uniqueName(`preview-${kind}`);
      const publisher = await publishers[kind](name);
      t.after(() => publisher.stop());
      const player = await pulse.startPlayer({ name: 'Preview tone', id: 'org.pelora.PreviewTone', freqs: [440] });
      t.after(() => player.stop());
      const preview = await startPreview();
      t.after(() => preview.stop());
      const page = await openBrowser(t);

      await page.goto(preview.url);
      await waitForState(page, 'connection', 'playing');
      await pick(page, 'server', name);
      await pick(page, 'app', 'org.pelora.PreviewTone');
      // The status lines name the server and the application as the lists do.
      assert.equal(await waitForState(page, 'video-status', 'playing'), `Showing ${name}`);
      assert.equal(await waitForState(page, 'audio-status', 'capturing'), 'Capturing Preview tone');
      // A server may pass silence for a moment after a sink wakes up: wait for the tone.
      /* global document -- the function below runs in the page */
      await page.waitForFunction(
        () => document.getElementById('level').value > -60 && Number(document.getElementById('fps').textContent) > 0,
        null,
        { timeout: 10000 },
      );
      await pipewire.sleep(1000);

      const { file, pixels } = await screenshot(page, kind);
      t.diagnostic(`screenshot: ${file}`);
      assert.equal(firstDifference(pixels, publisher.expected(pixels), WIDTH), null, `the canvas in ${file}`);
      assert.equal(await page.textContent('#size'), `${WIDTH} × ${HEIGHT}`);
      const fps = Number(await page.textContent('#fps'));
      // (That it was above 0 was waited for: a busy machine may stall the frames for a moment.)
      assert.ok(fps <= 31, `${fps} frames/s shown of 30`);
      const level = await page.$eval('#level', (meter) => meter.value);
      assert.ok(level > -60, `the meter shows ${level} dBFS, silence`);
      assert.match(await page.textContent('#level-text'), /^-?\d+\.\d dBFS$/);
      const [minutes, seconds] = (await page.textContent('#elapsed')).split(':').map(Number);
      assert.ok(minutes * 60 + seconds >= 1, 'the elapsed time runs');

      // A server that goes away leaves its last frame dimmed, with the words over it and no rate.
      await publisher.stop();
      assert.match(await waitForState(page, 'video-status', 'gone'), new RegExp(`^${name} went away`));
      const gone = await layout(page);
      assert.ok(gone.frameOpacity < 1, 'the last frame is dimmed');
      assert.match(gone.frameOverlay ?? '', /went away/);
      await page.waitForFunction(() => document.getElementById('fps').textContent === '–', null, { timeout: 2000 });
      // The application quits: the page gives the reason the platform gave.
      await player.stop();
      assert.match(await waitForState(page, 'audio-status', 'stopped'), /^The capture of Preview tone stopped: ./);

      // Ctrl-C ends the example, and the page says so.
      preview.child.kill('SIGINT');
      assert.deepEqual(await pulse.within(preview.exited, 5000), { code: 0, signal: null });
      await waitForState(page, 'connection', 'gone');
    },
  );
}

test("an unknown uuid and bundle id show the add-ons' messages on the page", browserOptions, async (t) => {
  const preview = await startPreview(['--server', 'no-such-uuid', '--app', 'org.pelora.Absent']);
  t.after(() => preview.stop());
  const page = await openBrowser(t);
  await page.goto(preview.url);
  assert.equal(await waitForState(page, 'video-status', 'error'), 'No frame server with uuid no-such-uuid');
  assert.equal(await waitForState(page, 'audio-status', 'error'), 'Application not found: org.pelora.Absent');
  // The choices made on the command line show in the lists.
  assert.equal(await page.$eval('#server', (select) => select.value), 'no-such-uuid');
  assert.equal(await page.$eval('#app', (select) => select.value), 'org.pelora.Absent');
});
