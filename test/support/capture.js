'use strict';
// Records what one auricap capture reports.

// Starts a capture on `addon`. `chunks` collects every chunk; `outcome` resolves with the
// arguments of the first `done` call; `doneCalls` holds every call.
function capture(addon, bundleId) {
  const record = { chunks: [], doneCalls: [] };
  record.outcome = new Promise((resolve) => {
    addon.start(
      bundleId,
      (chunk) => record.chunks.push(chunk),
      (...args) => {
        record.doneCalls.push(args);
        resolve(args);
      },
    );
  });
  return record;
}

module.exports = { capture };
