'use strict';
// Premultiplied test frames for the benchmarks, from a fixed seed so that runs compare.

function random(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

// kind: 'opaque' (alpha 255), 'random' (alpha 1..254), or 'mixed' (90 % opaque, the rest in
// translucent runs of 1 to 8 pixels, as along the edges of shapes).
function makeFrame(width, height, kind, seed = 7) {
  const next = random(seed);
  const pixels = width * height;
  const bytes = Buffer.alloc(pixels * 4);
  const translucent = new Uint8Array(pixels);
  if (kind === 'random') translucent.fill(1);
  if (kind === 'mixed') {
    let marked = 0;
    while (marked < pixels / 10) {
      const start = Math.floor(next() * pixels);
      const run = 1 + Math.floor(next() * 8);
      for (let i = start; i < Math.min(pixels, start + run); i++) {
        if (!translucent[i]) marked++;
        translucent[i] = 1;
      }
    }
  }
  for (let i = 0; i < pixels; i++) {
    const alpha = translucent[i] ? 1 + Math.floor(next() * 254) : 255;
    bytes[i * 4] = Math.floor(next() * (alpha + 1));
    bytes[i * 4 + 1] = Math.floor(next() * (alpha + 1));
    bytes[i * 4 + 2] = Math.floor(next() * (alpha + 1));
    bytes[i * 4 + 3] = alpha;
  }
  return bytes;
}

module.exports = { makeFrame };
