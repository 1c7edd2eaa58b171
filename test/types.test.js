'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

test('the type declarations accept the documented calls and reject misuse', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const fixture = path.join(__dirname, 'fixtures', 'types-usage.ts');
  const result = spawnSync(
    process.execPath,
    [tsc, '--noEmit', '--strict', '--types', 'node', '--target', 'es2020', '--module', 'commonjs', fixture],
    { encoding: 'utf8' },
  );
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
