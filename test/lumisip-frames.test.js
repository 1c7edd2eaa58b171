'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumisip, simulator, fresh, announce, expectedRgba } = require('./support/lumisip');
const {
  LAYOUTS,
  YUV_LAYOUTS,
  planeSizes,
  pixelFormatOf,
  pixelFormatText,
  referenceRgba,
  firstDifference,
  fourCharacters,
} = require('./support/frames');

const ORDER = { 70: 'rgba', 71: 'rgba', 80: 'bgra', 81: 'bgra' };

// A connected client of a new server.
function connected() {
  fresh();
  const server = announce({ name: 'Screen', appName: 'Painter', uuid: 'Server-A' });
  const id = lumisip.connect('Server-A');
  assert.equal(id, 1);
  return { server, id };
}

// A width x height frame whose bytes follow `pixel(index)`.
function frame(width, height, pixel) {
  const bytes = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) bytes.set(pixel(i), i * 4);
  return bytes;
}

function texturesBalanced() {
  const { texturesGiven, texturesReleased } = simulator.counters();
  assert.equal(texturesReleased, texturesGiven, 'every texture taken was released');
}

test('the first frame is logged, read back whole, converted and measured', () => {
  const { server, id } = connected();
  assert.deepEqual(lumisip.getFrameSize(id), { width: 0, height: 0 });
  assert.equal(lumisip.grabFrame(id), null, 'no frame yet');

  const bytes = frame(3, 2, (i) => [i * 10, 64, 128, i === 5 ? 0 : 128 + i * 20]);
  simulator.publishFrame(server, { pixelFormat: 80, width: 3, height: 2, bytes });
  const result = lumisip.grabFrame(id);
  assert.ok(Buffer.isBuffer(result));
  assert.deepEqual(result, expectedRgba(bytes, 'bgra'));
  assert.deepEqual(simulator.logLines(), ['[PELORA] lumisip frame: 3x2 pixelFormat=80']);
  assert.deepEqual(simulator.lastReadBack(), { bytesPerRow: 12, region: [0, 0, 0, 3, 2, 1], mipmapLevel: 0 });
  assert.deepEqual(lumisip.getFrameSize(id), { width: 3, height: 2 });
  assert.equal(lumisip.grabFrame(id), null, 'a frame is given out once');
  assert.deepEqual(lumisip.getFrameSize(id), { width: 3, height: 2 });
  texturesBalanced();
});

test('the log line follows the pixel format, not the size; a refused format is logged and used up', () => {
  const { server, id } = connected();
  const steps = [
    { format: 80, width: 2, height: 2, returns: true, log: '2x2 pixelFormat=80' },
    { format: 80, width: 4, height: 1, returns: true },
    { format: 70, width: 4, height: 1, returns: true, log: '4x1 pixelFormat=70' },
    { format: 80, width: 4, height: 1, returns: true, log: '4x1 pixelFormat=80' },
    { format: 72, width: 5, height: 5, returns: false, log: '5x5 pixelFormat=72' },
    { format: 72, width: 5, height: 5, returns: false },
    { format: 81, width: 1, height: 3, returns: true, log: '1x3 pixelFormat=81' },
    { format: 71, width: 2, height: 1, returns: true, log: '2x1 pixelFormat=71' },
  ];
  let size = { width: 0, height: 0 };
  for (const step of steps) {
    const logged = simulator.logLines().length;
    simulator.publishFrame(server, { pixelFormat: step.format, width: step.width, height: step.height });
    const result = lumisip.grabFrame(id);
    assert.equal(result !== null, step.returns, `format ${step.format}`);
    if (step.returns) size = { width: step.width, height: step.height };
    assert.deepEqual(lumisip.getFrameSize(id), size);
    assert.deepEqual(simulator.logLines().slice(logged), step.log ? [`[PELORA] lumisip frame: ${step.log}`] : []);
    assert.equal(lumisip.grabFrame(id), null, 'used up');
  }
  texturesBalanced();
});

test('exactly the formats 70, 71, 80 and 81 are accepted', () => {
  const { server, id } = connected();
  for (const format of [0, 1, 69, 70, 71, 72, 73, 79, 80, 81, 82, 90, 134, 2 ** 32 + 70]) {
    simulator.publishFrame(server, { pixelFormat: format, width: 1, height: 1, bytes: Buffer.from([1, 2, 3, 255]) });
    const result = lumisip.grabFrame(id);
    assert.equal(result !== null, format in ORDER, `format ${format}`);
  }
});

test('the worked pixels convert exactly, in every position of frames of any size', () => {
  const worked = [
    ['rgba', [128, 64, 0, 128], [255, 127, 0, 255]],
    ['bgra', [0, 64, 128, 128], [255, 127, 0, 255]],
    ['bgra', [100, 50, 25, 200], [31, 63, 127, 255]],
    ['rgba', [254, 127, 0, 254], [255, 127, 0, 255]],
    ['rgba', [1, 1, 1, 1], [255, 255, 255, 255]],
    ['rgba', [10, 20, 30, 0], [10, 20, 30, 255]],
    ['bgra', [10, 20, 30, 0], [30, 20, 10, 255]],
    ['bgra', [10, 20, 30, 255], [30, 20, 10, 255]],
    // A colour above its alpha is no valid premultiplied pixel: clamped, not wrapped.
    ['rgba', [200, 0, 0, 100], [255, 0, 0, 255]],
    ['rgba', [130, 0, 0, 128], [255, 0, 0, 255]],
  ];
  const { server, id } = connected();
  for (const [width, height] of [
    [1, 1],
    [3, 1],
    [5, 3],
    [7, 5],
    [33, 2],
    [64, 3],
  ]) {
    for (const [order, input, output] of worked) {
      const bytes = frame(width, height, (i) => (i % 2 ? input : [i & 0xff, 9, 200, 255]));
      simulator.publishFrame(server, { pixelFormat: order === 'rgba' ? 70 : 80, width, height, bytes });
      const result = lumisip.grabFrame(id);
      assert.equal(result.length, width * height * 4);
      for (let i = 1; i < width * height; i += 2) {
        assert.deepEqual(
          [...result.subarray(i * 4, i * 4 + 4)],
          output,
          `${order} ${input} at ${i} of ${width}x${height}`,
        );
      }
    }
  }
});

test('every (colour, alpha) pair converts as the plain formula gives, in both orders', () => {
  const { server, id } = connected();
  // Pixel a * 256 + c holds colour c, 255 - c and (c * 7) mod 256 over alpha a.
  const bytes = frame(256, 256, (i) => [i & 0xff, 255 - (i & 0xff), ((i & 0xff) * 7) & 0xff, i >> 8]);
  for (const format of [70, 80]) {
    simulator.publishFrame(server, { pixelFormat: format, width: 256, height: 256, bytes });
    const result = lumisip.grabFrame(id);
    assert.ok(result.equals(expectedRgba(bytes, ORDER[format])), `format ${format}`);
  }
});

test('rows come back packed, top row first; each result is a buffer of its own', () => {
  const { server, id } = connected();
  const bytes = frame(640, 480, (i) => [Math.floor(i / 640) & 0xff, (i % 640) & 0xff, 7, 255]);
  simulator.publishFrame(server, { pixelFormat: 70, width: 640, height: 480, bytes });
  const first = lumisip.grabFrame(id);
  assert.equal(first.length, 640 * 480 * 4);
  assert.ok(first.equals(bytes));
  first.fill(0);
  simulator.publishFrame(server, { pixelFormat: 70, width: 640, height: 480, bytes });
  assert.ok(lumisip.grabFrame(id).equals(bytes));
});

test('a vanished server, a missing texture and a frame too large to allocate give null', () => {
  const { server, id } = connected();
  simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 2 });
  assert.equal(lumisip.grabFrame(id).length, 16);

  simulator.failTextures(server, true);
  simulator.publishFrame(server, { pixelFormat: 70, width: 3, height: 3 });
  assert.equal(lumisip.grabFrame(id), null);
  simulator.failTextures(server, false);

  for (const [width, height] of [
    [65536, 65536],
    [2 ** 33, 2 ** 33],
    [2 ** 62, 4],
  ]) {
    simulator.publishFrame(server, { pixelFormat: 80, width, height });
    assert.equal(lumisip.grabFrame(id), null, `${width}x${height}`);
    assert.equal(lumisip.grabFrame(id), null, 'used up');
    assert.deepEqual(lumisip.getFrameSize(id), { width: 2, height: 2 });
  }

  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  simulator.retract(server);
  assert.equal(lumisip.grabFrame(id), null, 'the server has gone');
  assert.deepEqual(lumisip.getFrameSize(id), { width: 2, height: 2 });
  texturesBalanced();
});

test('grabFrame(id, target) writes into a Uint8Array of exactly the frame size and returns that object', () => {
  const { server, id } = connected();
  const bytes = frame(3, 2, (i) => [i * 10, 64, 128, i === 5 ? 0 : 128 + i * 20]);
  const expected = expectedRgba(bytes, 'bgra');
  const backing = new ArrayBuffer(40);
  const view = new Uint8Array(backing, 8, 24);
  for (const target of [Buffer.alloc(24, 0xee), Buffer.allocUnsafe(24), new Uint8Array(24).fill(0xee), view]) {
    simulator.publishFrame(server, { pixelFormat: 80, width: 3, height: 2, bytes });
    const result = lumisip.grabFrame(id, target);
    assert.equal(result, target, target.constructor.name);
    assert.deepEqual(Buffer.from(target.buffer, target.byteOffset, target.length), expected);
  }
  assert.deepEqual(
    [...new Uint8Array(backing, 0, 8), ...new Uint8Array(backing, 32)],
    new Array(16).fill(0),
    'nothing outside the view',
  );
  assert.deepEqual(lumisip.getFrameSize(id), { width: 3, height: 2 });

  // The idiom: keep what came back, so that a change of size replaces the kept buffer once.
  let kept = null;
  const seen = [];
  for (const [width, height] of [
    [3, 2],
    [3, 2],
    [2, 2],
    [2, 2],
    [4, 1],
  ]) {
    simulator.publishFrame(server, { pixelFormat: 70, width, height });
    const result = lumisip.grabFrame(id, kept);
    seen.push(result === kept);
    kept = result;
    assert.equal(kept.length, width * height * 4);
  }
  assert.deepEqual(seen, [false, true, false, true, true], "a 2x2 frame has the 4x1 frame's size");
  texturesBalanced();
});

test('any other second argument gets a new Buffer and is left as it was', () => {
  const { server, id } = connected();
  const bytes = frame(3, 2, (i) => [i, 2 * i, 3 * i, 100]);
  const expected = expectedRgba(bytes, 'rgba');
  const detached = new Uint8Array(24);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  assert.equal(detached.length, 0);
  const others = {
    'a Buffer one byte short': Buffer.alloc(23, 7),
    'a Buffer one byte long': Buffer.alloc(25, 7),
    'a zero-length Buffer': Buffer.alloc(0),
    'a detached Uint8Array': detached,
    'a Uint8ClampedArray': new Uint8ClampedArray(24).fill(7),
    'an Int8Array': new Int8Array(24).fill(7),
    'a Uint16Array of 24 bytes': new Uint16Array(12).fill(7),
    'a DataView of 24 bytes': new DataView(new ArrayBuffer(24)),
    'an ArrayBuffer of 24 bytes': new ArrayBuffer(24),
    'an array of 24 numbers': new Array(24).fill(7),
    'a number': 24,
    'a string': 'x'.repeat(24),
    null: null,
    undefined: undefined,
    'an object with a length': { length: 24 },
  };
  // The bytes of a view or an ArrayBuffer (none when detached), else the value as JSON.
  const contents = (value) => {
    if (!(value instanceof ArrayBuffer || ArrayBuffer.isView(value))) return JSON.stringify(value);
    const buffer = value.buffer ?? value;
    return buffer.byteLength === 0 ? '' : [...new Uint8Array(buffer)].join();
  };
  for (const [label, other] of Object.entries(others)) {
    const before = contents(other);
    simulator.publishFrame(server, { pixelFormat: 70, width: 3, height: 2, bytes });
    const result = lumisip.grabFrame(id, other);
    assert.ok(Buffer.isBuffer(result) && result !== other, label);
    assert.deepEqual(result, expected, label);
    assert.equal(contents(other), before, `${label} is unchanged`);
  }
  texturesBalanced();
});

test('a grab that fails leaves the target untouched and answers null', () => {
  const { server, id } = connected();
  const target = Buffer.alloc(16, 0xab);
  const untouched = Buffer.alloc(16, 0xab);
  const cases = [
    ['no new frame', () => {}],
    [
      'no texture',
      () => {
        simulator.failTextures(server, true);
        simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 2 });
      },
    ],
    [
      'a refused format',
      () => {
        simulator.failTextures(server, false);
        simulator.publishFrame(server, { pixelFormat: 72, width: 2, height: 2 });
      },
    ],
    [
      'a frame too large to allocate',
      () => simulator.publishFrame(server, { pixelFormat: 80, width: 2 ** 33, height: 2 ** 33 }),
    ],
    [
      'a vanished server',
      () => {
        simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 2 });
        simulator.retract(server);
      },
    ],
  ];
  for (const [label, setUp] of cases) {
    setUp();
    assert.equal(lumisip.grabFrame(id, target), null, label);
    assert.deepEqual(target, untouched, label);
  }
  assert.equal(lumisip.grabFrame(-1, target), null);
  assert.equal(lumisip.grabFrame('1', target), null);
  assert.deepEqual(target, untouched);
  texturesBalanced();
});

// A frame of `layout` in the service's memory: random samples, rows `pad` bytes longer than they
// need be, planes one after another from `offset` on.
function mappedFrame(layout, width, height, { pad = 0, offset = 0, seed = 1, ...rest } = {}) {
  const sizes = planeSizes(layout, width, height);
  const strides = sizes.map((size) => size.rowBytes + pad);
  const offsets = [];
  let next = offset;
  for (const [i, size] of sizes.entries()) {
    offsets.push(next);
    next += strides[i] * size.rows;
  }
  const bytes = Buffer.alloc(next);
  let state = seed;
  for (let i = 0; i < bytes.length; i++) bytes[i] = (state = (state * 1103515245 + 12345) >>> 0) >>> 16;
  return { layout, width, height, bytes, strides, offsets, ...rest };
}

function publishMapped(server, frame) {
  simulator.publishFrame(server, { pixelFormat: pixelFormatOf(frame.layout), ...frame });
}

test("a frame in the service's memory is converted from there in one pass, every layout as its reference", () => {
  const { server, id } = connected();
  for (const layout of LAYOUTS) {
    for (const [width, height, pad, offset] of [
      [1, 1, 0, 0],
      [7, 5, 3, 11],
      [33, 4, 8, 0],
      [64, 3, 0, 5],
    ]) {
      const label = `${layout} ${width}x${height} pad ${pad} offset ${offset}`;
      const frame = mappedFrame(layout, width, height, { pad, offset, seed: width + pad });
      const before = simulator.counters();
      publishMapped(server, frame);
      const result = lumisip.grabFrame(id);
      assert.ok(Buffer.isBuffer(result), label);
      // YUV within 1 of the exact value, as test/native/frame_convert_test.cc measures.
      const tolerance = YUV_LAYOUTS.includes(layout) ? 1 : 0;
      assert.equal(firstDifference(result, referenceRgba(frame), tolerance), null, label);
      const after = simulator.counters();
      assert.equal(after.mappedFrames, before.mappedFrames + 1, `${label}: converted from the service's memory`);
      assert.equal(after.readBacks, before.readBacks, `${label}: not read back`);
      assert.deepEqual(lumisip.getFrameSize(id), { width, height });
    }
  }
  assert.deepEqual(
    simulator.logLines(),
    LAYOUTS.map((layout) => `[PELORA] lumisip frame: 1x1 pixelFormat=${pixelFormatText(layout)}`),
  );
  texturesBalanced();
});

test('straight alpha keeps its colours; only a frame flagged premultiplied, or a texture, is divided by alpha', () => {
  const { server, id } = connected();
  const pixels = [64, 32, 16, 128, 200, 100, 50, 0, 10, 20, 30, 255];
  const cases = [
    ['straight RGBA', { layout: 'RGBA' }, [64, 32, 16, 255, 200, 100, 50, 255, 10, 20, 30, 255]],
    [
      'premultiplied RGBA',
      { layout: 'RGBA', premultiplied: true },
      [127, 63, 31, 255, 200, 100, 50, 255, 10, 20, 30, 255],
    ],
    ['straight BGRA', { layout: 'BGRA' }, [16, 32, 64, 255, 50, 100, 200, 255, 30, 20, 10, 255]],
    [
      'premultiplied BGRA',
      { layout: 'BGRA', premultiplied: true },
      [31, 63, 127, 255, 50, 100, 200, 255, 30, 20, 10, 255],
    ],
    [
      'RGBx, flagged or not',
      { layout: 'RGBx', premultiplied: true },
      [64, 32, 16, 255, 200, 100, 50, 255, 10, 20, 30, 255],
    ],
    ['an RGBA texture read back', {}, [127, 63, 31, 255, 200, 100, 50, 255, 10, 20, 30, 255]],
  ];
  for (const [label, mapping, expected] of cases) {
    simulator.publishFrame(server, { pixelFormat: 70, width: 3, height: 1, bytes: Buffer.from(pixels), ...mapping });
    assert.deepEqual([...lumisip.grabFrame(id)], expected, label);
  }
});

test('YUV follows the matrix and range given, and BT.601 limited range where none is', () => {
  const { server, id } = connected();
  // One 2 x 2 block of I420: Y 180, 16, 235, 100 under U 90, V 200.
  const bytes = Buffer.from([180, 16, 235, 100, 90, 200]);
  const grab = (colorimetry) => {
    simulator.publishFrame(server, {
      pixelFormat: fourCharacters('I420'),
      width: 2,
      height: 2,
      bytes,
      layout: 'I420',
      ...colorimetry,
    });
    return [...lumisip.grabFrame(id)];
  };
  const results = {};
  for (const matrix of ['bt601', 'bt709']) {
    for (const range of ['limited', 'full']) {
      const got = grab({ matrix, range });
      const want = referenceRgba({ layout: 'I420', width: 2, height: 2, bytes, matrix, range });
      assert.equal(firstDifference(Buffer.from(got), want, 1), null, `${matrix} ${range}`);
      results[`${matrix} ${range}`] = got.join();
    }
  }
  assert.equal(new Set(Object.values(results)).size, 4, 'each colorimetry gives other colours');
  assert.equal(grab({}).join(), results['bt601 limited'], 'none given');
  assert.equal(grab({ matrix: 'bt709' }).join(), results['bt709 limited'], 'a matrix alone');
  assert.equal(grab({ range: 'full' }).join(), results['bt601 full'], 'a range alone');
});

test('the frame log line shows a Metal code as its number and a four-character code as its characters', () => {
  const { server, id } = connected();
  const cases = [
    [70, '70'],
    [fourCharacters('BGRx'), 'BGRx'],
    [fourCharacters('RGB'), 'RGB'],
    [fourCharacters('I420'), 'I420'],
    [0x41424300, String(0x41424300)], // a NUL is no character
    [0x20202020, String(0x20202020)], // nor are spaces alone
    [2 ** 32 + 0x42475278, String(2 ** 32 + 0x42475278)], // five bytes
    [0xffffff, String(0xffffff)],
  ];
  for (const [format, text] of cases) {
    simulator.publishFrame(server, {
      pixelFormat: format,
      width: 1,
      height: 1,
      bytes: Buffer.from([1, 2, 3, 4]),
      layout: 'RGBA',
    });
    const logged = simulator.logLines().length;
    assert.ok(lumisip.grabFrame(id), text);
    assert.deepEqual(simulator.logLines().slice(logged), [`[PELORA] lumisip frame: 1x1 pixelFormat=${text}`]);
  }
});

test('a server none of whose formats can be taken: one line naming them, and null as from an invalid client', () => {
  fresh();
  const server = announce({ name: 'Camera', uuid: 'cam' });
  const first = lumisip.connect('cam');
  const second = lumisip.connect('cam');
  simulator.publishFrame(server, { pixelFormat: 70, width: 1, height: 1 });
  assert.ok(lumisip.grabFrame(first), 'a frame before the offer is known');
  simulator.refuseFormats(server, ['GRAY8', 'mjpg']);
  simulator.publishFrame(server, { pixelFormat: 70, width: 2, height: 2 });
  for (let i = 0; i < 3; i++) {
    assert.equal(lumisip.grabFrame(first), null);
    assert.equal(lumisip.grabFrame(second), null);
  }
  const line = '[PELORA] lumisip frame: no format in common, offered=GRAY8,mjpg';
  assert.deepEqual(simulator.logLines(), ['[PELORA] lumisip frame: 1x1 pixelFormat=70', line, line], 'once per client');
  assert.deepEqual(lumisip.getFrameSize(first), { width: 1, height: 1 });
  assert.deepEqual(lumisip.getFrameSize(second), { width: 0, height: 0 });
});

test('a mapped frame goes into a target of its size too', () => {
  const { server, id } = connected();
  const frame = mappedFrame('NV12', 6, 4, { pad: 2 });
  const target = Buffer.alloc(6 * 4 * 4);
  publishMapped(server, frame);
  assert.equal(lumisip.grabFrame(id, target), target);
  assert.equal(firstDifference(target, referenceRgba(frame), 1), null);
});
