// End-to-end: the window chrome that desktop.js draws inside the desktop
// window, driven through a stand-in for the window's script bridge.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openRack, useRack } from './harness.mjs';

const app = useRack();

/** A window bridge that records calls and keeps the on-top flag like the host does. */
function fakeWindow() {
  window.__calls = [];
  let onTop = false;
  let full = false;
  const log = (op, result) => {
    window.__calls.push(op);
    return result;
  };
  window.velmoraDesktop = {
    is_desktop: () => log('is_desktop', true),
    get_on_top: () => log('get_on_top', onTop),
    set_on_top: (v) => log('set_on_top', (onTop = !!v)),
    toggle_on_top: () => log('toggle_on_top', (onTop = !onTop)),
    toggle_fullscreen: () => log('toggle_fullscreen', { fullscreen: (full = !full), ok: true }),
    minimize: () => log('minimize', true),
    close: () => log('close', true),
  };
}

test('inside the desktop window the page draws its own window buttons', async () => {
  const page = await openRack(app.browser, app.server.url, { before: (p) => p.addInitScript(fakeWindow) });
  await page.waitForSelector('#window-chrome:not([hidden]) .chrome-close');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-desktop')), true);
  const pin = page.getByRole('button', { name: 'Keep on top' });
  assert.equal(await pin.getAttribute('aria-pressed'), 'false');
  await pin.click();
  await page.waitForFunction(() => document.querySelector('.chrome-pin').getAttribute('aria-pressed') === 'true');
  await pin.click();
  await page.waitForFunction(() => document.querySelector('.chrome-pin').getAttribute('aria-pressed') === 'false');
  const full = page.getByRole('button', { name: 'Full screen' });
  await full.click();
  await page.waitForFunction(() => document.querySelector('.chrome-full').getAttribute('aria-pressed') === 'true');
  await page.getByRole('button', { name: 'Minimise' }).click();
  await page.getByRole('button', { name: 'Close' }).click();
  await page.waitForFunction(() => window.__calls.includes('close'));
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls, ['is_desktop', 'get_on_top', 'toggle_on_top', 'toggle_on_top', 'toggle_fullscreen', 'minimize', 'close']);
  // The title bar is the drag region; its buttons are not.
  assert.equal(await page.locator('#titlebar[data-drag-region]').count(), 1);
  // The window's buttons are full-size targets like the rack's own.
  const sizes = await page.locator('.chrome-btn').evaluateAll((bs) => bs.map((b) => {
    const r = b.getBoundingClientRect();
    return [Math.round(r.width), Math.round(r.height)];
  }));
  assert.equal(sizes.length, 4);
  for (const [w, h] of sizes) assert.ok(w >= 44 && h >= 44, `window button ${w}x${h}`);
  // The title bar's parts do not run into each other, at the window's
  // default width and at its minimum.
  const crowded = () => page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const name = document.querySelector('.brand-name');
    const out = [];
    if (name.scrollWidth > name.clientWidth + 1) out.push(`the name needs ${name.scrollWidth} px of ${name.clientWidth}`);
    const right = Math.max(box('.brand').right, box('.brand-name').right);
    if (right > box('#link').left) out.push(`the name (to ${Math.round(right)}) runs into the status (from ${Math.round(box('#link').left)})`);
    if (box('#link').right > box('#window-chrome').left) out.push('the status runs into the buttons');
    return out;
  });
  assert.deepEqual(await crowded(), [], 'at 440');
  // At the window's minimum size the bar still fits: nothing scrolls sideways.
  await page.setViewportSize({ width: 360, height: 460 });
  assert.deepEqual(await crowded(), [], 'at 360');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `overflow ${overflow}`);
  const close = await page.locator('.chrome-close').boundingBox();
  assert.ok(close.x + close.width <= 360, 'the close button is on screen');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('in a browser tab the page leaves the browser chrome alone', async () => {
  const page = await openRack(app.browser, app.server.url);
  await page.waitForTimeout(1800); // longer than desktop.js waits for a late bridge
  assert.equal(await page.locator('#window-chrome').isHidden(), true);
  assert.equal(await page.locator('.chrome-btn').count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-desktop')), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
