// End-to-end: the rack page in headless Chromium against the real program.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { getJson, inManifestRange, manifestParams, openRack, shownValue, useRack, wsClient } from './harness.mjs';

const app = useRack({ manifest: true });

/** The first bounded float of a rack unit: a knob every test can turn. */
function knobParam(unit = 'reverb', param = 'wet') {
  const meta = app.manifest.effects[unit]?.params?.[param];
  assert.ok(meta, `${unit}.${param} in the manifest`);
  return { unit, param, meta };
}

async function knob(page, unit, param) {
  return page.locator(`[data-unit="${unit}"][data-param="${param}"] [role="slider"]`);
}

async function stateValue(unit, param) {
  const st = await getJson(`${app.server.url}api/state`);
  return st.state.effects[unit][param];
}

/** Polls the server until the parameter satisfies `test`; returns its value. */
async function untilValue(unit, param, test, timeout = 5000) {
  const t0 = Date.now();
  for (;;) {
    const v = await stateValue(unit, param);
    if (test(v)) return v;
    if (Date.now() - t0 > timeout) assert.fail(`${unit}.${param} stayed at ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 30));
  }
}

/** Waits until the page sends nothing more and shows what the server holds; returns that value. */
async function settle(page, unit, param, timeout = 5000) {
  const t0 = Date.now();
  let sent = -1;
  for (;;) {
    const v = await stateValue(unit, param);
    const shown = await shownValue(page, unit, param);
    if (page.sent.length === sent && shown.value === v) return v;
    if (Date.now() - t0 > timeout) assert.fail(`${unit}.${param}: shows ${JSON.stringify(shown.value)}, server ${JSON.stringify(v)}`);
    sent = page.sent.length;
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Every control shows exactly the value of the server's state document. */
async function assertShowsState(page) {
  const st = await getJson(`${app.server.url}api/state`);
  const wrong = [];
  for (const { unit, param } of manifestParams(app.manifest)) {
    const want = st.state.effects[unit]?.[param];
    if (want === undefined) continue;
    const got = await shownValue(page, unit, param);
    if (got.missing || got.value !== want) wrong.push(`${unit}.${param}: shows ${JSON.stringify(got.value)}, server ${JSON.stringify(want)}`);
  }
  assert.deepEqual(wrong, []);
}

function assertSentInRange(page) {
  for (const f of page.sent) {
    if (f.op !== 'set') continue;
    const meta = app.manifest.effects[f.effect]?.params?.[f.param];
    assert.ok(meta, `sent a known parameter: ${JSON.stringify(f)}`);
    assert.ok(inManifestRange(meta, f.value), `sent inside the manifest: ${JSON.stringify(f)}`);
  }
}

describe('rack page', () => {
  test('serves the page with the rack marker and the WebSocket port filled in', async () => {
    const html = await (await fetch(app.server.url)).text();
    assert.match(html, /data-velmora-rack/);
    assert.doesNotMatch(html, /__WS_PORT__/);
    assert.match(html, new RegExp(`content="${app.server.ws}"`));
  });

  test('draws every unit and every parameter of /api/params with its confirmed value', async () => {
    const page = await openRack(app.browser, app.server.url);
    const missing = [];
    for (const { unit, param } of manifestParams(app.manifest)) {
      const n = await page.locator(`[data-unit="${unit}"][data-param="${param}"]`).count();
      if (n === 0) missing.push(`${unit}.${param}`);
    }
    assert.deepEqual(missing, []);
    // The rack's units appear in signal order.
    const order = await page.$$eval('#rack-units > .unit[data-unit]', (els) => els.map((e) => e.dataset.unit));
    assert.deepEqual(order, app.manifest.rack_order.filter((n) => n in app.manifest.effects));
    await assertShowsState(page);
    // Every control a person can reach carries a role and a name.
    const unnamed = await page.$$eval('[data-param] [role], [data-param][role], [data-param] select', (els) =>
      els.filter((e) => !e.getAttribute('aria-label')).map((e) => e.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a knob sends "set", shows the broadcast value, and a second page sees it', async () => {
    const { unit, param, meta } = knobParam();
    const watcher = await wsClient(app.server.ws);
    const page = await openRack(app.browser, app.server.url);
    const other = await openRack(app.browser, app.server.url);
    const dial = await knob(page, unit, param);
    const before = Number(await dial.getAttribute('aria-valuenow'));

    // Keyboard: one arrow step up.
    const mark = watcher.frames.length;
    await dial.focus();
    await page.keyboard.press('ArrowUp');
    const bc = await watcher.waitFor((f) => f.type === 'param' && f.effect === unit && f.param === param, 5000, mark);
    assert.ok(bc.value > before, `moved up from ${before} to ${bc.value}`);
    await assert.doesNotReject(dial.evaluate((el, v) => new Promise((res, rej) => {
      const t0 = Date.now();
      const poll = () => (Number(el.getAttribute('aria-valuenow')) === v ? res() : Date.now() - t0 > 3000 ? rej(new Error('not shown')) : setTimeout(poll, 20));
      poll();
    }), bc.value));
    const otherDial = await knob(other, unit, param);
    await otherDial.evaluate((el, v) => new Promise((res, rej) => {
      const t0 = Date.now();
      const poll = () => (Number(el.getAttribute('aria-valuenow')) === v ? res() : Date.now() - t0 > 3000 ? rej(new Error('second page did not follow')) : setTimeout(poll, 20));
      poll();
    }), bc.value);
    const sent = page.sent.filter((f) => f.op === 'set' && f.effect === unit && f.param === param);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].value, bc.value);

    // Mouse: drag upwards; the knob ends on what the server holds.
    const box = await dial.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 6; i++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - i * 8);
    await page.mouse.up();
    const landed = await settle(page, unit, param);
    assert.ok(landed > bc.value, `drag moved the value up (${bc.value} → ${landed})`);
    assert.equal(Number(await dial.getAttribute('aria-valuenow')), landed);
    assert.equal(Number(await otherDial.getAttribute('aria-valuenow')), landed);

    // Wheel down lowers it; double-click goes to the default.
    await dial.hover();
    await page.mouse.wheel(0, 120);
    assert.ok((await settle(page, unit, param)) < landed, 'wheel moved the value down');
    await dial.dblclick();
    assert.equal(await settle(page, unit, param), meta.default);

    // End and Home reach the bounds exactly, never beyond.
    await dial.focus();
    await page.keyboard.press('End');
    await untilValue(unit, param, (v) => v === meta.max);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal(await settle(page, unit, param), meta.min);
    assertSentInRange(page);
    assert.deepEqual([...page.errors, ...other.errors], []);
    watcher.close();
    await page.context().close();
    await other.context().close();
  });

  test('the bypass switch toggles a unit and shows what landed', async () => {
    const page = await openRack(app.browser, app.server.url);
    const unit = 'echo';
    const power = page.locator(`button[data-unit="${unit}"][data-param="bypass"]`);
    const start = await stateValue(unit, 'bypass');
    assert.equal(await power.getAttribute('aria-checked'), String(!start));
    await power.click();
    await page.waitForFunction(([u, v]) => document.querySelector(`button[data-unit="${u}"][data-param="bypass"]`).getAttribute('aria-checked') === v, [unit, String(start)]);
    assert.equal(await stateValue(unit, 'bypass'), !start);
    assert.equal(await page.locator(`.unit[data-unit="${unit}"]`).evaluate((el) => el.classList.contains('is-bypassed')), !start);
    await power.press('Space');
    await page.waitForFunction(([u, v]) => document.querySelector(`button[data-unit="${u}"][data-param="bypass"]`).getAttribute('aria-checked') === v, [unit, String(!start)]);
    assert.equal(await stateValue(unit, 'bypass'), start);
    assert.ok(page.sent.some((f) => f.op === 'bypass' && f.effect === unit));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('loading a preset redraws every value from the server', async () => {
    const page = await openRack(app.browser, app.server.url);
    const names = await page.$$eval('#preset-select option', (os) => os.map((o) => o.value));
    for (const offered of app.manifest.presets) assert.ok(names.includes(offered), `offers ${offered}`);
    // Titles and the "why" text come from the catalogue.
    const watcher = await wsClient(app.server.ws);
    const catalog = (await watcher.request('presets')).catalog;
    const pick = async (name) => {
      const before = JSON.stringify((await getJson(`${app.server.url}api/state`)).state.effects);
      await page.selectOption('#preset-select', name);
      // The picker follows the state frame, which redraws every control first.
      await page.waitForFunction((n) => document.getElementById('preset-select').value === n && !document.querySelector('#layout').classList.contains('is-stale'), name);
      const afterState = (await getJson(`${app.server.url}api/state`));
      assert.equal(afterState.preset, name);
      await assertShowsState(page);
      return before !== JSON.stringify(afterState.state.effects);
    };
    const changedA = await pick(app.manifest.presets[0]);
    const changedB = await pick(app.manifest.presets[1] ?? app.manifest.presets[0]);
    assert.ok(changedA || changedB, 'the presets differ, so a redraw was needed');
    const entry = catalog.find((c) => c.name === (app.manifest.presets[1] ?? app.manifest.presets[0]));
    if (entry?.why) assert.equal(await page.textContent('#preset-why').then((t) => t.startsWith(entry.why)), true);
    assert.equal(await page.locator('#preset-select option:checked').textContent(), entry?.title || entry?.name);
    // An edit marks the preset as edited.
    const dial = await knob(page, 'reverb', 'wet');
    await dial.focus();
    await page.keyboard.press('ArrowUp');
    await page.waitForSelector('#preset-edited:not([hidden])', { timeout: 3000 });
    watcher.close();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('save-as stores the rack under a new name and offers it', async () => {
    const page = await openRack(app.browser, app.server.url);
    await page.click('#save-open');
    await page.fill('#save-name', '  My Take #2 ');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('preset-select').value === 'my-take-2', null, { timeout: 5000 });
    assert.ok(fs.existsSync(path.join(app.server.configDir, 'VelmoraKaraoke', 'presets', 'my-take-2.json')));
    assert.match(await page.textContent('#toast'), /my-take-2/);
    // A name the server cannot use is refused with its message.
    await page.click('#save-open');
    await page.fill('#save-name', '!!!');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /unusable preset name/.test(document.getElementById('toast').textContent));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a refused value shows the server message and the control snaps back', async () => {
    const { unit, param, meta } = knobParam();
    const modes = app.manifest.effects.engine.params.input_mode;
    // A page given a manifest wider than the engine's: a knob range and an enum value
    // the engine does not have. The server must refuse both.
    const page = await openRack(app.browser, app.server.url, {
      before: (p) => p.route('**/api/params', async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        body.effects[unit].params[param].max = meta.max * 5;
        body.effects.engine.params.input_mode.values = [...modes.values, 'karaoke_magic'];
        await route.fulfill({ response: res, json: body });
      }),
    });
    const watcher = await wsClient(app.server.ws);
    const dial = await knob(page, unit, param);
    const before = Number(await dial.getAttribute('aria-valuenow'));
    await dial.focus();
    await page.keyboard.press('End');
    const card = page.locator(`.unit[data-unit="${unit}"] .unit-error`);
    await card.waitFor({ state: 'visible', timeout: 5000 });
    assert.match(await card.textContent(), /above the frozen maximum/);
    assert.equal(Number(await dial.getAttribute('aria-valuenow')), before);
    assert.equal(await stateValue(unit, param), before);

    // The engine section has no card: its refusals appear in the message area.
    const select = page.locator('[data-unit="engine"][data-param="input_mode"] select');
    const mode = await select.inputValue();
    await select.selectOption('karaoke_magic');
    assert.equal(await select.inputValue(), mode, 'the selector snaps back at once');
    await page.waitForFunction(() => /is not one of/.test(document.getElementById('toast').textContent), null, { timeout: 5000 });
    assert.equal(await select.inputValue(), mode);
    assert.equal(await stateValue('engine', 'input_mode'), mode);

    await page.waitForTimeout(200);
    const moved = watcher.frames.filter((f) => f.type === 'param' && (f.param === param || f.param === 'input_mode'));
    assert.deepEqual(moved, [], 'nothing was broadcast');
    watcher.close();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the master switch shows the fence under KARAOKE_OFFLINE=1', async (t) => {
    assert.equal(app.server.offline, true);
    const page = await openRack(app.browser, app.server.url);
    const master = page.locator('#master');
    // The state frame's offline flag alone shows the fence.
    assert.match(await page.textContent('#master-sub'), /FENCED/);
    assert.match(await page.textContent('#master-status'), /KARAOKE_OFFLINE=1/);
    const probe = await wsClient(app.server.ws);
    const answer = await probe.request('master', { on: false });
    probe.close();
    await master.click();
    if (answer.type === 'error' && /unknown op/.test(answer.message)) {
      t.diagnostic('this server has no "master" operation: checked that the page disables the switch');
      await page.waitForFunction(() => document.getElementById('master').disabled);
      assert.match(await page.textContent('#master-status'), /no master switch/);
    } else {
      await page.waitForFunction(() => /The server said/.test(document.getElementById('master-status').textContent), null, { timeout: 10000 });
      assert.equal(await master.getAttribute('aria-checked'), 'false');
      assert.match(await page.textContent('#toast'), /AudioFenceError/);
      assert.match(await page.textContent('#master-status'), /refusing to open/);
      assert.equal((await getJson(`${app.server.url}api/state`)).running, false);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the rack can be driven with the keyboard alone', async () => {
    const page = await openRack(app.browser, app.server.url);
    const seen = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const el = document.activeElement;
        return el ? el.getAttribute('aria-label') || el.id || el.tagName : null;
      }));
    }
    assert.ok(seen.includes('KARAOKE master switch'), `tab order: ${seen.join(' | ')}`);
    assert.ok(seen.some((s) => /MIC 1/.test(s)), 'reaches the engine knobs');
    assert.ok(seen.every((s) => s && s !== 'BODY'), 'focus never falls out of the page');
    await page.context().close();
  });

  test('diagnostics, devices and the song bar follow what the server offers', async () => {
    const page = await openRack(app.browser, app.server.url);
    const client = await wsClient(app.server.ws);
    const unknown = (f) => f.type === 'error' && /unknown op/.test(f.message ?? '');

    const diag = await client.request('diagnostics');
    if (unknown(diag)) {
      // A server without diagnostics loses the troubleshooting panel at the first ask.
      await page.click('#diagnostics-run');
      await page.waitForSelector('#diagnostics', { state: 'hidden', timeout: 5000 });
    } else {
      await page.click('#diagnostics-run');
      assert.equal(diag.type, 'diagnostics');
      await page.waitForSelector('#diagnostics-body .diag-table');
      const warnings = diag.warnings ?? [];
      if (warnings.length) assert.equal(await page.locator('.diag-warnings li').count(), warnings.length);
      else assert.equal(await page.locator('.diag-ok').count(), 1);
      const engine = await page.locator('.diag-table dd').first().textContent();
      assert.equal(engine, String(diag.audio.engine).replace(/_/g, ' '));
    }

    const devices = await client.request('devices');
    await page.waitForTimeout(200);
    if (unknown(devices)) {
      assert.equal(await page.locator('#devices').isHidden(), true);
    } else {
      assert.equal(await page.locator('#devices').isVisible(), true);
      const inputs = (devices.devices ?? []).filter((d) => d.max_input_channels > 0).length;
      assert.equal(await page.locator('select[aria-label="Audio input device"] option').count(), inputs + 1);
    }

    const song = await client.request('song_status');
    if (unknown(song)) {
      assert.equal(await page.locator('#song').isHidden(), true);
    } else {
      await page.waitForSelector('#song:not([hidden])');
      // The chooser opens by itself on a fresh page and gives way once the
      // singer works the page (the diagnostics above); its toggle brings it back.
      if (await page.locator('#song-open').isVisible()) await page.click('#song-open');
      assert.equal(await page.locator('#song-form').isVisible(), song.transport?.loaded !== true);
      // Automatic key follows the state frame's flag and toggles through the server.
      const st = await getJson(`${app.server.url}api/state`);
      const auto = page.locator('#key-auto');
      assert.equal(await auto.getAttribute('aria-checked'), String(st.adaptive));
      await auto.click();
      await page.waitForFunction((v) => document.getElementById('key-auto').getAttribute('aria-checked') === v, String(!st.adaptive));
      assert.equal((await getJson(`${app.server.url}api/state`)).adaptive, !st.adaptive);
      await auto.click();
      await page.waitForFunction((v) => document.getElementById('key-auto').getAttribute('aria-checked') === v, String(st.adaptive));
    }
    client.close();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('every kind of control asks for a value of its kind inside the manifest', async () => {
    const page = await openRack(app.browser, app.server.url);
    const cases = [
      // [unit, param, keys] — a log-taper int, a log float, a log float starting at 0, a linear float, an enum, a flag.
      ['engine', 'blocksize', ['ArrowDown', 'PageUp']],
      ['eq3', 'hpf_freq', ['PageUp', 'ArrowDown']],
      ['widener', 'bass_mono_below_hz', ['Home', 'ArrowUp', 'ArrowUp']],
      ['compressor', 'ratio', ['End', 'PageDown']],
      ['engine', 'mic1_gain', ['ArrowUp', 'Shift+ArrowUp']],
      ['engine', 'input_mode', ['ArrowDown']],
      ['engine', 'pdc', ['Space']],
    ];
    const ran = [];
    for (const [unit, param, keys] of cases) {
      const meta = app.manifest.effects[unit]?.params?.[param];
      if (!meta) continue; // a build without this parameter
      ran.push(`${unit}.${param}`);
      const root = page.locator(`[data-unit="${unit}"][data-param="${param}"]`);
      const target = root.locator('[role="slider"], [role="switch"], select').first();
      const before = await stateValue(unit, param);
      const mark = page.sent.length;
      await target.focus();
      for (const k of keys) {
        await page.keyboard.press(k);
        await settle(page, unit, param);
      }
      const asked = page.sent.slice(mark).filter((f) => f.op === 'set' && f.effect === unit && f.param === param);
      assert.ok(asked.length > 0, `${unit}.${param} sent something`);
      for (const f of asked) assert.ok(inManifestRange(meta, f.value), `${unit}.${param} asked ${JSON.stringify(f.value)}`);
      const landed = await settle(page, unit, param);
      assert.notDeepEqual(landed, before, `${unit}.${param} moved`);
    }
    assert.ok(ran.length >= 5, `ran ${ran.join(', ')}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an exact value can be typed; one outside the range is not sent', async () => {
    const { unit, param, meta } = knobParam();
    const page = await openRack(app.browser, app.server.url);
    const dial = await knob(page, unit, param);
    const field = page.locator(`[data-unit="${unit}"][data-param="${param}"] .knob-entry`);
    const inside = Number(((meta.min + meta.max) * 0.37).toFixed(3));
    await dial.focus();
    await page.keyboard.press('Enter');
    await field.fill(String(inside));
    await page.keyboard.press('Enter');
    await page.waitForFunction(([u, p, v]) => document.querySelector(`[data-unit="${u}"][data-param="${p}"] [role="slider"]`).getAttribute('aria-valuenow') === String(v), [unit, param, inside]);
    assert.equal(await stateValue(unit, param), inside);
    assert.equal(await field.count(), 0, 'the field closed');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'slider', 'focus back on the knob');

    const mark = page.sent.length;
    await page.keyboard.press('Enter');
    await field.fill(String(meta.max * 10 + 1));
    await page.keyboard.press('Enter');
    const hint = page.locator(`[data-unit="${unit}"][data-param="${param}"] .knob-hint`);
    await hint.waitFor();
    assert.match(await hint.textContent(), /–/);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.deepEqual(page.sent.slice(mark).filter((f) => f.op === 'set'), []);
    assert.equal(await stateValue(unit, param), inside);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('unit cards fold away, stay folded after a reload, and fold or open all at once', async () => {
    const page = await openRack(app.browser, app.server.url);
    const body = (u) => page.locator(`#unit-${u}-body`);
    const title = app.manifest.effects.reverb.title || 'reverb';
    const fold = page.getByRole('button', { name: `Show or hide ${title} controls` });
    await fold.click();
    assert.equal(await body('reverb').isHidden(), true);
    assert.equal(await fold.getAttribute('aria-expanded'), 'false');
    await page.reload();
    await page.waitForSelector('#layout[aria-busy="false"]');
    assert.equal(await body('reverb').isHidden(), true, 'still folded after a reload');
    assert.equal(await body('echo').isHidden(), false);
    await page.click('#fold-all');
    const units = app.manifest.rack_order.filter((n) => n in app.manifest.effects);
    for (const u of units) assert.equal(await body(u).isHidden(), true, `${u} folded`);
    await page.click('#fold-all');
    for (const u of units) assert.equal(await body(u).isHidden(), false, `${u} open`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
