'use strict';
// A whole grabFrame on the stand-in frame service against the read-back and the conversion of the
// same frame timed alone, in the same run: what the add-on adds to the two passes it cannot avoid.
// The baseline writes into one reused buffer ("reused"), and into a new buffer that the host
// allocates for each frame ("host buffer"), since every grab must hand JavaScript a new buffer:
// the gap between the two is the host's cost of fresh memory, the rest is the add-on's. One line per figure,
// `<figure>: <ratio>` (1.00 = nothing added).
// Usage: node bench/grab-frame.js [--quick]
const path = require('node:path');
const { makeFrame } = require('./support/frames');

const lumisip = require(path.resolve(__dirname, '..', process.env.LUMISIP_SIM || 'build/Release/lumisip_sim.node'));
const { simulator } = lumisip;
const quick = process.argv.includes('--quick');
const SAMPLES = quick ? 15 : 61;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One timed call of each kind, in turn, so that all three meet the same state of the machine;
// the medians of many single calls keep a collection or a descheduling out of the figure.
function measure(server, id) {
  const times = { reused: [], 'host buffer': [], grab: [] };
  const time = (kind, run) => {
    const begin = process.hrtime.bigint();
    run();
    times[kind].push(Number(process.hrtime.bigint() - begin));
  };
  for (let i = 0; i < SAMPLES; i++) {
    time('reused', () => simulator.readBackAndConvert(server, 1, false));
    time('host buffer', () => simulator.readBackAndConvert(server, 1, true));
    simulator.republishFrame(server);
    time('grab', () => {
      if (lumisip.grabFrame(id) === null) throw new Error('no frame');
    });
  }
  return times;
}

simulator.reset();
const server = simulator.publish({ name: 'Bench', appName: 'bench', uuid: 'bench' });
lumisip.listServers();
const id = lumisip.connect('bench');

for (const [label, width, height] of [['1080p', 1920, 1080], ['2160p', 3840, 2160]]) {
  for (const kind of ['opaque', 'random', 'mixed']) {
    simulator.publishFrame(server, { pixelFormat: 80, width, height, bytes: makeFrame(width, height, kind) });
    lumisip.grabFrame(id);
    const times = measure(server, id);
    for (const baseline of ['reused', 'host buffer']) {
      const ratio = median(times.grab) / median(times[baseline]);
      console.log(`grab-frame ${label} ${kind} vs read-back + conversion (${baseline}): ${ratio.toFixed(2)}`);
    }
  }
}
lumisip.stopAll();
