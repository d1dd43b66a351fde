// Screenshots of a freshly started rack at the desktop window's default size
// and on a wide browser tab, kept in docs/screenshots.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { SHOTS, openRack, useRack } from './harness.mjs';

const app = useRack();

test('screenshots at 440 x 760 and 1280 x 800, laid out without sideways scrolling', async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [width, height] of [[440, 760], [1280, 800], [360, 460]]) {
    const page = await openRack(app.browser, app.server.url, { width, height });
    await page.waitForTimeout(700); // a few meter frames
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no sideways scrolling at ${width} px (overflow ${overflow})`);
    // The master switch and the preset picker are on screen without scrolling.
    for (const sel of ['#master', '#preset-select']) {
      const box = await page.locator(sel).boundingBox();
      assert.ok(box && box.y + box.height <= height && box.x + box.width <= width, `${sel} visible at ${width} x ${height}`);
    }
    if (width !== 360) {
      const file = path.join(SHOTS, `rack-${width}x${height}.png`);
      await page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 10000);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
