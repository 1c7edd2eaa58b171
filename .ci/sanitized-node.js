// Loaded into every Node process of a sanitizer run (.ci/run gives it to Node through NODE_OPTIONS):
// Node is not instrumented, so each Node process is started with the sanitizer's runtime preloaded
// by the script that SANITIZED_NODE names, and this makes that script the process's execPath, so
// that the Node processes it starts (the test runner's files, the tests' children) get the runtime
// too. Other programs that the tests start (shells, players, publishers, pactl, gdb) see no preload:
// many do not run under it.
'use strict';
if (process.env.SANITIZED_NODE) {
  process.execPath = process.env.SANITIZED_NODE;
  delete process.env.LD_PRELOAD;
}
