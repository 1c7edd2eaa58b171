'use strict';
// examples/preview.js showing the test publisher (BGRA, 1280 x 720, 60 frames per second unless
// told otherwise) in headless Chromium: the frame rate the page draws, and the CPU that the
// example's process and the browser's processes spend, in % of one core. The baseline, measured in
// turn with the example over several rounds, is a process that takes the same frames through
// lumisip.frames and sends them nowhere: the example's CPU over it is what serving the page adds.
// The two take turns (bench/support/rounds.js), the bare client first in one round and the example
// first in the next; each figure is printed as its median with the range over the rounds.
// Needs a running PipeWire daemon with a session manager, and `chromium` on PATH.
// Usage: node bench/preview-page.js [--rounds N] [--seconds S] [--size WxH] [--rate FPS]
//   (default 5 rounds of 6 s for each of the two)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const support = require('../test/support/pipewire');
const { chromiumPath, chromiumFlags, chromiumEnv, sandboxed } = require('../test/support/chromium');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [width, height] = option('--size', '1280x720').split('x').map(Number);
const rate = Number(option('--rate', '60'));
const rounds = roundsOption(5);
const seconds = Number(option('--seconds', '6'));
const root = path.join(__dirname, '..');

const chromium = chromiumPath();
const missing = support.daemonMissing() ?? (chromium ? null : 'chromium is not on PATH');
if (missing) {
  console.log(`preview-page: skipped: ${missing}`);
  process.exit(0);
}

const ticksPerSecond = 100; // USER_HZ, the unit of /proc/<pid>/stat times
const parentOf = (stat) => Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);

// CPU seconds so far of these processes (those that have ended count no more).
function cpuSeconds(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      total += (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
    } catch {
      // It ended while we looked.
    }
  }
  return total;
}

// `pid` and every process below it.
function tree(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      parents.set(Number(entry), parentOf(fs.readFileSync(`/proc/${entry}/stat`, 'utf8')));
    } catch {
      // It ended while we looked.
    }
  }
  const found = [pid];
  for (let i = 0; i < found.length; i++)
    for (const [child, parent] of parents) if (parent === found[i]) found.push(child);
  return found;
}

// What this process started, ended should it stop early.
const started = new Set();
process.on('exit', () => started.forEach((child) => child.kill('SIGKILL')));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// Starts a Node process running `args`; resolves once its standard output matches `ready`.
function startNode(nodeArgs, ready) {
  const child = spawn(process.execPath, nodeArgs, { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
  started.add(child);
  child.once('exit', () => started.delete(child));
  let output = '';
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output += d;
      const match = output.match(ready);
      if (match) resolve({ child, match });
    });
    child.once('exit', (code) => reject(new Error(`${nodeArgs.join(' ')} exited (${code}): ${output}`)));
  });
}

function stop(child) {
  if (child.exitCode !== null) return Promise.resolve();
  child.kill('SIGINT');
  return new Promise((resolve) => child.once('exit', resolve));
}

// The bare client: the frames of `uuid`, taken and dropped.
const bareScript = `
const { lumisip } = require(${JSON.stringify(root)});
lumisip.listServers();
(async () => {
  const controller = new AbortController();
  process.once('SIGINT', () => controller.abort());
  let frames = 0;
  process.on('SIGUSR2', () => console.log('frames', frames));
  for await (const frame of lumisip.frames(process.argv[1], { signal: controller.signal })) if (++frames === 1) console.log('first frame');
})();`;

// The frames the bare client has taken so far (it prints them on SIGUSR2).
function framesTaken(child) {
  return new Promise((resolve) => {
    let output = '';
    const onData = (d) => {
      output += d;
      const match = output.match(/frames (\d+)/);
      if (!match) return;
      child.stdout.off('data', onData);
      resolve(Number(match[1]));
    };
    child.stdout.on('data', onData);
    child.kill('SIGUSR2');
  });
}

async function measureBare(uuid) {
  const { child } = await startNode(['-e', bareScript, uuid], /first frame/);
  await support.sleep(1000);
  const before = { cpu: cpuSeconds([child.pid]), frames: await framesTaken(child) };
  const begin = process.hrtime.bigint();
  await support.sleep(seconds * 1000);
  const after = { cpu: cpuSeconds([child.pid]), frames: await framesTaken(child) };
  const wall = Number(process.hrtime.bigint() - begin) / 1e9;
  await stop(child);
  return { cpu: (100 * (after.cpu - before.cpu)) / wall, fps: (after.frames - before.frames) / wall };
}

// Headless Chromium showing `url`, driven over the DevTools protocol on a pipe (file
// descriptors 3 and 4, messages ended by NUL). Playwright is not used here: it asks the browser
// for every WebSocket message's payload, which at 3.6 MB a frame costs more than the page does.
// Answers { pid, evaluate(expression), close() }.
async function openPage(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'preview-bench-'));
  const flags = ['--headless', ...chromiumFlags];
  if (!sandboxed) flags.push('--no-sandbox');
  const env = chromiumEnv();
  const browser = spawn(
    chromium,
    [
      ...flags,
      `--user-data-dir=${profile}`,
      `--window-size=${width + 100},${height + 400}`,
      '--remote-debugging-pipe',
      url,
    ],
    {
      env,
      stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
    },
  );
  started.add(browser);
  const exited = new Promise((resolve) => browser.once('exit', resolve)).then(() => started.delete(browser));
  const pending = new Map();
  let nextId = 0;
  let input = '';
  browser.stdio[4].on('data', (data) => {
    input += data;
    for (let end; (end = input.indexOf('\0')) >= 0; input = input.slice(end + 1)) {
      const message = JSON.parse(input.slice(0, end));
      pending.get(message.id)?.(message);
      pending.delete(message.id);
    }
  });
  const call = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      const timer = setTimeout(() => reject(new Error(`${method}: no answer from the browser within 15 s`)), 15000);
      pending.set(id, (message) => {
        clearTimeout(timer);
        if (message.error) reject(new Error(`${method}: ${message.error.message}`));
        else resolve(message.result);
      });
      browser.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  let target;
  for (const until = Date.now() + 10000; !target; await support.sleep(100)) {
    if (Date.now() > until) throw new Error(`the browser shows no page of ${url}`);
    target = (await call('Target.getTargets')).targetInfos.find((info) => info.type === 'page' && info.url === url);
  }
  const { sessionId } = await call('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  return {
    pid: browser.pid,
    evaluate: async (expression) =>
      (await call('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value,
    close: async () => {
      const pids = tree(browser.pid);
      await call('Browser.close').catch(() => browser.kill('SIGTERM'));
      await exited;
      // Its other processes end a moment after the browser's own.
      for (const until = Date.now() + 5000; pids.some((pid) => fs.existsSync(`/proc/${pid}`)) && Date.now() < until;)
        await support.sleep(50);
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
    },
  };
}

async function measurePreview(uuid) {
  const { child, match } = await startNode(
    [path.join(root, 'examples', 'preview.js'), '--server', uuid],
    /^Preview: (\S+)$/m,
  );
  let page = null;
  try {
    page = await openPage(match[1]);
    const state = () => page.evaluate('document.getElementById("video-status").dataset.state');
    for (const until = Date.now() + 10000; (await state()) !== 'playing'; await support.sleep(100)) {
      if (Date.now() > until) throw new Error(`the page shows no frames: ${await state()}`);
    }
    await support.sleep(1000);
    const before = { example: cpuSeconds([child.pid]), browser: cpuSeconds(tree(page.pid)) };
    const begin = process.hrtime.bigint();
    const rates = [];
    for (let s = 0; s < seconds; s++) {
      await support.sleep(1000);
      rates.push(Number(await page.evaluate('document.getElementById("fps").textContent')));
    }
    const wall = Number(process.hrtime.bigint() - begin) / 1e9;
    // Processes that the browser started during the round count too.
    const after = { example: cpuSeconds([child.pid]), browser: cpuSeconds(tree(page.pid)) };
    rates.sort((a, b) => a - b);
    return {
      fps: rates[Math.floor(rates.length / 2)],
      cpu: (100 * (after.example - before.example)) / wall,
      browser: (100 * (after.browser - before.browser)) / wall,
    };
  } finally {
    // The browser first: the example, told to stop, waits for the browser's HTTP connections
    // (Node's server ends those it cannot close as idle only after its headers timeout).
    await page?.close();
    await stop(child);
  }
}

(async () => {
  const name = support.uniqueName('preview-bench');
  const publisher = await support.startPublisher({ name, width, height, rate, format: 'bgra' });
  started.add(publisher.child);
  try {
    const { lumisip } = require(root);
    const uuid = lumisip.listServers().find((server) => server.name === name).uuid;
    // One round: the bare client and the example in turn, the one that `first` names first.
    const round = async ({ index, first }) => {
      const bare = first === 'baseline' ? await measureBare(uuid) : null;
      const preview = await measurePreview(uuid);
      const baseline = bare ?? (await measureBare(uuid));
      console.log(
        `preview-page ${width}x${height}@${rate} round ${index + 1} (load average ${os.loadavg()[0].toFixed(1)}): page ${preview.fps.toFixed(1)} frames/s; ` +
          `example ${preview.cpu.toFixed(1)} % of a core (bare client ${baseline.cpu.toFixed(1)} %, taking ${baseline.fps.toFixed(1)} frames/s), browser ${preview.browser.toFixed(1)} %`,
      );
      return { ...preview, bare: baseline.cpu, bareFps: baseline.fps };
    };
    const results = await interleave(rounds, { round });
    const of = (key, digits = 1) => formatRatio(summarize(results.map(key)), digits);
    console.log(
      `preview-page ${width}x${height}@${rate}: page frames/s of ${rate}: ${of((r) => r.fps)}; the bare client took ${of((r) => r.bareFps)}`,
    );
    console.log(
      `preview-page ${width}x${height}@${rate}: example CPU % of a core: ${of((r) => r.cpu)} (bare client ${of((r) => r.bare)}); browser, all its processes, ${of((r) => r.browser)}`,
    );
    console.log(
      `preview-page ${width}x${height}@${rate}: example CPU / bare frames client: ${of((r) => r.cpu / r.bare, 2)}`,
    );
  } finally {
    await publisher.stop();
  }
})();
