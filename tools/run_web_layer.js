#!/usr/bin/env node
'use strict';
// Runs the app with a web layer: starts the app binary behind the bridge's JavaScript client
// (@capacitor/core, through tests/bridge/capacitor_glue.js), makes the app active, runs the web
// layer's script, makes the app resign active, and waits until the collection server has recorded
// the answer to an upload (when given its records folder), then ends the app's input.
//
// Usage: run_web_layer.js --app BINARY --web SCRIPT [--endpoint URL] [--records DIR]
//                         [--wait SECONDS] [--app-log FILE]
// The web script is a Node module exporting an async function that receives
// { Capacitor, plugins: { Analytics, Facebook, Links }, command, log }.
//
// Every failure ends the run at once with one line beginning "run: " and exit code 1: the web
// script missing or throwing, the app ending before the run does, a request the collection server
// could not pass on, an upload answered with an error, or no upload within --wait seconds.
const fs = require('node:fs');
const path = require('node:path');
const { startApp } = require('../tests/bridge/capacitor_glue');

// How long the app has to exit once its input ends, before it is killed.
const CLOSE_TIMEOUT_MS = 10000;

class RunFailure extends Error {}

// The runner's own lines (the app's output, the script's log, failures) go straight to its
// streams. The console is the web layer's: while the app runs, the bridge glue forwards each console
// message to the app, which prints it, and printing the app's lines there would feed every line
// back to the app for ever.
const out = (line) => process.stdout.write(`${line}\n`);
const err = (line) => process.stderr.write(`${line}\n`);

function parseArguments(argv) {
  const options = { wait: 60 };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!['app', 'web', 'endpoint', 'records', 'wait', 'app-log'].includes(key) || i + 1 >= argv.length) {
      throw new RunFailure(`unknown or incomplete argument: ${argv[i]}`);
    }
    options[key] = argv[i + 1];
  }
  if (!options.app || !options.web) throw new RunFailure('--app and --web are required');
  if (!(Number(options.wait) > 0)) throw new RunFailure(`--wait needs a number of seconds, not ${options.wait}`);
  return options;
}

function loadWebScript(file) {
  const resolved = path.resolve(file);
  if (!fs.existsSync(resolved)) throw new RunFailure(`the web layer's script ${file} does not exist`);
  let script;
  try {
    script = require(resolved);
  } catch (error) {
    throw new RunFailure(`the web layer's script ${file} failed to load: ${error.message}`);
  }
  if (typeof script !== 'function') {
    throw new RunFailure(`the web layer's script ${file} exports no function (module.exports = async ({ plugins }) => ...)`);
  }
  return script;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function exitText({ code, signal }) {
  return signal ? `was killed by ${signal}` : `exited with code ${code}`;
}

// The lines of a records file written by the collection server (empty when there is none yet).
function recordLines(records, name) {
  const file = path.join(records, name);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((line) => line.trim());
}

// Waits for the first upload's answer; a request the server could not pass on fails at once.
async function waitForUpload(options, appEnded) {
  const deadline = Date.now() + Number(options.wait) * 1000;
  for (;;) {
    const failures = recordLines(options.records, 'failures.log');
    if (failures.length) {
      const [method, where, ...reason] = failures[0].split(' ');
      throw new RunFailure(`the collection server at ${options.forwardedTo || 'the endpoint'} did not answer ` +
                           `the app's ${method} ${where}: ${reason.join(' ')}`);
    }
    const uploads = recordLines(options.records, 'uploads.log');
    if (uploads.length) {
      const [number, bytes, , answer] = uploads[0].split(' ');
      if (!/^2\d\d$/.test(answer)) {
        throw new RunFailure(`the collection server answered upload ${number} (${bytes} bytes) with ${answer}`);
      }
      return;
    }
    const ended = appEnded();
    if (ended) throw new RunFailure(`the app ${exitText(ended)} before its data was uploaded`);
    if (Date.now() > deadline) {
      throw new RunFailure(`no upload reached the collection server within ${options.wait} s of resigning active`);
    }
    await sleep(100);
  }
}

async function run(options) {
  const script = loadWebScript(options.web);
  const log = (text) => out(`web: ${text}`);
  if (!fs.existsSync(options.app)) throw new RunFailure(`the app ${options.app} does not exist`);
  const appLog = options['app-log'] ? fs.openSync(options['app-log'], 'a') : null;
  let app;
  try {
    app = await startApp({
      binary: options.app,
      args: options.endpoint ? ['--collection-endpoint', options.endpoint] : [],
      onStdout: (line) => out(`app: ${line}`),
      onStderr: (line) => (appLog === null ? err(`app: ${line}`) : fs.writeSync(appLog, line + '\n')),
    });
  } catch (error) {
    throw new RunFailure(`the app did not start: ${error.message}`);
  }
  let ended = null;
  app.exited.then((how) => {
    ended = how;
  });
  try {
    const { Capacitor, registerPlugin } = app.core;
    const plugins = {
      Analytics: registerPlugin('TamsorelAnalytics'),
      Facebook: registerPlugin('FacebookLogin'),
      Links: registerPlugin('CapacitorTamsorelDynamicLinks'),
    };
    app.command('activate');
    const appGone = app.exited.then((how) => {
      throw new RunFailure(`the app ${exitText(how)} while the web layer ran`);
    });
    try {
      await Promise.race([script({ Capacitor, plugins, command: app.command, log }), appGone]);
    } catch (error) {
      if (error instanceof RunFailure) throw error;
      throw new RunFailure(`the web layer's script failed: ${error && error.message ? error.message : error}`);
    } finally {
      appGone.catch(() => {});
    }
    app.command('resign');
    log('sent resign: the app uploads what it collected');
    if (options.records) await waitForUpload(options, () => ended);
  } catch (error) {
    app.kill();
    throw error;
  }
  const closing = await Promise.race([app.close(), sleep(CLOSE_TIMEOUT_MS).then(() => null)]);
  if (closing === null) {
    app.kill();
    throw new RunFailure(`the app did not exit within ${CLOSE_TIMEOUT_MS / 1000} s of its input ending`);
  }
  if (closing.code !== 0) throw new RunFailure(`the app ${exitText(closing)} when its input ended`);
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv);
    options.forwardedTo = process.env.VLX_RUN_FORWARDED_TO || '';
    await run(options);
    return 0;
  } catch (error) {
    if (error instanceof RunFailure) err(`run: ${error.message}`);
    else err(`run: the web layer's runner failed: ${error && error.stack ? error.stack : error}`);
    return 1;
  }
}

// Exits explicitly: nothing (an app child, a timer, a pending promise of the web layer) may keep
// the run alive after it has ended.
main().then((code) => process.exit(code));
