'use strict';
// The real JavaScript client of the bridge (@capacitor/core) against the app binary: plugins
// registered by name, promises, rejects, listeners and a retained deep-link event.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp } = require('./capacitor_glue');

const binary = process.env.VLX_APP_BINARY || path.join(__dirname, '..', '..', 'build', 'app', 'vorlix_app');

test('the bridge client drives the three plugins of the app', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vlx-bridge-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const printed = [];
  const errorLines = [];
  const app = await startApp({
    binary,
    env: {
      ...process.env,
      APP_CONTAINER: path.join(root, 'container'),
      APP_KEYCHAIN_DIR: path.join(root, 'keychain'),
      HOME: root,
      // Nothing leaves the machine: every service host goes to a port where nobody listens.
      QPL_NETWORK_HOST_MAP: 'https://app-measurement.vorlix.example=http://127.0.0.1:9,https://links.vorlix.example=http://127.0.0.1:9',
    },
    onStdout: (line) => printed.push(line),
    onStderr: (line) => errorLines.push(line),
  });
  t.after(() => app.kill());

  const { Capacitor, registerPlugin } = app.core;
  assert.equal(Capacitor.getPlatform(), 'ios');
  assert.deepEqual(
    app.handshake.pluginHeaders.map((h) => h.name),
    ['TamsorelAnalytics', 'FacebookLogin', 'CapacitorTamsorelDynamicLinks'],
  );
  for (const name of ['TamsorelAnalytics', 'FacebookLogin', 'CapacitorTamsorelDynamicLinks']) {
    assert.ok(Capacitor.isPluginAvailable(name), name);
  }
  const Analytics = registerPlugin('TamsorelAnalytics');
  const Facebook = registerPlugin('FacebookLogin');
  const Links = registerPlugin('CapacitorTamsorelDynamicLinks');

  // A link opens the app before the web layer listens: it waits for the first listener.
  app.command('openURL', { url: 'com.vorlix.app://link?deep_link_id=https%3A%2F%2Fshop.example%2Fsale' });

  await t.test('analytics calls resolve and reject with their messages', async () => {
    assert.equal(await Analytics.logEvent({ name: 'select_item', params: { items: [{ item_id: 'a', quantity: 2 }] } }), undefined);
    await assert.rejects(Analytics.logEvent({ name: '' }), { message: "Event name is required and can't be empty" });
    await assert.rejects(Analytics.logEvent({ name: 'x', params: { items: [{ quantity: 1.5 }] } }), {
      message: 'Item quantity must be specified as an integer value',
    });
    await assert.rejects(Analytics.setUserId({}), { message: 'userId property is missing' });
    await Analytics.setUserId({ userId: 'user-7' });
    await Analytics.setUserProperty({ name: 'tier', value: 'gold' });
    const { instanceId } = await Analytics.getAppInstanceId();
    assert.match(instanceId, /^[0-9A-F]{32}$/);
  });

  await t.test('social login answers as the SDK stand-in does', async () => {
    await assert.rejects(Facebook.login({ permissions: ['email', 3] }), { message: 'Missing permissions argument' });
    // No sign-in screen on this platform: the sign-in ends as if the user closed it.
    assert.equal(await Facebook.login({ permissions: ['email'] }), undefined);
    assert.equal(await Facebook.getCurrentAccessToken(), undefined);
    await assert.rejects(Facebook.getProfile({ fields: ['id'] }), {
      message: "You're not logged in. Call FacebookLogin.login() first to obtain an access token.",
    });
    await Facebook.setAdvertiserTrackingEnabled({ enabled: true });
  });

  await t.test('dynamic links: a long link, a retained event and listener removal', async () => {
    const { value } = await Links.createDynamicLink({
      uri: 'https://shop.example/p',
      domainUriPrefix: 'https://app.links.example',
      vorlixAnalytics: { source: 'newsletter' },
    });
    assert.equal(value, 'https://app.links.example/?link=https%3A%2F%2Fshop.example%2Fp&utm_source=newsletter');

    const received = [];
    const handle = await Links.addListener('deepLinkOpen', (event) => received.push(event.url));
    await waitFor(() => received.length === 1);
    assert.deepEqual(received, ['https://shop.example/sale']);

    app.command('continueActivity', { url: 'https://app.links.example/?link=https%3A%2F%2Fshop.example%2Fnew' });
    await waitFor(() => received.length === 2);
    assert.equal(received[1], 'https://shop.example/new');

    // A busy page: calls still wait for the plugins when the listener is removed and a link opens
    // right after. The app takes messages in the order they arrive, so the link does not reach the
    // removed listener; it waits for the next one.
    const busy = [];
    for (let i = 0; i < 200; ++i) {
      busy.push(Links.createDynamicLink({ uri: `https://shop.example/${i}`, domainUriPrefix: 'https://app.links.example' }));
    }
    await handle.remove();
    app.command('openURL', { url: 'com.vorlix.app://link?deep_link_id=https%3A%2F%2Fshop.example%2Flate' });
    await Promise.all(busy);
    await Links.createDynamicLink({ uri: 'https://shop.example/', domainUriPrefix: 'https://app.links.example' });
    assert.equal(received.length, 2);
    const later = [];
    const next = await Links.addListener('deepLinkOpen', (event) => later.push(event.url));
    await waitFor(() => later.length === 1);
    assert.deepEqual(later, ['https://shop.example/late']);
    await next.remove();

    await assert.rejects(Links.createDynamicShortLink({ uri: 'https://shop.example/', domainUriPrefix: 'https://app.links.example' }), {
      message: 'Unable to create link',
    });
  });

  await t.test('unknown calls and malformed lines never leave a promise waiting', async () => {
    await assert.rejects(Capacitor.nativePromise('NoSuchPlugin', 'go', {}), { code: 'UNIMPLEMENTED' });
    await assert.rejects(Capacitor.nativePromise('TamsorelAnalytics', 'noSuchMethod', {}), { code: 'UNIMPLEMENTED' });
    app.writeLine('{"type":"message", broken');
    app.writeLine('x'.repeat(2 * 1024 * 1024));
    await assert.rejects(Analytics.setUserProperty({ name: 7 }), { message: 'name property is missing' });
  });

  await t.test("the web layer's console messages and script errors go to the app's log", async () => {
    // The client's own error handler writes to the console, which the web view forwards.
    Capacitor.handleError(new Error('boom from the web layer'));
    Capacitor.handleWindowError('Uncaught TypeError: x is undefined', 'capacitor://localhost/main.js', 12, 5, new TypeError('x is undefined'));
    await Analytics.logEvent({ name: 'after_console' });
    const expected = [
      '[console.error] Error: boom from the web layer',
      '[js.error] Uncaught TypeError: x is undefined (capacitor://localhost/main.js:12:5)',
    ];
    await waitFor(() => expected.every((line) => printed.includes(line)));
  });

  app.command('activate');
  await Analytics.logEvent({ name: 'after_activate' });
  // The tracking prompt's completion prints on its own time (the activation does not wait for
  // it): wait for its line before the app is closed.
  await waitFor(() => printed.includes('Asking for ATT permissions (default)'));
  const exit = await app.close();
  assert.equal(exit.code, 0);
  assert.equal(printed[0], 'Facebook: check if autolog enabled: true');
  assert.ok(printed.includes('Asking for ATT permissions (default)'), printed.join('\n'));
  assert.ok(printed.includes('User cancelled login'));
  assert.ok(printed.includes('CapacitorTamsorelDynamicLinks.handleLink() - url: https://shop.example/sale'));
  // The bridge refused only the two malformed lines; what the client sends of its own was accepted.
  const refused = errorLines.filter((line) => line.startsWith('bridge:'));
  assert.equal(refused.length, 2, refused.join('\n'));
  assert.match(refused[0], /^bridge: ignoring input line: not JSON/);
  assert.match(refused[1], /^bridge: ignoring input line: longer than the limit/);
});

async function waitFor(predicate, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
