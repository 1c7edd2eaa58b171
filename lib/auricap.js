'use strict';
// The package's auricap: the add-on's six exports, and two JavaScript forms written over them,
// apps() (listApps as a promise) and capture() (start's chunks as an async iterator).
//
// start and stop are passed through unchanged (same arguments, result and exceptions); the face
// only takes note of them, so that a capture() learns that a later start replaced it or that a
// stop ended it. The add-on cannot tell JavaScript that a stream stopped by itself: a capture()
// asks isRunning() every STATE_POLL_MS while it runs.

const CAPTURE_SIGNATURE = 'capture(bundleId: string, options?: { signal?: AbortSignal })';
// What listApps' callback would carry for a failure without a description (the add-on already
// sends this text itself; an empty message is never taken for success).
const UNKNOWN_ERROR = 'Unknown capture error';
const REPLACED = 'Capture ended by a later capture or start';
const STOPPED_BY_ITSELF = 'The capture stopped by itself';
const STATE_POLL_MS = 100;
// How long an ended capture still takes in the chunks that were handed over before it ended; the
// add-on's channel delivers them on the next turns of the event loop.
// The add-on does not say yet when the last of them has arrived, so an ended capture waits this long.
const LATE_CHUNKS_MS = 20;

// The signal of an options object, checked; `signature` is the call's, for the TypeError.
function signalOption(options, signature) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') throw new TypeError(signature);
  const { signal } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw new TypeError(signature);
  return signal;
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
    const signal = signalOption(options, CAPTURE_SIGNATURE);

    const chunks = []; // delivered, not read yet
    const readers = []; // { resolve, reject } of next() calls waiting for a chunk
    let ended = false;
    let failure = null; // thrown once the chunks before it are read
    let poll = null;
    let lateTimer = null;
    let settleStart;
    const started = new Promise((resolve, reject) => (settleStart = { resolve, reject }));
    started.catch(() => {}); // a caller may iterate and never look at `started`

    // Hands out what there is to hand out: chunks first, then the end.
    function serve() {
      while (readers.length && chunks.length) readers.shift().resolve({ value: chunks.shift(), done: false });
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

    // Ends the capture. `error`: null to end at once, dropping what was not read (a stop, an
    // abort); otherwise the error to throw after the chunks that reached JavaScript before it,
    // with `late` also those still on their way.
    function end(error, late = false) {
      if (ended) return;
      clearInterval(poll);
      signal?.removeEventListener('abort', onAbort);
      if (lateTimer) {
        if (error) return; // an error is on its way already; a stop or an abort overrides it
        clearTimeout(lateTimer);
      }
      if (error && late) {
        // Kept referenced: it may be all that keeps the process alive for a waiting reader.
        lateTimer = setTimeout(() => finish(error), LATE_CHUNKS_MS);
        return;
      }
      finish(error);
    }

    function finish(error) {
      ended = true;
      if (error) failure = error;
      else chunks.length = 0;
      serve();
    }

    // Ends this capture, and the add-on's while it is still this one.
    function stopOwn() {
      if (current === handle) {
        current = null;
        addon.stop();
      }
      end(null);
    }

    const onAbort = () => stopOwn();
    const handle = { end: (error) => end(error, true) };

    const iterator = {
      started,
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
      finish(null);
      return iterator;
    }

    addon.start(
      bundleId,
      (chunk) => {
        if (ended) return;
        chunks.push(samplesOf(chunk));
        serve();
      },
      (message) => {
        if (message !== null) {
          settleStart.reject(new Error(message));
          if (current === handle) {
            // A failed start keeps the add-on's audio channel open; let it go.
            current = null;
            addon.stop();
          }
          end(new Error(message));
          return;
        }
        settleStart.resolve();
        if (ended || lateTimer) return;
        // The add-on has no event yet for a stream that stopped by itself: isRunning() is polled.
        poll = setInterval(() => {
          if (current === handle && !addon.isRunning()) {
            current = null;
            addon.stop(); // releases the stream that stopped, and with it the process
            end(new Error(STOPPED_BY_ITSELF), true);
          }
        }, STATE_POLL_MS);
        poll.unref();
      },
    );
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

module.exports = { auricapFace, CAPTURE_SIGNATURE, REPLACED, STOPPED_BY_ITSELF };
