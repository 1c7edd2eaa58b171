'use strict';
// The worker threads of a fuzz run, seen from the main thread: 2-4 of them at a time, each running
// test/fuzz/worker.js over the same add-on, terminated at a random moment of its life
// (worker.terminate()): a third of them while they start (within 50 ms, loading the add-on or
// making their first calls), the others 0.1-0.8 s in; each is replaced by a new one. Every
// worker follows the run's phase:
// - "exact": the main thread checks every answer against its exact model, so the workers make only
//   the calls that leave the add-on's process-wide state alone (bad arguments, questions, the
//   stand-in's records); their answers are checked.
// - "shared": every thread, the main one too, makes calls on the shared state, each checking what
//   it can know from its own calls.
// - "quiet": the workers make no calls; the main thread checks what holds whatever they did.
// A worker reports a broken rule at once; crew.failure holds the first.

const path = require('node:path');
const { Worker } = require('node:worker_threads');

class Crew {
  // `r`: the run's random source; `target`: 'auricap' or 'lumisip'; `modulePath`: the build;
  // `seed`: the run's seed, from which each worker's own is made.
  constructor({ r, target, modulePath, seed }) {
    Object.assign(this, { r, target, modulePath, seed });
    this.size = r.between(2, 4);
    this.workers = new Set();
    this.phase = 'exact';
    this.failure = null;
    this.started = 0;
    this.terminated = 0;
    this.calls = 0;
    this.paused = false;
    this.ending = false;
    this.waiting = new Map(); // message id -> { pending: Set<worker>, replies, resolve }
    this.nextMessage = 0;
    // Shared by every thread of the run: [0] counts lumisip's stopAll calls (made before each).
    this.shared = new Int32Array(new SharedArrayBuffer(16));
  }

  fail(what) {
    this.failure ??= new Error(what);
  }

  start() {
    while (this.workers.size < this.size) this.spawn();
  }

  spawn() {
    const id = ++this.started;
    const worker = new Worker(path.join(__dirname, 'worker.js'), {
      workerData: {
        target: this.target,
        modulePath: this.modulePath,
        seed: (this.seed * 1000003 + id) >>> 0,
        tag: id,
        phase: this.phase,
        shared: this.shared,
      },
    });
    worker.tag = id;
    worker.ready = false;
    this.workers.add(worker);
    this.schedule(worker, this.r.chance(0.33) ? this.r.between(0, 50) : this.r.between(100, 800));
    worker.on('message', (message) => this.onMessage(worker, message));
    worker.on('error', (error) => this.fail(`worker ${id} threw: ${error.stack}`));
    worker.on('exit', (code) => {
      clearTimeout(worker.timer);
      this.workers.delete(worker);
      if (!worker.terminating && code !== 0) this.fail(`worker ${id} exited with ${code}`);
      for (const wait of this.waiting.values()) this.settle(wait, worker, null);
      if (!this.ending && !this.paused) this.spawn();
    });
  }

  onMessage(worker, message) {
    if (message.failure) this.fail(`worker ${worker.tag} (seed ${message.seed}): ${message.failure}`);
    if (message.calls) this.calls += message.calls;
    const wait = this.waiting.get(message.reply);
    if (wait) this.settle(wait, worker, message);
  }

  settle(wait, worker, message) {
    if (!wait.pending.delete(worker)) return;
    if (message) wait.replies.push(message);
    if (!wait.pending.size) {
      this.waiting.delete(wait.id);
      wait.resolve(wait.replies);
    }
  }

  // Terminates the worker `ms` from now, or once the workers are no longer quiet; another takes
  // its place when it has gone.
  schedule(worker, ms) {
    worker.timer = setTimeout(() => {
      if (this.ending || worker.terminating) return;
      if (this.paused) return this.schedule(worker, 10);
      worker.terminating = true;
      this.terminated++;
      if (this.r.chance(0.1)) this.size = this.r.between(2, 4);
      worker.terminate();
    }, ms);
  }

  // Sends `message` to every live worker; resolves with their replies once each has answered or
  // gone.
  ask(message) {
    const id = ++this.nextMessage;
    const live = [...this.workers].filter((w) => !w.terminating);
    return new Promise((resolve) => {
      const wait = { id, pending: new Set(live), replies: [], resolve };
      if (!live.length) return resolve([]);
      this.waiting.set(id, wait);
      for (const worker of live) worker.postMessage({ ...message, id });
    });
  }

  // Moves every worker to `phase`; resolves once each has made its last call of the one before.
  // Terminations pause while the workers are quiet, so that what the main thread checks then
  // has every worker's calls behind it.
  async enter(phase) {
    this.paused = phase === 'quiet';
    this.phase = phase;
    await this.ask({ phase });
    if (!this.paused) while (this.workers.size < this.size) this.spawn();
  }

  // Asks every quiet worker to check that its calls of the shared phase were answered.
  async check() {
    await this.ask({ check: true });
  }

  // Terminates every worker and resolves once all have gone; with the workers quiet, none takes
  // their place until the next phase.
  async terminateAll() {
    const gone = [...this.workers].map((worker) => new Promise((resolve) => worker.once('exit', resolve)));
    for (const worker of this.workers) {
      if (worker.terminating) continue;
      worker.terminating = true;
      this.terminated++;
      worker.terminate();
    }
    await Promise.all(gone);
  }

  async end() {
    this.ending = true;
    const gone = [...this.workers].map((worker) => new Promise((resolve) => worker.once('exit', resolve)));
    for (const worker of this.workers) {
      worker.terminating = true;
      worker.terminate();
    }
    await Promise.all(gone);
  }
}

module.exports = { Crew };
