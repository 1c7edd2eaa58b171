'use strict';
// A whole grabFrame on the stand-in frame service against the read-back and the conversion of the
// same frame timed alone, in the same run: what the add-on adds to the two passes it cannot avoid.
// Grabs without a target are set against the read-back and conversion into one reused buffer
// ("reused") and into a new buffer that the host allocates for each frame ("host buffer"), since
// such a grab must hand JavaScript a new buffer: the gap between the two is the host's cost of
// fresh memory, the rest is the add-on's. Grabs into a target, grabFrame(id, target), are set
// against the read-back and conversion into that same target's memory; the goal at 2160p is at
// most 1.10 with no page fault per grab.
// Every round times each frame size and content in turn; within a round the baselines (read-back
// and conversion) and the grabs take turns call by call, the baselines first in one round and the
// grabs first in the next. A round's ratio is that of the medians of its single calls (which keeps
// a collection or a descheduling out of it), and each figure is printed as the median ratio with
// its range over the rounds (a ratio of 1.00 = nothing added), then the page faults
// (process.resourceUsage().minorPageFault) and the milliseconds of a grab with and without a
// target, the same way.
// Usage: node bench/grab-frame.js [--rounds N] [--quick]   (default 5 rounds of 13 calls of each kind)
const path = require('node:path');
const { makeFrame } = require('./support/frames');
const { interleave, summarize, formatRatio, roundsOption } = require('./support/rounds');

const lumisip = require(path.resolve(__dirname, '..', process.env.LUMISIP_SIM || 'build/Release/lumisip_sim.node'));
const { simulator } = lumisip;
const quick = process.argv.includes('--quick');
const ROUNDS = roundsOption(quick ? 2 : 5);
const SAMPLES = quick ? 7 : 13;
const TARGET_GOAL = 1.1;

const median = (values) => summarize(values).median;

// One round of one frame: SAMPLES timed calls of each kind, the kinds in turn, so that all of
// them meet the same state of the machine; `first` says whether the baselines or the grabs lead.
// Answers the median nanoseconds of each kind and the page faults per grab.
function measure(server, id, target, first) {
  const times = { reused: [], 'host buffer': [], 'into target': [], grab: [], 'grab into target': [] };
  const faults = { grab: 0, 'grab into target': 0 };
  const time = (kind, run) => {
    const faultsBefore = process.resourceUsage().minorPageFault;
    const begin = process.hrtime.bigint();
    run();
    times[kind].push(Number(process.hrtime.bigint() - begin));
    if (kind in faults) faults[kind] += process.resourceUsage().minorPageFault - faultsBefore;
  };
  const baselines = () => {
    time('reused', () => simulator.readBackAndConvert(server, 1, false));
    time('host buffer', () => simulator.readBackAndConvert(server, 1, true));
    time('into target', () => simulator.readBackAndConvert(server, 1, target));
  };
  const grabs = () => {
    simulator.republishFrame(server);
    time('grab', () => {
      if (lumisip.grabFrame(id) === null) throw new Error('no frame');
    });
    simulator.republishFrame(server);
    time('grab into target', () => {
      if (lumisip.grabFrame(id, target) !== target) throw new Error('not grabbed into the target');
    });
  };
  for (let i = 0; i < SAMPLES; i++) {
    if (first === 'baseline') {
      baselines();
      grabs();
    } else {
      grabs();
      baselines();
    }
  }
  const medians = {};
  for (const kind of Object.keys(times)) medians[kind] = median(times[kind]);
  for (const kind of Object.keys(faults)) faults[kind] /= SAMPLES;
  return { medians, faults };
}

simulator.reset();
const server = simulator.publish({ name: 'Bench', appName: 'bench', uuid: 'bench' });
lumisip.listServers();
const id = lumisip.connect('bench');

const cases = [];
for (const [label, width, height] of [
  ['1080p', 1920, 1080],
  ['2160p', 3840, 2160],
]) {
  const target = Buffer.alloc(width * height * 4);
  for (const kind of ['opaque', 'random', 'mixed']) {
    cases.push({
      name: `grab-frame ${label} ${kind}`,
      label,
      width,
      height,
      target,
      bytes: makeFrame(width, height, kind),
    });
  }
}

(async () => {
  console.log(`grab-frame: ${ROUNDS} rounds of ${SAMPLES} calls of each kind; ratios as median (range)`);
  // Each round answers, per case, { medians, faults }.
  const rounds = await interleave(ROUNDS, {
    round: ({ first }) =>
      cases.map(({ width, height, bytes, target }) => {
        simulator.publishFrame(server, { pixelFormat: 80, width, height, bytes });
        lumisip.grabFrame(id);
        return measure(server, id, target, first);
      }),
  });
  cases.forEach(({ name, label }, c) => {
    const of = (pick) => summarize(rounds.map((round) => pick(round[c])));
    const ratio = (subject, baseline) => of((r) => r.medians[subject] / r.medians[baseline]);
    for (const baseline of ['reused', 'host buffer']) {
      console.log(`${name} vs read-back + conversion (${baseline}): ${formatRatio(ratio('grab', baseline))}`);
    }
    const goal = label === '2160p' ? ` (goal: at most ${TARGET_GOAL.toFixed(2)})` : '';
    console.log(
      `${name} into a target vs read-back + conversion into it: ${formatRatio(ratio('grab into target', 'into target'))}${goal}`,
    );
    console.log(
      `${name} page faults per grab: ${formatRatio(
        of((r) => r.faults.grab),
        1,
      )} without a target, ` +
        `${formatRatio(
          of((r) => r.faults['grab into target']),
          1,
        )} with one`,
    );
    const ms = (kind) => formatRatio(of((r) => r.medians[kind] / 1e6));
    console.log(`${name} ms per grab: ${ms('grab')} without a target, ${ms('grab into target')} with one`);
  });
  lumisip.stopAll();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
