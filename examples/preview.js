#!/usr/bin/env node
'use strict';
// Serves examples/preview.html and feeds it over one WebSocket: JSON text messages for the lists
// and the state of each side, binary messages for the frames and the audio (see `sendBinary`).
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { parseArguments, fail } = require('./support/cli');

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

// Loaded on first use, so that the page is served even where one add-on is not built.
const pelora = require('..');

const PAGE = fs.readFileSync(path.join(__dirname, 'preview.html'));
const FRAME = 1; // binary message kinds, the message's first 32-bit word
const AUDIO = 2;

const server = http.createServer();
const sockets = new WebSocketServer({ server, path: '/socket', maxPayload: 64 * 1024, verifyClient });

// The page may be opened as http://127.0.0.1:PORT/ or http://localhost:PORT/. Any other Host
// (a name that resolves here only by a trick) or Origin (another site's page in the same
// browser) is refused, so that nothing but this page can watch or listen through the server.
const allowedHosts = () => [`127.0.0.1:${server.address().port}`, `localhost:${server.address().port}`];
function verifyClient({ origin, req }, accept) {
  accept(allowedHosts().includes(req.headers.host) && allowedHosts().some((host) => origin === `http://${host}`), 403);
}

server.on('request', (request, response) => {
  if (!allowedHosts().includes(request.headers.host)) {
    response.writeHead(403).end();
  } else if (request.method === 'GET' && (request.url === '/' || request.url === '/index.html')) {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(PAGE);
  } else {
    response.writeHead(404).end();
  }
});

// What each side shows, as every page is told: { state, target, message, ... }.
const status = {
  video: { state: 'off', target: '', message: 'No frame server chosen' },
  audio: { state: 'off', target: '', message: 'No application chosen' },
};
let video = null; // { controller } of the frame loop that runs
let audio = null; // { controller, started } of the capture that runs

function sendJson(socket, message) {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function setStatus(side, next) {
  status[side] = next;
  for (const socket of sockets.clients) sendJson(socket, { type: side, ...next });
}

// Sends one binary message to every page: little-endian 32-bit words (the kind, then its
// fields), then the payload's bytes. The words and the payload go as two fragments of the same
// message, so the payload is not copied. A page that has not yet taken `skipAbove` bytes of what
// it was sent misses this message, so a slow page sees fewer frames instead of older ones.
function sendBinary(words, payload, skipAbove = Infinity) {
  const header = Buffer.alloc(4 * words.length);
  words.forEach((word, i) => header.writeUInt32LE(word, 4 * i));
  const bytes = Buffer.from(payload.buffer, payload.byteOffset, payload.byteLength);
  for (const socket of sockets.clients) {
    if (socket.readyState !== WebSocket.OPEN || socket.bufferedAmount > skipAbove) continue;
    socket.send(header, { binary: true, fin: false });
    socket.send(bytes, { binary: true, fin: true });
  }
}

// Shows the frames of the server with this uuid ('' for none) in place of any earlier one.
async function watch(uuid) {
  video?.controller.abort();
  video = null;
  if (!uuid) return setStatus('video', { state: 'off', target: '', message: 'No frame server chosen' });
  const controller = new AbortController();
  video = { controller };
  setStatus('video', { state: 'waiting', target: uuid, message: `Waiting for frames from ${uuid}` });
  try {
    for await (const { width, height, data } of pelora.lumisip.frames(uuid, { signal: controller.signal })) {
      if (controller.signal.aborted) break;
      if (status.video.state !== 'playing')
        setStatus('video', { state: 'playing', target: uuid, message: `Showing ${uuid}` });
      sendBinary([FRAME, width, height], data, data.length);
    }
    if (!controller.signal.aborted)
      setStatus('video', { state: 'gone', target: uuid, message: `The frame server ${uuid} went away` });
  } catch (error) {
    if (!controller.signal.aborted) setStatus('video', { state: 'error', target: uuid, message: error.message });
  }
}

// Captures the application with this bundle identifier ('' for none) in place of any earlier one.
async function listen(bundleId) {
  audio?.controller.abort();
  audio = null;
  if (!bundleId) return setStatus('audio', { state: 'off', target: '', message: 'No application chosen' });
  const controller = new AbortController();
  const capture = { controller, started: 0 };
  audio = capture;
  setStatus('audio', { state: 'starting', target: bundleId, message: `Starting the capture of ${bundleId}` });
  try {
    for await (const samples of pelora.auricap.capture(bundleId, { signal: controller.signal })) {
      if (controller.signal.aborted) break;
      if (!capture.started) {
        capture.started = Date.now();
        setStatus('audio', {
          state: 'capturing',
          target: bundleId,
          message: `Capturing ${bundleId}`,
          startedAt: capture.started,
        });
      }
      sendBinary([AUDIO], samples);
    }
    if (!controller.signal.aborted)
      setStatus('audio', { state: 'stopped', target: bundleId, message: `The capture of ${bundleId} ended` });
  } catch (error) {
    if (controller.signal.aborted) return;
    // A capture that had started and then throws was stopped by the platform: the application
    // went away, or the sound server did.
    const state = capture.started ? 'stopped' : 'error';
    const message = capture.started ? `${bundleId} is no longer captured: ${error.message}` : error.message;
    setStatus('audio', { state, target: bundleId, message });
  }
}

// What a page asks for: the lists (each answered to that page alone) and the choices (shown on
// every page: there is one capture per process, and one frame loop serves every page).
async function onRequest(socket, request) {
  switch (request.type) {
    case 'servers':
      // listServers holds this thread for 0.1 s while the directory takes in announcements.
      return sendJson(socket, { type: 'servers', servers: pelora.lumisip.listServers() });
    case 'apps':
      try {
        return sendJson(socket, { type: 'apps', apps: await pelora.auricap.apps() });
      } catch (error) {
        return sendJson(socket, { type: 'apps', apps: [], error: error.message });
      }
    case 'watch':
      return watch(String(request.uuid ?? ''));
    case 'listen':
      return listen(String(request.bundleId ?? ''));
  }
}

sockets.on('connection', (socket) => {
  sendJson(socket, { type: 'video', ...status.video });
  sendJson(socket, { type: 'audio', ...status.audio });
  socket.on('message', (data, isBinary) => {
    let request;
    try {
      request = isBinary ? null : JSON.parse(data);
    } catch {
      request = null;
    }
    if (request)
      onRequest(socket, request).catch((error) => sendJson(socket, { type: 'failure', message: error.message }));
  });
});

// Ctrl-C: ends the frame loop and the capture, says goodbye to every page and lets the process
// end. A second Ctrl-C exits at once.
process.once('SIGINT', () => {
  console.log('Stopping');
  process.once('SIGINT', () => process.exit(130));
  video?.controller.abort();
  audio?.controller.abort();
  for (const socket of sockets.clients) socket.close(1001, 'The preview has stopped');
  // A page that does not answer the closing handshake is cut off.
  setTimeout(() => sockets.clients.forEach((socket) => socket.terminate()), 1000).unref();
  sockets.close();
  server.close();
  server.closeIdleConnections();
});

server.on('error', (error) => fail(`Could not serve the preview: ${error.message}`));
server.listen(port, '127.0.0.1', () => {
  console.log(`Preview: http://127.0.0.1:${server.address().port}/`);
  if (options.server) watch(options.server);
  if (options.app) listen(options.app);
});
