// End-to-end: the page against unexpected frames and a server that lacks
// operations. The WebSocket is routed through the test, which forwards the
// real server's traffic and adds or answers frames of its own.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { getJson, openRouted, shownValue, useRack } from './harness.mjs';

const app = useRack();

const JUNK = [
  'not json at all',
  '[1, 2]',
  'null',
  '42',
  '{"type": 7}',
  '{}',
  '{"type": "state"}',
  '{"type": "state", "state": [1], "running": "yes", "preset": 5}',
  '{"type": "state", "state": {"effects": {"reverb": {"wet": "loud", "nosuch": 1}, "nosuch": {"x": 1}}}}',
  '{"type": "param", "effect": "reverb", "param": "wet", "value": "loud"}',
  '{"type": "param", "effect": "reverb", "param": "wet", "value": null}',
  '{"type": "param", "effect": "reverb", "param": "bypass", "value": 1}',
  '{"type": "param", "effect": "nosuch", "param": "x", "value": 1}',
  '{"type": "param"}',
  '{"type": "meters", "mic1_peak": "hot", "out_peak": -1, "clip": "yes", "xruns": "many", "note": 5, "cents": "sharp", "key": 3}',
  '{"type": "meters", "mic1_peak": 1e308, "comp_gr_db": NaN}',
  '{"type": "presets", "presets": "tolvo-rock", "catalog": [null, 3, {"name": 4}]}',
  '{"type": "mics", "on": "maybe"}',
  '{"type": "error"}',
  '{"type": "error", "op": "set", "message": 12, "kind": null}',
  '{"type": "ok", "id": 999999}',
  '{"type": "song", "whatever": true}',
];

describe('unexpected frames and missing operations', () => {
  test('junk frames never throw and never change a drawn value', async () => {
    const page = await openRouted(app.browser, app.server.url);
    const before = await shownValue(page, 'reverb', 'wet');
    const bypass = await shownValue(page, 'reverb', 'bypass');
    for (const text of JUNK) await page.inject(text);
    await page.waitForTimeout(300);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(await shownValue(page, 'reverb', 'wet'), before);
    assert.deepEqual(await shownValue(page, 'reverb', 'bypass'), bypass);
    // The page still works afterwards: a knob step lands and is drawn.
    const dial = page.locator('[data-unit="reverb"][data-param="wet"] [role="slider"]');
    await dial.focus();
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction((v) => Number(document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow')) !== v, before.value);
    const st = await getJson(`${app.server.url}api/state`);
    assert.deepEqual(await shownValue(page, 'reverb', 'wet'), { value: st.state.effects.reverb.wet });
    await page.context().close();
  });

  test('a well-formed broadcast is drawn as the confirmed value', async () => {
    const page = await openRouted(app.browser, app.server.url);
    await page.inject(JSON.stringify({ type: 'param', effect: 'reverb', param: 'wet', value: 0.5 }));
    await page.waitForFunction(() => document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow') === '0.5');
    await page.inject(JSON.stringify({ type: 'mics', on: false }));
    await page.waitForFunction(() => document.getElementById('mics').getAttribute('aria-checked') === 'false');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('operations the server does not know are hidden, never fatal', async () => {
    const refused = new Set(['mics', 'devices', 'presets', 'master']);
    const page = await openRouted(app.browser, app.server.url, {
      fromPage(message, toServer, toPage) {
        const m = JSON.parse(message);
        if (!refused.has(m.op)) return false;
        toPage(JSON.stringify({ type: 'error', op: m.op, message: `"unknown op '${m.op}'"`, kind: 'KeyError' }));
        return true;
      },
    });
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#devices').isHidden(), true);
    // The mic switch hides once its operation is refused.
    await page.evaluate(() => document.getElementById('mics').click());
    await page.waitForSelector('#mics', { state: 'hidden' });
    await page.click('#master');
    await page.waitForFunction(() => document.getElementById('master').disabled);
    assert.match(await page.textContent('#master-status'), /no master switch/);
    // The rest of the rack keeps working.
    const dial = page.locator('[data-unit="reverb"][data-param="wet"] [role="slider"]');
    const before = Number(await dial.getAttribute('aria-valuenow'));
    await dial.focus();
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction((v) => Number(document.querySelector('[data-unit="reverb"][data-param="wet"] [role="slider"]').getAttribute('aria-valuenow')) !== v, before);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('take frames draw the running time, and a failing disk ends the take with its message', async () => {
    const asked = [];
    const page = await openRouted(app.browser, app.server.url, {
      fromPage(message) {
        asked.push(JSON.parse(message).op);
        return false;
      },
    });
    await page.waitForSelector('#takes:not([hidden])');
    await page.inject(JSON.stringify({ type: 'take', recording: true, name: 'a.wav', url: '/takes/a.wav', seconds: 75.4, frames: 3600000, dropped_blocks: 0 }));
    await page.waitForFunction(() => document.getElementById('record-text').textContent === 'REC 1:15');
    assert.equal(await page.locator('#record').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#takes-error').isHidden(), true);
    const listed = asked.filter((op) => op === 'takes').length;
    await page.inject(JSON.stringify({
      type: 'take', recording: false, name: 'a.wav', url: '/takes/a.wav', seconds: 75.5, frames: 3624000, dropped_blocks: 0, size: 14496044,
      error: { kind: 'OSError', message: '[Errno 28] No space left on device: \'/music/a.wav\'' },
    }));
    await page.waitForFunction(() => document.getElementById('record-text').textContent === 'Record');
    assert.equal(await page.locator('#record').getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#takes-error').isVisible(), true);
    assert.equal(await page.textContent('#takes-error'),
      "OSError: [Errno 28] No space left on device: '/music/a.wav' The take was stopped and its file kept.");
    // The ended take is looked for in the list again.
    for (let i = 0; i < 50 && asked.filter((op) => op === 'takes').length === listed; i += 1) await page.waitForTimeout(100);
    assert.equal(asked.filter((op) => op === 'takes').length, listed + 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a meter frame is drawn: peaks, clip light, reductions, xruns, pitch and key', async () => {
    // The server's own meter frames are held back so that only this one is drawn.
    const page = await openRouted(app.browser, app.server.url, { fromServer: (m) => /"type": ?"meters"/.test(m) });
    await page.inject(JSON.stringify({
      type: 'meters', mic1_peak: 0.5, mic2_peak: 0.0, out_peak: 1.0, clip: true, limit_gr_db: 3.25, xruns: 3,
      running: false, engine: 'offline', latency_ms: 25.7, mics_on: true, preset: 'tolvo-rock',
      pitch_hz: 446.0, pitch_conf: 0.93, voiced: true, note: 'A4', cents: 12.4, target_hz: 440.0, applied_cents: 0.0,
      key: 'D', scale: 'minor', bpm: 96.0, adaptive: true, key_conf: 0.8, bpm_conf: 0.7, key_source: 'auto', comp_gr_db: 4.5,
    }));
    // The frame is drawn in one animation frame; the clip light is read in the
    // frame that showed it, since it goes out again on its own.
    const drawn = await page.waitForFunction(() => document.querySelector('[data-note]').textContent === 'A4'
      && { clip: document.querySelector('[data-clip]').classList.contains('is-lit') }, null, { polling: 'raf' });
    const { clip } = await drawn.jsonValue();
    const read = (sel) => page.locator(sel).textContent();
    assert.equal(await read('[data-meter="mic1"] .bar-text'), '-6.0');
    assert.equal(await read('[data-meter="mic2"] .bar-text'), '−∞');
    assert.equal(await read('[data-meter="out"] .bar-text'), '0.0');
    assert.equal(clip, true, 'the clip light is lit with the frame');
    assert.equal(await read('[data-meter="limit"] .bar-text'), '3.3');
    assert.equal(await read('[data-meter="comp"] .bar-text'), '4.5');
    assert.equal(await read('[data-xruns]'), '3');
    assert.equal(await read('[data-cents]'), '+12 ct');
    assert.equal(await read('[data-hz]'), '446.0 Hz');
    assert.equal(await read('[data-key]'), 'D minor');
    assert.equal(await read('[data-bpm]'), '96 BPM');
    assert.equal(await page.getAttribute('[data-meter="mic1"]', 'aria-valuenow'), '-6');
    // Bars are drawn with transforms only: the mic 1 cover leaves 90 % of the -60..0 dB scale lit.
    const transform = await page.locator('[data-meter="mic1"] .bar-fill').evaluate((el) => el.style.transform);
    const cover = Number(/scaleX\(([\d.]+)\)/.exec(transform)?.[1]);
    assert.ok(Math.abs(cover - 0.1) < 0.002, `cover ${transform}`);
    // The clip light goes out on its own a moment later.
    await page.waitForFunction(() => !document.querySelector('[data-clip]').classList.contains('is-lit'), null, { timeout: 3000 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
