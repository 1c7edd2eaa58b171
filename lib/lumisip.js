'use strict';
// The package's lumisip: the add-on's exports, and two forms written over them: frames(), an
// async iterator over one client's frames, and watch(), the add-on's client events for callers
// that grab on their own schedule.
//
// frames() waits for the add-on's events (watch): "frame" when the client's newest frame changes,
// "gone" when it cannot deliver any more (its server has gone), "closed" when the add-on let it go
// (a disconnect or stopAll elsewhere, the end of the thread that connected it). Besides:
// - After stopAll the add-on numbers its clients from 1 again, so the id may come to name a newer
//   client of someone else's. The package's stopAll counts its calls, and an iterator or a watch
//   whose client a stopAll has ended neither grabs, watches nor disconnects that id again.
// - With a finite `serverCheck`, after that many ms without a frame (and as often while none
//   comes) frames() asks the directory, without holding the thread (servers()), whether the uuid
//   is still listed: for a macOS process whose main run loop does not run, where the directory
//   hears of a server's retirement only while it is let run.
const { setTimeout: sleep } = require('node:timers/promises');
const { performance } = require('node:perf_hooks');

const FRAMES_SIGNATURE =
  'frames(uuid: string, options?: { signal?: AbortSignal, interval?: number, reuse?: boolean, serverCheck?: number })';
const WATCH_SIGNATURE = "watch(clientId: number, listener: (event: 'frame' | 'gone' | 'closed') => void)";

function framesOptions(options = {}) {
  const bad = () => new TypeError(FRAMES_SIGNATURE);
  if (options === null || typeof options !== 'object') throw bad();
  const { signal, interval = 0, reuse = false, serverCheck = Infinity } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw bad();
  if (typeof reuse !== 'boolean') throw bad();
  if (typeof interval !== 'number' || typeof serverCheck !== 'number') throw bad();
  if (!(interval >= 0 && interval < Infinity))
    throw new RangeError(`frames: interval must be a finite number of ms, at least 0 (got ${interval})`);
  if (!(serverCheck > 0))
    throw new RangeError(`frames: serverCheck must be a number of ms above 0, or Infinity (got ${serverCheck})`);
  return { signal, interval, reuse, serverCheck };
}

function lumisipFace(addon) {
  const listed = (uuid) => addon.listServers().some((server) => server.uuid === uuid);
  let stops = 0; // the package's stopAll calls that have returned

  // The add-on's stopAll, as it is (arguments, result and exceptions), counted.
  function stopAll(...args) {
    const result = addon.stopAll(...args);
    stops++;
    return result;
  }

  // A new client of the server, or an Error that says why there is none.
  function connectTo(uuid) {
    let id = addon.connect(uuid);
    if (id === -1) {
      // The directory takes in servers only while listServers runs: let it, and try once more.
      // (The add-on does not tell a server it has not heard of yet from one that is not there.)
      const known = listed(uuid);
      id = addon.connect(uuid);
      if (id === -1) {
        throw new Error(known ? `Could not connect to the frame server ${uuid}` : `No frame server with uuid ${uuid}`);
      }
    }
    return id;
  }

  // The client's events, to `listener`, until close() or "closed"; null where the add-on has no
  // such client. `era` is the stopAll count the id belongs to (the current one by default).
  function watch(id, listener, era = stops) {
    if (typeof id !== 'number' || typeof listener !== 'function') throw new TypeError(WATCH_SIGNATURE);
    let open = true;
    const current = () => open && stops === era;
    const handle = {
      close() {
        if (current()) addon.unwatchClient(id);
        open = false;
      },
      ref() {
        if (current()) addon.refWatchClient(id, true);
        return handle;
      },
      unref() {
        if (current()) addon.refWatchClient(id, false);
        return handle;
      },
    };
    const watching = addon.watchClient(id, (event) => {
      if (event === 'closed') open = false;
      listener(event);
    });
    return watching ? handle : null;
  }

  function frames(uuid, options) {
    if (typeof uuid !== 'string') throw new TypeError(FRAMES_SIGNATURE);
    const { signal, interval, reuse, serverCheck } = framesOptions(options);

    async function* iterate() {
      if (signal?.aborted) return;
      const id = connectTo(uuid);
      const era = stops;
      let arrived = false; // a "frame" came since the last grab
      let gone = false; // the client cannot deliver any more
      let closed = false; // the add-on let the client go
      let wake = null; // resolves the wait for the next event
      const rouse = () => {
        const resolve = wake;
        wake = null;
        resolve?.();
      };
      const events = watch(
        id,
        (event) => {
          if (event === 'frame') arrived = true;
          else if (event === 'gone') gone = true;
          else closed = true;
          rouse();
        },
        era,
      );
      const ours = () => !closed && stops === era && addon.getFrameSize(id) !== null;
      // An abort lets the client go at once, also while the reader is away.
      const onAbort = () => {
        if (ours()) addon.disconnect(id);
        rouse();
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      // The next event, or `ms` (when given); the watch keeps the thread alive meanwhile.
      const nextEvent = (ms) =>
        new Promise((resolve) => {
          const timer = ms === undefined ? null : setTimeout(rouse, ms);
          events?.ref();
          wake = () => {
            if (timer) clearTimeout(timer);
            events?.unref();
            resolve();
          };
        });
      try {
        let target = null; // with `reuse`: the last frame's buffer, offered to the next grab
        let lastFrame = -Infinity; // performance.now() of the last frame given out
        let quietSince = Date.now(); // the last frame, or the last look at the directory
        while (!signal?.aborted && !gone && ours()) {
          const early = lastFrame + interval - performance.now();
          if (early > 0) {
            try {
              await sleep(early, undefined, { signal });
            } catch {
              return; // aborted
            }
            continue;
          }
          arrived = false;
          const data = reuse && target ? addon.grabFrame(id, target) : addon.grabFrame(id);
          if (data !== null) {
            const { width, height } = addon.getFrameSize(id);
            if (reuse) target = data;
            lastFrame = performance.now();
            quietSince = Date.now();
            yield { width, height, data };
            continue; // the reader asks again: a frame may be waiting already
          }
          if (arrived) continue;
          if (serverCheck === Infinity) {
            await nextEvent();
            continue;
          }
          const left = quietSince + serverCheck - Date.now();
          if (left > 0) {
            await nextEvent(left);
            continue;
          }
          const listed = (await addon.servers()).some((server) => server.uuid === uuid);
          if (!listed) return;
          quietSince = Date.now();
        }
      } finally {
        signal?.removeEventListener('abort', onAbort);
        if (ours()) {
          events?.close();
          addon.disconnect(id);
        }
      }
    }
    return iterate();
  }

  // The add-on's exports as they are, in its order (stopAll counted), and the two forms.
  const face = {};
  for (const [name, value] of Object.entries(addon)) {
    if (name !== 'simulator') face[name] = name === 'stopAll' ? stopAll : value;
  }
  face.frames = frames;
  face.watch = (id, listener) => watch(id, listener);
  return face;
}

module.exports = { lumisipFace, FRAMES_SIGNATURE, WATCH_SIGNATURE };
