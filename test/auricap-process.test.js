'use strict';
// Behaviour that needs a process of its own: whether open channels keep the event loop alive, and
// the log line on standard error.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, sleep } = require('./support/auricap');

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
  assert.deepEqual(stderr.split('\n').filter((line) => line.includes('PELORA')), [
    '[PELORA] auricap stream stopped: Stream interrupted',
  ]);
});

test('a script that only lists exits by itself once the callback has run', async () => {
  const { code, stdout, stderr } = await runChild(`${PRELUDE}
    addon.listApps((error, apps) => console.log(error, apps.length));
  `);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'null 1');
});
