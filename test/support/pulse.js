'use strict';
// What the end-to-end tests of auricap on Linux need: the build on the libpulse capture service,
// the tone player, a probe for a PulseAudio-protocol server, child processes and tone analysis.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { capture: recordCapture } = require('./capture');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');

const root = path.join(__dirname, '..', '..');
const modulePath = path.resolve(root, process.env.AURICAP || 'build/Release/auricap.node');
const playerPath = path.join(root, 'build', 'Release', 'auricap_tone_player');
const RATE = 48000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `predicate` every 5 ms (calling `poll` first, where given) for up to `timeout` ms.
async function waitFor(predicate, what, timeout = 8000, poll) {
  const until = Date.now() + timeout;
  while ((poll?.(), !predicate())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// What the promise settles with, or 'hangs' when that takes longer than `ms`.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, ms, 'hangs')));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Why the add-on cannot be run here at all, or null.
function notBuilt() {
  if (process.platform !== 'linux') return 'the libpulse capture service is built on Linux only';
  if (!fs.existsSync(modulePath) || !fs.existsSync(playerPath)) {
    return 'build/Release/auricap.node or the tone player is not built';
  }
  return null;
}

// Why no end-to-end test can run here, or null: asks the add-on itself, in a child process, for
// a listing from the server that the environment names.
function noServer() {
  const built = notBuilt();
  if (built) return built;
  const probe = spawnSync(
    process.execPath,
    ['-e', `require(${JSON.stringify(modulePath)}).listApps((e) => console.log(e ?? ''))`],
    { encoding: 'utf8', timeout: 10000 },
  );
  if (probe.error || probe.status !== 0) return `the probe failed: ${probe.error?.message ?? probe.stderr}`;
  const error = probe.stdout.trim();
  return error ? `no PulseAudio-protocol server reachable: ${error}` : null;
}

// Sends the tone players to a null sink of the tests' own on the session's server (through
// PULSE_SINK, which the players inherit), so that a desktop does not play the tests aloud. Where
// pactl cannot load it the players use the default sink. unload() takes the sink away again. Suites
// that may run at once on one server name sinks of their own, so that one's unload leaves the
// other's players playing.
function quietSink(name = 'auricap_tests') {
  const load = spawnSync('pactl', ['load-module', 'module-null-sink', `sink_name=${name}`, 'rate=48000'], {
    encoding: 'utf8',
    timeout: 5000,
  });
  if (load.status !== 0) return { unload() {} };
  process.env.PULSE_SINK = name;
  return {
    unload() {
      delete process.env.PULSE_SINK;
      spawnSync('pactl', ['unload-module', load.stdout.trim()], { timeout: 5000 });
    },
  };
}

// A running process whose standard output is read line by line.
// With `group`, it leads a process group of its own, which killGroup() ends whole.
function run(command, args, { env = process.env, group = false } = {}) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: group });
  const record = { child, lines: [], stderr: '', exited: null };
  readline.createInterface({ input: child.stdout }).on('line', (line) => record.lines.push(line));
  child.stderr.on('data', (data) => (record.stderr += data));
  record.exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve((record.exited = { code, signal })));
  });
  record.killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // the group has gone already
    }
  };
  record.stop = async () => {
    if (!record.exited) child.kill('SIGTERM');
    return record.exit;
  };
  return record;
}

// Starts a tone player and waits until every stream of it plays. `env` is merged into the
// environment (undefined removes a variable); `launchedFrom` makes it look launched from that desktop file, as GLib's launchers
// leave it in the environment of the process they start; `more` are further arguments of the player.
async function startPlayer({ name, id, freqs, nextFreq, bursts, env = {}, launchedFrom, more = [] }) {
  const args = ['--name', name, ...more];
  if (id) args.push('--id', id);
  for (const freq of freqs) args.push('--freq', String(freq));
  if (nextFreq) args.push('--next-freq', String(nextFreq));
  if (bursts) args.push('--bursts', String(bursts));
  const fullEnv = { ...process.env, ...env };
  for (const [name, value] of Object.entries(fullEnv)) if (value === undefined) delete fullEnv[name];
  let player;
  if (launchedFrom) {
    fullEnv.GIO_LAUNCHED_DESKTOP_FILE = launchedFrom;
    // The shell's pid is the player's: exec keeps it.
    player = run('/bin/sh', ['-c', 'GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec "$0" "$@"', playerPath, ...args], {
      env: fullEnv,
    });
  } else {
    player = run(playerPath, args, { env: fullEnv });
  }
  player.pid = player.child.pid;
  await waitFor(() => player.lines.includes('ready') || player.exited, `${name} to play`);
  if (player.exited) throw new Error(`${name} exited: ${player.stderr}`);
  return player;
}

// Starts a capture, with start's options where given, and records what it reports (see
// ./capture.js), with its samples on demand.
function capture(addon, bundleId, options) {
  const record = recordCapture(addon, bundleId, options);
  record.samples = () => samplesOf(record.chunks);
  return record;
}

function samplesOf(chunks) {
  const total = chunks.reduce((sum, chunk) => sum + chunk.length / 4, 0);
  const samples = new Float32Array(total);
  let at = 0;
  for (const chunk of chunks) {
    for (let i = 0; i + 4 <= chunk.length; i += 4) samples[at++] = chunk.readFloatLE(i);
  }
  return samples;
}

// The power of one frequency in the samples (Goertzel, Hann window); the samples are taken at
// 48 kHz, so a tone found at its own frequency was delivered at that rate.
function power(samples, freq) {
  const n = samples.length;
  const coeff = 2 * Math.cos((2 * Math.PI * freq) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i++) {
    const windowed = samples[i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)));
    const s0 = windowed + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return Math.max(0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// The strongest frequency between 50 Hz and 5 kHz, to 1 Hz.
function dominant(samples) {
  const strongest = (from, to, step) => {
    let best = from;
    for (let f = from; f <= to; f += step) if (power(samples, f) > power(samples, best)) best = f;
    return best;
  };
  const coarse = strongest(50, 5000, 10);
  return strongest(coarse - 10, coarse + 10, 1);
}

const db = (ratio) => 10 * Math.log10(ratio);

// 0.5 s of a capture's audio, after the first 0.2 s of its sound in which its recordings settle.
// (A capture's timeline begins with silence: until a new recording's first audio comes, which
// PipeWire's pulse server sends only once WirePlumber has linked it, it is silence.)
async function listen(record) {
  const settle = 0.2 * RATE;
  const window = 0.5 * RATE;
  const firstSound = (samples) => samples.findIndex((v) => Math.abs(v) > 0.001);
  let samples = new Float32Array(0);
  await waitFor(
    () => {
      samples = record.samples();
      const first = firstSound(samples);
      return first >= 0 && samples.length >= first + settle + window;
    },
    '0.7 s of sound',
    8000,
  );
  return samples.subarray(samples.length - window);
}

// Temporary folders made by the tests of this process, removed when it exits (a daemon that ran
// in one has been stopped by then).
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// A PulseAudio daemon of the test's own, on a private runtime folder, with a null sink.
async function privateServer() {
  const dir = tempDir('auricap-server-');
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir };
  delete env.PULSE_SERVER;
  const daemon = run(
    'pulseaudio',
    [
      '-n',
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      '--log-target=stderr',
      '-L',
      'module-native-protocol-unix',
      '-L',
      'module-null-sink rate=48000',
    ],
    { env },
  );
  const socket = path.join(dir, 'pulse', 'native');
  await waitFor(() => fs.existsSync(socket) || daemon.exited, 'the private server');
  if (daemon.exited) throw new Error(`pulseaudio exited: ${daemon.stderr}`);
  return { daemon, server: `unix:${socket}`, dir };
}

// The kind of PulseAudio-protocol server that the environment names: 'pulseaudio', or
// 'pipewire-pulse' for PipeWire's PulseAudio server; null where pactl cannot tell.
function serverKind(env = process.env) {
  const info = spawnSync('pactl', ['info'], { env, encoding: 'utf8', timeout: 5000 });
  const name = /^Server Name: (.*)$/m.exec(info.stdout ?? '')?.[1];
  if (!name) return null;
  return name.includes('PipeWire') ? 'pipewire-pulse' : 'pulseaudio';
}

const sessionScript = path.join(root, 'scripts', 'session.sh');

// A private session of that kind (scripts/session.sh), in a runtime folder of its own. `env` is
// the environment of a program that uses it and no other; pid(name) is the process id of one of
// its daemons ('pulseaudio', 'pipewire-pulse', ...); start() starts again what is not running;
// stop() ends it all. Run its clients in processes of their own: the add-on keeps its connection.
async function privateSession(kind) {
  const dir = tempDir(`auricap-session-${kind}-`);
  const script = (...args) =>
    new Promise((resolve, reject) => {
      const child = spawn('bash', [sessionScript, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      child.on('exit', (code) =>
        code === 0 ? resolve(output) : reject(new Error(`session.sh ${args.join(' ')}: ${output}`)),
      );
    });
  await script('start', kind, dir);
  const env = { ...process.env, PULSE_SERVER: undefined, PULSE_SINK: undefined, PIPEWIRE_RUNTIME_DIR: undefined };
  for (const line of (await script('env', dir)).trim().split('\n')) {
    const at = line.indexOf('=');
    env[line.slice(0, at)] = line.slice(at + 1);
  }
  const pid = (name) => {
    const lines = fs.readFileSync(path.join(dir, 'pids'), 'utf8').trim().split('\n');
    const found = lines
      .map((line) => line.split(' '))
      .filter(([n]) => n === name)
      .at(-1);
    if (!found) throw new Error(`no ${name} in the session`);
    return Number(found[1]);
  };
  return { dir, env, pid, start: () => script('start', kind, dir), stop: () => script('stop', dir) };
}

// Runs `script` in a fresh Node process, in which \`addon\` is auricap.node and \`pulse\` this
// module; `env` is added to the environment. Resolves with the lines it printed, parsed as JSON,
// once it exits; rejects when it fails or runs longer than `timeout` ms.
async function inProcess(script, { env = {}, timeout = 60000 } = {}) {
  const prelude = `const addon = require(${JSON.stringify(modulePath)}); const pulse = require(${JSON.stringify(__filename)});`;
  const child = run(process.execPath, ['-e', `${prelude}\n${script}`], {
    env: { ...process.env, ...env },
    group: true,
  });
  const exited = await within(child.exit, timeout);
  // A child that hangs or fails is ended with the players it started.
  if (exited === 'hangs' || exited.code !== 0) child.killGroup();
  if (exited === 'hangs' || exited.code !== 0) {
    throw new Error(
      `the child ${exited === 'hangs' ? 'hangs' : `exited with ${JSON.stringify(exited)}`}\n${child.lines.join('\n')}\n${child.stderr}`,
    );
  }
  return child.lines.map((line) => JSON.parse(line));
}

// Whether a PulseAudio daemon can be started here (privateServer's).
function hasPulseaudio() {
  return spawnSync('pulseaudio', ['--version'], { timeout: 5000 }).status === 0;
}

// The two ways a running capture stops by itself, as rows of a table: its player exits ("No such
// process"), or the server goes away ("Connection terminated": a private daemon of the row's own).
// `unreachable` and `unbuilt` are the suite's reasons to skip.
function stopsByItself({ unreachable, unbuilt }) {
  return [
    {
      what: 'the player exits',
      skip: unreachable,
      reason: 'No such process',
      setup: async () => ({ env: {} }),
      trigger: (ctx) => ctx.player.stop(),
    },
    {
      what: 'the server goes away',
      skip: unbuilt ?? (hasPulseaudio() ? null : 'pulseaudio is not installed'),
      reason: 'Connection terminated',
      setup: async () => {
        const { daemon, server } = await privateServer();
        return { env: { PULSE_SERVER: server, PULSE_SINK: undefined }, daemon };
      },
      trigger: (ctx) => ctx.daemon.stop(),
    },
  ];
}

// Runs `script` in a Node process of its own that captures a tone player of `name` and `id` in
// the row's setting (AURICAP_MODULE and AURICAP_TARGET tell it what to load and capture), waits
// for its first line ("done null"), stops the capture by the row's trigger, and answers how the
// process ended with its lines and standard error: { exited, lines, stderr }.
async function stopByItselfIn(row, script, { name, id }) {
  const ctx = await row.setup();
  try {
    ctx.player = await startPlayer({ name, id, freqs: [500], env: ctx.env });
    const watcher = run(process.execPath, ['-e', script], {
      env: { ...process.env, ...ctx.env, AURICAP_MODULE: modulePath, AURICAP_TARGET: id },
    });
    await waitFor(() => watcher.lines.length > 0 || watcher.exited, 'the capture to start');
    assert.deepEqual(watcher.lines, ['done null'], watcher.stderr);
    await row.trigger(ctx);
    const exited = await within(watcher.exit, 10000);
    if (exited === 'hangs') watcher.child.kill('SIGKILL');
    return { exited, lines: watcher.lines, stderr: watcher.stderr };
  } finally {
    await ctx.player?.stop();
    await ctx.daemon?.stop();
  }
}

module.exports = {
  modulePath,
  playerPath,
  RATE,
  sleep,
  waitFor,
  within,
  notBuilt,
  noServer,
  quietSink,
  run,
  startPlayer,
  capture,
  samplesOf,
  power,
  dominant,
  db,
  listen,
  tempDir,
  privateServer,
  inProcess,
  serverKind,
  privateSession,
  hasPulseaudio,
  stopsByItself,
  stopByItselfIn,
};
