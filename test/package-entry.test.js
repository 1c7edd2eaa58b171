'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

test('the package entry names a missing build and the command that makes it', (t) => {
  // A copy of the package entry with no build beside it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'entry-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(__dirname, '..', 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(__dirname, '..', 'lib'), path.join(dir, 'lib'), { recursive: true });
  const entry = require(dir);
  assert.deepEqual(Object.keys(entry), ['auricap', 'lumisip']);
  for (const name of ['auricap', 'lumisip']) {
    assert.throws(
      () => entry[name],
      (error) =>
        error.message.includes(path.join(dir, 'build', 'Release', `${name}.node`)) &&
        error.message.includes('npm install') &&
        error.message.startsWith(`${name}: `) &&
        !error.message.includes('Syphon'),
    );
  }

  // On macOS lumisip.node is not built without Syphon.framework: the message says where it goes.
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { ...platform, value: 'darwin' });
  try {
    assert.throws(() => entry.lumisip, (error) => error.message.includes(path.join(dir, 'vendor', 'Syphon.framework')));
    assert.throws(() => entry.auricap, (error) => !error.message.includes('Syphon'));
  } finally {
    Object.defineProperty(process, 'platform', platform);
  }
});

const built = ['auricap', 'lumisip'].filter((name) =>
  fs.existsSync(path.join(__dirname, '..', 'build', 'Release', `${name}.node`)),
);
const unbuilt = built.length === 2 ? null : 'auricap.node and lumisip.node are not both built here';
if (unbuilt) console.log(`skipped: ${unbuilt}`);

test('the package entry loads both add-ons, their exports as they are and the JavaScript forms', { skip: unbuilt ?? false }, () => {
  const { auricap, lumisip } = require('..');
  const native = {
    auricap: require('../build/Release/auricap.node'),
    lumisip: require('../build/Release/lumisip.node'),
  };
  assert.deepEqual(Object.keys(auricap), [...Object.keys(native.auricap), 'apps', 'capture']);
  assert.deepEqual(Object.keys(native.auricap), ['hasPermission', 'requestPermission', 'listApps', 'start', 'stop', 'isRunning']);
  assert.deepEqual(Object.keys(lumisip), [...Object.keys(native.lumisip), 'frames']);
  assert.deepEqual(Object.keys(native.lumisip), ['initDirectory', 'listServers', 'connect', 'disconnect', 'grabFrame', 'getFrameSize', 'stopAll']);
  // start and stop are passed through so that capture() hears of them; the rest are the add-ons' own.
  for (const name of ['hasPermission', 'requestPermission', 'listApps', 'isRunning']) assert.equal(auricap[name], native.auricap[name], name);
  for (const name of Object.keys(native.lumisip)) assert.equal(lumisip[name], native.lumisip[name], name);
  assert.equal(require('..').auricap, auricap, 'loaded once');
});
