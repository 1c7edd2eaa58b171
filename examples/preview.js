#!/usr/bin/env node
'use strict';
// The live preview over the package's add-ons: serves examples/preview.html and feeds it the
// frames and the audio they give (the server itself: ./support/preview-server.js).
const { parseArguments, fail } = require('./support/cli');
const { servePreview } = require('./support/preview-server');

const USAGE = `Usage: node examples/preview.js [--server <uuid>] [--app <bundle-id>] [--port N]

Serves a live preview page on 127.0.0.1, port N (default 0: a free one), and prints its address.
Open it in a browser: pick a frame server to see its frames as they arrive, with their rate and
size, and an application to see its level meter and waveform. --server and --app pick them at the
start. Ctrl-C stops the capture and the clients and exits. Nothing is written to disk.`;

const { options } = parseArguments(USAGE);

// The WebSocket package is the example's own need, not the add-ons': a clone has it as a
// development dependency; next to an installed copy, `npm install ws` brings it.
let WebSocketServer, WebSocket;
try {
  ({ WebSocketServer, WebSocket } = require('ws'));
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  fail('examples/preview.js needs the ws package: run `npm install ws`, then start it again');
}
const port = Number(options.port ?? 0);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail('--port takes a port number from 0 to 65535');

// The add-ons are loaded on first use, so that the page is served even where one is not built.
const pelora = require('..');
servePreview({ pelora, ws: { WebSocketServer, WebSocket }, port, server: options.server, app: options.app, fail });
