'use strict';
// The native side that the bridge's JavaScript client (@capacitor/core) expects, over the app's
// line protocol: the app runs as a child process, reads calls and commands on its standard input
// and writes the handshake, results and events as JSON lines on descriptor 3.
//
// What the client relies on, as this glue provides it:
//   - a message handler to post through (globalThis.webkit.messageHandlers.bridge), which also
//     makes the client treat the platform as native;
//   - Capacitor.PluginHeaders: the plugin headers of the app's handshake line;
//   - Capacitor.nativePromise(plugin, method, options): a promise settled by the call's result line;
//   - Capacitor.nativeCallback(plugin, method, options, callback): answers the callback ID at once;
//     each result line for that ID (events carry "save": true) calls the callback;
//   - Capacitor.toNative(plugin, method, options, storedCallback): the low-level post; without a
//     stored callback the call goes with callback ID "-1" (no answer awaited);
//   - the web view's console and error reporting, as the native side's bridge script provides them:
//     while the app runs, each console message (the client's own Capacitor.handleError included)
//     is also posted as Console.log {level, message}, and Capacitor.handleWindowError (the
//     window's error handler) posts a "js.error" report.
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const HANDSHAKE_TIMEOUT_MS = 30000;

async function startApp({ binary, args = [], env = process.env, onStdout, onStderr } = {}) {
  const child = spawn(binary, args, { env, stdio: ['pipe', 'pipe', 'pipe', 'pipe'] });
  // 'close' comes once the process has ended and its output streams are read to the end, so that
  // every line it printed has been handed to the callbacks.
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  readline.createInterface({ input: child.stdout }).on('line', (line) => onStdout && onStdout(line));
  readline.createInterface({ input: child.stderr }).on('line', (line) => onStderr && onStderr(line));

  const pending = new Map();
  const callbacks = new Map();
  let nextId = 0;
  let handshake;
  let handshakeReady;
  const handshakeSeen = new Promise((resolve, reject) => {
    handshakeReady = resolve;
    setTimeout(() => reject(new Error('the app sent no handshake')), HANDSHAKE_TIMEOUT_MS).unref();
    exited.then(({ code }) => reject(new Error(`the app exited (${code}) before its handshake`)));
  });

  readline.createInterface({ input: child.stdio[3] }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch (e) {
      throw new Error(`the app wrote a line that is not JSON: ${line}`);
    }
    if (message.type === 'handshake') {
      handshake = message;
      handshakeReady(message);
      return;
    }
    const id = message.callbackId;
    if (callbacks.has(id)) {
      const callback = callbacks.get(id);
      if (message.success) callback(message.data);
      else callback(null, message.error);
      return;
    }
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    if (message.success) settle.resolve(message.data);
    else settle.reject(Object.assign(new Error(message.error.message), { code: message.error.code }));
  });

  const write = (object) => child.stdin.write(JSON.stringify(object) + '\n');
  const post = (pluginId, methodName, options, callbackId) =>
    write({ type: 'message', callbackId, pluginId, methodName, options: options || {} });

  const cap = (globalThis.Capacitor = globalThis.Capacitor || {});
  globalThis.webkit = { messageHandlers: { bridge: { postMessage: (m) => write(m) } } };
  cap.nativePromise = (pluginId, methodName, options) =>
    new Promise((resolve, reject) => {
      const callbackId = String(++nextId);
      pending.set(callbackId, { resolve, reject });
      post(pluginId, methodName, options, callbackId);
    });
  cap.nativeCallback = (pluginId, methodName, options, callback) => {
    const callbackId = String(++nextId);
    if (callback) callbacks.set(callbackId, callback);
    post(pluginId, methodName, options, callbackId);
    return callbackId;
  };
  cap.toNative = (pluginId, methodName, options, storedCallback) => {
    let callbackId = '-1';
    if (storedCallback && (storedCallback.callback || storedCallback.resolve)) {
      callbackId = String(++nextId);
      if (storedCallback.callback) callbacks.set(callbackId, storedCallback.callback);
      else pending.set(callbackId, storedCallback);
    }
    post(pluginId, methodName, options, callbackId);
    return callbackId;
  };
  cap.handleWindowError = (msg, url, lineNo, columnNo, err) => {
    let errorObject;
    try {
      errorObject = JSON.stringify(err, Object.getOwnPropertyNames(err || {}));
    } catch (e) {
      errorObject = String(err);
    }
    write({ type: 'js.error', error: { message: String(msg), url, line: lineNo, col: columnNo, errorObject } });
  };
  const serialize = (args) =>
    args
      .map((arg) => {
        if (typeof arg === 'string') return arg;
        if (arg instanceof Error) return String(arg);
        try {
          return JSON.stringify(arg);
        } catch (e) {
          return String(arg);
        }
      })
      .join(' ');
  const originalConsole = {};
  for (const level of ['debug', 'error', 'info', 'log', 'warn']) {
    originalConsole[level] = console[level];
    console[level] = (...args) => {
      originalConsole[level].apply(console, args);
      if (child.exitCode === null && child.stdin.writable) cap.toNative('Console', 'log', { level, message: serialize(args) });
    };
  }
  const restoreConsole = () => Object.assign(console, originalConsole);
  exited.then(restoreConsole);

  await handshakeSeen;
  cap.PluginHeaders = handshake.pluginHeaders;
  // Loaded only now: the client reads the globals above when it is first loaded.
  let core;
  try {
    core = require('@capacitor/core');
  } catch (error) {
    // Without the client the app would wait on its input for ever: end it before reporting.
    child.kill('SIGKILL');
    throw error;
  }

  return {
    core,
    handshake,
    // A platform event the web layer cannot make itself ("activate", "resign", "openURL", ...).
    command: (name, args = {}) => write({ type: 'command', name, ...args }),
    // Writes a raw line (tests of malformed input).
    writeLine: (line) => child.stdin.write(line + '\n'),
    // Ends the app's input; answers how it exited.
    close: () => {
      child.stdin.end();
      return exited;
    },
    exited,
    kill: () => child.kill('SIGKILL'),
  };
}

module.exports = { startApp };
