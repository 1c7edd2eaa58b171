'use strict';
// The frame layouts that publishers use and what lumisip must make of them: plain references of
// the conversions to opaque RGBA, shared by the stand-in suites and the end-to-end suite. Layout
// names are PipeWire's and GStreamer's.

// Where R, G and B are in one pixel of each RGB layout, and its bytes.
const RGB_LAYOUTS = {
  RGBA: { bytes: 4, pick: [0, 1, 2] },
  RGBx: { bytes: 4, pick: [0, 1, 2] },
  BGRA: { bytes: 4, pick: [2, 1, 0] },
  BGRx: { bytes: 4, pick: [2, 1, 0] },
  xBGR: { bytes: 4, pick: [3, 2, 1] },
  xRGB: { bytes: 4, pick: [1, 2, 3] },
  RGB: { bytes: 3, pick: [0, 1, 2] },
  BGR: { bytes: 3, pick: [2, 1, 0] },
};
const YUV_LAYOUTS = ['NV12', 'I420', 'YUY2', 'UYVY'];
const LAYOUTS = [...Object.keys(RGB_LAYOUTS), ...YUV_LAYOUTS];

// The pixel-format value of a format without a Metal code: its four characters, first in the
// highest byte ("RGB" and "BGR" with a trailing space).
const fourCharacters = (name) => [...name.padEnd(4)].reduce((code, c) => code * 256 + c.charCodeAt(0), 0);

// What a frame of the layout reports as its pixel format, and how the frame log line shows it.
const pixelFormatOf = (layout) => ({ RGBA: 70, BGRA: 80 })[layout] ?? fourCharacters(layout);
const pixelFormatText = (layout) => String({ RGBA: 70, BGRA: 80 }[layout] ?? layout);

// The rows of each plane of a width x height frame and the bytes of a row that hold samples.
function planeSizes(layout, width, height) {
  const halfWidth = Math.ceil(width / 2);
  const halfHeight = Math.ceil(height / 2);
  if (layout in RGB_LAYOUTS) return [{ rows: height, rowBytes: width * RGB_LAYOUTS[layout].bytes }];
  if (layout === 'NV12')
    return [
      { rows: height, rowBytes: width },
      { rows: halfHeight, rowBytes: halfWidth * 2 },
    ];
  if (layout === 'I420') {
    return [
      { rows: height, rowBytes: width },
      { rows: halfHeight, rowBytes: halfWidth },
      { rows: halfHeight, rowBytes: halfWidth },
    ];
  }
  return [{ rows: height, rowBytes: halfWidth * 4 }];
}

// The exact conversion of a (Y, U, V) triple, each colour rounded to nearest: [R, G, B].
function yuvToRgb(Y, U, V, matrix = 'bt601', range = 'limited') {
  const kr = matrix === 'bt709' ? 0.2126 : 0.299;
  const kb = matrix === 'bt709' ? 0.0722 : 0.114;
  const kg = 1 - kr - kb;
  const limited = range === 'limited';
  const y = limited ? (Y - 16) / 219.0 : Y / 255.0;
  const u = (U - 128) / (limited ? 224.0 : 255.0);
  const v = (V - 128) / (limited ? 224.0 : 255.0);
  const byte = (value) => Math.min(255, Math.max(0, Math.floor(value * 255.0 + 0.5)));
  return [
    byte(y + 2 * (1 - kr) * v),
    byte(y - ((2 * (1 - kb) * kb) / kg) * u - ((2 * (1 - kr) * kr) / kg) * v),
    byte(y + 2 * (1 - kb) * u),
  ];
}

// The samples of pixel (x, y) of a YUV frame whose planes start at `offsets` with rows `strides`
// apart in `bytes`.
function yuvAt(layout, bytes, offsets, strides, x, y) {
  if (layout === 'I420') {
    const c = Math.floor(y / 2);
    const u = Math.floor(x / 2);
    return [
      bytes[offsets[0] + y * strides[0] + x],
      bytes[offsets[1] + c * strides[1] + u],
      bytes[offsets[2] + c * strides[2] + u],
    ];
  }
  if (layout === 'NV12') {
    const at = offsets[1] + Math.floor(y / 2) * strides[1] + Math.floor(x / 2) * 2;
    return [bytes[offsets[0] + y * strides[0] + x], bytes[at], bytes[at + 1]];
  }
  const group = offsets[0] + y * strides[0] + Math.floor(x / 2) * 4;
  const [y0, u, y1, v] = layout === 'YUY2' ? [0, 1, 2, 3] : [1, 0, 3, 2];
  return [bytes[group + (x % 2 ? y1 : y0)], bytes[group + u], bytes[group + v]];
}

// The straight colour of a premultiplied byte, as the conversion promises: rounded down, at most 255.
function straight(value, alpha) {
  if (alpha === 0 || alpha === 255) return value;
  return Math.min(255, Math.floor((value * 255) / alpha));
}

// The RGBA bytes a frame must come back as: { layout, width, height, bytes, strides?, offsets?,
// premultiplied?, matrix?, range? }, planes packed one after another unless strides and offsets
// say otherwise. RGB layouts keep their colours (premultiplied RGBA and BGRA are divided by
// alpha); YUV layouts follow the matrix and range, BT.601 limited by default.
function referenceRgba({ layout, width, height, bytes, strides, offsets, premultiplied = false, matrix, range }) {
  const sizes = planeSizes(layout, width, height);
  strides ??= sizes.map((size) => size.rowBytes);
  if (!offsets) {
    offsets = [];
    let next = 0;
    sizes.forEach((size, i) => {
      offsets.push(next);
      next += strides[i] * size.rows;
    });
  }
  const out = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      if (layout in RGB_LAYOUTS) {
        const { bytes: size, pick } = RGB_LAYOUTS[layout];
        const at = offsets[0] + y * strides[0] + x * size;
        const alpha = bytes[at + 3];
        for (let c = 0; c < 3; c++) {
          const value = bytes[at + pick[c]];
          out[o + c] = premultiplied && (layout === 'RGBA' || layout === 'BGRA') ? straight(value, alpha) : value;
        }
      } else {
        out.set(yuvToRgb(...yuvAt(layout, bytes, offsets, strides, x, y), matrix, range), o);
      }
      out[o + 3] = 255;
    }
  }
  return out;
}

// The bytes a texture (a Syphon frame read back) of `order` ('rgba' or 'bgra') must come back as:
// premultiplied colours divided by alpha.
function expectedRgba(bytes, order) {
  const layout = order === 'bgra' ? 'BGRA' : 'RGBA';
  return referenceRgba({ layout, width: bytes.length / 4, height: 1, bytes, premultiplied: true });
}

// The first pixel where two RGBA frames differ by more than `tolerance` in a byte, or null.
function firstDifference(actual, expected, tolerance = 0) {
  if (actual.length !== expected.length) return { length: actual.length, expected: expected.length };
  for (let i = 0; i < actual.length; i++) {
    if (Math.abs(actual[i] - expected[i]) > tolerance) {
      const p = i - (i % 4);
      return { pixel: p / 4, actual: [...actual.subarray(p, p + 4)], expected: [...expected.subarray(p, p + 4)] };
    }
  }
  return null;
}

module.exports = {
  RGB_LAYOUTS,
  YUV_LAYOUTS,
  LAYOUTS,
  fourCharacters,
  pixelFormatOf,
  pixelFormatText,
  planeSizes,
  yuvToRgb,
  straight,
  referenceRgba,
  expectedRgba,
  firstDifference,
};
