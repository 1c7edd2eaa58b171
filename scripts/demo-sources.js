'use strict';
// What the demo's stand-ins play and publish: a tone that swells and fades, and a moving test
// pattern. Pure functions of a sample or frame number, so that a test can tell what it sees.

const RATE = 48000;
const TONE = { frequency: 440, swell: 0.5, low: 0.1, high: 0.5 }; // Hz, Hz, peak amplitudes
const PATTERN = { width: 640, height: 360, rate: 30 };

// `count` samples of the tone from sample number `first`: a sine of TONE.frequency whose peak
// swings between TONE.low and TONE.high TONE.swell times a second.
function toneSamples(first, count) {
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const t = (first + i) / RATE;
    const envelope = TONE.low + (TONE.high - TONE.low) * (0.5 - 0.5 * Math.cos(2 * Math.PI * TONE.swell * t));
    samples[i] = envelope * Math.sin(2 * Math.PI * TONE.frequency * t);
  }
  return samples;
}

// Seven bars (white, yellow, cyan, green, magenta, red, blue) as BGRA words, little-endian.
const BARS = [0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff].map(
  (rgb) => (0xff000000 | rgb) >>> 0, // B in the low byte: 0xAARRGGBB read as bytes B, G, R, A
);
const BOX = 48; // the bouncing square's side
const SPEED = 4; // pixels a frame, of the bars and of the square

// A value that runs from 0 to `span` and back, `step` a frame.
const bounce = (n, step, span) => {
  const at = (n * step) % (2 * span);
  return at <= span ? at : 2 * span - at;
};

// Frame number `n` of the pattern as BGRA bytes, rows top first: the bars scroll to the left, a
// dark square bounces across them, and the first pixel holds n (B, G, R: its low, middle and high
// bytes), so that the frame shown can be named.
function patternFrame(n, width = PATTERN.width, height = PATTERN.height) {
  const bytes = Buffer.alloc(width * height * 4);
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset, width * height);
  const barWidth = Math.ceil(width / BARS.length);
  for (let x = 0; x < width; x++) {
    words[x] = BARS[Math.floor(((x + n * SPEED) % (barWidth * BARS.length)) / barWidth)];
  }
  for (let y = 1; y < height; y++) words.copyWithin(y * width, 0, width);
  const left = bounce(n, SPEED, width - BOX);
  const top = bounce(n, SPEED - 1, height - BOX);
  for (let y = top; y < top + BOX; y++) words.fill(0xff202020, y * width + left, y * width + left + BOX);
  words[0] = (0xff000000 | (n & 0xffffff)) >>> 0;
  return bytes;
}

// The frame number a frame of the pattern carries, from its first pixel's RGBA bytes.
const frameNumber = (rgba) => rgba[2] | (rgba[1] << 8) | (rgba[0] << 16);

module.exports = { RATE, TONE, PATTERN, toneSamples, patternFrame, frameNumber };
