'use strict';
// Records what one auricap capture reports.

// Starts a capture on `addon`. `chunks` collects every chunk; `outcome` resolves with the
// arguments of the first `done` call; `doneCalls` holds every call. With `options` (start's fourth
// argument; its own onStop and onDrop are replaced), `events` holds in order ['chunk', index],
// ['drop', total] and ['stop', reason], and `stopped` resolves with the reason of onStop.
function capture(addon, bundleId, options) {
  const record = { chunks: [], doneCalls: [], events: [] };
  let stopped;
  record.stopped = new Promise((resolve) => (stopped = resolve));
  const extra =
    options === undefined
      ? []
      : [
          {
            ...options,
            onStop: (reason) => {
              record.events.push(['stop', reason]);
              stopped(reason);
            },
            onDrop: (total) => record.events.push(['drop', total]),
          },
        ];
  record.outcome = new Promise((resolve) => {
    addon.start(
      bundleId,
      (chunk) => {
        record.chunks.push(chunk);
        if (options !== undefined) record.events.push(['chunk', record.chunks.length - 1]);
      },
      (...args) => {
        record.doneCalls.push(args);
        resolve(args);
      },
      ...extra,
    );
  });
  return record;
}

module.exports = { capture };
