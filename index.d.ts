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
  /** Lets the directory take in announcements for 0.1 s, then lists every server it knows. */
  listServers(): ServerEntry[];
  /** Connects a new client to the server with this uuid; its id, or -1. */
  connect(uuid: string): number;
  /** Stops and forgets one client. */
  disconnect(clientId: number): undefined;
  /**
   * The client's newest frame not yet given out, as width x height x 4 bytes of opaque RGBA, rows
   * packed top row first, with the premultiplication undone; null when there is none.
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
}

export declare const lumisip: Lumisip;
