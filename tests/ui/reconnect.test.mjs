// End-to-end: the page survives a server restart, reconnects by itself and
// redraws from the new server's state frame.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { getJson, launchBrowser, openRack, shownValue, startServer, wsClient } from './harness.mjs';

let server;
let browser;

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the page reconnects after the server restarts and redraws from the new state', async () => {
  server = await startServer();
  const { http, ws, configDir } = server;
  browser = await launchBrowser();
  const page = await openRack(browser, server.url);

  // Move a value on the first server so the page shows something the next one lacks.
  const client = await wsClient(ws);
  const reply = await client.request('set', { effect: 'reverb', param: 'wet', value: 0.42 });
  assert.equal(reply.value, 0.42);
  client.close();
  await page.waitForFunction(() => document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow') === '0.42');

  await server.stop();
  await page.waitForSelector('#link[data-state="lost"]', { timeout: 5000 });
  assert.equal(await page.locator('#banner').isVisible(), true);
  assert.match(await page.textContent('#banner'), /Reconnecting/);

  server = await startServer({ port: http, wsPort: ws, configDir });
  await page.waitForSelector('#link[data-state="live"]', { timeout: 15000 });
  await page.waitForSelector('#layout[aria-busy="false"]', { timeout: 5000 });
  const fresh = (await getJson(`${server.url}api/state`)).state.effects.reverb.wet;
  assert.notEqual(fresh, 0.42);
  await page.waitForFunction((v) => Number(document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow')) === v, fresh, { timeout: 5000 });
  assert.deepEqual(await shownValue(page, 'reverb', 'wet'), { value: fresh });
  assert.equal(await page.locator('#banner').isVisible(), false);

  // And it drives the new server.
  const dial = page.locator('[data-unit="reverb"][data-param="wet"] [role="slider"]');
  await dial.focus();
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction((v) => Number(document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow')) > v, fresh);
  assert.ok((await getJson(`${server.url}api/state`)).state.effects.reverb.wet > fresh);

  // A restart whose WebSocket lands on another port: the page asks its own server for the new one.
  await server.stop();
  await page.waitForSelector('#link[data-state="lost"]', { timeout: 5000 });
  await new Promise((r) => setTimeout(r, 2500)); // several failed attempts first
  server = await startServer({ port: http, wsPort: 0, configDir });
  assert.notEqual(server.ws, ws);
  await page.waitForSelector('#link[data-state="live"]', { timeout: 15000 });
  await page.waitForSelector('#layout[aria-busy="false"]', { timeout: 5000 });
  const client2 = await wsClient(server.ws);
  await client2.request('set', { effect: 'reverb', param: 'wet', value: 0.21 });
  client2.close();
  await page.waitForFunction(() => document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow') === '0.21', null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
});
