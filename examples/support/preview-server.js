'use strict';
// The preview's server: serves examples/preview.html and feeds it over one WebSocket, JSON text
// messages for the lists and the state of each side, binary messages for the frames and the audio
// (see `sendBinary`). It takes the package's { auricap, lumisip } as an argument, so that the same
// server runs over the add-ons (examples/preview.js) or over their stand-ins (scripts/demo.js).
// Everything here runs on the JavaScript main thread.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const PAGE = fs.readFileSync(path.join(__dirname, '..', 'preview.html'));
const FRAME = 1; // binary message kinds, the message's first 32-bit word
const AUDIO = 2;

// What a frame server and an application are called on the page: the names the pickers show.
const serverLabel = (entry) => entry.name || entry.appName || entry.uuid;
const appLabel = (entry) => entry.name || entry.bundleId;

// Serves the preview of `pelora` on 127.0.0.1:`port` (0: a free one); `server` and `app` are the
// choices at the start. The `ws` package's { WebSocketServer, WebSocket } come as `ws`. Prints
// the page's address once it listens. Ctrl-C (SIGINT) ends the frame loop and the capture, says
// goodbye to every page, calls `onStop` and lets the process end; a second Ctrl-C exits at once.
// `fail(message)` is called where the port cannot be served.
function servePreview({ pelora, ws, port = 0, server: chosenServer, app: chosenApp, onStop = () => {}, fail }) {
  const { WebSocketServer, WebSocket } = ws;
  const httpServer = http.createServer();
  const sockets = new WebSocketServer({ server: httpServer, path: '/socket', maxPayload: 64 * 1024, verifyClient });

  // The page may be opened as http://127.0.0.1:PORT/ or http://localhost:PORT/. Any other Host
  // (a name that resolves here only by a trick) or Origin (another site's page in the same
  // browser) is refused, so that nothing but this page can watch or listen through the server.
  const allowedHosts = () => [`127.0.0.1:${httpServer.address().port}`, `localhost:${httpServer.address().port}`];
  function verifyClient({ origin, req }, accept) {
    accept(
      allowedHosts().includes(req.headers.host) && allowedHosts().some((host) => origin === `http://${host}`),
      403,
    );
  }

  httpServer.on('request', (request, response) => {
    if (!allowedHosts().includes(request.headers.host)) {
      response.writeHead(403).end();
    } else if (request.method === 'GET' && (request.url === '/' || request.url === '/index.html')) {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(PAGE);
    } else {
      response.writeHead(404).end();
    }
  });

  // What each side shows, as every page is told: { state, target, name, message, ... }.
  const status = {
    video: { state: 'off', target: '', name: '', message: 'No frame server chosen' },
    audio: { state: 'off', target: '', name: '', message: 'No application chosen' },
  };
  let video = null; // { controller } of the frame loop that runs
  let audio = null; // { controller, started } of the capture that runs
  // The names of the servers and applications last listed, by uuid and by bundle identifier.
  const names = { servers: new Map(), apps: new Map() };

  function listServers() {
    // listServers holds this thread for 0.1 s while the directory takes in announcements.
    const servers = pelora.lumisip.listServers();
    for (const entry of servers) names.servers.set(entry.uuid, serverLabel(entry));
    return servers;
  }

  async function listApps() {
    const apps = await pelora.auricap.apps();
    for (const entry of apps) names.apps.set(entry.bundleId, appLabel(entry));
    return apps;
  }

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
    if (!uuid) return setStatus('video', { state: 'off', target: '', name: '', message: 'No frame server chosen' });
    const controller = new AbortController();
    video = { controller };
    if (!names.servers.has(uuid)) listServers();
    const name = names.servers.get(uuid) ?? uuid;
    const side = (state, message) => setStatus('video', { state, target: uuid, name, message });
    side('waiting', `Waiting for frames from ${name}`);
    try {
      for await (const { width, height, data } of pelora.lumisip.frames(uuid, { signal: controller.signal })) {
        if (controller.signal.aborted) break;
        if (status.video.state !== 'playing') side('playing', `Showing ${name}`);
        sendBinary([FRAME, width, height, Math.round(performance.now()) >>> 0], data, data.length);
      }
      if (!controller.signal.aborted) side('gone', `${name} went away: its last frame is shown dimmed`);
    } catch (error) {
      if (!controller.signal.aborted) side('error', error.message);
    }
  }

  // Captures the application with this bundle identifier ('' for none) in place of any earlier one.
  async function listen(bundleId) {
    audio?.controller.abort();
    audio = null;
    if (!bundleId) return setStatus('audio', { state: 'off', target: '', name: '', message: 'No application chosen' });
    const controller = new AbortController();
    const capture = { controller, started: 0 };
    audio = capture;
    if (!names.apps.has(bundleId)) await listApps().catch(() => {});
    if (audio !== capture) return; // another choice came while the list was asked for
    const name = names.apps.get(bundleId) ?? bundleId;
    const side = (state, message, more) => setStatus('audio', { state, target: bundleId, name, message, ...more });
    side('starting', `Starting the capture of ${name}`);
    try {
      for await (const samples of pelora.auricap.capture(bundleId, { signal: controller.signal })) {
        if (controller.signal.aborted) break;
        if (!capture.started) {
          capture.started = Date.now();
          side('capturing', `Capturing ${name}`, { startedAt: capture.started });
        }
        sendBinary([AUDIO], samples);
      }
      if (!controller.signal.aborted) side('stopped', `The capture of ${name} ended`);
    } catch (error) {
      if (controller.signal.aborted) return;
      // A capture that had started and then throws was stopped by the platform, which says why:
      // the application quit ("No such process"), or the sound server went away.
      if (capture.started) side('stopped', `The capture of ${name} stopped: ${error.message}`);
      else side('error', error.message);
    }
  }

  // What a page asks for: the lists (each answered to that page alone) and the choices (shown on
  // every page: there is one capture per process, and one frame loop serves every page).
  async function onRequest(socket, request) {
    switch (request.type) {
      case 'servers':
        return sendJson(socket, { type: 'servers', servers: listServers() });
      case 'apps':
        try {
          return sendJson(socket, { type: 'apps', apps: await listApps() });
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

  process.once('SIGINT', () => {
    console.log('Stopping');
    process.once('SIGINT', () => process.exit(130));
    video?.controller.abort();
    audio?.controller.abort();
    for (const socket of sockets.clients) socket.close(1001, 'The preview has stopped');
    // A page that does not answer the closing handshake is cut off.
    setTimeout(() => sockets.clients.forEach((socket) => socket.terminate()), 1000).unref();
    sockets.close();
    httpServer.close();
    httpServer.closeIdleConnections();
    onStop();
  });

  httpServer.on('error', (error) => fail(`Could not serve the preview: ${error.message}`));
  httpServer.listen(port, '127.0.0.1', () => {
    console.log(`Preview: http://127.0.0.1:${httpServer.address().port}/`);
    if (chosenServer) watch(chosenServer);
    if (chosenApp) listen(chosenApp);
  });
}

module.exports = { servePreview };
