'use strict';
// Reads 8-bit RGB and RGBA PNG files, as the examples write them and as Chromium's screenshots
// are: every row filter, no interlacing. Throws where a file is not one.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const zlib = require('node:zlib');

// The predictor of filter type 4.
function paeth(left, up, upLeft) {
  const p = left + up - upLeft;
  const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
  if (pa <= pb && pa <= pc) return left;
  return pb <= pc ? up : upLeft;
}

// { width, height, rgba }: the pixels as RGBA, alpha 255 for an RGB file.
function readPng(fileOrBytes) {
  const png = Buffer.isBuffer(fileOrBytes) ? fileOrBytes : fs.readFileSync(fileOrBytes);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
  let offset = 8;
  let header;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    assert.equal(
      png.readUInt32BE(offset + 8 + length),
      zlib.crc32(png.subarray(offset + 4, offset + 8 + length)),
      `${type} CRC`,
    );
    if (type === 'IHDR') header = body;
    if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const [depth, colour, , , interlace] = header.subarray(8);
  assert.equal(depth, 8, '8 bits per sample');
  assert.ok(colour === 6 || colour === 2, 'RGBA or RGB');
  assert.equal(interlace, 0, 'not interlaced');
  const channels = colour === 6 ? 4 : 3;
  const rowBytes = width * channels;
  const rows = zlib.inflateSync(Buffer.concat(data));
  assert.equal(rows.length, (rowBytes + 1) * height);

  const pixels = Buffer.alloc(rowBytes * height);
  for (let y = 0; y < height; y++) {
    const filter = rows[y * (rowBytes + 1)];
    const line = rows.subarray(y * (rowBytes + 1) + 1, (y + 1) * (rowBytes + 1));
    const at = y * rowBytes;
    for (let i = 0; i < rowBytes; i++) {
      const left = i >= channels ? pixels[at + i - channels] : 0;
      const up = y > 0 ? pixels[at - rowBytes + i] : 0;
      const upLeft = y > 0 && i >= channels ? pixels[at - rowBytes + i - channels] : 0;
      const predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      assert.notEqual(predictor, undefined, `filter type ${filter}`);
      pixels[at + i] = (line[i] + predictor) & 0xff;
    }
  }
  if (channels === 4) return { width, height, rgba: pixels };
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let i = 0; i < width * height; i++) pixels.copy(rgba, i * 4, i * 3, i * 3 + 3);
  return { width, height, rgba };
}

// The RGBA bytes of the `width` x `height` rectangle at (x, y) of an image from readPng.
function crop(image, x, y, width, height) {
  const out = Buffer.alloc(width * height * 4);
  for (let row = 0; row < height; row++) {
    const from = ((y + row) * image.width + x) * 4;
    image.rgba.copy(out, row * width * 4, from, from + width * 4);
  }
  return out;
}

module.exports = { readPng, crop };
