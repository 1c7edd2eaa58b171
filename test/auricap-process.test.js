'use strict';
// Behaviour that needs a process of its own: whether open channels keep the event loop alive, the
// log line on standard error, and the end of a process during a capture.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { runChild, sleep, modulePath } = require('./support/auricap');
const { runNodeWith } = require('./support/child');

const PRELUDE = `
  const addon = require(process.env.AURICAP_SIM);
  addon.simulator.setApplications([{ bundleId: 'com.example.player', name: 'Player', pid: 100 }]);
`;

test('a script that starts, gets done(null) and stops exits by itself', async () => {
  const { code, stdout, stderr } = await runChild(`${PRELUDE}
    addon.start('com.example.player', () => {}, (error) => {
      console.log('done', error);
      addon.stop();
    });
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'done null');
});

test('a failed start keeps the process alive until stop', async () => {
  let child;
  const exited = runChild(
    `${PRELUDE}
    process.on('SIGUSR2', () => addon.stop());
    addon.start('com.example.absent', () => {}, (error) => console.log(error));
  `,
    { onSpawn: (c) => (child = c) },
  );
  let code = 'running';
  exited.then((result) => (code = result.code));
  // The signal is sent once done has been answered, so the handler is in place whatever the
  // child's start-up takes; the open channel must then keep it alive.
  await new Promise((resolve) => child.stdout.on('data', (d) => String(d).includes('not found') && resolve()));
  await sleep(500);
  assert.equal(code, 'running', 'the open PCM channel keeps the process alive');
  child.kill('SIGUSR2');
  const result = await exited;
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'Application not found: com.example.absent');
});

test('a stream that stops by itself writes one tagged line to standard error', async () => {
  const { code, stderr } = await runChild(`${PRELUDE}
    addon.start('com.example.player', () => {}, () => {
      const [stream] = addon.simulator.streams();
      addon.simulator.stopStreamByItself(stream.id, 'Stream interrupted');
      addon.stop();
    });
  `);
  assert.equal(code, 0, stderr);
  assert.deepEqual(
    stderr.split('\n').filter((line) => line.includes('PELORA')),
    ['[PELORA] auricap stream stopped: Stream interrupted'],
  );
});

test('a script that only lists exits by itself once the callback has run', async () => {
  const { code, stdout, stderr } = await runChild(`${PRELUDE}
    addon.listApps((error, apps) => console.log(error, apps.length));
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'null 1');
});

// The process ends in each of three ways while the stand-in floods the capture with buffers from
// several threads, and the platform's threads go on calling into the add-on while the process
// tears itself down. "return" stops the capture with the stream's stop held, so the stream goes on
// delivering while the event loop empties and the process ends by itself.
const EXIT_SCRIPT = `${PRELUDE}
  const [how, delay] = process.argv.slice(1);
  addon.start('com.example.player', () => {}, () => {
    addon.simulator.startFlood({ threads: 3, samples: 16 });
    setTimeout(() => {
      if (how === 'exit') process.exit(3);
      if (how === 'throw') throw new Error('thrown while capturing');
      addon.simulator.holdCompletions(true);
      addon.stop();
    }, Number(delay));
  });
`;
const RUNS = 201;
const SANITIZER_REPORT = /AddressSanitizer|ThreadSanitizer|runtime error:|SUMMARY: \w+Sanitizer/;

test('a process that ends during a capture exits cleanly, however it ends', async () => {
  const ways = [
    { how: 'return', code: 0 },
    { how: 'exit', code: 3 },
    { how: 'throw', code: 1, stderr: /thrown while capturing/ },
  ];
  const runs = Array.from({ length: RUNS }, (_, i) => ({ ...ways[i % 3], delay: (i >> 2) % 8 }));
  const failures = [];
  const worker = async () => {
    for (let run = runs.shift(); run; run = runs.shift()) {
      const result = await runNodeWith(['-e', EXIT_SCRIPT, run.how, String(run.delay)], {
        env: { AURICAP_SIM: modulePath },
        timeout: 30000,
      });
      const fine =
        result.signal === null &&
        result.code === run.code &&
        !SANITIZER_REPORT.test(result.stderr) &&
        (!run.stderr || run.stderr.test(result.stderr));
      if (!fine) failures.push({ ...run, code: result.code, signal: result.signal, stderr: result.stderr });
    }
  };
  await Promise.all(Array.from({ length: Math.max(2, Math.min(8, os.availableParallelism())) }, worker));
  assert.deepEqual(failures.slice(0, 3), [], `${failures.length} of ${RUNS} processes ended badly`);
});
