'use strict';
// ESLint over the project's JavaScript (`npm run lint`): the recommended rules, CommonJS on Node.
// Formatting is Prettier's (`npm run format`), not ESLint's.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build/', 'npm/', 'vendor/', 'node_modules/', '.tsbuild/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'commonjs', globals: { ...globals.node } },
  },
];
