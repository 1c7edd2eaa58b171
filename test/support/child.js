'use strict';
// Runs a script in a fresh Node process, for behaviour that needs a process of its own.
const { spawn, spawnSync } = require('node:child_process');

// Runs Node with `args`. Resolves with { code, signal, stdout, stderr } once the child exits;
// fails if it has not exited within `timeout` ms. `env` is added to this process's environment
// (or, with `replaceEnv`, is the whole of it); `onSpawn` gets the child process.
function runNodeWith(args, { env = {}, replaceEnv = false, cwd, timeout = 10000, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, {
      cwd,
      env: replaceEnv ? env : { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child did not exit within ${timeout} ms\n${stdout}\n${stderr}`));
    }, timeout);
    // 'close', not 'exit': the child's output may still be on its way when it has exited.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    if (onSpawn) onSpawn(child);
  });
}

// Runs a script with `node -e`.
const runNode = (script, options) => runNodeWith(['-e', script], options);

// A program other than Node that loads a build under test (Python, for its entry points). In a
// sanitizer run the build needs the sanitizer's runtime, which only Node processes get (.ci/run);
// `python3` itself may be a shell script (pyenv's shim) that would not start with it, so the
// interpreter is found first and run with the runtime preloaded.
function pythonWithRuntime() {
  const runtime = process.env.SANITIZER_RUNTIME;
  if (!runtime) return { command: 'python3', env: process.env };
  const found = spawnSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' });
  return { command: found.stdout.trim() || 'python3', env: { ...process.env, LD_PRELOAD: runtime } };
}

module.exports = { runNode, runNodeWith, pythonWithRuntime };
