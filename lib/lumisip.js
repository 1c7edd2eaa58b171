'use strict';
// The package's lumisip: the add-on's seven exports, and frames(), an async iterator written over
// them that polls one client's grabFrame.
//
// How frames() knows that its client has become invalid, with nothing but those exports:
// - getFrameSize(id) answers null once the id names no client (a disconnect or stopAll
//   elsewhere); that is checked before every poll.
// - After stopAll the add-on numbers its clients from 1 again, so the id may come to name a newer
//   client of someone else's. The package's stopAll counts its calls, and an iterator whose client
//   a stopAll has ended neither polls nor disconnects that id again (a stopAll called on the
//   add-on's own export is seen only through getFrameSize).
// - grabFrame answers null alike for "no new frame" and "the client is not valid" (its server has
//   gone). So after `serverCheck` ms without a frame, and again every `serverCheck` ms while none
//   comes, frames() asks listServers() whether the server's uuid is still listed. Each ask holds
//   the JavaScript thread for listServers' 0.1 s, which is why it waits for a quiet spell.
const { setTimeout: sleep } = require('node:timers/promises');

const FRAMES_SIGNATURE =
  'frames(uuid: string, options?: { signal?: AbortSignal, interval?: number, reuse?: boolean, serverCheck?: number })';
const DISPLAY_FRAME_MS = 1000 / 60;
const SERVER_CHECK_MS = 1000;

function framesOptions(options = {}) {
  const bad = () => new TypeError(FRAMES_SIGNATURE);
  if (options === null || typeof options !== 'object') throw bad();
  const { signal, interval = DISPLAY_FRAME_MS, reuse = false, serverCheck = SERVER_CHECK_MS } = options;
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

  function frames(uuid, options) {
    if (typeof uuid !== 'string') throw new TypeError(FRAMES_SIGNATURE);
    const { signal, interval, reuse, serverCheck } = framesOptions(options);

    async function* poll() {
      if (signal?.aborted) return;
      const id = connectTo(uuid);
      const era = stops;
      // The add-on has no event yet for a client that went: its id is looked up before each poll.
      const ours = () => stops === era && addon.getFrameSize(id) !== null;
      // An abort lets the client go at once, also while the reader is away.
      const onAbort = () => ours() && addon.disconnect(id);
      signal?.addEventListener('abort', onAbort, { once: true });
      try {
        let target = null; // with `reuse`: the last frame's buffer, offered to the next grab
        let quietSince = Date.now(); // the last frame, or the last look at the directory
        while (!signal?.aborted && ours()) {
          const data = reuse && target ? addon.grabFrame(id, target) : addon.grabFrame(id);
          if (data !== null) {
            const { width, height } = addon.getFrameSize(id);
            if (reuse) target = data;
            quietSince = Date.now();
            yield { width, height, data };
            continue; // the reader asks again: a frame may be waiting already
          }
          // grabFrame's null does not yet tell "no new frame" from "server gone": ask the directory.
          if (Date.now() - quietSince >= serverCheck) {
            if (!listed(uuid)) return;
            quietSince = Date.now();
          }
          // The add-on has no event yet for a new frame: sleep until the next poll.
          try {
            await sleep(interval, undefined, { signal });
          } catch {
            return; // aborted
          }
        }
      } finally {
        signal?.removeEventListener('abort', onAbort);
        if (ours()) addon.disconnect(id);
      }
    }
    return poll();
  }

  return {
    initDirectory: addon.initDirectory,
    listServers: addon.listServers,
    connect: addon.connect,
    disconnect: addon.disconnect,
    grabFrame: addon.grabFrame,
    getFrameSize: addon.getFrameSize,
    stopAll,
    frames,
  };
}

module.exports = { lumisipFace, FRAMES_SIGNATURE };
