#!/usr/bin/env node
'use strict';
const fs = require('node:fs');
const zlib = require('node:zlib');
const { parseArguments, fail } = require('./support/cli');

const USAGE = `Usage: node examples/grab.js <uuid> [--out FILE] [--timeout MS]

Connects to the frame server with this uuid, waits for its next frame (at most MS
milliseconds, default 5000), writes it to FILE (default frame.png) as a PNG, and prints its
size and the time the grab took. Find uuids with examples/list-servers.js.`;

const { positional, options } = parseArguments(USAGE);
const [uuid] = positional;
const out = options.out ?? 'frame.png';
const timeout = Number(options.timeout ?? 5000);
if (!uuid) fail(USAGE);

const { lumisip } = require('..');

// An 8-bit RGBA PNG: each row behind a filter byte of 0, deflated into one IDAT chunk.
function pngFile(rgba, width, height) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA, deflate, no filter set, no interlace
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

lumisip.listServers(); // lets the directory take in the servers
const client = lumisip.connect(uuid);
if (client === -1) fail(`No frame server with uuid ${uuid} (see examples/list-servers.js)`);

const deadline = Date.now() + timeout;
const poll = () => {
  const begin = process.hrtime.bigint();
  const frame = lumisip.grabFrame(client);
  const took = Number(process.hrtime.bigint() - begin) / 1e6;
  if (frame === null) {
    if (Date.now() < deadline) return setTimeout(poll, 5);
    lumisip.stopAll();
    fail(`No frame from ${uuid} within ${timeout} ms`);
  }
  const { width, height } = lumisip.getFrameSize(client);
  fs.writeFileSync(out, pngFile(frame, width, height));
  console.log(`Wrote ${out}: ${width} x ${height}, grab took ${took.toFixed(2)} ms`);
  lumisip.stopAll();
};
poll();
