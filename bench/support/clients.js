'use strict';
// What the PipeWire benchmarks (pipewire-frames.js, pipewire-events.js) measure a client by: CPU
// time by thread from /proc, and the GStreamer client that converts every frame to RGBA, their
// baseline:
//   gst-launch-1.0 pipewiresrc target-object=<serial> ! videoconvert ! video/x-raw,format=RGBA ! fakesink
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');
const support = require('../../test/support/pipewire');

const ticksPerSecond = 100; // USER_HZ, the unit of /proc times

// CPU seconds per thread name of this process so far.
function threadTimes() {
  const times = {};
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const used = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
      const key =
        Number(tid) === process.pid
          ? 'JavaScript thread'
          : name === 'lumisip-pipewir'
            ? 'PipeWire thread'
            : 'other threads';
      times[key] = (times[key] ?? 0) + used;
    } catch {
      // The thread ended while we looked.
    }
  }
  return times;
}

// CPU seconds of another process, all its threads, so far.
function processTime(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

// The GStreamer client of the publisher with that serial; resolves once its stream is running.
async function startGstreamerClient(serial) {
  const child = spawn(
    'gst-launch-1.0',
    [
      '-q',
      'pipewiresrc',
      `target-object=${serial}`,
      '!',
      'videoconvert',
      '!',
      'video/x-raw,format=RGBA',
      '!',
      'fakesink',
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const running = () => {
    let dump;
    try {
      dump = JSON.parse(spawnSync('pw-dump', { encoding: 'utf8', maxBuffer: 64 << 20 }).stdout || '[]');
    } catch {
      return false; // an object went away while pw-dump wrote it: ask again
    }
    const clients = new Set(
      dump.filter((o) => o.info?.props?.['application.process.id'] === child.pid).map((o) => o.id),
    );
    return dump.some(
      (o) =>
        o.type === 'PipeWire:Interface:Node' &&
        clients.has(o.info?.props?.['client.id']) &&
        o.info?.state === 'running',
    );
  };
  for (const until = Date.now() + 5000; !running(); await support.sleep(100)) {
    if (Date.now() > until || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error(`the GStreamer client did not start: ${errors}`);
    }
  }
  return child;
}

// Ends the GStreamer client with an interrupt, on which gst-launch-1.0 stops its pipeline and so
// hands the publisher's buffers back; ended by SIGTERM instead, it would leave one of them busy for
// good at times (the publisher then drew 50 of 60 frames/s in later rounds). SIGKILL after 5 s.
function stopGstreamerClient(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  return exited.finally(() => clearTimeout(timer));
}

// Times the calling process's main thread has gone to sleep and been woken since it started
// (its voluntary context switches): each sleep in the event loop, or on a lock, is one.
function mainThreadWakeups() {
  const status = fs.readFileSync(`/proc/self/task/${process.pid}/status`, 'utf8');
  return Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
}

module.exports = {
  threadTimes,
  processTime,
  percentile,
  startGstreamerClient,
  stopGstreamerClient,
  mainThreadWakeups,
};
