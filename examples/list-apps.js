#!/usr/bin/env node
'use strict';
const { parseArguments, printTable } = require('./support/cli');

parseArguments(`Usage: node examples/list-apps.js

Lists the applications whose audio auricap can capture, with name, bundle identifier,
process id and category. Pass a bundle identifier to examples/capture.js.`);

const { auricap } = require('..');

auricap.listApps((error, apps) => {
  if (error !== null) {
    console.error(`Could not list the applications: ${error}`);
    process.exitCode = 1;
    return;
  }
  printTable(
    ['NAME', 'BUNDLE ID', 'PID', 'CATEGORY'],
    apps.map((app) => [app.name, app.bundleId, String(app.pid), app.category]),
  );
});
