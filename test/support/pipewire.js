'use strict';
// Helpers of the end-to-end suite against a running PipeWire daemon: the lumisip build on the
// PipeWire frame service (LUMISIP names another build of it; the sanitizer run sets it), the test
// publisher (test/fixtures/lumisip-publisher.c) and its patterns, and GStreamer's PipeWire sink
// (gst-launch-1.0), the stock publisher.
//
// Where no daemon answers, the suites skip with the reason printed; with LUMISIP_E2E=required (CI)
// a missing daemon fails them instead.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { runNode } = require('./child');
const { planeSizes, referenceRgba } = require('./frames');

const root = path.join(__dirname, '..', '..');
const modulePath = path.resolve(root, process.env.LUMISIP || 'build/Release/lumisip.node');
const publisherPath = path.join(root, 'build', 'Release', 'lumisip_publisher');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The socket a client connects to, as libpipewire finds it.
function socketPath(env = process.env) {
  const remote = env.PIPEWIRE_REMOTE || 'pipewire-0';
  if (path.isAbsolute(remote)) return remote;
  const dir = env.PIPEWIRE_RUNTIME_DIR || env.XDG_RUNTIME_DIR || env.USERPROFILE;
  return dir ? path.join(dir, remote) : null;
}

// Whether something accepts connections on the daemon's socket (asked from a child process, so
// that the suites can decide before they register their tests).
function socketAnswers(file) {
  if (!file) return false;
  const probe = `require('node:net').connect(process.argv[1]).on('connect', () => process.exit(0)).on('error', () => process.exit(1))`;
  return spawnSync(process.execPath, ['-e', probe, file], { timeout: 5000 }).status === 0;
}

// Why lumisip.node or the test publisher cannot run here, or null.
function buildMissing() {
  if (process.platform !== 'linux') return 'lumisip on PipeWire is built on Linux only';
  if (!fs.existsSync(modulePath))
    return `${path.relative(root, modulePath)} is not built (pkg-config found no libpipewire-0.3)`;
  if (!fs.existsSync(publisherPath)) return 'build/Release/lumisip_publisher is not built';
  return null;
}

// Why the suites against the daemon cannot run here, or null when they can.
function daemonMissing() {
  const missing = buildMissing();
  if (missing) return missing;
  const socket = socketPath();
  if (!socketAnswers(socket)) return `no PipeWire daemon answers on ${socket ?? '(no runtime directory set)'}`;
  if (spawnSync('pw-dump', ['--version']).error) return 'pw-dump (pipewire-bin) is not installed';
  return null;
}

// Options for node:test: skip, with the reason printed, when `reason` is not null; where CI
// requires the end-to-end suite (LUMISIP_E2E=required), throw instead.
function e2eOptions(reason) {
  if (!reason) return {};
  if (process.env.LUMISIP_E2E === 'required') throw new Error(`the end-to-end suite is required, but ${reason}`);
  console.log(`skipped: ${reason}`);
  return { skip: reason };
}

let serial = 0;
// A name no other publisher on the daemon has.
const uniqueName = (label) => `lumisip-e2e-${process.pid}-${++serial}-${label}`;

// Starts the test publisher and resolves once its node exists. Options: name (required),
// description, app, appOn ('node' | 'client'), kind ('source' | 'stream'), width, height,
// format ('rgba' | 'bgra' | 'i420' | 'nv12' | 'yuy2' | 'uyvy'), rate, pad, offset, bad, static, matrix,
// range, resize ([width, height]), after, toggle; env for the child.
function startPublisher(options) {
  const args = ['--name', options.name];
  const add = (flag, value) => value !== undefined && args.push(flag, String(value));
  add('--description', options.description);
  add('--app', options.app);
  add('--app-on', options.appOn);
  add('--class', options.kind);
  if (options.width !== undefined) add('--size', `${options.width}x${options.height}`);
  add('--format', options.format);
  add('--rate', options.rate);
  add('--pad', options.pad);
  add('--offset', options.offset);
  add('--matrix', options.matrix);
  add('--range', options.range);
  if (options.resize) add('--resize', `${options.resize[0]}x${options.resize[1]}`);
  add('--after', options.after);
  if (options.bad) args.push('--bad');
  if (options.static) args.push('--static');
  if (options.toggle) args.push('--toggle');
  const child = spawn(publisherPath, args, { stdio: ['ignore', 'pipe', 'pipe'], env: options.env ?? process.env });
  let output = '';
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`publisher ${options.name} not ready: ${errors}`)), 5000);
    child.stdout.on('data', (d) => {
      output += d;
      if (/^ready \d+$/m.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`publisher ${options.name} exited (${code}): ${errors}`));
    });
  });
  return ready.then(() => ({
    child,
    name: options.name,
    // Stops it and resolves once it has exited.
    stop: () => {
      child.kill('SIGTERM');
      return exited;
    },
  }));
}

// The publisher's frame n in RGBA or BGRA before conversion: width x height pixels in `order`
// ('rgba' | 'bgra') of straight colours, header pixels 1-3 (the time stamp) left zero.
function publisherFrame(width, height, n, order) {
  const bytes = Buffer.alloc(width * height * 4);
  const put = (i, r, g, b, a) => {
    bytes[i] = order === 'bgra' ? b : r;
    bytes[i + 1] = g;
    bytes[i + 2] = order === 'bgra' ? r : b;
    bytes[i + 3] = a;
  };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      if (y === 0 && x === 0) put(i, n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, 255);
      else if (y === 0 && x <= 3) put(i, 0, 0, 0, 255);
      else put(i, (7 * x + 5 * n) & 0xff, (11 * y + 3 * n) & 0xff, (x + y + n) & 0xff, (3 * x + 5 * y + n) & 0xff);
    }
  }
  return bytes;
}

// The publisher's YUV frame (every frame the same) as planes packed one after another, for
// frames.referenceRgba: { layout, width, height, bytes }.
function publisherYuv(format, width, height) {
  const layout = format.toUpperCase();
  const sizes = planeSizes(layout, width, height);
  const planes = sizes.map((size) => Buffer.alloc(size.rows * size.rowBytes));
  const Y = (x, y) => (13 * x + 7 * y) & 0xff;
  const U = (u, v) => (11 * u + 5 * v + 64) & 0xff;
  const V = (u, v) => (7 * u + 3 * v + 128) & 0xff;
  const halfWidth = Math.ceil(width / 2);
  for (let y = 0; y < height; y++) {
    for (let u = 0; u < halfWidth; u++) {
      const v = Math.floor(y / 2);
      if (layout === 'YUY2' || layout === 'UYVY') {
        const group = planes[0].subarray(y * halfWidth * 4 + u * 4);
        const [y0, cu, y1, cv] = layout === 'YUY2' ? [0, 1, 2, 3] : [1, 0, 3, 2];
        [group[y0], group[y1], group[cu], group[cv]] = [Y(2 * u, y), Y(2 * u + 1, y), U(u, v), V(u, v)];
        continue;
      }
      for (const x of [2 * u, 2 * u + 1]) if (x < width) planes[0][y * width + x] = Y(x, y);
      if (y % 2) continue;
      if (layout === 'I420') {
        planes[1][v * halfWidth + u] = U(u, v);
        planes[2][v * halfWidth + u] = V(u, v);
      } else {
        planes[1][v * halfWidth * 2 + u * 2] = U(u, v);
        planes[1][v * halfWidth * 2 + u * 2 + 1] = V(u, v);
      }
    }
  }
  return { layout, width, height, bytes: Buffer.concat(planes) };
}

// The frame counter of a grabbed (converted, RGBA) frame.
const frameCounter = (rgba) => rgba[0] | (rgba[1] << 8) | (rgba[2] << 16);

// The publisher's time stamp of a grabbed frame, in CLOCK_MONOTONIC nanoseconds (a BigInt).
function frameTime(rgba) {
  const bytes = [4, 5, 6, 8, 9, 10, 12, 13].map((i) => BigInt(rgba[i]));
  return bytes.reduce((sum, byte, k) => sum | (byte << BigInt(8 * k)), 0n);
}

// What a grabbed frame of a publisher of `order` must be: frame n with its colours kept and every
// alpha 255, with the time stamp pixels as grabbed.
function expectedGrab(rgba, width, height, order) {
  const layout = order === 'bgra' ? 'BGRA' : 'RGBA';
  const expected = referenceRgba({
    layout,
    width,
    height,
    bytes: publisherFrame(width, height, frameCounter(rgba), order),
  });
  rgba.copy(expected, 4, 4, 16);
  return expected;
}

// ---- GStreamer's PipeWire sink, the stock publisher --------------------------------------------

// Why gst-launch-1.0 with the PipeWire sink and the raw-video parser cannot run here, or null.
function gstreamerMissing() {
  for (const element of ['pipewiresink', 'rawvideoparse', 'videotestsrc']) {
    // (`--exists` also asks for GStreamer's own version, which PipeWire's plugin does not carry.)
    const probe = spawnSync('gst-inspect-1.0', [element], { stdio: 'ignore' });
    if (probe.error) return 'gst-inspect-1.0 (gstreamer1.0-tools) is not installed';
    if (probe.status !== 0) return `the GStreamer element ${element} is not installed`;
  }
  return null;
}

// GStreamer's own layout of a raw frame (GstVideoInfo's default): rows padded to a multiple of 4
// bytes, and 4:2:0's Y plane rounded up to an even number of rows.
function gstreamerLayout(layout, width, height) {
  const up4 = (n) => Math.ceil(n / 4) * 4;
  const up2 = (n) => Math.ceil(n / 2) * 2;
  if (layout === 'I420' || layout === 'NV12') {
    const luma = up4(width);
    const chroma = layout === 'I420' ? up4(up2(width) / 2) : luma;
    const offsets = [0, luma * up2(height)];
    if (layout === 'I420') offsets.push(offsets[1] + chroma * (up2(height) / 2));
    const size = offsets.at(-1) + chroma * (up2(height) / 2);
    return { strides: layout === 'I420' ? [luma, chroma, chroma] : [luma, chroma], offsets, size };
  }
  const stride = up4(planeSizes(layout, width, 1)[0].rowBytes);
  return { strides: [stride], offsets: [0], size: stride * height };
}

// Starts `gst-launch-1.0 ... ! pipewiresink mode=provide` with a node of that name, and resolves
// once the daemon lists the node. With `frames` (Buffers of one frame each, in GStreamer's layout
// of `format` unless `strides` say otherwise) they are played in turn through filesrc and
// rawvideoparse at `rate` for `seconds`; with `source` (pipeline elements as arguments) that is
// played instead.
async function startGstreamer({
  name,
  format,
  width,
  height,
  frames,
  strides,
  rate = 30,
  seconds = 6,
  source,
  env = process.env,
}) {
  let file = null;
  let elements = source;
  if (frames) {
    file = path.join(os.tmpdir(), `${name}.raw`);
    const count = rate * seconds;
    fs.writeFileSync(file, Buffer.concat(Array.from({ length: count }, (_, i) => frames[i % frames.length])));
    elements = [
      'filesrc',
      `location=${file}`,
      '!',
      'rawvideoparse',
      `format=${format.toLowerCase()}`,
      `width=${width}`,
      `height=${height}`,
      `framerate=${rate}/1`,
    ];
    if (strides) elements.push(`plane-strides=<${strides.join(',')}>`, `frame-size=${frames[0].length}`);
  }
  const args = [
    '-q',
    ...elements,
    '!',
    'pipewiresink',
    'mode=provide',
    `stream-properties=props,node.name=${name},node.description=${name}`,
  ];
  const child = spawn('gst-launch-1.0', args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let gone = false;
  exited.then(() => (gone = true));
  const listed = () => {
    const dump = spawnSync('pw-dump', { encoding: 'utf8', maxBuffer: 64 << 20, env });
    return dump.status === 0 && dump.stdout.includes(`"node.name": "${name}"`);
  };
  const until = Date.now() + 5000;
  while (!listed()) {
    if (gone || Date.now() > until) {
      child.kill('SIGKILL');
      if (file) fs.rmSync(file, { force: true });
      throw new Error(`gst-launch-1.0 for ${name} did not publish: ${errors}`);
    }
    await sleep(50);
  }
  return {
    child,
    name,
    stop: async () => {
      if (!gone) child.kill('SIGTERM');
      await exited;
      if (file) fs.rmSync(file, { force: true });
    },
  };
}

// The daemon's objects, as pw-dump lists them. An object that goes away while pw-dump writes it
// can leave its output unparsable, so a dump that does not parse is taken again.
function dumpObjects() {
  for (let attempt = 1; ; attempt++) {
    const result = spawnSync('pw-dump', { encoding: 'utf8', maxBuffer: 64 << 20 });
    if (result.status !== 0) throw new Error(`pw-dump failed: ${result.stderr}`);
    try {
      return JSON.parse(result.stdout);
    } catch (error) {
      if (attempt === 5) throw error;
    }
  }
}

// The capture nodes that the process `pid` has on the daemon (pw-dump), by node id.
function captureNodesOf(pid) {
  const objects = dumpObjects();
  const clients = new Set(
    objects
      .filter((o) => o.type === 'PipeWire:Interface:Client' && o.info?.props?.['application.process.id'] === pid)
      .map((o) => o.id),
  );
  return objects
    .filter((o) => o.type === 'PipeWire:Interface:Node')
    .filter((o) => o.info?.props?.['media.class'] === 'Stream/Input/Video' && clients.has(o.info.props['client.id']))
    .map((o) => o.id);
}

// Runs a script in a fresh Node process in which `lumisip` is the build under test and `support`
// this module. Resolves with its exit code, signal, standard output and standard error.
function runChild(script, { timeout = 15000, env = process.env, onSpawn } = {}) {
  const prelude = `const lumisip = require(${JSON.stringify(modulePath)});\nconst support = require(${JSON.stringify(__filename)});\n`;
  return runNode(prelude + script, { env, replaceEnv: true, timeout, onSpawn });
}

// The environment of a process that finds no daemon: its runtime directory is a fresh, empty one.
function noDaemonEnv() {
  const env = { ...process.env, XDG_RUNTIME_DIR: fs.mkdtempSync(path.join(os.tmpdir(), 'lumisip-nodaemon-')) };
  delete env.PIPEWIRE_RUNTIME_DIR;
  delete env.PIPEWIRE_REMOTE;
  delete env.USERPROFILE;
  return env;
}

// The script that starts and stops private sessions for the tests and for .ci/run.
const sessionScript = path.join(root, 'scripts', 'session.sh');

// Runs scripts/session.sh with `args`; resolves once it has finished, fails with its output.
function session(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', [sessionScript, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', reject);
    child.on('exit', (code) =>
      code === 0 ? resolve(output) : reject(new Error(`session.sh ${args.join(' ')}: ${output}`)),
    );
  });
}

// Why a session of our own (session bus, PipeWire, WirePlumber) cannot be started here, or null.
function sessionMissing() {
  const missing = buildMissing();
  if (missing) return missing;
  for (const program of ['dbus-daemon', 'pipewire', 'wireplumber', 'pw-dump']) {
    if (spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0) return `${program} is not installed`;
  }
  return null;
}

// The environment in which PipeWire programs use the runtime directory `dir` and nothing else.
function runtimeEnv(dir) {
  const env = { ...process.env };
  for (const line of spawnSync('bash', [sessionScript, 'env', dir], { encoding: 'utf8' }).stdout.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  delete env.PIPEWIRE_RUNTIME_DIR;
  delete env.PIPEWIRE_REMOTE;
  return env;
}

// Starts a session bus, PipeWire and WirePlumber of their own in the runtime directory `dir`.
// `stopDaemon()` ends PipeWire and WirePlumber, `startDaemon()` starts them again on the same bus,
// `stop()` ends everything and removes `dir`.
async function startSession(dir) {
  await session('start', 'pipewire', dir);
  return {
    env: runtimeEnv(dir),
    stopDaemon: () => session('stop', dir, 'wireplumber', 'pipewire'),
    startDaemon: () => session('start', 'pipewire', dir),
    stop: () => session('stop', dir),
  };
}

// Ends what a session in `dir` left running, should the process that started it have died, and
// removes the directory.
function endSession(dir) {
  spawnSync('bash', [sessionScript, 'stop', dir], { stdio: 'ignore', timeout: 30000 });
  fs.rmSync(dir, { recursive: true, force: true });
}

module.exports = {
  modulePath,
  publisherPath,
  sleep,
  socketPath,
  buildMissing,
  daemonMissing,
  e2eOptions,
  uniqueName,
  startPublisher,
  publisherFrame,
  publisherYuv,
  frameCounter,
  frameTime,
  expectedGrab,
  gstreamerMissing,
  gstreamerLayout,
  startGstreamer,
  captureNodesOf,
  runChild,
  noDaemonEnv,
  sessionMissing,
  runtimeEnv,
  startSession,
  endSession,
};
