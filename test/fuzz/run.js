#!/usr/bin/env node
// Runs the fuzzers of the two stand-in add-ons (test/fuzz/auricap.js, test/fuzz/lumisip.js).
//
//   node test/fuzz/run.js [--seconds S] [--seeds 1,2,3 | --seed N] [--no-workers] [auricap] [lumisip]
//
// Each seed of each add-on runs for S seconds (default 5) in a Node process of its own, so that
// it starts from a fresh add-on and a crash is seen as one; AURICAP_SIM and LUMISIP_SIM name other
// builds (the sanitizer runs set them). The main thread's calls run beside those of 2-4 worker
// threads that are terminated at random moments and replaced (test/fuzz/crew.js); --no-workers
// runs the main thread alone. A seed repeats the main thread's run exactly only without workers:
// with them it fixes every thread's choices, not how the threads interleave or when they end.
// Prints one line of counts per run and a total; exits with status 1 when a run broke a rule of
// the model, crashed or hung, after printing how and the seed that repeats it.
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const TARGETS = {
  auricap: {
    env: 'AURICAP_SIM',
    build: 'build/Release/auricap_sim.node',
    fuzz: () => require('./auricap').fuzzAuricap,
  },
  lumisip: {
    env: 'LUMISIP_SIM',
    build: 'build/Release/lumisip_sim.node',
    fuzz: () => require('./lumisip').fuzzLumisip,
  },
};

function parse(argv) {
  const options = { seconds: 5, seeds: [1], targets: [], workers: true };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--seconds') options.seconds = Number(argv[++i]);
    else if (arg === '--seed') options.seeds = [Number(argv[++i])];
    else if (arg === '--seeds') options.seeds = argv[++i].split(',').map(Number);
    else if (arg === '--one') options.one = argv[++i];
    else if (arg === '--no-workers') options.workers = false;
    else if (arg in TARGETS) options.targets.push(arg);
    else
      throw new Error(
        `unknown argument ${arg}; usage: node test/fuzz/run.js [--seconds S] [--seeds 1,2 | --seed N] [--no-workers] [auricap] [lumisip]`,
      );
  }
  if (!(options.seconds > 0) || options.seeds.some((seed) => !Number.isInteger(seed)))
    throw new Error('--seconds > 0 and integer seeds');
  if (!options.targets.length) options.targets = Object.keys(TARGETS);
  return options;
}

// In the child: one run, its counts printed as JSON. The process then ends by itself: with the
// last capture stopped, every answer in and every worker gone, nothing of the add-on may keep it
// alive.
async function one(target, seed, seconds, workers) {
  const { env, build, fuzz } = TARGETS[target];
  const modulePath = path.resolve(root, process.env[env] || build);
  const addon = require(modulePath);
  const counts = await fuzz()(addon, { seed, seconds, workers, modulePath });
  console.log(JSON.stringify(counts));
}

// In the parent: a child per run.
function run(target, seed, seconds, workers) {
  return new Promise((resolve) => {
    const child = spawn(
      process.execPath,
      [
        __filename,
        '--one',
        target,
        '--seed',
        String(seed),
        '--seconds',
        String(seconds),
        ...(workers ? [] : ['--no-workers']),
      ],
      {
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    let stdout = '';
    let stderr = '';
    let lingered = false;
    child.stderr.on('data', (d) => (stderr += d));
    // A run that takes far longer than asked hangs; one whose process has not ended 10 s after its
    // counts is kept alive by something.
    const timer = setTimeout(() => child.kill('SIGKILL'), (seconds * 3 + 60) * 1000);
    let after;
    child.stdout.on('data', (d) => {
      stdout += d;
      after ??= setTimeout(() => {
        lingered = true;
        child.kill('SIGKILL');
      }, 10000);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      clearTimeout(after);
      let counts = null;
      try {
        counts = code === 0 ? JSON.parse(stdout.trim().split('\n').at(-1)) : null;
      } catch {
        counts = null;
      }
      if (lingered)
        stderr += '\nthe process stayed alive after the run: something of the add-on still holds the event loop';
      resolve({ target, seed, code, signal, counts, stderr });
    });
  });
}

async function main() {
  const options = parse(process.argv.slice(2));
  if (options.one) return one(options.one, options.seeds[0], options.seconds, options.workers);
  const began = Date.now();
  const totals = {};
  let failed = 0;
  for (const target of options.targets) {
    for (const seed of options.seeds) {
      const result = await run(target, seed, options.seconds, options.workers);
      if (!result.counts) {
        failed++;
        const how = result.signal ? `ended by ${result.signal}` : `exited with ${result.code}`;
        // The stand-ins copy their log lines to standard error; what is left is the failure.
        const report = result.stderr
          .split('\n')
          .filter((line) => !line.startsWith('[PELORA] '))
          .join('\n');
        console.error(`fuzz ${target} seed ${seed}: ${how}\n${report}`);
        const flags = options.workers ? '' : ' --no-workers';
        console.error(
          `repeat with: node test/fuzz/run.js ${target} --seed ${seed} --seconds ${options.seconds}${flags}`,
        );
        continue;
      }
      const fields = Object.entries(result.counts)
        .map(([k, v]) => `${k} ${v}`)
        .join(', ');
      console.log(`fuzz ${target} seed ${seed}, ${options.seconds} s: ${fields}`);
      const total = (totals[target] ??= {});
      for (const [k, v] of Object.entries(result.counts)) total[k] = (total[k] ?? 0) + v;
    }
  }
  for (const [target, total] of Object.entries(totals)) {
    const fields = Object.entries(total)
      .map(([k, v]) => `${k} ${v}`)
      .join(', ');
    console.log(`fuzz ${target} total, seeds ${options.seeds.join(',')}: ${fields}`);
  }
  console.log(
    `fuzz: ${failed ? `${failed} runs failed` : 'every run kept the model'}, in ${((Date.now() - began) / 1000).toFixed(1)} s`,
  );
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error.stack);
  process.exit(1);
});
