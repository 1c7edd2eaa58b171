// Types of the package's entry for `import` (index.mjs): the declarations of index.d.ts as named
// exports, and the whole entry as the default export.
import * as pelora from './index.js';

export * from './index.js';
export default pelora;
