'use strict';
// lumisip.node end to end against a running PipeWire daemon and its session manager, with the
// stock publisher, GStreamer's PipeWire sink (gst-launch-1.0 ... ! pipewiresink), and the
// project's test publisher (test/fixtures/lumisip-publisher.c) for what a stock publisher cannot
// be made to do. Skipped, with the reason printed, where no daemon answers (or GStreamer is
// missing); the no-daemon case needs only the build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const support = require('./support/pipewire');
const frames = require('./support/frames');
const { lumisipFace } = require('../lib/lumisip');

const { sleep, uniqueName, expectedGrab, frameCounter, runChild } = support;

const withDaemon = support.e2eOptions(support.daemonMissing());
const withBuild = support.e2eOptions(support.buildMissing());
const withSession = support.e2eOptions(support.sessionMissing());
const lumisip = withDaemon.skip ? null : require(support.modulePath);

// Publishers started by the running test; each is stopped after the test whatever happens.
const running = new Set();
async function publish(options) {
  const publisher = await support.startPublisher(options);
  running.add(publisher);
  publisher.listedName = options.description ?? options.name;
  return publisher;
}
async function unpublish(publisher) {
  running.delete(publisher);
  await publisher.stop();
}
test.afterEach(async () => {
  await Promise.all([...running].map(unpublish));
  lumisip?.stopAll();
});

// The listing's entries of these publishers, in the listing's order.
function listed(...publishers) {
  const names = new Set(publishers.map((p) => p.listedName));
  return lumisip.listServers().filter((entry) => names.has(entry.name));
}

// Lists the directory and connects a client to the publisher.
function connectTo(publisher) {
  const [entry] = listed(publisher);
  assert.ok(entry, `${publisher.listedName} is listed`);
  return lumisip.connect(entry.uuid);
}

// Polls the client until it has a frame; the frame, or null after `timeout` ms.
async function nextFrame(id, timeout = 3000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const frame = lumisip.grabFrame(id);
    if (frame) return frame;
    await sleep(2);
  }
  return null;
}

test('with no daemon, listServers answers [] after its 0.1 s and connect -1; nothing hangs', withBuild, async (t) => {
  const env = support.noDaemonEnv();
  t.after(() => fs.rmSync(env.XDG_RUNTIME_DIR, { recursive: true, force: true }));
  const { code, stdout, stderr } = await runChild(
    `
    const time = (f) => { const t = process.hrtime.bigint(); const r = f(); return [r, Number(process.hrtime.bigint() - t) / 1e6]; };
    const [, init] = time(() => lumisip.initDirectory());
    const [servers, list] = time(() => lumisip.listServers());
    const connects = [lumisip.connect('pipewire-00000000-1'), lumisip.connect('')];
    lumisip.stopAll();
    console.log(JSON.stringify({ init, servers, list, connects }));
  `,
    { env },
  );
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(result.servers, []);
  assert.deepEqual(result.connects, [-1, -1]);
  assert.ok(result.list >= 99 && result.list < 1000, `listServers took ${result.list} ms`);
  assert.ok(result.init < 1000, `initDirectory took ${result.init} ms`);
});

test(
  'publishers are listed in registry order with name, appName and a uuid each; the listing is a snapshot',
  withDaemon,
  async () => {
    // A Video/Source named by node.description with application.name on the node, then a
    // Stream/Output/Video named by node.name with application.name on its client only.
    const first = await publish({
      name: uniqueName('a'),
      description: uniqueName('Screen'),
      app: 'Painter',
      appOn: 'node',
    });
    const second = await publish({ name: uniqueName('b'), kind: 'stream', app: 'Drawer', appOn: 'client' });

    const entries = listed(first, second);
    for (const entry of entries) assert.deepEqual(Object.keys(entry), ['name', 'appName', 'uuid']);
    assert.deepEqual(
      entries.map(({ name, appName }) => ({ name, appName })),
      [
        { name: first.listedName, appName: 'Painter' },
        { name: second.name, appName: 'Drawer' },
      ],
    );
    const [uuidA, uuidB] = entries.map((entry) => entry.uuid);
    assert.ok(uuidA && uuidB && uuidA !== uuidB, `${uuidA} ${uuidB}`);
    assert.deepEqual(listed(first, second), entries, 'the same on the next listing');

    // The directory takes in the publisher's end only while listServers lets it.
    await unpublish(first);
    await sleep(300);
    assert.equal(lumisip.connect(uuidA), 1, 'still in the directory, so a client is made');
    assert.equal(lumisip.grabFrame(1), null, 'a client of a publisher that has gone');
    assert.deepEqual(listed(first, second), [entries[1]]);
    assert.equal(lumisip.connect(uuidA), -1, 'gone from the directory');

    // A uuid names its publisher in every process while the daemon runs, and the directory's first
    // request takes in what the daemon has.
    const { code, stdout, stderr } = await runChild(
      `lumisip.initDirectory(); console.log(lumisip.connect(${JSON.stringify(uuidB)}));`,
    );
    assert.equal(code, 0, stderr);
    assert.equal(stdout.trim(), '1');
  },
);

test(
  'grabFrame returns the publisher pattern converted as the add-on converts, once per frame',
  withDaemon,
  async () => {
    const cases = [
      { format: 'bgra', width: 7, height: 5, pad: 12, offset: 20 },
      { format: 'rgba', width: 64, height: 48, pad: 0, offset: 0 },
      { format: 'bgra', width: 640, height: 480, pad: 256, offset: 4096 },
    ];
    let nullRegrabs = 0;
    for (const { format, width, height, pad, offset } of cases) {
      const label = `${format} ${width}x${height} pad ${pad} offset ${offset}`;
      lumisip.stopAll();
      const publisher = await publish({ name: uniqueName(format), format, width, height, pad, offset, rate: 10 });
      const id = connectTo(publisher);
      assert.equal(id, 1, label);
      assert.deepEqual(lumisip.getFrameSize(id), { width: 0, height: 0 });

      const frame = await nextFrame(id);
      assert.ok(frame, `${label}: a frame arrives`);
      assert.equal(frame.length, width * height * 4, label);
      assert.ok(
        frame.equals(expectedGrab(frame, width, height, format)),
        `${label}: frame ${frameCounter(frame)} converted exactly`,
      );
      assert.deepEqual(lumisip.getFrameSize(id), { width, height });
      // Grabbed again at once: nothing, unless the publisher has handed over a newer frame meanwhile.
      const again = lumisip.grabFrame(id);
      if (again === null) nullRegrabs++;
      else
        assert.ok(
          frameCounter(again) > frameCounter(frame),
          `${label}: frame ${frameCounter(frame)} was given out twice`,
        );

      const later = await nextFrame(id);
      assert.ok(later && frameCounter(later) > frameCounter(frame), `${label}: the next frame is a newer one`);
      assert.ok(later.equals(expectedGrab(later, width, height, format)), label);
      await unpublish(publisher);
    }
    assert.ok(nullRegrabs > 0, 'a grab right after a grab found nothing');
  },
);

test(
  'frames() yields the publisher pattern into one reused buffer, each frame once, and ends on the event of the publisher gone',
  withDaemon,
  async () => {
    const face = lumisipFace(lumisip);
    const publisher = await publish({ name: uniqueName('frames'), format: 'bgra', width: 16, height: 8, rate: 30 });
    const [entry] = listed(publisher);
    const counters = [];
    const buffers = new Set();
    const reading = (async () => {
      for await (const { width, height, data } of face.frames(entry.uuid, { reuse: true })) {
        assert.deepEqual([width, height], [16, 8]);
        assert.ok(data.equals(expectedGrab(data, 16, 8, 'bgra')), `frame ${frameCounter(data)} converted exactly`);
        counters.push(frameCounter(data));
        buffers.add(data);
        if (counters.length === 3) await unpublish(publisher);
      }
    })();
    const ended = await Promise.race([reading.then(() => 'ended'), sleep(10000).then(() => 'hangs')]);
    assert.equal(ended, 'ended');
    assert.ok(counters.length >= 3);
    assert.ok(
      counters.every((n, i) => i === 0 || n > counters[i - 1]),
      `each frame once, newer each time: ${counters}`,
    );
    assert.equal(lumisip.getFrameSize(1), null, 'the client was disconnected');
    assert.equal(buffers.size, 1, "every frame went into the first frame's buffer");
  },
);

// Resolves with the first of the client's events for which `until(events)` holds, or after `ms`
// with what came by then; the events are the listener's, in order.
function watchEvents(id, until, ms = 5000) {
  const events = [];
  return {
    events,
    settled: new Promise((resolve) => {
      const timer = setTimeout(() => resolve(events), ms);
      lumisip.watchClient(id, (event) => {
        events.push(event);
        if (until(events)) {
          clearTimeout(timer);
          resolve(events);
        }
      });
    }),
  };
}

test(
  "each 'frame' event from the stream's process callback finds a new whole frame (none for a malformed one); 'gone' follows the publisher's end",
  withDaemon,
  async () => {
    // Every odd frame of this publisher is malformed, and dropped: it must raise no event.
    const publisher = await publish({
      name: uniqueName('events'),
      format: 'bgra',
      bad: true,
      width: 16,
      height: 8,
      rate: 60,
    });
    const id = connectTo(publisher);
    const counters = [];
    let empty = 0;
    const frames = new Promise((resolve) => {
      lumisip.watchClient(id, (event) => {
        if (event !== 'frame') return;
        const frame = lumisip.grabFrame(id);
        if (frame === null) empty++;
        else counters.push(frameCounter(frame));
        if (counters.length === 20) resolve();
      });
    });
    await Promise.race([frames, sleep(5000)]);
    assert.equal(counters.length, 20, 'twenty frames, each on its event');
    assert.equal(empty, 0, 'no event without a frame to take');
    assert.ok(
      counters.every((n, i) => n % 2 === 0 && (i === 0 || n > counters[i - 1])),
      `whole frames only, newer each time: ${counters}`,
    );
    const { settled } = watchEvents(id, (events) => events.includes('gone'));
    await unpublish(publisher);
    assert.ok((await settled).includes('gone'), 'the publisher went');
    lumisip.disconnect(id);
  },
);

test(
  'a paused publisher raises no event, and one that goes on does; servers() answers the listing',
  withDaemon,
  async () => {
    const publisher = await publish({ name: uniqueName('paused'), format: 'bgra', width: 16, height: 8, rate: 30 });
    const id = connectTo(publisher);
    const events = [];
    lumisip.watchClient(id, (event) => {
      events.push(event);
      lumisip.grabFrame(id);
    });
    for (const until = Date.now() + 3000; !events.length && Date.now() < until;) await sleep(10);
    assert.ok(events.length > 0, 'it publishes at first');
    publisher.child.kill('SIGSTOP');
    await sleep(200); // what was on its way before the pause
    events.length = 0;
    await sleep(500);
    assert.deepEqual(events, [], 'no event while the publisher is paused');
    publisher.child.kill('SIGCONT');
    for (const until = Date.now() + 3000; !events.length && Date.now() < until;) await sleep(10);
    assert.equal(events[0], 'frame', 'frames again once it goes on');

    const listing = await lumisip.servers();
    assert.deepEqual(
      listing.filter((entry) => entry.name === publisher.listedName),
      listed(publisher),
      'the same entry as listServers',
    );
    // The daemon tells the registry that the publisher went some time after it exits; 'gone' comes
    // from that same registry event, after the directory has dropped the publisher.
    await unpublish(publisher);
    for (const until = Date.now() + 3000; events.at(-1) !== 'gone' && Date.now() < until;) await sleep(10);
    assert.equal(events.at(-1), 'gone', 'the publisher went');
    const after = await lumisip.servers();
    assert.deepEqual(
      after.filter((entry) => entry.name === publisher.listedName),
      [],
      'taken in anew: the publisher has gone',
    );
    lumisip.disconnect(id);
    for (const until = Date.now() + 3000; events.at(-1) !== 'closed' && Date.now() < until;) await sleep(10);
    assert.deepEqual(events.slice(-2), ['gone', 'closed'], 'then the client was let go');
  },
);

// ---- GStreamer's PipeWire sink ---------------------------------------------------------------

const withGstreamer = support.e2eOptions(support.daemonMissing() ?? support.gstreamerMissing());

// Two random frames of `layout` in GStreamer's layout (or rows `stride` bytes apart) for a
// publisher to play in turn, and what each must come back as. RGBA and BGRA frames start with
// straight translucent pixels whose colours must be kept.
function gstreamerFrames(layout, width, height, stride) {
  const { strides, offsets, size } = stride
    ? { strides: [stride], offsets: [0], size: stride * height }
    : support.gstreamerLayout(layout, width, height);
  return [11, 23].map((seed) => {
    const bytes = Buffer.alloc(size);
    let state = seed;
    for (let i = 0; i < size; i++) bytes[i] = (state = (state * 1103515245 + 12345) >>> 0) >>> 16;
    if (layout === 'RGBA' || layout === 'BGRA')
      bytes.set([64, 32, 16, 128, 200, 100, 50, 0].slice(0, Math.min(8, width * 4)));
    return { bytes, expected: frames.referenceRgba({ layout, width, height, bytes, strides, offsets }) };
  });
}

// In a child process: publishes each case through GStreamer, connects a client to each, and
// compares the first frame of each with what its case must come back as (YUV within 1, the
// reference's rounding). Resolves with each case's outcome (null when exact) and the log lines.
async function grabThroughGstreamer(cases) {
  const file = path.join(os.tmpdir(), `${uniqueName('cases')}.json`);
  fs.writeFileSync(file, JSON.stringify(cases));
  const script = `
    (async () => {
      const frames = require(${JSON.stringify(require.resolve('./support/frames'))});
      const cases = JSON.parse(require('node:fs').readFileSync(${JSON.stringify(file)}, 'utf8'));
      const made = [];
      const outcome = {};
      try {
        for (const c of cases) {
          const played = c.played.map((f) => ({ bytes: Buffer.from(f.bytes, 'base64'), expected: Buffer.from(f.expected, 'base64') }));
          const publisher = await support.startGstreamer({ name: c.name, format: c.layout, width: c.width, height: c.height, strides: c.stride && [c.stride], frames: played.map((f) => f.bytes) });
          made.push({ c, played, publisher });
        }
        const servers = lumisip.listServers();
        for (const m of made) m.id = lumisip.connect(servers.find((s) => s.name === m.c.name).uuid);
        const until = Date.now() + 8000;
        for (let pending = made.length; pending && Date.now() < until; await support.sleep(5)) {
          for (const m of made) {
            if (m.c.label in outcome) continue;
            const frame = lumisip.grabFrame(m.id);
            if (!frame) continue;
            const tolerance = frames.YUV_LAYOUTS.includes(m.c.layout) ? 1 : 0;
            const differences = m.played.map((p) => frames.firstDifference(frame, p.expected, tolerance));
            const size = lumisip.getFrameSize(m.id);
            outcome[m.c.label] = differences.some((d) => d === null) && size.width === m.c.width && size.height === m.c.height
              ? null : { differences, size, head: [...frame.subarray(0, 8)] };
            pending--;
          }
        }
        for (const m of made) if (!(m.c.label in outcome)) outcome[m.c.label] = 'no frame';
      } finally {
        lumisip.stopAll();
        await Promise.all(made.map((m) => m.publisher.stop()));
      }
      console.log(JSON.stringify(outcome));
    })();
  `;
  const { code, signal, stdout, stderr } = await runChild(script, { timeout: 40000 }).finally(() =>
    fs.rmSync(file, { force: true }),
  );
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  return { outcome: JSON.parse(stdout), lines: stderr.split('\n').filter((line) => line.startsWith('[PELORA]')) };
}

test(
  "every format from GStreamer's PipeWire sink (stride 0 in its chunks) comes back as its reference, at odd and padded sizes",
  withGstreamer,
  async () => {
    const sizes = [
      [7, 5],
      [34, 18],
      [64, 48],
    ];
    for (const [width, height] of sizes) {
      const cases = frames.LAYOUTS.map((layout) => ({ layout, width, height, label: `${layout} ${width}x${height}` }));
      // Rows padded beyond GStreamer's own layout, which the sink passes on as the chunk's size alone.
      if (width === 7)
        cases.push(
          { layout: 'BGRx', width, height, stride: 40, label: 'BGRx 7x5 in rows of 40' },
          { layout: 'RGB', width, height, stride: 32, label: 'RGB 7x5 in rows of 32' },
        );
      for (const c of cases) {
        c.name = uniqueName(`gst-${c.layout}`);
        c.played = gstreamerFrames(c.layout, width, height, c.stride).map(({ bytes, expected }) => ({
          bytes: bytes.toString('base64'),
          expected: expected.toString('base64'),
        }));
      }
      const { outcome, lines } = await grabThroughGstreamer(cases);
      for (const c of cases) assert.equal(outcome[c.label], null, `${c.label}: ${JSON.stringify(outcome[c.label])}`);
      // One frame line per client, in its format.
      const formats = new Set(
        cases.map((c) => `[PELORA] lumisip frame: ${width}x${height} pixelFormat=${frames.pixelFormatText(c.layout)}`),
      );
      assert.deepEqual(new Set(lines), formats);
      assert.equal(lines.length, cases.length);
    }
  },
);

test('straight alpha from GStreamer keeps its colours', withGstreamer, async () => {
  const cases = ['RGBA', 'BGRA'].map((layout) => {
    const bytes = Buffer.from([64, 32, 16, 128, 200, 100, 50, 0, 1, 2, 3, 255, 250, 5, 9, 1]);
    const expected =
      layout === 'RGBA'
        ? [64, 32, 16, 255, 200, 100, 50, 255, 1, 2, 3, 255, 250, 5, 9, 255]
        : [16, 32, 64, 255, 50, 100, 200, 255, 3, 2, 1, 255, 9, 5, 250, 255];
    return {
      layout,
      width: 4,
      height: 1,
      label: layout,
      name: uniqueName(`alpha-${layout}`),
      played: [{ bytes: bytes.toString('base64'), expected: Buffer.from(expected).toString('base64') }],
    };
  });
  const { outcome } = await grabThroughGstreamer(cases);
  assert.deepEqual(outcome, { RGBA: null, BGRA: null });
});

test(
  'a publisher none of whose formats can be taken writes one line naming them, and its client answers null',
  withGstreamer,
  async () => {
    const { code, signal, stdout, stderr } = await runChild(`
    (async () => {
      const gray = await support.startGstreamer({ name: support.uniqueName('gray'), source: ['videotestsrc', 'is-live=true', '!', 'video/x-raw,format=GRAY8,width=16,height=8,framerate=30/1'] });
      const control = await support.startGstreamer({ name: support.uniqueName('control'), source: ['videotestsrc', 'is-live=true', '!', 'video/x-raw,format=BGRx,width=16,height=8,framerate=30/1'] });
      const servers = lumisip.listServers();
      const ids = [gray, control].map((p) => lumisip.connect(servers.find((s) => s.name === p.name).uuid));
      const frames = [0, 0];
      for (const until = Date.now() + 1500; Date.now() < until; await support.sleep(5)) {
        ids.forEach((id, i) => lumisip.grabFrame(id) && frames[i]++);
      }
      console.log(JSON.stringify({ ids, frames, size: lumisip.getFrameSize(ids[0]) }));
      lumisip.stopAll();
      await Promise.all([gray.stop(), control.stop()]);
    })();
  `);
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const result = JSON.parse(stdout);
    assert.deepEqual(result.ids, [1, 2]);
    assert.equal(result.frames[0], 0);
    assert.ok(result.frames[1] > 5, `the control client had ${result.frames[1]} frames`);
    assert.deepEqual(result.size, { width: 0, height: 0 });
    assert.deepEqual(
      stderr.split('\n').filter((line) => line.startsWith('[PELORA]')),
      ['[PELORA] lumisip frame: no format in common, offered=GRAY8', '[PELORA] lumisip frame: 16x8 pixelFormat=BGRx'],
    );
  },
);

test("a client of a publisher none of whose formats it takes hears 'gone', and no frame", withGstreamer, async () => {
  const gray = await support.startGstreamer({
    name: uniqueName('gray'),
    source: ['videotestsrc', 'is-live=true', '!', 'video/x-raw,format=GRAY8,width=16,height=8,framerate=30/1'],
  });
  try {
    const entry = lumisip.listServers().find((server) => server.name === gray.name);
    const id = lumisip.connect(entry.uuid);
    const { settled } = watchEvents(id, (events) => events.includes('gone'));
    assert.deepEqual(await settled, ['gone']);
    assert.equal(lumisip.grabFrame(id), null);
  } finally {
    await gray.stop();
  }
});

// ---- The test publisher: what stock publishers cannot be made to do ------------------------------

test(
  'YUV follows the colorimetry in the format, and BT.601 limited range where there is none',
  withDaemon,
  async () => {
    const cases = [];
    for (const format of ['i420', 'nv12', 'yuy2', 'uyvy']) {
      for (const [matrix, range] of [
        [undefined, undefined],
        ['bt709', 'full'],
        ['bt601', 'full'],
        ['bt709', 'limited'],
      ]) {
        cases.push({ format, matrix, range });
      }
    }
    const width = 9;
    const height = 5;
    const publishers = await Promise.all(
      cases.map((c) =>
        publish({
          name: uniqueName(`${c.format}-${c.matrix}-${c.range}`),
          format: c.format,
          matrix: c.matrix,
          range: c.range,
          width,
          height,
          pad: 4,
          offset: 12,
          rate: 30,
        }),
      ),
    );
    const ids = publishers.map(connectTo);
    const grabbed = await Promise.all(ids.map((id) => nextFrame(id)));
    const byColorimetry = {};
    cases.forEach((c, i) => {
      const label = `${c.format} ${c.matrix ?? 'no matrix'} ${c.range ?? 'no range'}`;
      assert.ok(grabbed[i], `${label}: a frame arrives`);
      const expected = frames.referenceRgba({
        ...support.publisherYuv(c.format, width, height),
        matrix: c.matrix,
        range: c.range,
      });
      assert.equal(frames.firstDifference(grabbed[i], expected, 1), null, label);
      (byColorimetry[`${c.matrix} ${c.range}`] ??= new Set()).add(grabbed[i].toString('hex'));
    });
    // The four layouts of the same samples come back alike, and each colorimetry differently.
    assert.deepEqual(
      Object.values(byColorimetry).map((set) => set.size),
      [1, 1, 1, 1],
    );
    assert.equal(new Set(Object.values(byColorimetry).map((set) => [...set][0])).size, 4);
  },
);

test('a renegotiation to another size: frames of the new size follow, without a new log line', withDaemon, async () => {
  const { code, signal, stdout, stderr } = await runChild(`
    (async () => {
      const p = await support.startPublisher({ name: support.uniqueName('resize'), format: 'bgra', width: 16, height: 8, resize: [37, 21], after: 8, rate: 30, pad: 8, offset: 4 });
      const id = lumisip.connect(lumisip.listServers().find((s) => s.name === p.name).uuid);
      const seen = [];
      for (const until = Date.now() + 4000; Date.now() < until && !(seen.length && seen.at(-1).size[0] === 37 && seen.filter((s) => s.size[0] === 37).length >= 3); await support.sleep(2)) {
        const frame = lumisip.grabFrame(id);
        if (!frame) continue;
        const { width, height } = lumisip.getFrameSize(id);
        seen.push({ size: [width, height], n: support.frameCounter(frame), exact: frame.equals(support.expectedGrab(frame, width, height, 'bgra')) });
      }
      lumisip.stopAll();
      await p.stop();
      console.log(JSON.stringify(seen));
    })();
  `);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const seen = JSON.parse(stdout);
  const sizes = [...new Set(seen.map((s) => s.size.join('x')))];
  assert.deepEqual(sizes, ['16x8', '37x21'], JSON.stringify(seen));
  assert.ok(
    seen.every((s) => s.exact),
    JSON.stringify(seen.filter((s) => !s.exact)),
  );
  assert.ok(
    seen.every((s, i) => i === 0 || s.n > seen[i - 1].n),
    'each frame newer',
  );
  assert.deepEqual(
    stderr.split('\n').filter((line) => line.startsWith('[PELORA]')),
    ['[PELORA] lumisip frame: 16x8 pixelFormat=80'],
  );
});

test(
  'a client that grabs without pause through many renegotiations sees exact frames of both sizes and keeps running',
  withDaemon,
  async () => {
    // The buffers of the old size go while frames are being converted from them.
    const { code, signal, stdout, stderr } = await runChild(
      `
    (async () => {
      const p = await support.startPublisher({ name: support.uniqueName('toggle'), format: 'rgba', width: 960, height: 540, resize: [640, 360], after: 4, toggle: true, rate: 60 });
      const id = lumisip.connect(lumisip.listServers().find((s) => s.name === p.name).uuid);
      const sizes = {};
      let checked = 0, wrong = 0, kept = null;
      // 4 s, and on while either size has had 12 frames or fewer (at most 40 s): a slowed-down run
      // (a sanitizer's, beside others on a busy machine) gets fewer frames per second, as few as
      // 1.3 a second seen, never none. 12 frames of each size are at least 6 renegotiations.
      const until = Date.now() + 4000, latest = Date.now() + 40000;
      const few = () => !(sizes['640x360'] > 12 && sizes['960x540'] > 12);
      while ((Date.now() < until || few()) && Date.now() < latest) {
        const frame = lumisip.grabFrame(id, kept);
        if (frame) {
          kept = frame;
          const { width, height } = lumisip.getFrameSize(id);
          sizes[width + 'x' + height] = (sizes[width + 'x' + height] ?? 0) + 1;
          if (checked++ % 8 === 0 && !frame.equals(support.expectedGrab(frame, width, height, 'rgba'))) wrong++;
        }
        await new Promise((resolve) => setImmediate(resolve));
      }
      lumisip.stopAll();
      await p.stop();
      console.log(JSON.stringify({ sizes, wrong }));
    })();
  `,
      { timeout: 60000 },
    );
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const { sizes, wrong } = JSON.parse(stdout);
    assert.deepEqual(Object.keys(sizes).sort(), ['640x360', '960x540'], stdout);
    assert.ok(sizes['640x360'] > 12 && sizes['960x540'] > 12, stdout);
    assert.equal(wrong, 0);
  },
);

test(
  "clients that go away holding a frame give the publisher's buffers back: a later client still gets its rate",
  withDaemon,
  async () => {
    // The test publisher draws into 4 buffers and skips a frame whenever the one it dequeues is
    // still busy. Each client below goes away holding one: the frame it has just grabbed, not yet
    // handed back, or a newer one it never grabbed. Each buffer lost so would slow every later
    // client down, and four would stop the publisher.
    const rate = 30;
    const publisher = await publish({ name: uniqueName('leave'), format: 'bgra', width: 32, height: 16, rate });
    const [entry] = listed(publisher);
    // Connects a client, grabs frames for `ms`, and answers how far the publisher's frame counter
    // moved per second meanwhile, with the client still connected.
    const take = async (ms) => {
      const id = lumisip.connect(entry.uuid);
      const first = await nextFrame(id);
      assert.ok(first, 'a frame arrives');
      const start = Date.now();
      let last = first;
      while (Date.now() - start < ms) {
        last = lumisip.grabFrame(id) ?? last;
        await sleep(5);
      }
      const perSecond = ((frameCounter(last) - frameCounter(first)) * 1000) / (Date.now() - start);
      return { id, perSecond };
    };
    const rates = [];
    for (let client = 0; client < 5; client++) {
      const { id, perSecond } = await take(300);
      rates.push(perSecond);
      // Leave right after a grab, or with a newer frame waiting that was never grabbed.
      if (client % 2) await nextFrame(id);
      else await sleep(150);
      lumisip.disconnect(id);
    }
    const { id, perSecond } = await take(1500);
    lumisip.disconnect(id);
    assert.ok(
      perSecond > rate * 0.6,
      `the last client saw ${perSecond.toFixed(1)} frames/s of ${rate} (those before: ${rates.map((r) => r.toFixed(1))})`,
    );
  },
);

test(
  'frames with a short chunk, a stride below width × 4 or a size change without a new format are dropped',
  withDaemon,
  async () => {
    // Every odd frame of this publisher is malformed (in turn: short chunk, low stride, larger size).
    const width = 24;
    const height = 10;
    const publisher = await publish({ name: uniqueName('bad'), bad: true, width, height, rate: 40 });
    const id = connectTo(publisher);
    const counters = [];
    const until = Date.now() + 1500;
    while (Date.now() < until) {
      const frame = lumisip.grabFrame(id);
      if (frame) {
        counters.push(frameCounter(frame));
        assert.equal(frame.length, width * height * 4);
        assert.ok(frame.equals(expectedGrab(frame, width, height, 'bgra')), `frame ${frameCounter(frame)} is exact`);
      }
      await sleep(1);
    }
    assert.ok(counters.length >= 10, `${counters.length} frames seen`);
    assert.deepEqual(
      counters.filter((n) => n % 2),
      [],
      `no malformed frame came through: ${counters}`,
    );
    // Polling was fast enough to see every good frame, so a malformed one let through would show.
    assert.ok(
      counters.some((n, i) => i > 0 && n - counters[i - 1] === 2),
      `${counters}`,
    );
  },
);

test(
  'a publisher that stops leaves an invalid client; disconnect and stopAll free the streams; the process exits by itself',
  withDaemon,
  async () => {
    const { code, signal, stdout, stderr } = await runChild(`
    (async () => {
      const { sleep, uniqueName, startPublisher } = support;
      const nodes = () => support.captureNodesOf(process.pid).length;
      const settle = async (count) => { for (let i = 0; i < 100 && nodes() !== count; i++) await sleep(20); return nodes(); };
      const frame = async (id) => { for (let i = 0; i < 1500; i++) { const f = lumisip.grabFrame(id); if (f) return f; await sleep(2); } return null; };
      const a = await startPublisher({ name: uniqueName('a'), format: 'rgba', width: 8, height: 6, rate: 30 });
      const b = await startPublisher({ name: uniqueName('b'), format: 'bgra', width: 5, height: 4, rate: 30 });
      const servers = lumisip.listServers();
      const uuid = (p) => servers.find((s) => s.name === p.name).uuid;
      const idA = lumisip.connect(uuid(a));
      const idB = lumisip.connect(uuid(b));
      const r = { ids: [idA, idB], first: [!!(await frame(idA)), !!(await frame(idB))], nodes: [await settle(2)] };
      lumisip.disconnect(idB);
      r.nodes.push(await settle(1));
      await sleep(200); // a frame of a's is waiting now
      await a.stop();
      await sleep(300);
      r.afterStop = [lumisip.grabFrame(idA), lumisip.getFrameSize(idA)];
      lumisip.stopAll();
      r.nodes.push(await settle(0));
      await b.stop();
      console.log(JSON.stringify(r));
    })();
  `);
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const result = JSON.parse(stdout);
    assert.deepEqual(result.ids, [1, 2]);
    assert.deepEqual(result.first, [true, true]);
    assert.deepEqual(result.nodes, [2, 1, 0], 'capture streams on the daemon: both, after disconnect, after stopAll');
    assert.deepEqual(result.afterStop, [null, { width: 8, height: 6 }]);
    assert.deepEqual(
      stderr.split('\n').filter((line) => line.startsWith('[PELORA]')),
      ['[PELORA] lumisip frame: 8x6 pixelFormat=70', '[PELORA] lumisip frame: 5x4 pixelFormat=80'],
    );
  },
);

test(
  "a worker's client leaves the graph when the worker is terminated; the main thread's client keeps its rate",
  withDaemon,
  async () => {
    const rate = 30;
    const { code, signal, stdout, stderr } = await runChild(
      `
    (async () => {
      const { Worker } = require('node:worker_threads');
      const { sleep, uniqueName, startPublisher, frameCounter } = support;
      const nodes = () => support.captureNodesOf(process.pid).length;
      const settle = async (count) => { for (let i = 0; i < 100 && nodes() !== count; i++) await sleep(20); return nodes(); };
      const frame = async (id) => { for (let i = 0; i < 1500; i++) { const f = lumisip.grabFrame(id); if (f) return f; await sleep(2); } return null; };
      // How far the publisher's frame counter moves per second, as the client sees it over 'ms'.
      const perSecond = async (id, ms) => {
        const first = await frame(id);
        const start = Date.now();
        let last = first;
        while (Date.now() - start < ms) { last = lumisip.grabFrame(id) ?? last; await sleep(5); }
        return ((frameCounter(last) - frameCounter(first)) * 1000) / (Date.now() - start);
      };
      const p = await startPublisher({ name: uniqueName('ended'), format: 'bgra', width: 16, height: 8, rate: ${rate} });
      const uuid = lumisip.listServers().find((s) => s.name === p.name).uuid;
      const mine = lumisip.connect(uuid);
      const r = { before: await perSecond(mine, 1000), nodes: [await settle(1)] };
      // The worker's client grabs one frame, then holds the newer ones that come, never grabbed.
      const worker = new Worker(\`
        const { parentPort, workerData: uuid } = require('node:worker_threads');
        const lumisip = require(process.env.LUMISIP_MODULE);
        const id = lumisip.connect(uuid);
        const poll = () => (lumisip.grabFrame(id) ? parentPort.postMessage(id) : setTimeout(poll, 2));
        poll();
        setInterval(() => {}, 1000);
      \`, { eval: true, workerData: uuid, env: { ...process.env, LUMISIP_MODULE: ${JSON.stringify(support.modulePath)} } });
      const theirs = await new Promise((resolve) => worker.once('message', resolve));
      r.nodes.push(await settle(2));
      await sleep(300);
      await Promise.all([new Promise((resolve) => worker.once('exit', resolve)), worker.terminate()]);
      r.theirs = lumisip.getFrameSize(theirs);
      r.nodes.push(await settle(1));
      r.after = await perSecond(mine, 1500);
      lumisip.stopAll();
      await p.stop();
      console.log(JSON.stringify(r));
    })();
  `,
      { timeout: 30000 },
    );
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const r = JSON.parse(stdout);
    assert.deepEqual(
      r.nodes,
      [1, 2, 1],
      "capture streams on the daemon: the main thread's, with the worker's, after it",
    );
    assert.equal(r.theirs, null, "the terminated worker's id names no client");
    assert.ok(
      r.after > rate * 0.6,
      `the main thread's client saw ${r.after.toFixed(1)} frames/s of ${rate} after the worker (${r.before.toFixed(1)} before)`,
    );
  },
);

test(
  'a daemon that starts later, or restarts, is found again by the next listing, and clients of the old one are invalid',
  withSession,
  async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumisip-session-'));
    t.after(() => support.endSession(dir));
    const { code, signal, stdout, stderr } = await runChild(
      `
    (async () => {
      const { sleep, uniqueName, startPublisher, frameCounter } = support;
      const frame = async (id) => { for (let i = 0; i < 1500; i++) { const f = lumisip.grabFrame(id); if (f) return f; await sleep(2); } return null; };
      const r = { before: lumisip.listServers() };
      const session = await support.startSession(${JSON.stringify(dir)});
      const publish = async () => {
        const p = await startPublisher({ name: uniqueName('restart'), width: 8, height: 4, rate: 30, env: session.env });
        return { p, entry: lumisip.listServers().find((s) => s.name === p.name) };
      };
      try {
        const first = await publish();
        const id1 = lumisip.connect(first.entry.uuid);
        r.first = [id1, !!(await frame(id1))];
        await sleep(200); // a frame is waiting now
        await session.stopDaemon();
        await first.p.stop();
        await sleep(200);
        r.afterStop = [lumisip.grabFrame(id1), lumisip.listServers()];
        await session.startDaemon();
        const second = await publish();
        const id2 = lumisip.connect(second.entry.uuid);
        r.second = [id2, !!(await frame(id2)), second.entry.uuid !== first.entry.uuid];
        lumisip.stopAll();
        await second.p.stop();
      } finally {
        await session.stop();
      }
      console.log(JSON.stringify(r));
    })();
  `,
      { env: support.runtimeEnv(dir), timeout: 30000 },
    );
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const result = JSON.parse(stdout);
    assert.deepEqual(result.before, [], 'no daemon yet');
    assert.deepEqual(result.first, [1, true], 'the daemon that started after the first request');
    assert.deepEqual(result.afterStop, [null, []], 'the daemon has gone');
    assert.deepEqual(result.second, [2, true, true], 'the restarted daemon, on the device made before');
  },
);
