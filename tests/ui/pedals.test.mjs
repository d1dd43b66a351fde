// End-to-end: the pedal board against the real program and its plug-in host
// module. A built-in pedal is chosen in a slot, its knob moved, and the value
// that landed is seen by another client; a load error shows in its slot.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openRack, useRack, wsClient } from './harness.mjs';

const MODULE = path.join(path.dirname(process.env.VELMORA_SERVER || path.join('build', 'velmora-karaoke')), 'libvelmora-pedals.so');
const HOST_BUILT = fs.existsSync(MODULE);

const app = useRack({ when: HOST_BUILT });

describe('pedal board', { skip: HOST_BUILT ? false : 'the plug-in host module is not built' }, () => {
  test('a built-in pedal is loaded, its knob moved, and the landed value broadcast', async () => {
    const page = await openRack(app.browser, app.server.url, { width: 1280, height: 900 });
    const other = await wsClient(app.server.ws);
    await page.waitForSelector('#pedals:not([hidden]) [data-slot="3"]');
    const picker = page.locator('select[aria-label="Pedal for SLOT 1"]');
    const groups = await picker.locator('option').allTextContents();
    assert.ok(groups.includes('Gain · level'), groups.join(', '));
    assert.equal(groups.filter((t) => t.includes(' · ')).length, 16);
    assert.equal(await picker.locator('option[value="builtin:pitchshift"]').getAttribute('title'), 'Moves you up or down in semitones. 12 is an octave.');

    await picker.selectOption('builtin:gain');
    const dial = page.locator('[data-slot="0"] [data-param="gain_db"] [role="slider"]');
    await dial.waitFor();
    assert.equal(await dial.getAttribute('aria-valuenow'), '6');
    const mark = other.frames.length;
    await dial.focus();
    await page.keyboard.press('End');
    const frame = await other.waitFor((f) => f.type === 'vst' && f.slots?.[0]?.params?.[0]?.value === 24, undefined, mark);
    assert.equal(frame.slots[0].plugin, 'Gain');
    await page.waitForFunction(() => document.querySelector('[data-slot="0"] [data-param="gain_db"] [role="slider"]').getAttribute('aria-valuenow') === '24');
    assert.ok(page.sent.some((m) => m.op === 'vst_param' && m.slot === 0 && m.param === 'gain_db' && m.value === 24));

    // A load that fails is reported in its slot, which stays empty.
    const reply = await other.request('vst_load', { slot: 2, path: 'builtin:nope' });
    assert.equal(reply.type, 'ok');
    await page.waitForSelector('[data-slot="2"] .unit-error');
    assert.equal(await page.textContent('[data-slot="2"] .unit-error'), "no built-in pedal called 'nope'");
    assert.equal(await page.locator('[data-slot="2"] select').count(), 1);

    await page.locator('[data-slot="0"] button', { hasText: 'Remove' }).click();
    await page.waitForSelector('select[aria-label="Pedal for SLOT 1"]');
    assert.deepEqual(page.errors, []);
    other.close();
    await page.context().close();
  });
});
