// End-to-end: a user preset saved under a shipped preset's name shadows it;
// "Restore factory" asks first, removes the user's file and loads the shipped
// preset, whose values the knobs then show again.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { getJson, openRack, useRack, wsClient } from './harness.mjs';

const app = useRack();

/** Every rack knob's shown value, by "unit.param". */
function knobValues(page) {
  return page.$$eval('#rack-units [data-unit][data-param] [role="slider"]', (els) =>
    Object.fromEntries(els.map((el) => {
      const host = el.closest('[data-param]');
      return [`${host.dataset.unit}.${host.dataset.param}`, Number(el.getAttribute('aria-valuenow'))];
    })));
}

test('"Restore factory" brings back the shipped preset a user file shadowed', async () => {
  const { presets } = await getJson(`${app.server.url}api/params`);
  const shipped = presets[0];
  const file = path.join(app.server.configDir, 'VelmoraKaraoke', 'presets', `${shipped}.json`);
  const client = await wsClient(app.server.ws);
  await client.request('preset', { name: shipped });
  const factory = (await getJson(`${app.server.url}api/state`)).state.effects;

  const page = await openRack(app.browser, app.server.url);
  await page.waitForFunction((n) => document.getElementById('preset-select').value === n, shipped);
  assert.equal(await page.locator('#restore-open').isHidden(), true, 'nothing to restore before a shadow exists');

  // The singer's own version under the shipped name.
  const moved = { 'reverb.wet': factory.reverb.wet === 0.9 ? 0.1 : 0.9, 'echo.feedback': factory.echo.feedback === 0.5 ? 0.2 : 0.5 };
  for (const [key, value] of Object.entries(moved)) {
    const [effect, param] = key.split('.');
    assert.equal((await client.request('set', { effect, param, value })).value, value);
  }
  client.close();
  const title = await page.locator(`#preset-select option[value="${shipped}"]`).textContent();
  await page.click('#save-open');
  await page.fill('#save-name', title);
  await page.keyboard.press('Enter');
  await page.locator('#save-warn').waitFor({ state: 'visible' });
  await page.click('#save-submit');
  await page.waitForFunction(() => document.getElementById('save-form').hidden);
  assert.equal(fs.existsSync(file), true, 'the user file shadows the shipped one');

  // The button sits beside the picker, named for assistive tech, with a full target.
  const button = page.locator('#restore-open');
  await button.waitFor({ state: 'visible' });
  assert.match(await button.getAttribute('aria-label'), /Restore factory/);
  const box = await button.boundingBox();
  assert.ok(box.width >= 44 && box.height >= 44, `target ${box.width} x ${box.height}`);

  // It asks first, in the page's own way; "Keep mine" leaves the file alone.
  await button.click();
  const ask = page.locator('#restore-ask');
  await ask.waitFor({ state: 'visible' });
  assert.match(await page.textContent('#restore-warn'), /removes your file/);
  await page.click('#restore-cancel');
  await ask.waitFor({ state: 'hidden' });
  await page.waitForTimeout(200);
  assert.equal(page.sent.filter((f) => f.op === 'delete_preset').length, 0, 'nothing removed before the answer');
  assert.equal(fs.existsSync(file), true);

  await button.click();
  await page.click('#restore-yes');
  await page.waitForFunction(() => /Restored the factory/.test(document.querySelector('#toast .snack-text')?.textContent || ''));
  assert.equal(fs.existsSync(file), false, 'the user file is gone');
  assert.equal(await button.isHidden(), true, 'nothing left to restore');
  assert.equal(await page.locator('#preset-select').inputValue(), shipped);

  // The knobs show the factory values again, the moved ones included.
  const shown = await knobValues(page);
  for (const key of Object.keys(moved)) assert.ok(key in shown, `${key} has a knob`);
  for (const [key, value] of Object.entries(shown)) {
    const [unit, param] = key.split('.');
    const want = factory[unit]?.[param];
    if (typeof want === 'number') assert.equal(value, want, key);
  }
  const state = (await getJson(`${app.server.url}api/state`)).state.effects;
  for (const key of Object.keys(moved)) {
    const [unit, param] = key.split('.');
    assert.equal(state[unit][param], factory[unit][param], `${key} on the server`);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
