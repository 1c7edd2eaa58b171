#!/usr/bin/env node
'use strict';
const { parseArguments, printTable } = require('./support/cli');

parseArguments(`Usage: node examples/list-servers.js

Lists the frame servers that other applications publish, with name, application name and
uuid. Pass a uuid to examples/grab.js.`);

const { lumisip } = require('..');

const servers = lumisip.listServers();
printTable(
  ['NAME', 'APPLICATION', 'UUID'],
  servers.map((server) => [server.name, server.appName, server.uuid]),
);
