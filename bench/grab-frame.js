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
const ROUNDS = quick ? 3 : 9;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timeGrabs(server, id, iterations) {
  const begin = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) {
    simulator.republishFrame(server);
    if (lumisip.grabFrame(id) === null) throw new Error('no frame');
  }
  return Number(process.hrtime.bigint() - begin);
}

simulator.reset();
const server = simulator.publish({ name: 'Bench', appName: 'bench', uuid: 'bench' });
lumisip.listServers();
const id = lumisip.connect('bench');

for (const [label, width, height] of [['1080p', 1920, 1080], ['2160p', 3840, 2160]]) {
  const iterations = (width === 1920 ? 20 : 5) * (quick ? 1 : 2);
  for (const kind of ['opaque', 'random', 'mixed']) {
    simulator.publishFrame(server, { pixelFormat: 80, width, height, bytes: makeFrame(width, height, kind) });
    lumisip.grabFrame(id);
    const ratios = { reused: [], 'host buffer': [] };
    for (let r = 0; r < ROUNDS; r++) {
      const reused = simulator.readBackAndConvert(server, iterations, false);
      const host = simulator.readBackAndConvert(server, iterations, true);
      const whole = timeGrabs(server, id, iterations);
      ratios.reused.push(whole / reused);
      ratios['host buffer'].push(whole / host);
    }
    for (const baseline of ['reused', 'host buffer']) {
      console.log(`grab-frame ${label} ${kind} vs read-back + conversion (${baseline}): ${median(ratios[baseline]).toFixed(2)}`);
    }
  }
}
lumisip.stopAll();
