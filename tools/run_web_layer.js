#!/usr/bin/env node
'use strict';
// Runs the app with a web layer: starts the app binary behind the bridge's JavaScript client
// (@capacitor/core, through tests/bridge/capacitor_glue.js), makes the app active, runs the web
// layer's script, makes the app resign active, and waits until the collection server has
// recorded an upload (when given its records folder).
//
// Usage: run_web_layer.js --app BINARY --web SCRIPT [--endpoint URL] [--records DIR] [--wait SECONDS]
// The web script is a Node module exporting an async function that receives
// { Capacitor, plugins: { Analytics, Facebook, Links }, command, log }.
const fs = require('node:fs');
const path = require('node:path');
const { startApp } = require('../tests/bridge/capacitor_glue');

function parseArguments(argv) {
  const options = { wait: 90 };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!['app', 'web', 'endpoint', 'records', 'wait'].includes(key) || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete argument: ${argv[i]}`);
    }
    options[key] = argv[i + 1];
  }
  if (!options.app || !options.web) throw new Error('--app and --web are required');
  return options;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const options = parseArguments(process.argv);
  const log = (text) => console.log(`web: ${text}`);
  const args = options.endpoint ? ['--collection-endpoint', options.endpoint] : [];
  const app = await startApp({
    binary: options.app,
    args,
    onStdout: (line) => console.log(`app: ${line}`),
    onStderr: (line) => process.env.VLX_RUN_VERBOSE && console.error(`app stderr: ${line}`),
  });
  const { Capacitor, registerPlugin } = app.core;
  const plugins = {
    Analytics: registerPlugin('TamsorelAnalytics'),
    Facebook: registerPlugin('FacebookLogin'),
    Links: registerPlugin('CapacitorTamsorelDynamicLinks'),
  };

  app.command('activate');
  const script = require(path.resolve(options.web));
  await script({ Capacitor, plugins, command: app.command, log });
  app.command('resign');
  log('sent resign: the app uploads what it collected');

  let uploaded = true;
  if (options.records) {
    const deadline = Date.now() + Number(options.wait) * 1000;
    const logFile = path.join(options.records, 'uploads.log');
    uploaded = false;
    while (Date.now() < deadline) {
      if (fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').trim()) {
        uploaded = true;
        break;
      }
      await sleep(200);
    }
    if (!uploaded) console.error(`no upload reached the collection server within ${options.wait} s`);
  }
  const exit = await app.close();
  if (exit.code !== 0) console.error(`the app exited with ${exit.code ?? exit.signal}`);
  process.exitCode = uploaded && exit.code === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exitCode = 1;
});
