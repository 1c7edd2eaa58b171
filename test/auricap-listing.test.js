'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, simulator, fresh, capture, settle, lastStream } = require('./support/auricap');

const MUSIC = 'public.app-category.music';

// Resolves with the arguments of the callback, and counts the calls.
function list() {
  const record = { calls: 0 };
  record.result = new Promise((resolve) => {
    addon.listApps((...args) => {
      record.calls++;
      resolve(args);
    });
  });
  return record;
}

test.after(fresh);
test.beforeEach(fresh);

test('listApps throws its signature for a bad call and never calls back', async () => {
  const never = () => assert.fail('called back');
  for (const args of [[], ['callback', never], [42, never], [{}, never], [null, never]]) {
    let returned = 'not returned';
    assert.throws(
      () => {
        returned = addon.listApps(...args);
      },
      (error) => error instanceof TypeError && error.message === 'listApps(callback)',
    );
    assert.equal(returned, 'not returned');
  }
  await settle();
  assert.equal(simulator.contentQueries().length, 0);
});

test('the listing keeps named applications with an identifier, in the platform order, with their categories', async () => {
  simulator.setApplications([
    { bundleId: 'com.example.music', name: 'Music', pid: 11, category: MUSIC },
    { bundleId: null, name: 'No identifier', pid: 12, category: MUSIC },
    { bundleId: 'com.example.noname', name: null, pid: 13 },
    { bundleId: 'com.example.empty', name: '', pid: 14 },
    { bundleId: 'com.example.music', name: 'Music', pid: 11, category: MUSIC },
    { bundleId: '', name: 'Empty identifier', pid: 15, category: 'public.app-category.games' },
    { bundleId: 'com.example.gone', name: 'Gone', pid: 16 }, // its process has gone: no category
    { bundleId: 'com.example.odd', name: 'Odd', pid: -17, category: 42 }, // a value that is not text
  ]);
  const listing = list();
  const args = await listing.result;
  assert.equal(args.length, 2);
  const [error, apps] = args;
  assert.equal(error, null);
  assert.deepEqual(apps, [
    { name: 'Music', bundleId: 'com.example.music', pid: 11, category: MUSIC },
    { name: '', bundleId: 'com.example.empty', pid: 14, category: '' },
    { name: 'Music', bundleId: 'com.example.music', pid: 11, category: MUSIC },
    { name: 'Empty identifier', bundleId: '', pid: 15, category: 'public.app-category.games' },
    { name: 'Gone', bundleId: 'com.example.gone', pid: 16, category: '' },
    { name: 'Odd', bundleId: 'com.example.odd', pid: -17, category: '' },
  ]);
  for (const app of apps) {
    assert.deepEqual(Object.keys(app), ['name', 'bundleId', 'pid', 'category']);
    assert.deepEqual(
      Object.values(app).map((v) => typeof v),
      ['string', 'string', 'number', 'string'],
    );
  }
  // One category lookup per kept application, none on the JavaScript thread.
  assert.deepEqual(
    simulator.infoLookups().map((l) => l.pid),
    [11, 14, 11, 15, 16, -17],
  );
  assert.ok(simulator.infoLookups().every((l) => l.key === 'LSApplicationCategoryType'));
  assert.equal(simulator.counters().infoLookupsOnJsThread, 0);
  assert.equal(simulator.counters().completionsOnJsThread, 0);
  assert.deepEqual(simulator.contentQueries(), [{ excludeDesktopWindows: false, onScreenWindowsOnly: false }]);
  await settle();
  assert.equal(listing.calls, 1);
});

test('an empty listing gives null and an empty array; a failed one gives only its message', async () => {
  assert.deepEqual(await list().result, [null, []]);
  for (const [description, expected] of [
    ['Screen recording denied', 'Screen recording denied'],
    ['', 'Unknown capture error'],
  ]) {
    simulator.failContentQuery(description);
    assert.deepEqual(await list().result, [expected]);
  }
});

test('listApps ignores arguments after the callback', async () => {
  simulator.setApplications([{ bundleId: 'a', name: 'A', pid: 1 }]);
  const result = await new Promise((resolve) => addon.listApps((...args) => resolve(args), 'extra', 3));
  assert.deepEqual(result, [null, [{ name: 'A', bundleId: 'a', pid: 1, category: '' }]]);
});

test('listings in flight at once each get a whole list of their own', async () => {
  simulator.setApplications([
    { bundleId: 'a', name: 'A', pid: 1 },
    { bundleId: 'b', name: 'B', pid: 2 },
  ]);
  simulator.holdCompletions(true);
  const first = list();
  const second = list();
  simulator.releaseCompletion(1);
  simulator.releaseCompletion(0);
  const [[, a], [, b]] = await Promise.all([first.result, second.result]);
  assert.equal(a.length, 2);
  assert.deepEqual(a, b);
  assert.notEqual(a, b);
  await settle();
  assert.deepEqual([first.calls, second.calls], [1, 1]);
});

test('a listing during a running capture leaves the capture undisturbed', async () => {
  simulator.setApplications([{ bundleId: 'com.example.player', name: 'Player', pid: 100 }]);
  const started = capture('com.example.player');
  assert.deepEqual(await started.outcome, [null]);
  const [, apps] = await list().result;
  assert.equal(apps.length, 1);
  assert.equal(addon.isRunning(), true);
  simulator.deliver(lastStream().id, [{ size: 8 }]);
  await settle();
  assert.equal(started.chunks.length, 1);
  assert.equal(lastStream().stops, 0);
  assert.equal(simulator.streams().length, 1);
});
