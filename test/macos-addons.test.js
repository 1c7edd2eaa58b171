'use strict';
// The add-ons on the platform's own services, loaded for real on macOS: auricap.node on
// ScreenCaptureKit, lumisip.node on Syphon and Metal. Only calls that need neither the
// screen-capture permission nor another application run here, so that the suite passes on a
// hosted runner; docs/macos.md gives the check by hand on a Mac with a player and a Syphon server.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const release = path.join(__dirname, '..', 'build', 'Release');
const skip = process.platform !== 'darwin' && 'auricap.node and lumisip.node are built on macOS';
if (skip) console.log(`macOS add-ons skipped: ${skip}`);

test('auricap.node loads with its six exports and answers without a capture', { skip }, () => {
  const auricap = require(path.join(release, 'auricap.node'));
  assert.deepEqual(Object.keys(auricap), [
    'hasPermission',
    'requestPermission',
    'listApps',
    'start',
    'stop',
    'isRunning',
  ]);
  assert.equal(typeof auricap.hasPermission(), 'boolean');
  assert.equal(auricap.isRunning(), false);
  assert.equal(auricap.stop(), undefined);
  assert.equal(auricap.isRunning(), false);
});

test('lumisip.node loads with its seven exports and answers with no client', { skip }, () => {
  const lumisip = require(path.join(release, 'lumisip.node'));
  assert.deepEqual(Object.keys(lumisip), [
    'initDirectory',
    'listServers',
    'connect',
    'disconnect',
    'grabFrame',
    'getFrameSize',
    'stopAll',
  ]);
  assert.equal(lumisip.initDirectory(), undefined);
  const servers = lumisip.listServers();
  assert.ok(Array.isArray(servers));
  for (const server of servers) {
    assert.deepEqual(Object.keys(server), ['name', 'appName', 'uuid']);
    for (const value of Object.values(server)) assert.equal(typeof value, 'string');
  }
  assert.equal(lumisip.connect('00000000-0000-0000-0000-000000000000'), -1);
  assert.equal(lumisip.grabFrame(1), null);
  assert.equal(lumisip.getFrameSize(1), null);
  assert.equal(lumisip.stopAll(), undefined);
});
