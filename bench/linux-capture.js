'use strict';
// auricap.node on a PulseAudio-protocol server (PulseAudio, or PipeWire's pulse server), with
// tone players as the applications. Prints, for captures of one player:
//   chunks: how many samples the chunks that reach pcmCallback hold;
//   latency: from the moment a burst's first sample is due to play (the player's estimate: the
//            time of the write that carries it plus its stream's latency then) to the pcmCallback
//            call whose chunk holds it; and from that write itself;
//   isolation: the tone of a second player in the capture, in dB against the captured tone;
//   wake-ups: how often the libpulse loop thread ("auricap-pulse") woke while capturing (its
//             voluntary context switches per second);
//   CPU: the capturing process's CPU time while capturing, as a share of one core, against the
//        same process idle for as long (the baseline, measured in the same run), and per thread;
//        against `parec --monitor-stream` recording the same stream in the same format and
//        fragment size (stereo float32 at 48 kHz, 10 ms) for as many seconds: the capture's CPU
//        less the idle baseline, over parec's (the goal: at most 1.8); and against what a user
//        writes by hand, a Node process that runs that parec and reads its output from a pipe:
//        over the CPU of both processes (the goal: at most 0.5).
// The CPU is measured in rounds (bench/support/rounds.js): in each, the capture (followed by the
// idle baseline) and the two others take turns, the capture first in one round and last in the
// next; never two at once, since a second monitor of one sink input changes what PipeWire's
// pulse server delivers to both. Each CPU figure is printed as its median with the range over
// the rounds; chunk sizes, isolation and per-thread CPU are taken over every round's capture, the
// latency from one capture after the rounds.
// The server is the one the environment names (XDG_RUNTIME_DIR or PULSE_SERVER); with
// --servers, private sessions of each kind named (scripts/session.sh), one after the other, and
// then a table of the figures above for each.
// Usage: node bench/linux-capture.js [--rounds N] [--seconds S] [--servers pulseaudio,pipewire-pulse]
//        (default 5 rounds of 6 s per turn)
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');
const {
  noServer,
  quietSink,
  modulePath,
  startPlayer,
  capture,
  power,
  db,
  samplesOf,
  sleep,
  serverKind,
} = require('../test/support/pulse');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const secondsArg = process.argv.indexOf('--seconds');
const SECONDS = secondsArg > 0 ? Number(process.argv[secondsArg + 1]) : 6;
const ROUNDS = roundsOption(5);
const BURST_PERIOD_MS = 250;
const GOAL = 1.8;
const PIPE_GOAL = 0.5;
const serversArg = process.argv.indexOf('--servers');

const unavailable = serversArg > 0 ? null : noServer();
if (unavailable) {
  console.error(`linux-capture: ${unavailable}`);
  process.exit(1);
}
const addon = serversArg > 0 ? null : require(modulePath);
const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the player's times

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};

// CPU seconds (the scheduler's count) and wake-ups (voluntary context switches) of this
// process's threads, by name.
function threadTimes() {
  const times = {};
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const name = fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim();
      const seconds = Number(fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e9;
      const wakeups = Number(
        /voluntary_ctxt_switches:\s*(\d+)/.exec(fs.readFileSync(`/proc/self/task/${tid}/status`, 'utf8'))[1],
      );
      const entry = (times[name] ??= { seconds: 0, wakeups: 0 });
      entry.seconds += seconds;
      entry.wakeups += wakeups;
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return times;
}

// CPU seconds of every thread of a process so far, from the scheduler's own count (nanoseconds).
function processCpu(pid) {
  let ns = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return ns / 1e9;
}

// parec recording the monitor of one sink input, as the capture records it, into nothing.
function startParec(playerPid) {
  return spawn('parec', parecArgs(sinkInputOf(playerPid)), { stdio: ['ignore', 'ignore', 'inherit'] });
}

function sinkInputOf(playerPid) {
  const inputs = JSON.parse(spawnSync('pactl', ['--format=json', 'list', 'sink-inputs'], { encoding: 'utf8' }).stdout);
  const input = inputs.find((entry) => entry.properties['application.process.id'] === String(playerPid));
  if (!input) throw new Error('the player has no sink input');
  return input.index;
}

function parecArgs(sinkInput) {
  return [
    `--monitor-stream=${sinkInput}`,
    '--format=float32le',
    '--rate=48000',
    '--channels=2',
    '--latency-msec=10',
    '--raw',
  ];
}

// What a user writes by hand: a Node process that runs parec and takes its output from a pipe,
// here as mono float32 samples in a new array per read, as pcmCallback's chunks are. It prints
// parec's pid once parec runs.
const PIPE_READER = `
const { spawn } = require('node:child_process');
const parec = spawn('parec', JSON.parse(process.argv[1]), { stdio: ['ignore', 'pipe', 'inherit'] });
console.log(parec.pid);
let rest = Buffer.alloc(0);
let frames = 0;
parec.stdout.on('data', (data) => {
  const bytes = rest.length ? Buffer.concat([rest, data]) : data;
  const whole = bytes.length - (bytes.length % 8);
  const stereo = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + whole));
  const mono = new Float32Array(stereo.length / 2);
  for (let i = 0; i < mono.length; i++) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2;
  frames += mono.length;
  rest = bytes.subarray(whole);
});
process.on('SIGTERM', () => { parec.kill('SIGTERM'); process.exit(0); });
`;

function cpuShare(usage, wallNs) {
  return (usage.user + usage.system) / 1000 / (Number(wallNs) / 1e6);
}

// The sizes of the chunks (in samples) and, for each whole second after the first, the other
// player's tone against the captured one, in dB.
function chunkFigures(chunks) {
  const sizes = chunks.map((chunk) => chunk.length / 4);
  const samples = samplesOf(chunks);
  const windows = [];
  for (let at = 48000; at + 48000 <= samples.length; at += 48000) {
    const second = samples.subarray(at, at + 48000);
    windows.push(db(power(second, 1000) / power(second, 440)));
  }
  return { sizes, windows };
}

// The capture's turn: a capture of the steady player for SECONDS, then this process idle for as
// long. Answers both CPU shares, the chunks' sizes, the isolation of each one-second window, and
// the CPU and wake-ups per thread while capturing. The chunks themselves are let go here, so that
// the heap does not grow from round to round (a collection of it in an idle window would count
// against the baseline).
async function captureTurn() {
  const running = capture(addon, 'org.pelora.BenchTone');
  const [error] = await running.outcome;
  if (error) throw new Error(`start: ${error}`);
  await sleep(300);
  const threadsBefore = threadTimes();
  const cpuBefore = process.cpuUsage();
  const wallBefore = now();
  await sleep(SECONDS * 1000);
  const cpu = cpuShare(process.cpuUsage(cpuBefore), now() - wallBefore);
  const threadsAfter = threadTimes();
  addon.stop();
  const figures = chunkFigures(running.chunks);
  running.chunks.length = 0;
  const threads = {};
  for (const name of Object.keys(threadsAfter)) {
    const before = threadsBefore[name] ?? { seconds: 0, wakeups: 0 };
    threads[name] = {
      seconds: threadsAfter[name].seconds - before.seconds,
      wakeups: threadsAfter[name].wakeups - before.wakeups,
    };
  }

  // The baseline: the same process, idle for as long.
  await sleep(300);
  const idleBefore = process.cpuUsage();
  const idleWall = now();
  await sleep(SECONDS * 1000);
  const idle = cpuShare(process.cpuUsage(idleBefore), now() - idleWall);
  return { cpu, idle, ...figures, threads };
}

// parec's turn: it records the same stream for SECONDS; answers its CPU share.
async function parecTurn(playerPid) {
  const parec = startParec(playerPid);
  const exited = new Promise((resolve) => parec.once('exit', resolve));
  try {
    await sleep(1000); // its recording settles
    const before = processCpu(parec.pid);
    const wall = now();
    await sleep(SECONDS * 1000);
    return (processCpu(parec.pid) - before) / (Number(now() - wall) / 1e9);
  } finally {
    parec.kill('SIGTERM');
    await exited;
  }
}

// The Node process's turn: it reads parec's output for SECONDS; answers the CPU share of both.
async function pipeTurn(playerPid) {
  const reader = spawn(process.execPath, ['-e', PIPE_READER, JSON.stringify(parecArgs(sinkInputOf(playerPid)))], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => reader.once('exit', resolve));
  try {
    const parecPid = await new Promise((resolve, reject) => {
      reader.stdout.once('data', (data) => resolve(Number(String(data).trim())));
      reader.once('exit', () => reject(new Error('the pipe reader exited')));
    });
    await sleep(1000); // its recording settles
    const cpu = () => processCpu(reader.pid) + processCpu(parecPid);
    const before = cpu();
    const wall = now();
    await sleep(SECONDS * 1000);
    return (cpu() - before) / (Number(now() - wall) / 1e9);
  } finally {
    reader.kill('SIGTERM');
    await exited;
  }
}

// A capture of the burst player: from each burst's due play time, and from its write, to the
// pcmCallback call whose chunk holds its first sample, in ms.
async function latencyCapture(bursts) {
  const timed = [];
  await new Promise((resolve, reject) => {
    addon.start(
      'org.pelora.BenchBursts',
      (chunk) => {
        timed.push({ at: now(), floats: samplesOf([chunk]) });
      },
      (e) => (e ? reject(new Error(e)) : resolve()),
    );
  });
  await sleep(Math.max(3000, SECONDS * 300));
  addon.stop();
  const onsets = bursts.lines
    .filter((line) => line.startsWith('onset '))
    .map((line) => line.split(' ').slice(1).map(BigInt));
  const latencies = [];
  const fromWrite = [];
  let quiet = 0;
  for (const { at, floats } of timed) {
    for (const value of floats) {
      const loud = Math.abs(value) > 0.02;
      if (loud && quiet >= 4800) {
        // A burst begins in this chunk: the newest onset the player had made due before it.
        const due = onsets.filter(([, play]) => play < at).at(-1);
        if (due) {
          latencies.push(Number(at - due[1]) / 1e6);
          fromWrite.push(Number(at - due[0]) / 1e6);
        }
      }
      quiet = loud ? 0 : quiet + 1;
    }
  }
  return { latencies, fromWrite };
}

async function main() {
  const players = [];
  const sink = quietSink();
  try {
    const steady = await startPlayer({ name: 'Bench tone', id: 'org.pelora.BenchTone', freqs: [440] });
    const other = await startPlayer({ name: 'Bench other', id: 'org.pelora.BenchOther', freqs: [1000] });
    const bursts = await startPlayer({
      name: 'Bench bursts',
      id: 'org.pelora.BenchBursts',
      freqs: [440],
      bursts: BURST_PERIOD_MS,
    });
    players.push(steady, other, bursts);
    // PulseAudio's null sink passes nothing to monitors for about 2 s after it resumes for a new
    // stream; wait that out, so that the figures are those of a capture in its steady state.
    await sleep(3000);

    const rounds = await interleave(ROUNDS, {
      subject: captureTurn,
      baseline: async () => ({ parec: await parecTurn(steady.pid), pipe: await pipeTurn(steady.pid) }),
    });
    const { latencies, fromWrite } = await latencyCapture(bursts);

    const sizes = new Map();
    const windows = [];
    const threads = {};
    let chunkCount = 0;
    for (const { subject } of rounds) {
      chunkCount += subject.sizes.length;
      for (const size of subject.sizes) sizes.set(size, (sizes.get(size) ?? 0) + 1);
      windows.push(...subject.windows);
      for (const [name, { seconds, wakeups }] of Object.entries(subject.threads)) {
        const entry = (threads[name] ??= { seconds: 0, wakeups: 0 });
        entry.seconds += seconds;
        entry.wakeups += wakeups;
      }
    }
    const percent = (pick) => formatRatio(summarize(rounds.map((r) => 100 * pick(r))));
    const ratio = (pick) => formatRatio(summarize(rounds.map(pick)));
    console.log(
      `capture of one 440 Hz player, ${ROUNDS} rounds of ${SECONDS} s, ${chunkCount} chunks; CPU figures as median (range)`,
    );
    console.log(
      `  chunk sizes (samples: count): ${[...sizes]
        .sort((a, b) => b[1] - a[1])
        .map(([s, n]) => `${s}: ${n}`)
        .join(', ')}`,
    );
    console.log(
      `  latency, due to play -> pcmCallback, ms: median ${percentile(latencies, 50).toFixed(1)}, ` +
        `p95 ${percentile(latencies, 95).toFixed(1)}, max ${Math.max(...latencies).toFixed(1)} (${latencies.length} bursts)`,
    );
    console.log(
      `  latency, player's write -> pcmCallback, ms: median ${percentile(fromWrite, 50).toFixed(1)}, ` +
        `max ${Math.max(...fromWrite).toFixed(1)}`,
    );
    const worst = Math.max(...windows);
    console.log(
      `  isolation: the other player's 1000 Hz tone at ${Number.isFinite(worst) ? worst.toFixed(1) : '-inf'} dB ` +
        `against the captured tone (worst of ${windows.length} one-second windows)`,
    );
    console.log(
      `  CPU while capturing, % of one core: ${percent((r) => r.subject.cpu)}; idle baseline ` +
        `${percent((r) => r.subject.idle)}; ratio ${ratio((r) => r.subject.cpu / r.subject.idle)}`,
    );
    const less = (r) => r.subject.cpu - r.subject.idle;
    const loopWakeups = (r) => (r.subject.threads['auricap-pulse']?.wakeups ?? 0) / SECONDS;
    const figures = {
      server: serverKind(),
      latency: percentile(latencies, 50),
      wakeups: summarize(rounds.map(loopWakeups)),
      parec: summarize(rounds.map((r) => less(r) / r.baseline.parec)),
      pipe: summarize(rounds.map((r) => less(r) / r.baseline.pipe)),
    };
    console.log(
      `  CPU against parec --monitor-stream on the same stream, % of one core: capture less idle ` +
        `${percent(less)}, parec ${percent((r) => r.baseline.parec)}; ` +
        `ratio ${formatRatio(figures.parec)} (goal: at most ${GOAL.toFixed(2)})`,
    );
    console.log(
      `  CPU against a Node process reading that parec from a pipe, % of one core: both processes ` +
        `${percent((r) => r.baseline.pipe)}; ratio ${formatRatio(figures.pipe)} (goal: at most ${PIPE_GOAL.toFixed(2)})`,
    );
    console.log(`  loop thread wake-ups per second: ${formatRatio(figures.wakeups, 0)} (goal: at most 100)`);
    if (process.argv.includes('--json')) console.log(`figures ${JSON.stringify(figures)}`);
    const total = ROUNDS * SECONDS;
    const perThread = Object.entries(threads)
      .map(([name, { seconds, wakeups }]) => [name, seconds / total, wakeups / total])
      .filter(([, share]) => share > 0.0001)
      .sort((a, b) => b[1] - a[1]);
    console.log(
      `  per thread while capturing, over all rounds, % of one core (wake-ups per second): ${perThread.map(([n, s, w]) => `${n} ${(s * 100).toFixed(2)} (${Math.round(w)})`).join(', ')}`,
    );
  } finally {
    addon.stop();
    await Promise.all(players.map((player) => player.stop()));
    sink.unload();
  }
}

// With --servers: this benchmark in a private session of each kind, in turn, and the table of
// what each printed.
async function acrossServers(kinds) {
  const path = require('node:path');
  const os = require('node:os');
  const root = path.join(__dirname, '..');
  const script = path.join(root, 'scripts', 'session.sh');
  const args = process.argv.slice(2).filter((_, i, all) => all[i] !== '--servers' && all[i - 1] !== '--servers');
  const rows = [];
  for (const kind of kinds) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-bench-'));
    const started = spawnSync('bash', [script, 'start', kind, dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    if (started.status !== 0) throw new Error(`no ${kind} session`);
    try {
      console.log(`--- ${kind}`);
      const child = spawnSync('bash', [script, 'run', dir, process.execPath, __filename, ...args, '--json'], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'inherit'],
        env: { ...process.env, AURICAP: modulePath },
      });
      const lines = child.stdout.split('\n');
      process.stdout.write(lines.filter((line) => !line.startsWith('figures ')).join('\n'));
      const figures = lines.find((line) => line.startsWith('figures '));
      if (child.status !== 0 || !figures) throw new Error(`the benchmark failed on ${kind}`);
      rows.push(JSON.parse(figures.slice('figures '.length)));
    } finally {
      spawnSync('bash', [script, 'stop', dir], { stdio: 'inherit' });
    }
  }
  console.log('');
  console.log('| figure | ' + rows.map((r) => r.server).join(' | ') + ' |');
  console.log('| --- |' + rows.map(() => ' --- |').join(''));
  const row = (name, pick) => console.log(`| ${name} | ${rows.map(pick).join(' | ')} |`);
  row('loop thread wake-ups per second (goal: at most 100)', (r) => formatRatio(r.wakeups, 0));
  row(`CPU ÷ parec --monitor-stream (goal: at most ${GOAL})`, (r) => formatRatio(r.parec));
  row(`CPU ÷ Node reading parec from a pipe (goal: at most ${PIPE_GOAL})`, (r) => formatRatio(r.pipe));
  row('latency, due to play -> pcmCallback, median ms', (r) => r.latency.toFixed(1));
}

(serversArg > 0 ? acrossServers(process.argv[serversArg + 1].split(',')) : main()).catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
