#!/usr/bin/env node
'use strict';
const fs = require('node:fs');
const { parseArguments, fail } = require('./support/cli');

const USAGE = `Usage: node examples/capture.js <bundle-id> [--seconds N] [--out FILE]

Captures the audio that one application plays for N seconds (default 5), showing a level meter,
and writes it to FILE (default capture.wav) as a mono 32-bit float WAV at 48 kHz.
Ctrl-C stops early and still writes the file. Find bundle identifiers with examples/list-apps.js.`;

const { positional, options } = parseArguments(USAGE);
const [bundleId] = positional;
const seconds = Number(options.seconds ?? 5);
const out = options.out ?? 'capture.wav';
if (!bundleId) fail(USAGE);
if (!(seconds > 0)) fail('--seconds takes a positive number');

const SAMPLE_RATE = 48000;
const { auricap } = require('..');

// A WAV file of 32-bit float samples (format 3), one channel.
function wavFile(samples) {
  const header = Buffer.alloc(58);
  header.write('RIFF', 0);
  header.writeUInt32LE(50 + samples.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(18, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(1, 22); // channels
  header.writeUInt32LE(SAMPLE_RATE, 24);
  header.writeUInt32LE(SAMPLE_RATE * 4, 28); // bytes per second
  header.writeUInt16LE(4, 32); // bytes per frame
  header.writeUInt16LE(32, 34); // bits per sample
  header.writeUInt16LE(0, 36); // no extension
  header.write('fact', 38);
  header.writeUInt32LE(4, 42);
  header.writeUInt32LE(samples.length / 4, 46);
  header.write('data', 50);
  header.writeUInt32LE(samples.length, 54);
  return Buffer.concat([header, samples]);
}

// Ctrl-C and the end of the N seconds both abort the capture; the loop below then ends.
const controller = new AbortController();
let reason = 'Done';
process.on('SIGINT', () => {
  reason = 'Stopped';
  controller.abort();
});

const chunks = [];
let samples = 0;
let peak = 0;
let started = 0;

function meter() {
  const elapsed = started ? (Date.now() - started) / 1000 : 0;
  const db = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
  const bars = Math.max(0, Math.min(40, Math.round((db + 60) * (40 / 60))));
  const level = Number.isFinite(db) ? `${db.toFixed(1).padStart(6)} dBFS` : '  -inf dBFS';
  process.stdout.write(`\r${elapsed.toFixed(1).padStart(5)} s  [${'#'.repeat(bars).padEnd(40)}] ${level}`);
  peak = 0;
}

async function main() {
  const capture = auricap.capture(bundleId, { signal: controller.signal });
  try {
    await capture.started;
  } catch (error) {
    // After a Ctrl-C that came first, the loop below ends at once and writes an empty file.
    if (!controller.signal.aborted) fail(`Could not capture ${bundleId}: ${error.message}`);
  }
  started = Date.now();
  const meterTimer = setInterval(meter, 100);
  const endTimer = setTimeout(() => controller.abort(), seconds * 1000);
  try {
    for await (const chunk of capture) {
      chunks.push(chunk);
      samples += chunk.length;
      for (const sample of chunk) peak = Math.max(peak, Math.abs(sample));
    }
  } catch (error) {
    reason = `The capture ended: ${error.message}`; // the stream stopped by itself, and why
  }
  clearInterval(meterTimer);
  clearTimeout(endTimer);
  meter();
  const bytes = Buffer.concat(chunks.map((chunk) => Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength)));
  fs.writeFileSync(out, wavFile(bytes));
  console.log(`\n${reason}: wrote ${out}, ${(samples / SAMPLE_RATE).toFixed(2)} s of audio`);
}

main();
