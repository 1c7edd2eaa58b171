'use strict';
// Which of the two add-ons this machine can build, by the same tests binding.gyp makes (pkg-config
// on Linux; Syphon.framework for lumisip on macOS), and the lines that say what was built and what
// to install for the rest. Runs in the build script's process.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { found } = require('./syphon-framework');

// What each add-on needs on Linux: the pkg-config package binding.gyp asks for, and the Debian
// package that provides it.
const LINUX = {
  auricap: { pkgConfig: 'libpulse', debian: 'libpulse-dev' },
  lumisip: { pkgConfig: 'libpipewire-0.3', debian: 'libpipewire-0.3-dev' },
};

const pkgConfigFinds = (name) => spawnSync('pkg-config', ['--exists', name]).status === 0;

// The folder binding.gyp takes Syphon.framework from: GYP_DEFINES' syphon_framework_dir, else vendor/.
function syphonDir(cwd, defines = process.env.GYP_DEFINES ?? '') {
  const named = /(?:^|\s)syphon_framework_dir=(\S+)/.exec(defines);
  return named ? named[1] : path.join(cwd, 'vendor');
}

// [{ name, buildable, needs }]: needs says what is missing where it cannot be built.
function addonsHere(cwd, platform = process.platform) {
  return ['auricap', 'lumisip'].map((name) => {
    if (platform === 'linux') {
      const { pkgConfig, debian } = LINUX[name];
      const buildable = pkgConfigFinds(pkgConfig);
      return { name, buildable, needs: buildable ? null : { linux: debian, what: `pkg-config finds no ${pkgConfig}` } };
    }
    if (platform === 'darwin') {
      if (name === 'auricap' || found(syphonDir(cwd))) return { name, buildable: true, needs: null };
      return { name, buildable: false, needs: { what: `no Syphon.framework in ${syphonDir(cwd)} (docs/macos.md)` } };
    }
    return { name, buildable: false, needs: { what: `the add-ons have no backend for ${platform}` } };
  });
}

// The closing lines of a build: [{ name, built, needs }] → what was built, what was not and why,
// and the one apt-get line that installs what the rest need.
function summary(addons) {
  const built = addons.filter((addon) => addon.built).map((addon) => `${addon.name}.node`);
  const missing = addons.filter((addon) => !addon.built);
  const lines = [built.length ? `built ${built.join(' and ')} (build/Release/)` : 'built no add-on'];
  for (const addon of missing) {
    lines.push(`${addon.name}.node was not built: ${addon.needs ? addon.needs.what : 'its build failed (above)'}`);
  }
  const debian = missing.map((addon) => addon.needs?.linux).filter(Boolean);
  if (debian.length) {
    lines.push(`to build the rest: sudo apt-get install ${debian.join(' ')}, then npm install (or npm run build)`);
  }
  return lines;
}

module.exports = { addonsHere, summary, syphonDir };
