'use strict';
// The examples, run as a reader of the README runs them: --help on each, and each one end to end
// against the Linux services (skipped, with the reason printed, where they do not run).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');
const pipewire = require('./support/pipewire');

const root = path.join(__dirname, '..');

// Runs `node examples/<name>.js ...args` in the package folder.
function example(name, args, { timeout = 20000, cwd = root, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(root, 'examples', `${name}.js`), ...args], { cwd });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name} did not finish within ${timeout} ms\n${stdout}\n${stderr}`));
    }, timeout);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
    onSpawn?.(child);
  });
}

// Width, height and the RGBA rows of an 8-bit RGBA PNG; throws where it is not one.
function readPng(file) {
  const png = fs.readFileSync(file);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let offset = 8;
  let header;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    assert.equal(png.readUInt32BE(offset + 8 + length), zlib.crc32(png.subarray(offset + 4, offset + 8 + length)), `${type} CRC`);
    if (type === 'IHDR') header = body;
    if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([...header.subarray(8)], [8, 6, 0, 0, 0], '8-bit RGBA, not interlaced');
  const rows = zlib.inflateSync(Buffer.concat(data));
  assert.equal(rows.length, (width * 4 + 1) * height);
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    assert.equal(rows[y * (width * 4 + 1)], 0, 'filter type 0');
    rows.copy(rgba, y * width * 4, y * (width * 4 + 1) + 1, (y + 1) * (width * 4 + 1));
  }
  return { width, height, rgba };
}

test('every example prints its usage for --help', async () => {
  for (const name of ['list-apps', 'capture', 'list-servers', 'grab']) {
    const { code, stdout } = await example(name, ['--help']);
    assert.equal(code, 0, name);
    assert.match(stdout, new RegExp(`^Usage: node examples/${name}\\.js`), name);
  }
});

test('list-servers shows a publisher, and grab writes its next frame as a PNG', pipewire.e2eOptions(pipewire.daemonMissing()), async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'examples-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const name = pipewire.uniqueName('example');
  const publisher = await pipewire.startPublisher({ name, description: 'Example screen', app: 'Example app', width: 64, height: 48, format: 'bgra', rate: 30 });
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
});
