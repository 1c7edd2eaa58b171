// Types of the package's add-ons.

/** Outcome callback: `null` once the operation succeeded, otherwise a message. */
export type Done = (error: string | null) => void;

/** One capturable application. */
export interface AppEntry {
  /** The application's name; may be the empty string. */
  name: string;
  /** Its bundle identifier (on Linux its application.id, else its binary name): what `start` expects. */
  bundleId: string;
  /** Its process id. */
  pid: number;
  /**
   * The application category its bundle declares (LSApplicationCategoryType; on Linux the first
   * of its desktop entry's Categories), or "".
   */
  category: string;
}

/**
 * Captures the audio that one application plays.
 * Each chunk is a Buffer of little-endian 32-bit float samples: one channel, 48000 Hz.
 */
export interface Auricap {
  /** Whether this process holds the screen-capture permission (always true on Linux). Never prompts. */
  hasPermission(): boolean;
  /** Asks for the screen-capture permission where the platform decides to; whether it is held. */
  requestPermission(): boolean;
  /**
   * Lists the capturable applications. The callback gets `null` and the list, or one message.
   * @throws TypeError "listApps(callback)" when `callback` is not a function.
   */
  listApps(callback: (error: string | null, apps?: AppEntry[]) => void): undefined;
  /**
   * Starts capturing the application with this bundle identifier, replacing any earlier capture.
   * `done` is called once: `null` when capture has started, otherwise the reason.
   * @throws TypeError "start(bundleId: string, pcmCallback: Function, done: Function)".
   */
  start(bundleId: string, pcmCallback: (chunk: Buffer) => void, done: Done): undefined;
  /** Stops the capture. Chunks already queued may still arrive. */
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
   * Starts capturing the application with this bundle identifier, as `start` does (a capture or
   * start that was running ends, and its iteration throws "Capture ended by a later capture or
   * start"). Iterate it for the chunks: each is a Float32Array over the memory of the chunk the
   * add-on made (no further copy), one channel, 48000 Hz. `started` settles like `done`: it
   * resolves once capture has started, or rejects with an Error of `done`'s message, which the
   * first read throws too. The iteration ends when `signal` aborts, on `stop()`, or when the loop
   * is left (each stops the capture), and throws "The capture stopped by itself" when the stream
   * stops by itself, after the chunks that came before. Chunks wait unread until they are read.
   * @throws TypeError "capture(bundleId: string, options?: { signal?: AbortSignal })".
   */
  capture(bundleId: string, options?: CaptureOptions): Capture;
}

/** Options of `auricap.capture`. */
export interface CaptureOptions {
  /** Aborting it ends the iteration and stops the capture; an aborted one starts nothing. */
  signal?: AbortSignal;
}

/** One capture: an async iterator of its chunks. */
export interface Capture extends AsyncIterableIterator<Float32Array> {
  /** Resolves once capture has started; rejects with an Error of the reason it did not. */
  readonly started: Promise<void>;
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
 * Receives frames that other applications share. Every call answers at once; bad arguments get
 * the neutral answer (-1, null or undefined), never an exception.
 */
export interface Lumisip {
  /** Makes sure the server directory exists and collects announcements. */
  initDirectory(): undefined;
  /**
   * Lets the directory take in announcements for 0.1 s, then lists every server it knows.
   *
   * On macOS, call it from the main thread: Syphon's directory hears of servers on the main
   * thread's run loop, which in a plain Node process runs only inside this call. Call it every
   * few seconds while you depend on the list, or the directory drops servers it did not hear from
   * in time. (In Electron's main process the run loop runs all the time.)
   */
  listServers(): ServerEntry[];
  /** Connects a new client to the server with this uuid; its id, or -1. */
  connect(uuid: string): number;
  /** Stops and forgets one client. */
  disconnect(clientId: number): undefined;
  /**
   * The client's newest frame not yet given out, as width x height x 4 bytes of opaque RGBA, rows
   * packed top row first; null when there is none. Premultiplied colours (Syphon's, or a PipeWire
   * format flagged so) are divided by alpha; straight ones (PipeWire's RGBA and BGRA) are kept;
   * YUV is converted with the stream's matrix and range.
   *
   * On macOS the rows come as the server drew them: an OpenGL Syphon server's frames bottom row
   * first, a Metal server's top row first (the server description does not say which). A grab
   * reads the server's shared surface as it is at that moment, so a server drawing its next frame
   * meanwhile can tear it.
   *
   * With a `target` (a Buffer or other Uint8Array) whose length is exactly the new frame's byte
   * size, the frame is written into it and that same object is returned, so that no new memory is
   * taken per frame. With a target of any other length, or any other second argument, a new
   * Buffer is returned as without one. A grab that answers null leaves the target untouched.
   * The idiom: keep what came back, and pass it again.
   *
   * ```js
   * let kept = null;
   * const frame = lumisip.grabFrame(id, kept);
   * if (frame !== null && frame !== kept) kept = frame; // the first frame, or the size changed
   * ```
   */
  grabFrame(clientId: number, target?: Buffer | null): Buffer | null;
  grabFrame<T extends Uint8Array>(clientId: number, target: T): T | Buffer | null;
  /** The size of the last frame grabbed for the client ({0, 0} before any); null for no client. */
  getFrameSize(clientId: number): FrameSize | null;
  /** Stops and forgets every client, drops the shared device and numbers clients from 1 again. */
  stopAll(): undefined;

  // ---- JavaScript forms, written over the exports above ----

  /**
   * The frames of the server with this uuid. On the first read it connects a client of its own
   * (letting the directory take in servers first where it does not know the uuid yet; an Error
   * "No frame server with uuid …" where none has it), then polls `grabFrame` every `interval`
   * ms while nothing new has come and yields each new frame once.
   *
   * The iteration ends, and the client is disconnected, when `signal` aborts, when the loop is
   * left, or when the client is gone: its id names no client any more (a `disconnect` or
   * `stopAll` elsewhere), or, looked up after `serverCheck` ms without a frame, the directory no
   * longer lists the uuid. After this package's `stopAll`, an iteration never polls or
   * disconnects its old id again, which may name a newer client by then.
   * @throws TypeError or RangeError for bad arguments.
   */
  frames(uuid: string, options?: FramesOptions): AsyncGenerator<Frame, void, undefined>;
}

/** Options of `lumisip.frames`. */
export interface FramesOptions {
  /** Aborting it ends the iteration and disconnects the client at once. */
  signal?: AbortSignal;
  /** Milliseconds between polls while no new frame has come; default one display frame, 1000 / 60. */
  interval?: number;
  /**
   * Hand each frame's buffer back to the next grab, which writes the next frame of the same size
   * into it: a frame's `data` is then valid until the next read.
   */
  reuse?: boolean;
  /**
   * Milliseconds without a frame after which (and as often while none comes) the directory is
   * asked whether the server is still listed; each ask is a `listServers()`, which holds the
   * calling thread for 0.1 s. Default 1000; `Infinity` never asks.
   */
  serverCheck?: number;
}

/** One frame: opaque RGBA, width x height x 4 bytes, rows packed top row first. */
export interface Frame {
  width: number;
  height: number;
  /** What `grabFrame` returned. */
  data: Buffer;
}

export declare const lumisip: Lumisip;
