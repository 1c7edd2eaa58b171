'use strict';
// Random call sequences over auricap on its stand-in, checked against a model of what every call
// must do. Every completion of the stand-in is held, and released by the fuzzer in a random order,
// so that the model knows what each one meets; the channel items that the completions and the
// sample handler queue reach JavaScript whenever the event loop turns, and their callbacks make
// calls of their own (reentrant ones). Checked:
// - every start that passes validation gets `done` exactly once, with the message the model
//   expects; every listing its callback once, with the applications or the message;
// - bad arguments throw the TypeError of the signature and call nothing back;
// - isRunning() answers what the model says, after every call;
// - every chunk reaches the pcmCallback of the start that owned the capture when its buffer was
//   handed over, in order, byte for byte, and nothing else reaches any callback (so nothing handed
//   over after a stop or a start reaches the callback it replaced);
// - every block buffer is released; the stand-in's completions, streams and log lines are the
//   ones the model expects;
// - a start given options picks the application of its pid, and hears onStop exactly once, after
//   its last chunk and before none: with the reason of a stop by itself of its stream while it
//   ran, else null.

const assert = require('node:assert/strict');
const util = require('node:util');
const { random } = require('./random');
const { Crew } = require('./crew');

const CANCELLED = 'Capture start was cancelled';
const UNKNOWN = 'Unknown capture error';
const START_SIGNATURE = 'start(bundleId: string, pcmCallback: Function, done: Function)';
const OPTIONS_SIGNATURE =
  'start(bundleId: string, pcmCallback: Function, done: Function, options?: { pid?: number, onStop?: Function, onDrop?: Function })';
const NO_REASON = 'The capture stopped by itself';
const LIST_SIGNATURE = 'listApps(callback)';
const BUNDLES = ['com.example.a', 'com.example.b', 'COM.example.a', '', 'com.example.gone'];
const APPS = [
  { bundleId: 'com.example.a', name: 'A', pid: 11, category: 'public.app-category.music' },
  { bundleId: 'com.example.b', name: 'B', pid: 12 },
  { bundleId: 'com.example.b', name: null, pid: 13, category: 'public.app-category.games' },
  { bundleId: null, name: 'Anonymous', pid: 14 },
  { bundleId: 'com.example.a', name: 'A again', pid: 15, category: { notText: true } },
];
// Formats a buffer may carry instead of the configured one, and the log line each gives.
const FORMATS = [
  { format: null, line: 'no audio format description' },
  {
    format: { sampleRate: 44100 },
    line: 'unsupported format 44100 Hz, 1 channel, 32-bit float, packed, non-interleaved',
  },
  {
    format: { channelsPerFrame: 2 },
    line: 'unsupported format 48000 Hz, 2 channels, 32-bit float, packed, non-interleaved',
  },
];

const turn = () => new Promise((resolve) => setImmediate(resolve));
const describe = (text) => (text === '' ? UNKNOWN : text);

// One phase of exact checks: `seconds` of random calls from the main thread, from `seed`, checked
// against the model; it begins with a reset stand-in and ends with everything stopped and checked.
// Adds to `counts`; rejects with the first broken rule, naming the step. Workers may run beside it
// (`crew`), making only calls that leave the capture alone.
async function exactPhase(addon, { seed, phase, seconds, counts, crew }) {
  const { simulator } = addon;
  const r = random(phase ? (seed * 7919 + phase) >>> 0 : seed);
  let step = 0;
  let failure = null;
  const fail = (what) => {
    failure ??= new Error(`seed ${seed}, phase ${phase}, step ${step}: ${what}`);
  };
  const check = (fn) => {
    try {
      fn();
    } catch (error) {
      fail(error.message);
    }
  };

  // ---- The model ----
  const m = {
    epoch: 0,
    running: false,
    pcm: null, // the start whose PCM channel is open
    stream: null, // the current stream
    format: 'pending', // of the current stream
    held: [], // the held completions: { kind, run }
    streams: [], // every stream made: { id, hasOutput, live, starts, stops }
    script: { apps: [], displays: 1, contentError: null, addOutput: null, startError: null },
    logLines: [],
    records: [], // every start and listing
  };
  const post = (kind, run) => m.held.push({ kind, run });
  const requestStop = (stream) => {
    stream.stops++;
    post('stop', () => (stream.live = false));
  };
  const teardown = () => {
    if (!m.stream) return;
    m.running = false;
    requestStop(m.stream);
    m.stream = null;
  };
  const answer = (record, args) => {
    if (record.expected) fail(`${record.what} ${record.id} answered twice by the model`);
    record.expected = args;
  };
  const contentOf = (start) => () => {
    if (start.epoch !== m.epoch) return answer(start, [CANCELLED]);
    const s = m.script;
    if (s.contentError !== null) return answer(start, [describe(s.contentError)]);
    const chosen = (app) => app.bundleId === start.bundleId && (start.pid === undefined || app.pid === start.pid);
    if (!s.apps.some(chosen)) {
      const which = start.pid === undefined ? '' : ` (pid ${start.pid})`;
      return answer(start, [`Application not found: ${start.bundleId}${which}`]);
    }
    if (s.displays === 0) return answer(start, ['No display available for ScreenCaptureKit filter']);
    const stream = {
      id: firstStream + m.streams.length,
      owner: start,
      hasOutput: false,
      live: false,
      starts: 0,
      stops: 0,
    };
    m.streams.push(stream);
    if (s.addOutput)
      return answer(start, [s.addOutput.error === null ? 'addStreamOutput failed' : describe(s.addOutput.error)]);
    stream.hasOutput = true;
    m.stream = stream;
    m.format = 'pending';
    stream.starts++;
    post('start', () => {
      const error = m.script.startError;
      if (error === null) stream.live = true;
      if (start.epoch !== m.epoch) {
        if (error === null) requestStop(stream);
        return answer(start, [CANCELLED]);
      }
      if (error !== null) {
        m.stream = null;
        return answer(start, [describe(error)]);
      }
      m.running = true;
      answer(start, [null]);
    });
  };
  const listingOf = (listing) => () => {
    const s = m.script;
    if (s.contentError !== null) return answer(listing, [describe(s.contentError)]);
    const apps = s.apps
      .filter((app) => typeof app.bundleId === 'string' && typeof app.name === 'string')
      .map(({ name, bundleId, pid, category }) => ({
        name,
        bundleId,
        pid,
        category: typeof category === 'string' ? category : '',
      }));
    answer(listing, [null, apps]);
  };

  // ---- What reaches JavaScript ----
  // A callback given to the add-on that must never be called.
  const never = (what) => () => fail(`${what} was called`);
  const onDone =
    (start) =>
    (...args) => {
      start.calls.push(args);
      check(() => {
        assert.ok(start.expected, `done of start ${start.id} came before its outcome`);
        assert.equal(start.calls.length, 1, `done of start ${start.id} called ${start.calls.length} times`);
        assert.deepEqual(args, start.expected, `done of start ${start.id}`);
      });
      reenter('done');
    };
  const onChunk = (start) => (chunk) => {
    const i = start.chunks++;
    counts.chunks++;
    check(() => {
      assert.ok(!start.stops?.length, `start ${start.id} got a chunk after onStop`);
      const expected = start.expectedChunks[i];
      assert.ok(expected, `start ${start.id} got chunk ${i}, which the model did not hand it`);
      assert.ok(Buffer.isBuffer(chunk), 'a chunk is a Buffer');
      assert.ok(
        chunk.equals(expected),
        `chunk ${i} of start ${start.id}: ${chunk.toString('hex')} for ${expected.toString('hex')}`,
      );
    });
    if (r.chance(0.05)) reenter('pcmCallback');
  };
  const onStop = (start) => (reason) => {
    start.stops.push(reason);
    check(() => {
      assert.equal(start.stops.length, 1, `onStop of start ${start.id} called ${start.stops.length} times`);
      assert.ok(start.end !== undefined, `onStop of start ${start.id} came before its end`);
      assert.equal(reason, start.end, `onStop of start ${start.id}`);
      assert.equal(start.chunks, start.expectedChunks.length, `onStop of start ${start.id} before its last chunk`);
    });
    if (r.chance(0.1)) reenter('onStop');
  };
  // The current start's delivery ends: with a reason, or with none at a stop or a start.
  const endDelivery = (reason) => {
    if (m.pcm?.stops && m.pcm.end === undefined) m.pcm.end = reason;
  };
  const onListed =
    (listing) =>
    (...args) => {
      listing.calls.push(args);
      check(() => {
        assert.ok(listing.expected, `listing ${listing.id} answered before its query`);
        assert.equal(listing.calls.length, 1, `listing ${listing.id} called ${listing.calls.length} times`);
        assert.deepEqual(args, listing.expected, `listing ${listing.id}`);
      });
      reenter('listApps callback');
    };

  // ---- The calls ----
  const actions = {
    start() {
      const bundleId = r.chance(0.6) ? BUNDLES[0] : r.pick(BUNDLES);
      const start = { what: 'start', id: m.records.length + 1, bundleId, calls: [], chunks: 0, expectedChunks: [] };
      m.records.push(start);
      counts.starts++;
      if (r.chance(0.5)) {
        start.stops = [];
        if (r.chance(0.5)) start.pid = r.pick([11, 12, 13, 15, 99]);
        addon.start(start.bundleId, onChunk(start), onDone(start), { pid: start.pid, onStop: onStop(start) });
      } else {
        addon.start(start.bundleId, onChunk(start), onDone(start), ...(r.chance(0.2) ? [r.pick([null, 7, 'x'])] : []));
      }
      endDelivery(null);
      start.epoch = ++m.epoch;
      m.pcm = start;
      teardown();
      post('content', contentOf(start));
    },
    stop() {
      addon.stop();
      endDelivery(null);
      m.epoch++;
      m.running = false;
      m.pcm = null;
      teardown();
    },
    listApps() {
      const listing = { what: 'listing', id: m.records.length + 1, calls: [] };
      m.records.push(listing);
      counts.listings++;
      addon.listApps(onListed(listing));
      post('content', listingOf(listing));
    },
    badCall() {
      counts.badCalls++;
      const fn = never('a callback of a rejected call');
      const [call, args, signature] = r.pick([
        ['start', [], START_SIGNATURE],
        ['start', ['com.example.a', fn], START_SIGNATURE],
        ['start', [7, fn, fn], START_SIGNATURE],
        ['start', [new String('com.example.a'), fn, fn], START_SIGNATURE],
        ['start', ['com.example.a', fn, 'done'], START_SIGNATURE],
        ['start', ['com.example.a', {}, fn], START_SIGNATURE],
        ['start', ['com.example.a', fn, fn, { pid: 0 }], OPTIONS_SIGNATURE],
        ['start', ['com.example.a', fn, fn, { pid: 11.5 }], OPTIONS_SIGNATURE],
        ['start', ['com.example.a', fn, fn, { onStop: 'stop' }], OPTIONS_SIGNATURE],
        ['listApps', [], LIST_SIGNATURE],
        ['listApps', ['callback'], LIST_SIGNATURE],
        ['listApps', [{ call() {} }], LIST_SIGNATURE],
      ]);
      check(() =>
        assert.throws(
          () => addon[call](...args),
          (e) => e instanceof TypeError && e.message === signature,
          `${call} with bad arguments`,
        ),
      );
    },
    release() {
      if (!m.held.length) return;
      // The oldest as often as any other, so that starts run through as well as overlap.
      const i = r.chance(0.5) ? 0 : r.int(m.held.length);
      counts.completions++;
      const [completion] = m.held.splice(i, 1);
      simulator.releaseCompletion(i);
      completion.run();
    },
    deliver() {
      if (!m.streams.length) return;
      const stream = r.chance(0.8) && m.stream ? m.stream : r.pick(m.streams);
      const buffers = [];
      for (let n = r.between(1, 6); n > 0; n--) {
        const size = r.chance(0.1) ? r.between(0, 3) : 4 * r.between(0, 12) + (r.chance(0.2) ? r.between(1, 3) : 0);
        const buffer = { bytes: r.bytes(size) };
        if (r.chance(0.05)) buffer.type = r.pick([0, 2]);
        if (r.chance(0.05)) buffer.fetchable = false;
        if (buffer.fetchable === false && r.chance(0.5)) buffer.blockBufferOnFailure = true;
        if (r.chance(0.04)) buffer.bufferCount = r.pick([0, 2]);
        const format = r.chance(0.01) ? r.pick(FORMATS) : null;
        if (format) buffer.format = format.format;
        buffers.push({ spec: buffer, format });
      }
      counts.buffers += buffers.length;
      simulator.deliver(
        stream.id,
        buffers.map((b) => b.spec),
        { threads: r.between(1, 3) },
      );
      for (const { spec, format } of buffers) {
        if (!stream.hasOutput || (spec.type ?? 1) !== 1) continue;
        if (stream !== m.stream || !m.running || !m.pcm) continue;
        if (m.format === 'pending') {
          m.format = format ? 'rejected' : 'accepted';
          if (format) m.logLines.push(`[PELORA] auricap stream audio dropped: ${format.line}`);
        }
        if (m.format !== 'accepted' || spec.fetchable === false || (spec.bufferCount ?? 1) !== 1) continue;
        m.pcm.expectedChunks.push(spec.bytes.subarray(0, spec.bytes.length - (spec.bytes.length % 4)));
      }
      check(() => assert.equal(simulator.counters().outstandingBlockBuffers, 0, 'every block buffer released'));
    },
    stopByItself() {
      if (!m.streams.length) return;
      const stream = r.chance(0.7) && m.stream ? m.stream : r.pick(m.streams);
      const description = r.pick([null, 'Display disconnected', '']);
      simulator.stopStreamByItself(stream.id, description);
      if (stream.owner === m.pcm && m.running) endDelivery(description || NO_REASON);
      stream.live = false;
      if (stream === m.stream) m.running = false;
      m.logLines.push(`[PELORA] auricap stream stopped: ${description ?? '(no error)'}`);
    },
    script() {
      const s = m.script;
      switch (r.int(5)) {
        case 0: {
          s.apps = APPS.filter((app, i) => r.chance(i === 0 ? 0.9 : 0.5));
          simulator.setApplications(s.apps);
          break;
        }
        case 1:
          s.displays = r.pick([0, 1, 1, 2]);
          simulator.setDisplays(s.displays);
          break;
        case 2:
          s.contentError = r.chance(0.75) ? null : r.pick(['The user declined', '']);
          simulator.failContentQuery(s.contentError);
          break;
        case 3:
          s.addOutput = r.chance(0.75) ? null : { error: r.pick(['Output refused', '', null]) };
          simulator.failAddOutput(s.addOutput);
          break;
        default:
          s.startError = r.chance(0.75) ? null : r.pick(['Start refused', '']);
          simulator.failStart(s.startError);
      }
    },
    isRunning() {
      // Checked after every call; here it is the call.
    },
  };
  const WEIGHTS = {
    start: 5,
    stop: 2,
    listApps: 3,
    badCall: 2,
    release: 30,
    deliver: 35,
    stopByItself: 0.5,
    script: 3,
    isRunning: 2,
  };
  const REENTRANT = { start: 3, stop: 2, listApps: 1, release: 3, deliver: 3, isRunning: 1 };

  const act = (name) => {
    counts.calls++;
    try {
      actions[name]();
    } catch (error) {
      fail(`${name} threw ${error.stack}`);
    }
    check(() => assert.equal(addon.isRunning(), m.running, `isRunning after ${name}`));
    check(() =>
      assert.deepEqual(
        simulator.heldCompletions(),
        m.held.map((c) => c.kind),
        `held completions after ${name}`,
      ),
    );
  };
  let depth = 0;
  let ending = false; // from the last stop on, callbacks make no calls that would need answers
  function reenter(where) {
    if (ending || depth > 0 || !r.chance(0.3)) return;
    depth++;
    counts.reentrant++;
    act(r.weighted(REENTRANT));
    depth--;
    void where;
  }

  // ---- The run ----
  // The stand-in numbers its streams on from the last one made before the reset.
  const firstStream = (simulator.streams().at(-1)?.id ?? lastStream.get(simulator) ?? 0) + 1;
  simulator.reset();
  simulator.holdCompletions(true);
  m.script.apps = [APPS[0], APPS[1]];
  simulator.setApplications(m.script.apps);
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until && !failure && !crew?.failure) {
    step++;
    act(r.weighted(WEIGHTS));
    if (r.chance(0.3)) await turn();
  }
  // The end: everything released and stopped; every answer must then come.
  step++;
  ending = true;
  act('stop');
  while (m.held.length && !failure) {
    act('release');
    await turn();
  }
  const deadline = Date.now() + 10000;
  const pending = () =>
    m.records.filter(
      (rec) =>
        rec.calls.length === 0 ||
        (rec.what === 'start' && (rec.chunks < rec.expectedChunks.length || rec.stops?.length === 0)),
    );
  while (!failure && pending().length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
  await new Promise((resolve) => setTimeout(resolve, 20));
  simulator.drain();
  if (!failure) {
    check(() =>
      assert.deepEqual(
        pending().map((rec) => `${rec.what} ${rec.id}`),
        [],
        'every start, listing and chunk answered',
      ),
    );
    check(() => {
      for (const rec of m.records) {
        assert.equal(rec.calls.length, 1, `${rec.what} ${rec.id} answered ${rec.calls.length} times`);
        if (rec.what === 'start') assert.equal(rec.chunks, rec.expectedChunks.length, `chunks of start ${rec.id}`);
        if (rec.stops) assert.equal(rec.stops.length, 1, `onStop of start ${rec.id} called ${rec.stops.length} times`);
      }
    });
    check(() => assert.equal(simulator.counters().outstandingBlockBuffers, 0, 'every block buffer released'));
    check(() => {
      const streams = simulator
        .streams()
        .map(({ id, live, starts, stops, references }) => ({ id, live, starts, stops, references }));
      assert.deepEqual(
        streams,
        m.streams.map(({ id, live, starts, stops }) => ({ id, live, starts, stops, references: 0 })),
        'the streams',
      );
    });
    check(() => assert.deepEqual(simulator.logLines(), m.logLines, 'the log lines'));
  }
  lastStream.set(simulator, simulator.streams().at(-1)?.id ?? firstStream - 1);
  simulator.holdCompletions(false);
  if (failure) throw failure;
}
// The id of the last stream made by each stand-in before its last reset.
const lastStream = new WeakMap();

const COUNTS = () => ({
  calls: 0,
  starts: 0,
  badCalls: 0,
  listings: 0,
  chunks: 0,
  completions: 0,
  reentrant: 0,
  buffers: 0,
});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One run: `seconds` of random calls from `seed`. Without workers, one exact phase. With them
// (test/fuzz/crew.js), exact and shared phases in turn, each 0.3-1 s; after each shared phase,
// with the workers quiet and the capture stopped (by the main thread, or, half the time, by the
// end of every worker, since the main thread stopped before they went quiet), what holds whatever
// the workers did: nothing runs, is held, live or referenced, every block buffer is released, and
// every thread's starts and listings were answered. Resolves with the counts; rejects with the
// first broken rule.
async function fuzzAuricap(addon, { seed, seconds, workers = false, modulePath }) {
  const counts = COUNTS();
  if (!workers) {
    await exactPhase(addon, { seed, phase: 0, seconds, counts });
    return counts;
  }
  const { simulator } = addon;
  const r = random((seed ^ 0x2545f491) >>> 0);
  const crew = new Crew({ r, target: 'auricap', modulePath, seed });
  const mine = threadFuzz(addon, { r: random((seed * 31 + 7) >>> 0), tag: 0, main: true });
  const until = Date.now() + seconds * 1000;
  const length = () => Math.max(0.05, Math.min(r.between(30, 100) / 100, (until - Date.now()) / 1000));
  let phase = 0;
  const failed = () => crew.failure ?? mine.failure;
  const settled = async () => {
    for (let i = 0; i < 5; i++) {
      simulator.drain();
      await sleep(10);
    }
  };
  const quietChecks = (when) => {
    assert.equal(addon.isRunning(), false, `isRunning ${when}`);
    assert.deepEqual(simulator.heldCompletions(), [], `held completions ${when}`);
    const streams = simulator.streams().filter((s) => s.live || s.references);
    assert.deepEqual(
      streams.map(({ id, live, references }) => ({ id, live, references })),
      [],
      `streams live or referenced ${when}`,
    );
    assert.equal(simulator.counters().outstandingBlockBuffers, 0, `block buffers ${when}`);
  };
  crew.start();
  try {
    while (Date.now() < until && !failed()) {
      await crew.enter('exact');
      await exactPhase(addon, { seed, phase: phase++, seconds: length(), counts, crew });
      if (Date.now() >= until || failed()) break;
      // The shared phase.
      shareScript(simulator);
      await crew.enter('shared');
      mine.phase = 'shared';
      mine.captureCalls = true;
      const span = length() * 1000;
      const end = Date.now() + span;
      while (Date.now() < end && !failed()) {
        mine.step();
        if (r.chance(0.3)) await sleep(0);
        // The main thread's last call on the capture is a stop, a while before the phase ends;
        // then only the workers start and stop. Half the time they are all terminated once
        // quiet: whatever capture one of them had started must stop with it.
        if (mine.captureCalls && Date.now() > end - span * 0.3) {
          addon.stop();
          mine.captureCalls = false;
        }
      }
      mine.phase = 'quiet';
      await crew.enter('quiet');
      const terminated = r.chance(0.5);
      if (terminated) await crew.terminateAll();
      else addon.stop();
      await settled();
      if (failed()) break;
      quietChecks(`after shared phase ${phase}, ${terminated ? 'every worker terminated' : 'the workers quiet'}`);
      await mine.check();
      await crew.check();
      phase++;
    }
  } finally {
    await crew.end();
  }
  if (failed()) throw new Error(`seed ${seed}: ${failed().message}`);
  // Every worker has gone, in an exact or a quiet phase: their ends change nothing.
  await settled();
  quietChecks('with every worker gone');
  Object.assign(counts, {
    phases: phase,
    workerCalls: crew.calls,
    workersStarted: crew.started,
    workersTerminated: crew.terminated,
    sharedCalls: mine.counts.sharedCalls,
    sharedChunks: mine.counts.sharedChunks,
  });
  return counts;
}

// ---- Calls from several threads at once ----
//
// threadFuzz makes one thread's random calls in a run with workers (test/fuzz/crew.js). In the
// exact phase (workers only) it makes the calls that leave the capture alone: bad arguments,
// isRunning, the stand-in's records and drain. In the shared phase (every thread) the script is
// fixed (SHARED_APPS, one display, no failures) and the capture is everyone's, so each thread
// checks what its own calls tell it:
// - every start's done comes at most once (exactly once, by the check after the phase), with null
//   or the cancellation for a scripted application, the not-found message or the cancellation
//   for another;
// - every listing is answered once, with exactly the scripted applications;
// - bad arguments throw the TypeError of the signature; no completion is ever held;
// - every chunk that reaches a start's pcmCallback is a whole buffer that some thread delivered
//   (TAGGED bytes: the deliverer's tag, its count, a check word), and the chunks of each deliverer
//   reach it in the order it delivered them.

const SHARED_APPS = [APPS[0], APPS[1]];
const SHARED_LISTING = [
  { name: 'A', bundleId: 'com.example.a', pid: 11, category: 'public.app-category.music' },
  { name: 'B', bundleId: 'com.example.b', pid: 12, category: '' },
];
const TAGGED = 12;
const checkWord = (tag, count) => (Math.imul(tag, 0x9e3779b1) ^ count ^ 0x5a5a5a5a) >>> 0;

function badCalls(addon, r, check, never) {
  const fn = never('a callback of a rejected call');
  const [call, args, signature] = r.pick([
    ['start', [], START_SIGNATURE],
    ['start', ['com.example.a', fn], START_SIGNATURE],
    ['start', [7, fn, fn], START_SIGNATURE],
    ['start', ['com.example.a', fn, 'done'], START_SIGNATURE],
    ['listApps', [], LIST_SIGNATURE],
    ['listApps', [{ call() {} }], LIST_SIGNATURE],
  ]);
  check(() =>
    assert.throws(
      () => addon[call](...args),
      (e) => e instanceof TypeError && e.message === signature,
      `${call} with bad arguments`,
    ),
  );
}

function threadFuzz(addon, { r, tag, main }) {
  const { simulator } = addon;
  const self = {
    phase: 'exact',
    failure: null,
    captureCalls: true, // false: no start or stop
    counts: { sharedCalls: 0, sharedStarts: 0, sharedChunks: 0, sharedListings: 0 },
  };
  const who = main ? 'the main thread' : `worker ${tag}`;
  let step = 0;
  const fail = (what) => {
    self.failure ??= new Error(`${who}, step ${step}: ${what}`);
  };
  const check = (fn) => {
    try {
      fn();
    } catch (error) {
      fail(error.message);
    }
  };
  const never = (what) => () => fail(`${what} was called`);
  const records = [];
  let delivered = 0;

  const onDone =
    (start) =>
    (...args) => {
      start.calls.push(args);
      const allowed = start.known ? [[null], [CANCELLED]] : [[`Application not found: ${start.bundleId}`], [CANCELLED]];
      check(() => {
        assert.equal(start.calls.length, 1, `done of shared start ${start.id} called ${start.calls.length} times`);
        assert.ok(
          allowed.some((a) => util.isDeepStrictEqual(a, args)),
          `done of shared start ${start.id} (${start.bundleId}): ${JSON.stringify(args)}`,
        );
      });
      reenter();
    };
  const onChunk = (start) => (chunk) => {
    self.counts.sharedChunks++;
    check(() => {
      assert.ok(Buffer.isBuffer(chunk) && chunk.length === TAGGED, `a chunk of ${chunk.length} bytes`);
      const from = chunk.readUInt32LE(0);
      const count = chunk.readUInt32LE(4);
      assert.equal(chunk.readUInt32LE(8), checkWord(from, count), `chunk ${chunk.toString('hex')} is whole`);
      const last = start.last.get(from) ?? -1;
      assert.ok(count > last, `chunk ${count} of thread ${from} after its chunk ${last}`);
      start.last.set(from, count);
    });
    if (r.chance(0.02)) reenter();
  };

  const shared = {
    start() {
      const known = r.chance(0.85);
      const bundleId = known ? r.pick(['com.example.a', 'com.example.b']) : 'com.example.gone';
      const start = { id: records.length + 1, what: 'start', bundleId, known, calls: [], last: new Map() };
      records.push(start);
      self.counts.sharedStarts++;
      addon.start(bundleId, onChunk(start), onDone(start));
    },
    stop() {
      addon.stop();
    },
    listApps() {
      const listing = { id: records.length + 1, what: 'listing', calls: [] };
      records.push(listing);
      self.counts.sharedListings++;
      addon.listApps((...args) => {
        listing.calls.push(args);
        check(() => {
          assert.equal(listing.calls.length, 1, `shared listing ${listing.id} called ${listing.calls.length} times`);
          assert.deepEqual(args, [null, SHARED_LISTING], `shared listing ${listing.id}`);
        });
        reenter();
      });
    },
    deliver() {
      const streams = simulator.streams();
      if (!streams.length) return;
      const stream = r.chance(0.8) ? streams.at(-1) : r.pick(streams);
      const buffers = [];
      for (let n = r.between(1, 4); n > 0; n--) {
        const bytes = Buffer.alloc(TAGGED);
        bytes.writeUInt32LE(tag, 0);
        bytes.writeUInt32LE(delivered, 4);
        bytes.writeUInt32LE(checkWord(tag, delivered++), 8);
        buffers.push({ bytes });
      }
      simulator.deliver(stream.id, buffers, { threads: 1 });
    },
    badCall: () => badCalls(addon, r, check, never),
    isRunning() {
      check(() => assert.equal(typeof addon.isRunning(), 'boolean'));
    },
    held() {
      check(() => assert.deepEqual(simulator.heldCompletions(), [], 'no completion is held in the shared phase'));
    },
  };
  const exact = {
    badCall: () => badCalls(addon, r, check, never),
    isRunning() {
      check(() => assert.equal(typeof addon.isRunning(), 'boolean'));
    },
    records() {
      const which = r.pick(['streams', 'counters', 'heldCompletions', 'logLines', 'contentQueries']);
      const answer = simulator[which]();
      check(() => assert.equal(typeof answer, 'object', `${which}() answers an object`));
    },
    drain() {
      simulator.drain();
    },
  };
  const SHARED_WEIGHTS = { start: 4, stop: 2, listApps: 2, deliver: 20, badCall: 1, isRunning: 2, held: 1 };
  const EXACT_WEIGHTS = { badCall: 3, isRunning: 3, records: 3, drain: 1 };

  let depth = 0;
  function reenter() {
    if (self.phase !== 'shared' || depth > 0 || !r.chance(0.2)) return;
    depth++;
    self.step();
    depth--;
  }
  self.step = () => {
    if (self.phase === 'quiet') return;
    step++;
    const [actions, weights] = self.phase === 'shared' ? [shared, SHARED_WEIGHTS] : [exact, EXACT_WEIGHTS];
    let name = r.weighted(weights);
    if (!self.captureCalls && (name === 'start' || name === 'stop')) name = 'deliver';
    self.counts.sharedCalls++;
    try {
      actions[name]();
    } catch (error) {
      fail(`${name} threw ${error.stack}`);
    }
  };
  // After the shared phase, with every thread quiet and the capture stopped: every start and
  // listing of this thread answered exactly once.
  self.check = async () => {
    const deadline = Date.now() + 10000;
    const pending = () => records.filter((rec) => rec.calls.length === 0);
    while (!self.failure && pending().length && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    check(() =>
      assert.deepEqual(
        pending().map((rec) => `${rec.what} ${rec.id}`),
        [],
        'every shared start and listing answered',
      ),
    );
    records.length = 0;
  };
  return self;
}

// The shared phase's script, set by the main thread before it.
function shareScript(simulator) {
  simulator.setApplications(SHARED_APPS);
  simulator.setDisplays(1);
  simulator.failContentQuery(null);
  simulator.failAddOutput(null);
  simulator.failStart(null);
}

module.exports = { fuzzAuricap, threadFuzz };
