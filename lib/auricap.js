'use strict';
// The package's auricap: the add-on's six exports, and two JavaScript forms written over them,
// apps() (listApps as a promise) and capture() (start's chunks as an async iterator).
//
// start and stop are passed through unchanged (same arguments, result and exceptions); the face
// only takes note of them, so that a capture() learns that a later start replaced it or that a
// stop ended it. A capture() hears the end of its delivery from the add-on (start's onStop, after
// the last chunk): the platform's reason when the stream stopped by itself, none when a stop or a
// later start ended it.

const CAPTURE_SIGNATURE = 'capture(bundleId: string, options?: { signal?: AbortSignal, pid?: number })';
// What listApps' callback would carry for a failure without a description (the add-on already
// sends this text itself; an empty message is never taken for success).
const UNKNOWN_ERROR = 'Unknown capture error';
const REPLACED = 'Capture ended by a later capture or start';
// What the add-on reports for a stream that stopped by itself without a reason from the platform.
const STOPPED_BY_ITSELF = 'The capture stopped by itself';
// At most this many samples (2 s at 48 kHz) of chunks wait unread in a capture(); beyond that the
// oldest are dropped and counted, as the add-on does with those that wait for JavaScript.
const MAX_UNREAD_SAMPLES = 96000;

// The options of capture(), checked; a bad one throws the TypeError of its signature.
function captureOptions(options) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw new TypeError(CAPTURE_SIGNATURE);
  const { signal, pid } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw new TypeError(CAPTURE_SIGNATURE);
  if (pid !== undefined && !(Number.isInteger(pid) && pid >= 1 && pid <= 0x7fffffff)) {
    throw new TypeError(CAPTURE_SIGNATURE);
  }
  return { signal, pid };
}

// The samples of a chunk as a Float32Array over the chunk's own memory. The add-on's platforms are
// little-endian, as the chunks are, and the add-on's buffers start at offset 0; a buffer that did
// not start on a sample boundary would be copied.
function samplesOf(chunk) {
  const count = chunk.length >>> 2;
  if (chunk.byteOffset % 4 === 0) return new Float32Array(chunk.buffer, chunk.byteOffset, count);
  return new Float32Array(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + count * 4));
}

function auricapFace(addon) {
  // The capture() whose chunks the add-on delivers now, or null.
  let current = null;

  function replaced() {
    const previous = current;
    current = null;
    previous?.end(new Error(REPLACED));
  }

  function start() {
    const result = addon.start.apply(undefined, arguments);
    replaced(); // reached only when start took the call: a bad call leaves the capture running
    return result;
  }

  function stop() {
    const previous = current;
    current = null;
    const result = addon.stop.apply(undefined, arguments);
    previous?.end(null);
    return result;
  }

  function apps() {
    return new Promise((resolve, reject) => {
      addon.listApps((error, list) => {
        if (error === null && Array.isArray(list)) resolve(list);
        else reject(new Error(error ?? UNKNOWN_ERROR));
      });
    });
  }

  function capture(bundleId, options) {
    if (typeof bundleId !== 'string') throw new TypeError(CAPTURE_SIGNATURE);
    const { signal, pid } = captureOptions(options);

    const chunks = []; // delivered, not read yet
    let unread = 0; // their samples, each chunk counted as at least one
    const readers = []; // { resolve, reject } of next() calls waiting for a chunk
    let ended = false;
    let failure = null; // thrown once the chunks before it are read
    let replacedBy = null; // the error to end with once the add-on's delivery has ended
    let droppedByAddon = 0;
    let droppedHere = 0;
    let settleStart;
    const started = new Promise((resolve, reject) => (settleStart = { resolve, reject }));
    started.catch(() => {}); // a caller may iterate and never look at `started`

    // Hands out what there is to hand out: chunks first, then the end.
    function serve() {
      while (readers.length && chunks.length) {
        const value = chunks.shift();
        unread -= Math.max(value.length, 1);
        readers.shift().resolve({ value, done: false });
      }
      if (!ended || chunks.length) return;
      while (readers.length) {
        const reader = readers.shift();
        if (failure) {
          reader.reject(failure);
          failure = null;
        } else {
          reader.resolve({ value: undefined, done: true });
        }
      }
    }

    // Ends the iteration: after the chunks not read yet, then throwing `error` where given; with
    // `drop`, at once (a stop, an abort, leaving the loop).
    function finish(error, drop = false) {
      if (ended) return;
      ended = true;
      signal?.removeEventListener('abort', onAbort);
      if (error) failure = error;
      if (drop) {
        chunks.length = 0;
        unread = 0;
      }
      serve();
    }

    // Ends this capture, and the add-on's while it is still this one.
    function stopOwn() {
      if (current === handle) {
        current = null;
        addon.stop();
      }
      finish(null, true);
    }

    const onAbort = () => stopOwn();
    // A stop() ends the iteration at once; a later start once the add-on has delivered what this
    // one handed over (onStop below).
    const handle = {
      end: (error) => {
        if (error) replacedBy ??= error;
        else finish(null, true);
      },
    };

    const iterator = {
      started,
      get dropped() {
        return droppedByAddon + droppedHere;
      },
      next() {
        return new Promise((resolve, reject) => {
          readers.push({ resolve, reject });
          serve();
        });
      },
      return() {
        stopOwn();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };

    if (signal?.aborted) {
      settleStart.reject(signal.reason);
      finish(null, true);
      return iterator;
    }

    const onChunk = (chunk) => {
      if (ended) return;
      const samples = samplesOf(chunk);
      chunks.push(samples);
      unread += Math.max(samples.length, 1);
      while (unread > MAX_UNREAD_SAMPLES && chunks.length > 1) {
        unread -= Math.max(chunks.shift().length, 1);
        droppedHere++;
      }
      serve();
    };
    const onDone = (message) => {
      if (message === null) return settleStart.resolve();
      settleStart.reject(new Error(message));
      if (current === handle) {
        // A failed start keeps the add-on's audio channel open; let it go.
        current = null;
        addon.stop();
      }
      // Replaced before it started: the reader learns of the replacement once the delivery ends.
      if (!replacedBy) finish(new Error(message));
    };
    // The add-on's delivery for this start has ended: every chunk it handed over has come.
    const onStop = (reason) => {
      if (current === handle) {
        current = null;
        if (reason !== null) addon.stop(); // releases the stream that stopped, and with it the process
      }
      if (reason !== null) finish(new Error(reason));
      else finish(replacedBy);
    };
    const onDrop = (total) => {
      droppedByAddon = total;
    };

    addon.start(bundleId, onChunk, onDone, { pid, onStop, onDrop });
    replaced();
    current = handle;
    signal?.addEventListener('abort', onAbort, { once: true });
    return iterator;
  }

  return {
    hasPermission: addon.hasPermission,
    requestPermission: addon.requestPermission,
    listApps: addon.listApps,
    start,
    stop,
    isRunning: addon.isRunning,
    apps,
    capture,
  };
}

module.exports = { auricapFace, CAPTURE_SIGNATURE, REPLACED, STOPPED_BY_ITSELF, MAX_UNREAD_SAMPLES };
