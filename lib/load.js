'use strict';
// Finds and loads one of the package's two add-ons, in this order:
//   1. <name>.node of this machine's prebuilt package (pelora-native-linux-x64-gnu, ...; see
//      lib/targets.js), which npm installs beside the main package as an optional dependency;
//   2. build/Release/<name>.node of the package folder: a build from source (a clone).
// Where neither loads, the Error says what was tried, why each failed and what to do.
// Runs on whichever thread loads the package (the main thread or a worker's).
const fs = require('node:fs');
const path = require('node:path');
const { targetOf, machine, describe, packageName } = require('./targets');

const DOCS = 'docs/troubleshooting.md';
// The Debian packages each add-on links against at run time, and those that build it.
const LINUX_LIBRARIES = { auricap: 'libpulse0', lumisip: 'libpipewire-0.3-0' };
const LINUX_DEVELOPMENT = 'libpulse-dev libpipewire-0.3-dev';

// The version in the package.json of `dir`, or null where it has none.
function versionOf(dir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version ?? null;
  } catch {
    return null;
  }
}

// The folder of the installed package `name` as seen from `root`, or null.
function installedFolder(root, name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

// Where `name` is looked for under the package folder `root` on this machine: the candidates in
// order, each { what, file } or { what, missing } where there is no file to try, and the machine.
function candidates(root, name, here = machine()) {
  const list = [];
  const target = targetOf(here);
  if (!target) {
    list.push({ what: 'prebuilt package', missing: `no prebuilt package is made for ${describe(here)}` });
  } else {
    const pkg = packageName(target);
    const dir = installedFolder(root, pkg);
    const wanted = versionOf(root);
    const found = dir && versionOf(dir);
    if (!dir) list.push({ what: pkg, missing: `${pkg} is not installed`, notInstalled: true });
    else if (wanted && found !== wanted)
      list.push({ what: pkg, missing: `${pkg} is ${found}, not ${wanted} as this package needs`, notInstalled: true });
    else list.push({ what: pkg, file: path.join(dir, `${name}.node`) });
  }
  list.push({ what: 'build from source', file: path.join(root, 'build', 'Release', `${name}.node`) });
  return list;
}

// What to do about the failures `tried` of `name` on `here`, one line each.
function solutions(name, tried, here) {
  const lines = [];
  const target = targetOf(here);
  if (target && tried.some((t) => t.notInstalled)) {
    lines.push(
      `Install the prebuilt package: \`npm install pelora-native\` with optional dependencies (not ` +
        `--omit=optional or --no-optional); a lockfile made on another platform may lack ` +
        `${packageName(target)}: delete it and node_modules and install again.`,
    );
  }
  if (tried.some((t) => t.loadError)) {
    if (here.platform === 'linux') {
      lines.push(
        `A file is there but does not load: ${name} needs ${LINUX_LIBRARIES[name]} at run time ` +
          `(\`sudo apt-get install ${LINUX_LIBRARIES[name]}\`).`,
      );
    } else if (here.platform === 'darwin' && name === 'lumisip') {
      lines.push(
        'A file is there but does not load: lumisip needs Syphon.framework beside lumisip.node, or ' +
          "in the application's Contents/Frameworks (docs/electron.md).",
      );
    } else {
      lines.push('A file is there but does not load: install the package again.');
    }
  }
  const build =
    here.platform === 'linux'
      ? `a C++17 compiler, make, Python 3 and \`sudo apt-get install ${LINUX_DEVELOPMENT}\``
      : 'Xcode or its command-line tools, and for lumisip vendor/Syphon.framework in the clone (docs/macos.md)';
  lines.push(
    `Build from source: in a clone of pelora-native, \`npm install\` builds both add-ons into ` +
      `build/Release/ (it needs ${build}); then install that folder (\`npm install /path/to/clone\`).`,
  );
  lines.push(`What each error means: ${DOCS} in the package.`);
  return lines;
}

// The add-on `name` of the package in `root`, or an Error that lists what was tried and the
// possible solutions.
function load(root, name, here = machine()) {
  const tried = [];
  for (const candidate of candidates(root, name, here)) {
    if (candidate.missing) {
      tried.push({ ...candidate, why: candidate.missing });
    } else if (!fs.existsSync(candidate.file)) {
      tried.push({ ...candidate, why: `${candidate.file}: not there` });
    } else {
      try {
        return require(candidate.file);
      } catch (error) {
        tried.push({ ...candidate, why: `${candidate.file}: ${error.message.split('\n')[0]}`, loadError: true });
      }
    }
  }
  const error = new Error(
    [
      `pelora-native: ${name} cannot be loaded on ${describe(here)}.`,
      'Tried:',
      ...tried.map((t) => `  - ${t.why}`),
      'Possible solutions:',
      ...solutions(name, tried, here).map((line) => `  - ${line}`),
    ].join('\n'),
  );
  error.code = 'PELORA_NATIVE_NOT_LOADED';
  throw error;
}

module.exports = { load, candidates };
