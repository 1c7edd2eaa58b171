'use strict';
// Random call sequences over lumisip on its stand-in, checked against a model of what every call
// must answer: servers published, retracted and taken in by the directory; clients connected,
// disconnected and stopped all at once, with good and bad arguments; frames of every accepted
// texture format and of every layout handed out in place, in refused formats, without a texture
// to give, for clients whose server went or offers nothing they can take; grabs into a new buffer
// and into targets of the right and the wrong kind. Every answer is compared with the model's,
// every frame byte for byte with the reference conversion (YUV layouts within 1, as their own
// check allows), and at the end every client, device and texture must have been let go exactly
// once and the log lines be the expected ones. Watches of clients (watchClient) are made, ended
// and replaced at random, and what each hears is checked against the model as it comes (see
// heard()) and once more at the end of each phase.

const assert = require('node:assert/strict');
const util = require('node:util');
const { random } = require('./random');
const { Crew } = require('./crew');
const frames = require('../support/frames');

const UUIDS = ['Server-A', 'Server-B', 'server-a', 'Server-C', ''];
const NAMES = ['Screen', 'Camera', undefined];
const TEXTURE_FORMATS = [70, 71, 80, 81];
const REFUSED_FORMATS = [72, 0, 1, 10];

// One phase of exact checks: `seconds` of random calls from the main thread, from `seed`, each
// answer compared with the model's; it begins with no clients and a reset stand-in and ends with
// every client stopped. Adds to `counts`; rejects with the first broken rule, naming the step.
// Workers may run beside it (`crew`), making only calls that leave the add-on's state alone.
async function exactPhase(lumisip, { seed, phase, seconds, counts, crew }) {
  const { simulator } = lumisip;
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
    known: [], // descriptions the directory holds, in its order
    pending: [], // announcements not taken in yet: { retired, description }
    servers: new Map(), // published: id -> { description, lastFrame }
    table: new Map(), // client id -> entry
    nextId: 1,
    device: false,
    failDevice: false,
    failClient: false,
    logLines: [],
    watches: [], // every watch made in the phase: { entry, events, published, muted, closing }
    retired: new Set(), // the uuids of the servers retracted in the phase
  };
  // A description as the add-on lists it.
  const listed = (d) => ({ name: d.name ?? '', appName: d.appName ?? '', uuid: d.uuid ?? '' });
  const clientsOf = (server) => [...m.table.values()].filter((entry) => entry.server === server);
  const log = (text) => m.logLines.push(`[PELORA] lumisip frame: ${text}`);
  const formatText = (frame) => (frame.layout ? frames.pixelFormatText(frame.layout) : String(frame.pixelFormat));

  const badId = () => r.pick([undefined, '1', 1n, new Number(1), null, {}]);
  const someId = () => (r.chance(0.1) ? r.pick([-1, 0, 9999]) : r.pick([...m.table.keys(), m.nextId, 1]));

  // A random frame: a texture (read back, premultiplied) or a frame handed out in place.
  function makeFrame() {
    const width = r.between(0, 6);
    const height = r.between(0, 5);
    if (r.chance(0.6)) {
      const pixelFormat = r.chance(0.9) ? r.pick(TEXTURE_FORMATS) : r.pick(REFUSED_FORMATS);
      const spec = { pixelFormat, width, height };
      if (r.chance(0.9)) spec.bytes = r.bytes(width * height * 4);
      const accepted = TEXTURE_FORMATS.includes(pixelFormat);
      const bytes = spec.bytes ?? Buffer.alloc(width * height * 4);
      const expected = accepted ? frames.expectedRgba(bytes, (pixelFormat & ~1) === 80 ? 'bgra' : 'rgba') : null;
      return { spec, pixelFormat, width, height, expected, tolerance: 0 };
    }
    const layout = r.pick(frames.LAYOUTS);
    const sizes = frames.planeSizes(layout, width, height);
    // Rows padded or not, planes one after another with a gap or not.
    const strides = sizes.map((size) => size.rowBytes + (r.chance(0.3) ? r.between(1, 8) : 0));
    const offsets = [];
    let length = 0;
    sizes.forEach((size, i) => {
      offsets.push((length += r.chance(0.2) ? r.between(1, 16) : 0));
      length += strides[i] * size.rows;
    });
    const spec = {
      pixelFormat: frames.pixelFormatOf(layout),
      width,
      height,
      layout,
      strides,
      offsets,
      bytes: r.bytes(length),
    };
    if ((layout === 'RGBA' || layout === 'BGRA') && r.chance(0.5)) spec.premultiplied = true;
    if (frames.YUV_LAYOUTS.includes(layout)) {
      if (r.chance(0.5)) spec.matrix = r.pick(['bt601', 'bt709']);
      if (r.chance(0.5)) spec.range = r.pick(['limited', 'full']);
    }
    const expected = frames.referenceRgba({ ...spec });
    return {
      spec,
      layout,
      pixelFormat: spec.pixelFormat,
      width,
      height,
      expected,
      tolerance: frames.YUV_LAYOUTS.includes(layout) ? 1 : 0,
    };
  }

  // What a watch may hear, checked as it comes: nothing once it was ended or replaced, or after
  // "closed"; "closed" only after its client's disconnect or stopAll; "gone" only for a client
  // whose server was retracted or refuses its formats (a grab finds it so); a "frame" only after
  // a frame was published to its client since the watch was made, never more "frame"s than
  // frames.
  const heard = (watch) => (event) => {
    const frames = watch.events.filter((e) => e === 'frame').length;
    watch.events.push(event);
    check(() => {
      const what = `watch ${watch.tag} heard ${watch.events.join(',')}`;
      assert.ok(!watch.muted, `${what} after it ended`);
      assert.ok(!watch.events.slice(0, -1).includes('closed'), `${what}: after closed`);
      if (event === 'closed') assert.ok(watch.closing, `${what}: closed while its client is connected`);
      // A retirement names the server by its uuid, which Syphon keeps to one server; the stand-in
      // lets servers share one, and its retirement then reaches the clients of each.
      else if (event === 'gone')
        assert.ok(
          watch.entry.gone || m.retired.has(watch.entry.uuid) || watch.entry.offer.length,
          `${what}: gone while its server is there and offers a format`,
        );
      else assert.ok(event === 'frame' && frames < watch.published, `${what} of ${watch.published} published`);
    });
  };
  const closing = (entry) => {
    if (entry?.watch) entry.watch.closing = true;
  };
  const publishedTo = (id) => {
    for (const entry of clientsOf(id)) if (entry.watch) entry.watch.published++;
  };

  // ---- The calls ----
  const actions = {
    publish() {
      const description = {};
      if (r.chance(0.9)) description.uuid = r.pick(UUIDS);
      if (r.chance(0.8)) description.name = r.pick(NAMES);
      if (r.chance(0.6)) description.appName = 'Painter';
      const id = simulator.publish(description);
      const d = { server: id, name: description.name, appName: description.appName, uuid: description.uuid };
      m.servers.set(id, { description: d, lastFrame: null });
      m.pending.push({ retired: false, description: d });
    },
    retract() {
      if (!m.servers.size) return;
      const id = r.pick([...m.servers.keys()]);
      simulator.retract(id);
      for (const entry of clientsOf(id)) entry.gone = true;
      m.retired.add(m.servers.get(id).description.uuid);
      m.pending.push({ retired: true, description: m.servers.get(id).description });
      m.servers.delete(id);
    },
    initDirectory() {
      check(() => assert.equal(lumisip.initDirectory(r.chance(0.2) ? 'ignored' : undefined), undefined));
    },
    listServers() {
      counts.listings++;
      const result = lumisip.listServers();
      for (const { retired, description } of m.pending) {
        m.known = m.known.filter((d) => d !== description);
        if (!retired) m.known.push(description);
      }
      m.pending = [];
      check(() => assert.deepEqual(result, m.known.map(listed), 'listServers'));
    },
    servers() {
      // On the stand-in's main thread the listing is taken at the call, as listServers takes it.
      counts.listings++;
      const answer = lumisip.servers();
      for (const { retired, description } of m.pending) {
        m.known = m.known.filter((d) => d !== description);
        if (!retired) m.known.push(description);
      }
      m.pending = [];
      const expected = m.known.map(listed);
      check(() => assert.ok(answer instanceof Promise, 'servers() answers a promise'));
      answer.then((result) => check(() => assert.deepEqual(result, expected, 'servers()')), fail);
    },
    watch() {
      if (r.chance(0.1)) {
        counts.badCalls++;
        const args = r.pick([[badId(), () => {}], [1, 'f'], [1], []]);
        check(() => assert.equal(lumisip.watchClient(...args), false, 'watchClient with a bad argument'));
        return;
      }
      const id = someId();
      const entry = m.table.get(id >>> 0);
      const watch = { tag: `${id}.${step}`, entry, events: [], published: 0, muted: false, closing: false };
      const answer = lumisip.watchClient(id, heard(watch));
      check(() => assert.equal(answer, entry !== undefined, `watchClient(${id})`));
      if (!entry) return;
      if (entry.watch) entry.watch.muted = true;
      entry.watch = watch;
      m.watches.push(watch);
      counts.watches++;
      if (r.chance(0.3)) lumisip.refWatchClient(id, r.chance(0.5));
    },
    unwatch() {
      const id = someId();
      check(() => assert.equal(lumisip.unwatchClient(id), undefined));
      const entry = m.table.get(id >>> 0);
      if (entry?.watch) entry.watch.muted = true;
      if (entry) entry.watch = null;
    },
    connect() {
      counts.connects++;
      if (r.chance(0.1)) {
        counts.badCalls++;
        const arg = r.pick([[], [7], [new String('Server-A')], [null]]);
        check(() => assert.equal(lumisip.connect(...arg), -1, 'connect with a bad argument'));
        return;
      }
      const uuid =
        r.chance(0.7) && m.known.length ? (r.pick(m.known).uuid ?? 'Server-Z') : r.pick(UUIDS.concat('Server-Z'));
      const id = lumisip.connect(uuid);
      let expected = -1;
      const description = m.known.find((d) => d.uuid === uuid);
      if (description) {
        if (!m.device && !m.failDevice) m.device = true;
        if (m.device && !m.failClient) {
          expected = m.nextId++;
          m.table.set(expected, {
            server: description.server,
            uuid,
            gone: !m.servers.has(description.server),
            newest: null,
            noTexture: false,
            offer: [],
            width: 0,
            height: 0,
            lastFormat: null,
            loggedOffer: false,
          });
        }
      }
      check(() => assert.equal(id, expected, `connect(${JSON.stringify(uuid)})`));
    },
    disconnect() {
      if (r.chance(0.1)) {
        counts.badCalls++;
        check(() => assert.equal(lumisip.disconnect(badId()), undefined));
        return;
      }
      const id = someId();
      check(() => assert.equal(lumisip.disconnect(id), undefined));
      closing(m.table.get(id >>> 0));
      m.table.delete(id >>> 0);
    },
    stopAll() {
      check(() => assert.equal(lumisip.stopAll(), undefined));
      for (const entry of m.table.values()) closing(entry);
      m.table.clear();
      m.device = false;
      m.nextId = 1;
    },
    publishFrame() {
      if (!m.servers.size) return;
      const id = r.pick([...m.servers.keys()]);
      const frame = makeFrame();
      simulator.publishFrame(id, frame.spec);
      m.servers.get(id).lastFrame = frame;
      for (const entry of clientsOf(id)) entry.newest = frame;
      publishedTo(id);
    },
    republishFrame() {
      const withFrames = [...m.servers.entries()].filter(([, s]) => s.lastFrame);
      if (!withFrames.length) return;
      const [id, server] = r.pick(withFrames);
      simulator.republishFrame(id);
      for (const entry of clientsOf(id)) entry.newest = server.lastFrame;
      publishedTo(id);
    },
    script() {
      const servers = [...m.servers.keys()];
      switch (r.int(4)) {
        case 0:
          m.failDevice = r.chance(0.3);
          simulator.failDevice(m.failDevice);
          break;
        case 1:
          m.failClient = r.chance(0.3);
          simulator.failClient(m.failClient);
          break;
        case 2:
          if (servers.length) {
            const id = r.pick(servers);
            const on = r.chance(0.5);
            simulator.failTextures(id, on);
            for (const entry of clientsOf(id)) entry.noTexture = on;
          }
          break;
        default:
          if (servers.length && r.chance(0.3)) {
            const id = r.pick(servers);
            const offer = r.pick([['YV12'], ['Y444', 'GRAY8']]);
            simulator.refuseFormats(id, offer);
            for (const entry of clientsOf(id)) entry.offer = offer;
          }
      }
    },
    grabFrame() {
      if (r.chance(0.05)) {
        counts.badCalls++;
        check(() => assert.equal(lumisip.grabFrame(badId()), null));
        return;
      }
      const id = someId();
      const entry = m.table.get(id >>> 0);
      const frame = entry?.newest;
      const size = frame ? frame.width * frame.height * 4 : r.between(0, 3) * 4;
      let target;
      let targetTaken = false;
      if (r.chance(0.4)) {
        const kind = r.pick(['buffer', 'uint8', 'wrong size', 'uint16', 'number']);
        if (kind === 'buffer') target = Buffer.alloc(size, 0xee);
        if (kind === 'uint8') target = new Uint8Array(size).fill(0xee);
        if (kind === 'wrong size') target = Buffer.alloc(size + 4);
        if (kind === 'uint16') target = new Uint16Array(size / 2);
        if (kind === 'number') target = 5;
        targetTaken = kind === 'buffer' || kind === 'uint8';
      }
      const result = target === undefined ? lumisip.grabFrame(id) : lumisip.grabFrame(id, target);
      // The model's answer.
      let expected = null;
      if (entry && (entry.gone || entry.offer.length)) {
        // Not valid: the line naming the formats it was offered, once.
        if (entry.offer.length && !entry.loggedOffer) {
          log(`no format in common, offered=${entry.offer.join(',')}`);
          entry.loggedOffer = true;
        }
      } else if (entry && frame && !entry.noTexture) {
        entry.newest = null;
        if (entry.lastFormat !== frame.pixelFormat) {
          log(`${frame.width}x${frame.height} pixelFormat=${formatText(frame)}`);
          entry.lastFormat = frame.pixelFormat;
        }
        if (frame.expected) {
          expected = frame.expected;
          entry.width = frame.width;
          entry.height = frame.height;
        }
      }
      if (expected === null) counts.nulls++;
      else counts.frames++;
      check(() => {
        if (expected === null) return assert.equal(result, null, `grabFrame(${id})`);
        assert.ok(result instanceof Uint8Array, `grabFrame(${id}) answers bytes`);
        if (targetTaken) assert.equal(result, target, "a target of the frame's size is filled and answered");
        else assert.ok(Buffer.isBuffer(result) && result !== target, 'otherwise a new Buffer');
        assert.equal(
          frames.firstDifference(
            Buffer.from(result.buffer, result.byteOffset, result.byteLength),
            expected,
            frame.tolerance,
          ),
          null,
          `frame of client ${id}: ${frame.layout ?? frame.pixelFormat} ${frame.width}x${frame.height}`,
        );
      });
    },
    getFrameSize() {
      if (r.chance(0.05)) {
        counts.badCalls++;
        check(() => assert.equal(lumisip.getFrameSize(badId()), null));
        return;
      }
      const id = someId();
      const entry = m.table.get(id >>> 0);
      check(() =>
        assert.deepEqual(
          lumisip.getFrameSize(id),
          entry ? { width: entry.width, height: entry.height } : null,
          `getFrameSize(${id})`,
        ),
      );
    },
  };
  // listServers waits 0.1 s, so it is rare; servers change only as often as it takes them in.
  const WEIGHTS = {
    publish: 0.3,
    retract: 0.2,
    initDirectory: 0.5,
    listServers: 0.1,
    connect: 6,
    disconnect: 3,
    stopAll: 0.5,
    publishFrame: 20,
    republishFrame: 3,
    script: 2,
    grabFrame: 50,
    getFrameSize: 8,
    servers: 0.5,
    watch: 2,
    unwatch: 0.5,
  };

  // ---- The run ----
  // Numbering starts again after stopAll, as the model's does.
  lumisip.stopAll();
  simulator.reset();
  actions.publish();
  actions.publish();
  actions.listServers();
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until && !failure && !crew?.failure) {
    step++;
    const name = r.weighted(WEIGHTS);
    counts.calls++;
    try {
      actions[name]();
    } catch (error) {
      fail(`${name} threw ${error.stack}`);
    }
    if (step % 64 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  step++;
  actions.stopAll();
  // Every event queued so far is delivered before a timer's turn. Then each watch that was not
  // ended has heard "closed" last, and a "frame" where a frame was published to its client.
  await new Promise((resolve) => setTimeout(resolve, 5));
  for (const watch of m.watches) {
    if (watch.muted) continue;
    check(() => {
      const what = `watch ${watch.tag} heard ${watch.events.join(',')}`;
      assert.equal(watch.events.at(-1), 'closed', `${what}: not closed last`);
      if (watch.published) assert.ok(watch.events.includes('frame'), `${what} of ${watch.published} published`);
    });
  }
  if (!failure) {
    check(() => {
      const c = simulator.counters();
      assert.equal(c.clientsStopped, c.clientsMade, 'every client stopped once');
      assert.equal(c.clientsReleased, c.clientsMade, 'every client released once');
      assert.equal(c.devicesReleased, c.devicesMade, 'every device released');
      assert.equal(c.texturesReleased, c.texturesGiven, 'every texture released');
    });
    check(() => assert.deepEqual(simulator.logLines(), m.logLines, 'the log lines'));
  }
  if (failure) throw failure;
}

// ---- Calls from several threads at once ----
//
// threadFuzz makes one thread's random calls in a run with workers (test/fuzz/crew.js). In the
// exact phase (workers only) it makes the calls that leave the add-on's state alone: bad
// arguments, initDirectory and the stand-in's records. In the shared phase (every thread) the
// main thread has published SHARED servers, which stay, and scripts no failures; the client table
// is everyone's, so each thread checks what its own calls tell it:
// - connect to a shared server answers a client id, to another uuid -1; listServers answers
//   exactly the shared servers;
// - every frame that grabFrame answers for one of its clients is a whole frame that some thread
//   published (sharedFrame(k, server): pixel 0 names them), byte for byte as the reference
//   conversion says, into the target when one of the frame's size was given; and while no thread
//   has called stopAll in the phase (after which a thread's id may name another thread's client,
//   made after the numbering started again, and its disconnect end that one), the frame is of the
//   client's own server and getFrameSize answers its size, 0 x 0 before a frame;
// - bad arguments answer -1, null or undefined.
// Whether a client made by a worker is disconnected when the worker ends is not assumed either way.

const SHARED = [
  { name: 'Shared 1', appName: 'Fuzz', uuid: 'shared-1' },
  { name: 'Shared 2', appName: 'Fuzz', uuid: 'shared-2' },
];
const SIZE = { width: 8, height: 4 };
// Frame k of shared server `server` (1 or 2): pixel 0 opaque, holding k and the server, the others
// premultiplied, translucent and made from k.
function sharedFrame(k, server) {
  const bytes = Buffer.alloc(SIZE.width * SIZE.height * 4);
  bytes.set([k & 0xff, (k >> 8) & 0xff, server, 255]);
  for (let i = 4; i < bytes.length; i += 4) {
    const a = (k + i * 3) & 0xff;
    bytes.set([(k * 7 + i) % (a + 1), i % (a + 1), (k + 3 * i) % (a + 1), a], i);
  }
  return bytes;
}
// shared[0] counts the stopAll calls, each counted before it is made; shared[1] and shared[2] hold
// the shared servers' ids; shared[3] the count as the shared phase began.
const STOP_ALLS = 0;
const PHASE_START = 3;

function threadFuzz(lumisip, { r, tag, shared, main }) {
  const { simulator } = lumisip;
  const self = { phase: 'exact', failure: null, counts: { sharedCalls: 0, sharedFrames: 0 } };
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
  // Read after a call: no stopAll has begun in the phase before the call returned.
  const clean = () => Atomics.load(shared, STOP_ALLS) === Atomics.load(shared, PHASE_START);
  let clients = []; // { id, server }
  let k = tag * 4096;
  const sizes = [{ width: 0, height: 0 }, SIZE];

  const badCall = () => {
    const [call, args, answer] = r.pick([
      ['connect', [], -1],
      ['connect', [7], -1],
      ['connect', [new String('shared-1')], -1],
      ['grabFrame', ['1'], null],
      ['grabFrame', [1n], null],
      ['getFrameSize', [null], null],
      ['getFrameSize', [{}], null],
      ['disconnect', [new Number(1)], undefined],
    ]);
    check(() => assert.equal(lumisip[call](...args), answer, `${call} with a bad argument`));
  };
  const records = () => {
    const which = r.pick(['counters', 'clients', 'logLines', 'lastReadBack']);
    const answer = simulator[which]();
    check(() => assert.equal(typeof answer, 'object', `${which}() answers an object`));
  };
  const sharedCalls = {
    connect() {
      if (r.chance(0.1)) {
        check(() => assert.equal(lumisip.connect('shared-none'), -1, 'connect to no server'));
        return;
      }
      const server = r.between(1, 2);
      const id = lumisip.connect(SHARED[server - 1].uuid);
      check(() => assert.ok(Number.isInteger(id) && id >= 1, `connect to a shared server: ${id}`));
      clients.push({ id, server });
    },
    grabFrame() {
      if (!clients.length) return;
      const client = r.pick(clients);
      const target = r.chance(0.3) ? Buffer.alloc(SIZE.width * SIZE.height * 4) : undefined;
      const result = target ? lumisip.grabFrame(client.id, target) : lumisip.grabFrame(client.id);
      const strict = clean();
      if (result === null) return;
      self.counts.sharedFrames++;
      check(() => {
        assert.ok(result instanceof Uint8Array, `grabFrame(${client.id}) answers bytes`);
        const bytes = Buffer.from(result.buffer, result.byteOffset, result.byteLength);
        assert.equal(bytes.length, SIZE.width * SIZE.height * 4, `frame of client ${client.id}`);
        if (target) assert.equal(result, target, "a target of the frame's size is filled and answered");
        const server = bytes[2];
        assert.ok(server === 1 || server === 2, `frame of client ${client.id} names server ${server}`);
        if (strict) assert.equal(server, client.server, `frame of client ${client.id} is of its server`);
        const expected = frames.expectedRgba(sharedFrame(bytes[0] | (bytes[1] << 8), server), 'rgba');
        assert.equal(frames.firstDifference(bytes, expected), null, `frame of client ${client.id}`);
      });
    },
    getFrameSize() {
      if (!clients.length) return;
      const client = r.pick(clients);
      const size = lumisip.getFrameSize(client.id);
      const strict = clean();
      check(() =>
        assert.ok(
          sizes.some((s) => util.isDeepStrictEqual(s, size)) || (!strict && size === null),
          `getFrameSize(${client.id}): ${JSON.stringify(size)}`,
        ),
      );
    },
    disconnect() {
      if (!clients.length) return;
      const client = r.pick(clients);
      check(() => assert.equal(lumisip.disconnect(client.id), undefined));
      clients = clients.filter((c) => c !== client);
    },
    stopAll() {
      Atomics.add(shared, STOP_ALLS, 1);
      check(() => assert.equal(lumisip.stopAll(), undefined));
      clients = [];
    },
    publishFrame() {
      const server = r.between(1, 2);
      simulator.publishFrame(shared[server], { pixelFormat: 70, ...SIZE, bytes: sharedFrame(++k & 0xffff, server) });
    },
    republishFrame() {
      simulator.republishFrame(shared[r.between(1, 2)]);
    },
    listServers() {
      check(() => assert.deepEqual(lumisip.listServers(), SHARED, 'listServers in the shared phase'));
    },
    servers() {
      lumisip.servers().then(
        (listing) => check(() => assert.deepEqual(listing, SHARED, 'servers() in the shared phase')),
        (error) => fail(`servers() rejected: ${error}`),
      );
    },
    // A watch of one of this thread's clients, or one of another thread's with the same id; what
    // it hears must be one of the three events. Workers end with their watches made.
    watch() {
      if (!clients.length) return;
      const client = r.pick(clients);
      lumisip.watchClient(client.id, (event) =>
        check(() => assert.ok(['frame', 'gone', 'closed'].includes(event), `watch heard ${event}`)),
      );
      if (r.chance(0.2)) lumisip.unwatchClient(client.id);
    },
    badCall,
    records,
  };
  const exactCalls = {
    badCall,
    records,
    initDirectory() {
      check(() => assert.equal(lumisip.initDirectory(), undefined));
    },
  };
  const SHARED_WEIGHTS = {
    connect: 4,
    grabFrame: 30,
    getFrameSize: 5,
    disconnect: 3,
    stopAll: 0.03,
    publishFrame: 12,
    republishFrame: 2,
    listServers: 0.05,
    servers: 0.3,
    watch: 1,
    badCall: 1,
    records: 1,
  };
  const EXACT_WEIGHTS = { badCall: 3, records: 3, initDirectory: 1 };
  self.step = () => {
    if (self.phase === 'quiet') return;
    step++;
    const [actions, weights] = self.phase === 'shared' ? [sharedCalls, SHARED_WEIGHTS] : [exactCalls, EXACT_WEIGHTS];
    const name = r.weighted(weights);
    self.counts.sharedCalls++;
    try {
      actions[name]();
    } catch (error) {
      fail(`${name} threw ${error.stack}`);
    }
  };
  // After the shared phase the main thread's stopAll has ended every client.
  self.check = async () => {
    clients = [];
  };
  return self;
}

const COUNTS = () => ({ calls: 0, frames: 0, nulls: 0, connects: 0, listings: 0, badCalls: 0, watches: 0 });

// One run: `seconds` of random calls from `seed`. Without workers, one exact phase. With them
// (test/fuzz/crew.js), exact and shared phases in turn, each 0.3-1 s; after each shared phase,
// with the workers quiet, what holds whatever they did: after stopAll no client is left, and
// every client, device and texture was let go exactly once. Resolves with the counts; rejects
// with the first broken rule.
async function fuzzLumisip(lumisip, { seed, seconds, workers = false, modulePath }) {
  const counts = COUNTS();
  if (!workers) {
    await exactPhase(lumisip, { seed, phase: 0, seconds, counts });
    return counts;
  }
  const { simulator } = lumisip;
  const r = random((seed ^ 0x2545f491) >>> 0);
  const crew = new Crew({ r, target: 'lumisip', modulePath, seed });
  const mine = threadFuzz(lumisip, { r: random((seed * 31 + 7) >>> 0), tag: 0, shared: crew.shared, main: true });
  const until = Date.now() + seconds * 1000;
  const length = () => Math.max(0.05, Math.min(r.between(30, 100) / 100, (until - Date.now()) / 1000));
  let phase = 0;
  const failed = () => crew.failure ?? mine.failure;
  const quietChecks = (when) => {
    Atomics.add(crew.shared, STOP_ALLS, 1);
    lumisip.stopAll();
    const c = simulator.counters();
    assert.deepEqual(simulator.clients(), [], `clients left after stopAll ${when}`);
    assert.equal(c.clientsStopped, c.clientsMade, `every client stopped once ${when}`);
    assert.equal(c.clientsReleased, c.clientsMade, `every client released once ${when}`);
    assert.equal(c.devicesReleased, c.devicesMade, `every device released ${when}`);
    assert.equal(c.texturesReleased, c.texturesGiven, `every texture released ${when}`);
  };
  crew.start();
  try {
    while (Date.now() < until && !failed()) {
      await crew.enter('exact');
      await exactPhase(lumisip, { seed, phase: phase++, seconds: length(), counts, crew });
      if (Date.now() >= until || failed()) break;
      // The shared phase: its servers, each with a frame, taken in by the directory.
      lumisip.stopAll();
      simulator.reset();
      SHARED.forEach((description, i) => {
        crew.shared[i + 1] = simulator.publish(description);
        simulator.publishFrame(crew.shared[i + 1], { pixelFormat: 70, ...SIZE, bytes: sharedFrame(0, i + 1) });
      });
      lumisip.listServers();
      crew.shared[PHASE_START] = crew.shared[STOP_ALLS];
      await crew.enter('shared');
      mine.phase = 'shared';
      const end = Date.now() + length() * 1000;
      for (let i = 0; Date.now() < end && !failed(); i++) {
        mine.step();
        if (i % 16 === 0) await new Promise((resolve) => setImmediate(resolve));
      }
      mine.phase = 'quiet';
      await crew.enter('quiet');
      // Half the time every worker is terminated first, with its clients in the table.
      if (r.chance(0.5)) await crew.terminateAll();
      if (failed()) break;
      quietChecks(`after shared phase ${phase}, the workers quiet`);
      await mine.check();
      await crew.check();
      phase++;
    }
  } finally {
    await crew.end();
  }
  if (failed()) throw new Error(`seed ${seed}: ${failed().message}`);
  quietChecks('with every worker gone');
  Object.assign(counts, {
    phases: phase,
    workerCalls: crew.calls,
    workersStarted: crew.started,
    workersTerminated: crew.terminated,
    sharedCalls: mine.counts.sharedCalls,
    sharedFrames: mine.counts.sharedFrames,
  });
  return counts;
}

module.exports = { fuzzLumisip, threadFuzz };
