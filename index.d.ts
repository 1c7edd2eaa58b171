/// <reference types="node" />
// Types of the package's add-ons, and the reference for every export: what each takes, answers
// and throws. What concerns the package as a whole (threads, worker threads, lifetime, log lines)
// is in docs/api.md; what differs by platform, in docs/linux.md and docs/macos.md.

/** Outcome callback: `null` once the operation succeeded, otherwise a message. */
export type Done = (error: string | null) => void;

/** One capturable application. */
export interface AppEntry {
  /** The application's name; may be the empty string. */
  name: string;
  /** Its bundle identifier: what `start` expects (on Linux, docs/linux.md says where it comes from). */
  bundleId: string;
  /** Its process id. */
  pid: number;
  /**
   * The application category its bundle declares (LSApplicationCategoryType; on Linux a category
   * of its desktop entry, docs/linux.md), or "".
   */
  category: string;
}

/**
 * Captures the audio that one application plays. There is one capture per process: a `start` or
 * a `capture()` replaces the one before.
 *
 * A bad call (an argument missing or of the wrong type) throws a TypeError whose message is the
 * call's signature, returns nothing and never calls back. Extra arguments are ignored.
 */
export interface Auricap {
  /** Whether this process holds the screen-capture permission (always true on Linux). Never prompts. */
  hasPermission(): boolean;
  /**
   * Asks for the screen-capture permission where the platform decides to; whether it is held
   * (always true on Linux, which has no capture permission).
   */
  requestPermission(): boolean;
  /**
   * Lists the capturable applications. The callback gets `null` and the list, in the platform's
   * order, or, when the query failed, one message: the platform's description, as `start`'s
   * `done` gets it. An application without a name or an identifier is not listed.
   * @throws TypeError "listApps(callback)" when `callback` is not a function.
   */
  listApps(callback: (error: string | null, apps?: AppEntry[]) => void): undefined;
  /**
   * Starts capturing the application with this bundle identifier. A bad call leaves a running
   * capture running.
   *
   * `pcmCallback` gets one Buffer per platform audio buffer, each a copy of its own, in order:
   * little-endian 32-bit float samples (sample i at byte 4 × i), one channel, 48000 Hz, as many
   * samples as the platform put in the buffer (possibly none), unscaled. On Linux the buffers are
   * 480 samples (10 ms; only the last of a capture that stops by itself may be shorter) and come
   * at real-time pace from the moment `done(null)` is posted, with silence wherever the
   * application plays nothing (paused, stopped, not started yet), so that the samples count the
   * time; on macOS they are what ScreenCaptureKit delivers (docs/macos.md).
   *
   * `done` is called exactly once for every call that does not throw, with:
   * - `null`: capture has started;
   * - the platform's error description, or "Unknown capture error" where that is empty;
   * - "Application not found: " + the identifier as passed: no application has it (exact,
   *   case-sensitive);
   * - "No display available for ScreenCaptureKit filter": the platform lists no display;
   * - "addStreamOutput failed": the audio output cannot be added, with no error;
   * - "Capture start was cancelled": a later `start` or a `stop` came first;
   * - "Application not found: " + the identifier + " (pid " + pid + ")": `options.pid` names no
   *   application with the identifier.
   *
   * At most 2 s of chunks wait for JavaScript; beyond that the oldest are dropped (see
   * `StartOptions.onDrop`). A fourth argument that is an object (not a function) is read as
   * `options`; anything else there is ignored.
   * @throws TypeError "start(bundleId: string, pcmCallback: Function, done: Function)".
   * @throws TypeError "start(bundleId: string, pcmCallback: Function, done: Function, options?: { pid?: number, onStop?: Function, onDrop?: Function })"
   *   for a bad option.
   */
  start(bundleId: string, pcmCallback: (chunk: Buffer) => void, done: Done, options?: StartOptions): undefined;
  /**
   * Stops the capture. Chunks queued before it may still arrive after it returns; nothing handed
   * over after it is delivered.
   */
  stop(): undefined;
  /** Whether audio is being passed to `pcmCallback`. */
  isRunning(): boolean;

  // ---- JavaScript forms, written over the exports above ----

  /**
   * The capturable applications, as `listApps` gives them.
   * Rejects with an Error whose message is the platform's text.
   */
  apps(): Promise<AppEntry[]>;
  /**
   * Starts capturing the application with this bundle identifier at once, as `start` does: a
   * capture or start that was running ends, and the iteration of an earlier capture throws
   * "Capture ended by a later capture or start" after the chunks that came before. Iterate it for
   * the chunks: each is a Float32Array over the memory of the chunk the add-on made (no further
   * copy), one channel, 48000 Hz. `started` settles like `done`: it resolves once capture has
   * started, or rejects with an Error of `done`'s message, which the first read throws too. The
   * iteration ends when `signal` aborts, on `stop()`, or when the loop is left (each stops the
   * capture), and, when the stream stops by itself, throws an Error whose message is the
   * platform's reason (as `StartOptions.onStop` gets it) as soon as the chunks that came before
   * are read. At most 2 s of chunks wait unread; beyond that the oldest are dropped and counted
   * in `dropped`.
   * @throws TypeError "capture(bundleId: string, options?: { signal?: AbortSignal, pid?: number })".
   */
  capture(bundleId: string, options?: CaptureOptions): Capture;
}

/** The fourth argument of `auricap.start`. */
export interface StartOptions {
  /**
   * Capture the application with this process id among those with the bundle identifier (without
   * it, the first listed). A positive integer, at most 2147483647.
   */
  pid?: number;
  /**
   * Called once per start, after the last chunk it delivers: with the platform's reason when the
   * stream stopped by itself ("The capture stopped by itself" where the platform gives none), with
   * `null` when a `stop` or a later `start` ended it.
   */
  onStop?: (reason: string | null) => void;
  /**
   * Called just before the first chunk after chunks were dropped (more than 2 s of them waited
   * for JavaScript), with the count of chunks this start has dropped so far.
   */
  onDrop?: (total: number) => void;
}

/** Options of `auricap.capture`. */
export interface CaptureOptions {
  /** Aborting it ends the iteration and stops the capture; an aborted one starts nothing. */
  signal?: AbortSignal;
  /** Capture the application with this process id, as `StartOptions.pid`. */
  pid?: number;
}

/** One capture: an async iterator of its chunks. */
export interface Capture extends AsyncIterableIterator<Float32Array> {
  /** Resolves once capture has started; rejects with an Error of the reason it did not. */
  readonly started: Promise<void>;
  /** The chunks dropped so far because more than 2 s of them waited: in the add-on, or unread. */
  readonly dropped: number;
  /** Stops the capture and ends the iteration. */
  return(): Promise<IteratorResult<Float32Array, undefined>>;
}

export declare const auricap: Auricap;

/** One frame server, as the directory describes it; a missing value is "". */
export interface ServerEntry {
  name: string;
  appName: string;
  uuid: string;
}

/** Width and height in pixels of the last frame `grabFrame` converted for a client. */
export interface FrameSize {
  width: number;
  height: number;
}

/**
 * Receives frames that other applications share. The seven polling exports answer on the calling
 * thread before they return (`listServers` after its 0.1 s). Beside them, `watchClient` tells a
 * JavaScript function when a client's frame arrives and when the client ends, and `servers`
 * lists without holding the thread.
 *
 * Bad arguments get the neutral answer (-1 from `connect`, null from `grabFrame` and
 * `getFrameSize`, undefined from the others), never an exception. A string where a number is
 * expected, or a String or Number wrapper object, is a bad argument.
 */
export interface Lumisip {
  /** Makes sure the server directory exists and collects announcements. */
  initDirectory(): undefined;
  /**
   * Lets the directory take in announcements for 0.1 s, then lists every server it knows.
   *
   * On macOS, call it from the main thread: Syphon's directory hears of servers through
   * distributed notifications, delivered on the main thread's run loop, which in a plain Node
   * process runs only inside this call. Call it every few seconds while you depend on the list, or
   * the directory drops servers it did not hear from in time. (In Electron's main process the run
   * loop runs all the time.)
   */
  listServers(): ServerEntry[];
  /**
   * Connects a new client to the server with this uuid; its id (1, 2, 3, ...), or -1: no server
   * with that uuid (exact, case-sensitive) in the directory's list, no GPU device, or no client.
   */
  connect(uuid: string): number;
  /** Stops and forgets one client. */
  disconnect(clientId: number): undefined;
  /**
   * The client's newest frame not yet given out, as width x height x 4 bytes of RGBA with every
   * alpha 255, rows packed. Every frame reaches a client at most once; polling often is cheap
   * while nothing new arrives. Premultiplied colours (Syphon's, or a PipeWire format flagged so)
   * are divided by alpha, a colour above its alpha giving 255; straight ones (PipeWire's RGBA and
   * BGRA) are kept; YUV is converted with the stream's matrix and range (docs/linux.md).
   *
   * The rows come in the order the server stores them; nothing flips them. On macOS an OpenGL
   * Syphon server's frames arrive bottom row first (it draws into the shared surface with its
   * origin at the bottom), a Metal server's top row first, and the server's description does not
   * say which it is: flip the rows yourself for a server you know to be an OpenGL one. On Linux
   * they come in the order of the publisher's buffer. On macOS a grab reads the server's shared
   * surface as it is at that moment, so a server drawing its next frame meanwhile can tear it.
   *
   * null when there is no new frame, the client is gone or invalid (its server went away, or
   * offers no format it can take), the frame cannot be taken, its pixel format on macOS is not one
   * of 70 (RGBA8Unorm), 71 (its sRGB form), 80 (BGRA8Unorm) and 81 (its sRGB form), or it is too
   * large to allocate (that frame is then used up).
   *
   * With a `target` (a Buffer or other Uint8Array) whose length is exactly the new frame's byte
   * size, the frame is written into it and that same object is returned, so that no new memory is
   * taken per frame. That matters from 1080p up: a 2160p frame is 33 MB, which the C library
   * hands out as fresh pages every time. With a target of any other length, or any other second
   * argument (a detached or empty array, an ArrayBuffer, a Uint16Array, null, ...), a new Buffer
   * is returned as without one. A grab that answers null leaves the target untouched. The frame
   * must be used before the next grab into the same buffer. The idiom: keep what came back, and
   * pass it again, so that a change of size replaces the kept buffer once (or keep a
   * `Buffer.alloc(width * height * 4)` of `getFrameSize`'s size, and check whether the result is
   * that buffer).
   *
   * ```js
   * let kept = null;
   * setInterval(() => {
   *   const frame = lumisip.grabFrame(id, kept);
   *   if (frame === null) return;
   *   if (frame !== kept) kept = frame; // the first frame, or its size changed
   *   draw(frame, lumisip.getFrameSize(id));
   * }, 1000 / 60);
   * ```
   */
  grabFrame(clientId: number, target?: Buffer | null): Buffer | null;
  grabFrame<T extends Uint8Array>(clientId: number, target: T): T | Buffer | null;
  /** The size of the last frame grabbed for the client ({0, 0} before any); null for no client. */
  getFrameSize(clientId: number): FrameSize | null;
  /** Stops and forgets every client, drops the shared device and numbers clients from 1 again. */
  stopAll(): undefined;

  // ---- Events and a listing that does not block ----

  /**
   * The directory's servers, as `listServers` lists them, without holding the calling thread: on
   * Linux the listing is taken on a thread of Node's pool (the directory lives on lumisip's
   * PipeWire thread and hears of publishers all the time); on macOS it is taken on the calling
   * thread at once, letting the main thread's run loop take in what Syphon has announced so far
   * without waiting for more. In Electron's main process that run loop runs all the time and the
   * listing is current; in a plain Node process announcements wait until a listing lets the run
   * loop run, so a server that has just appeared may need a second `servers()` (or one
   * `listServers()`, which waits 0.1 s for them). Off the main thread on macOS it answers what the
   * directory holds.
   */
  servers(): Promise<ServerEntry[]>;
  /**
   * Watches a client: `listener` is called on this thread with
   * - `'frame'` when the client's newest frame has changed (a `grabFrame` now finds a frame,
   *   unless another grab took it first). Frames are coalesced: while one `'frame'` waits for the
   *   listener, newer frames add none.
   * - `'gone'` once the client cannot deliver any more: its server went away (on macOS as
   *   Syphon's directory takes in the server's retirement, on the main thread's run loop; see
   *   `servers`), or it offers no format the client can take.
   * - `'closed'`, last, when the client is disconnected (`disconnect`, `stopAll`, or the end of the
   *   thread whose `connect` made it).
   *
   * One watch per client: a new one, from any thread, replaces the one before, whose listener is
   * not called again. The watch does not keep the thread's event loop alive unless
   * `refWatchClient` asks it to. An application that only polls never pays for events. False
   * (and no watch) for an id that names no client or a listener that is not a function.
   */
  watchClient(clientId: number, listener: (event: ClientEvent) => void): boolean;
  /** Ends the client's watch, if any: its listener is not called again. */
  unwatchClient(clientId: number): undefined;
  /**
   * Whether the client's watch keeps this thread's event loop alive (it does not when made).
   * Only the thread that made the watch can change it; elsewhere, and for no watch, nothing.
   */
  refWatchClient(clientId: number, keepAlive: boolean): undefined;

  // ---- JavaScript forms, written over the exports above ----

  /**
   * The frames of the server with this uuid. On the first read it connects a client of its own
   * (where `connect` finds no such server, it lets the directory take in servers with
   * `listServers()` and tries once more; an Error "No frame server with uuid …" where none has
   * it, "Could not connect to the frame server …" where it is listed but `connect` fails) and
   * watches it (`watchClient`); it grabs when a frame arrives, never on a clock, and yields each
   * new frame once. While it waits for a frame the watch keeps the thread alive; while the reader
   * is away, nothing does.
   *
   * The iteration ends, and the client is disconnected, when `signal` aborts, when the loop is
   * left, or when the client is gone: `'gone'` (its server went away), `'closed'` (a `disconnect`
   * or `stopAll` elsewhere), or, with a finite `serverCheck`, the directory no longer lists the
   * uuid. After this package's `stopAll`, an iteration never grabs or disconnects its old id
   * again, which may name a newer client by then.
   * @throws TypeError or RangeError for bad arguments.
   */
  frames(uuid: string, options?: FramesOptions): AsyncGenerator<Frame, void, undefined>;
  /**
   * The event-level form, for a caller that grabs on its own schedule (a render loop): the
   * client's events (see `watchClient`) until `close()` or `'closed'`; null where no client has
   * that id. The watch does not keep the thread alive unless `ref()` asks it to. After this
   * package's `stopAll`, its `close`, `ref` and `unref` leave alone the newer client that its id
   * may name by then.
   *
   * ```js
   * const id = lumisip.connect(uuid);
   * let fresh = false;
   * const watch = lumisip.watch(id, (event) => {
   *   if (event === 'frame') fresh = true;
   *   else stopDrawing();
   * });
   * function draw() {
   *   if (fresh) {
   *     fresh = false;
   *     const frame = lumisip.grabFrame(id, kept);
   *     if (frame) show((kept = frame), lumisip.getFrameSize(id));
   *   }
   *   requestAnimationFrame(draw);
   * }
   * ```
   * @throws TypeError when `clientId` is not a number or `listener` not a function.
   */
  watch(clientId: number, listener: (event: ClientEvent) => void): ClientWatch | null;
}

/** What a client's watch hears: a new frame, the client unable to deliver, the client let go. */
export type ClientEvent = 'frame' | 'gone' | 'closed';

/** A watch made by `lumisip.watch`. */
export interface ClientWatch {
  /** Ends the watch: the listener is not called again. */
  close(): void;
  /** Keeps this thread's event loop alive while the watch lasts. */
  ref(): ClientWatch;
  /** Lets this thread's event loop end with the watch open (as it is when made). */
  unref(): ClientWatch;
}

/** Options of `lumisip.frames`. */
export interface FramesOptions {
  /** Aborting it ends the iteration and disconnects the client at once. */
  signal?: AbortSignal;
  /**
   * The least milliseconds from one frame given out to the next: a frame that arrives sooner is
   * grabbed once they have passed (the newest one then). Default 0: each frame as it arrives.
   */
  interval?: number;
  /**
   * Hand each frame's buffer back to the next grab, which writes the next frame of the same size
   * into it: a frame's `data` is then valid until the next read.
   */
  reuse?: boolean;
  /**
   * Milliseconds without a frame after which (and as often while none comes) the directory is
   * asked, with `servers()` (which does not hold the thread), whether the server is still listed.
   * Default `Infinity`, never: the client's `'gone'` ends the iteration. Worth giving on macOS in
   * a plain Node process, whose main run loop runs only inside a listing: there Syphon's directory
   * hears of a server's retirement only then.
   */
  serverCheck?: number;
}

/** One frame, as `grabFrame` gives it: width x height x 4 bytes of opaque RGBA. */
export interface Frame {
  width: number;
  height: number;
  /** What `grabFrame` returned. */
  data: Buffer;
}

export declare const lumisip: Lumisip;
