'use strict';
// auricap.node on a PulseAudio-protocol server (PulseAudio, or PipeWire's pulse server), with
// tone players as the applications. Prints, for captures of one player:
//   chunks: how many samples the chunks that reach pcmCallback hold;
//   latency: from the moment a burst's first sample is due to play (the player's estimate: the
//            time of the write that carries it plus its stream's latency then) to the pcmCallback
//            call whose chunk holds it; and from that write itself;
//   isolation: the tone of a second player in the capture, in dB against the captured tone;
//   CPU: the capturing process's CPU time while capturing, as a share of one core, against the
//        same process idle for as long (the baseline, measured in the same run), and per thread;
//        and against `parec --monitor-stream` recording the same stream in the same format and
//        fragment size (stereo float32 at 48 kHz, 10 ms) for as many seconds: the capture's
//        CPU less the idle baseline, over parec's (the goal: at most 1.5).
// The CPU is measured in rounds (bench/support/rounds.js): in each, the capture (followed by the
// idle baseline) and parec take turns, the capture first in one round and parec first in the
// next; never both at once, since a second monitor of one sink input changes what PipeWire's
// pulse server delivers to both. Each CPU figure is printed as its median with the range over
// the rounds; chunk sizes, isolation and per-thread CPU are taken over every round's capture, the
// latency from one capture after the rounds.
// The server is the one the environment names (XDG_RUNTIME_DIR or PULSE_SERVER).
// Usage: node bench/linux-capture.js [--rounds N] [--seconds S]   (default 5 rounds of 6 s per turn)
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
} = require('../test/support/pulse');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const secondsArg = process.argv.indexOf('--seconds');
const SECONDS = secondsArg > 0 ? Number(process.argv[secondsArg + 1]) : 6;
const ROUNDS = roundsOption(5);
const BURST_PERIOD_MS = 250;
const GOAL = 1.5;

const unavailable = noServer();
if (unavailable) {
  console.error(`linux-capture: ${unavailable}`);
  process.exit(1);
}
const addon = require(modulePath);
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
  const inputs = JSON.parse(spawnSync('pactl', ['--format=json', 'list', 'sink-inputs'], { encoding: 'utf8' }).stdout);
  const input = inputs.find((entry) => entry.properties['application.process.id'] === String(playerPid));
  if (!input) throw new Error('the player has no sink input');
  return spawn(
    'parec',
    [
      `--monitor-stream=${input.index}`,
      '--format=float32le',
      '--rate=48000',
      '--channels=2',
      '--latency-msec=10',
      '--raw',
    ],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
}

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

    const rounds = await interleave(ROUNDS, { subject: captureTurn, baseline: () => parecTurn(steady.pid) });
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
    console.log(
      `  CPU against parec --monitor-stream on the same stream, % of one core: capture less idle ` +
        `${percent((r) => r.subject.cpu - r.subject.idle)}, parec ${percent((r) => r.baseline)}; ` +
        `ratio ${ratio((r) => (r.subject.cpu - r.subject.idle) / r.baseline)} (goal: at most ${GOAL.toFixed(2)})`,
    );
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

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
