'use strict';
// A whole grabFrame on the stand-in frame service against the read-back and the conversion of the
// same frame timed alone, in the same run: what the add-on adds to the two passes it cannot avoid.
// Grabs without a target are set against the read-back and conversion into one reused buffer
// ("reused") and into a new buffer that the host allocates for each frame ("host buffer"), since
// such a grab must hand JavaScript a new buffer: the gap between the two is the host's cost of
// fresh memory, the rest is the add-on's. Grabs into a target, grabFrame(id, target), are set
// against the read-back and conversion into that same target's memory; the goal at 2160p is at
// most 1.10 with no page fault per grab. One line per figure, `<figure>: <value>` (a ratio of 1.00
// = nothing added), then the page faults (process.resourceUsage().minorPageFault) and the
// milliseconds of a grab with and without a target.
// Usage: node bench/grab-frame.js [--quick]
const path = require('node:path');
const { makeFrame } = require('./support/frames');

const lumisip = require(path.resolve(__dirname, '..', process.env.LUMISIP_SIM || 'build/Release/lumisip_sim.node'));
const { simulator } = lumisip;
const quick = process.argv.includes('--quick');
const SAMPLES = quick ? 15 : 61;
const TARGET_GOAL = 1.1;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One timed call of each kind, in turn, so that all of them meet the same state of the machine;
// the medians of many single calls keep a collection or a descheduling out of the figure.
function measure(server, id, target) {
  const times = { reused: [], 'host buffer': [], 'into target': [], grab: [], 'grab into target': [] };
  const faults = { grab: 0, 'grab into target': 0 };
  const time = (kind, run) => {
    const faultsBefore = process.resourceUsage().minorPageFault;
    const begin = process.hrtime.bigint();
    run();
    times[kind].push(Number(process.hrtime.bigint() - begin));
    if (kind in faults) faults[kind] += process.resourceUsage().minorPageFault - faultsBefore;
  };
  for (let i = 0; i < SAMPLES; i++) {
    time('reused', () => simulator.readBackAndConvert(server, 1, false));
    time('host buffer', () => simulator.readBackAndConvert(server, 1, true));
    time('into target', () => simulator.readBackAndConvert(server, 1, target));
    simulator.republishFrame(server);
    time('grab', () => {
      if (lumisip.grabFrame(id) === null) throw new Error('no frame');
    });
    simulator.republishFrame(server);
    time('grab into target', () => {
      if (lumisip.grabFrame(id, target) !== target) throw new Error('not grabbed into the target');
    });
  }
  for (const kind of Object.keys(faults)) faults[kind] /= SAMPLES;
  return { times, faults };
}

simulator.reset();
const server = simulator.publish({ name: 'Bench', appName: 'bench', uuid: 'bench' });
lumisip.listServers();
const id = lumisip.connect('bench');

for (const [label, width, height] of [['1080p', 1920, 1080], ['2160p', 3840, 2160]]) {
  const target = Buffer.alloc(width * height * 4);
  for (const kind of ['opaque', 'random', 'mixed']) {
    simulator.publishFrame(server, { pixelFormat: 80, width, height, bytes: makeFrame(width, height, kind) });
    lumisip.grabFrame(id);
    const { times, faults } = measure(server, id, target);
    const name = `grab-frame ${label} ${kind}`;
    for (const baseline of ['reused', 'host buffer']) {
      const ratio = median(times.grab) / median(times[baseline]);
      console.log(`${name} vs read-back + conversion (${baseline}): ${ratio.toFixed(2)}`);
    }
    const ratio = median(times['grab into target']) / median(times['into target']);
    const goal = label === '2160p' ? ` (goal: at most ${TARGET_GOAL.toFixed(2)})` : '';
    console.log(`${name} into a target vs read-back + conversion into it: ${ratio.toFixed(2)}${goal}`);
    console.log(`${name} page faults per grab: ${faults.grab.toFixed(1)} without a target, ${faults['grab into target'].toFixed(1)} with one`);
    const ms = (kind) => (median(times[kind]) / 1e6).toFixed(2);
    console.log(`${name} ms per grab: ${ms('grab')} without a target, ${ms('grab into target')} with one`);
  }
}
lumisip.stopAll();
