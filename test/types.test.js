'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// TypeScript's compiler (its package exports no path to it).
const TSC = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');

// tsc over `fixture` with `options`, and no tsconfig: TypeScript's own defaults otherwise (of the
// devDependency, the current major), under which the declarations must bring Node's types
// themselves.
function tsc(fixture, options) {
  const result = spawnSync(
    process.execPath,
    [TSC, '--noEmit', '--strict', ...options, path.join(__dirname, 'fixtures', fixture)],
    { encoding: 'utf8' },
  );
  assert.equal(result.status, 0, `${fixture} ${options.join(' ')}:\n${result.stdout}${result.stderr}`);
}

test('the type declarations accept the documented calls and reject misuse, with no types option', () => {
  tsc('types-usage.ts', []);
});

test('the ES module form: named and default imports of the package by its name', () => {
  // The default resolution (bundler) and Node's own, which takes the `import` condition's types.
  tsc('types-esm.mts', []);
  tsc('types-esm.mts', ['--module', 'nodenext']);
});
