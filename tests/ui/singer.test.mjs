// End-to-end: the page as a singer meets it at 440 x 760 and on a wide tab:
// the deck that stays in view, the wheel and touch that leave knobs alone
// unless chosen, the message bar, the shadowing question and the page's state
// when the connection drops (legibility.test.mjs has the rest).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { getJson, openRack, startServer, useRack, wsClient } from './harness.mjs';

const app = useRack({ manifest: true });

const rackKnob = (unit, param) => `#rack-units [data-unit="${unit}"][data-param="${param}"] [role="slider"]`;

/** Whether the element's box lies wholly inside the viewport and is the topmost thing at its centre. */
async function inView(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const inside = r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inside && (top === el || el.contains(top));
  });
}

async function stateValue(unit, param) {
  return (await getJson(`${app.server.url}api/state`)).state.effects[unit][param];
}

describe('the singer view', () => {
  test('the deck carries the switch, meters, preset and the singer controls; the rack is one tap away', async () => {
    const page = await openRack(app.browser, app.server.url);
    for (const sel of ['#master', '[data-meter="out"]', '[data-meter="mic1"]', '[data-meter="mic2"]', '#preset-select', '#go-rack']) {
      assert.ok(await inView(page, sel), `${sel} on the first screen`);
    }
    // The few controls a singer reaches for, each driving the same parameter as the rack.
    const labels = await page.$$eval('#singer-controls .ctl:not([hidden]) .ctl-label', (els) => els.map((e) => e.textContent));
    for (const want of ['Mic 1 level', 'Mic 2 level', 'Echo amount', 'Echo time', 'Reverb amount', 'Key']) {
      assert.ok(labels.includes(want), `singer card has ${want}: ${labels.join(', ')}`);
    }
    const copy = page.locator('#singer-controls [data-copy-of="reverb.wet"] [role="slider"]');
    const start = await stateValue('reverb', 'wet');
    await copy.focus();
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(([sel, v]) => Number(document.querySelector(sel).getAttribute('aria-valuenow')) > v, [rackKnob('reverb', 'wet'), start]);
    assert.ok((await stateValue('reverb', 'wet')) > start, 'the singer knob moved the rack value');
    // The song bar sits in the deck.
    assert.equal(await page.locator('#deck #song').count(), 1);
    // Internal analysis settings wait behind a closed "Advanced" fold.
    assert.equal(await page.locator('#advanced').evaluate((d) => d.open), false);
    assert.equal(await page.locator('#advanced #analysis').count(), 1);
    assert.equal(await page.locator('#analysis-units [role="slider"]').first().isVisible(), false);
    // "Rack" brings the rack to the top, just under the deck.
    await page.click('#go-rack');
    await page.waitForFunction(() => {
      const deck = document.getElementById('deck').getBoundingClientRect();
      const r = document.getElementById('rack').getBoundingClientRect();
      return Math.abs(r.top - deck.bottom) < 40;
    }, null, { timeout: 5000 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  for (const [width, height] of [[440, 760], [1280, 800]]) {
    test(`at ${width} x ${height} the song chooser opens under the song row, clear of the switch and of the page`, async () => {
      const page = await openRack(app.browser, app.server.url, { width, height });
      await page.waitForSelector('#song-panel:not([hidden])'); // nothing is loaded: it opens by itself
      const boxes = () => page.evaluate(() => {
        const box = (id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        };
        const field = document.getElementById('song-path').getBoundingClientRect();
        const over = document.elementFromPoint(field.left + field.width / 2, field.top + field.height / 2);
        return { panel: box('song-panel'), bar: box('song'), master: box('master'), singer: box('singer'), fieldOnTop: over?.id === 'song-path', inner: innerHeight };
      });
      const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const where = async (when) => {
        const b = await boxes();
        assert.ok(b.panel.top >= b.bar.bottom - 1, `${when}: the chooser starts under the song row (${b.panel.top} vs ${b.bar.bottom})`);
        assert.ok(!meet(b.panel, b.master), `${when}: the chooser leaves the master switch uncovered`);
        assert.ok(b.panel.bottom <= b.inner, `${when}: the chooser ends inside the window (${b.panel.bottom} of ${b.inner})`);
        assert.ok(b.fieldOnTop, `${when}: its search field is what a tap there reaches`);
        return b;
      };
      // On a fresh page it takes its own room: the singer's controls start below it.
      const fresh = await where('fresh page');
      assert.ok(fresh.singer.top >= fresh.panel.bottom, `the singer card (${fresh.singer.top}) is not under the chooser (${fresh.panel.bottom})`);
      // Scrolling away lets it give way; asked for again down the page, it hangs under the pinned deck.
      await page.mouse.move(width / 2, height - 40);
      await page.mouse.wheel(0, 600);
      await page.waitForSelector('#song-panel', { state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('song-room').hidden);
      await page.click('#song-open');
      await page.waitForSelector('#song-panel:not([hidden])');
      assert.ok(await page.evaluate(() => scrollY) > 100, 'the page is still scrolled down');
      await where('opened down the page');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test('at 440 the switch and the meters stay in view while the reverb is edited', async () => {
    const page = await openRack(app.browser, app.server.url);
    const dial = page.locator(rackKnob('reverb', 'wet'));
    await dial.focus(); // scrolls the rack down to the reverb
    assert.ok(await page.evaluate(() => scrollY) > 1000, 'the reverb is far down the page');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    for (const sel of ['#master', '[data-meter="out"]', '[data-meter="mic1"]', '#preset-select']) {
      assert.ok(await inView(page, sel), `${sel} still in view`);
    }
    assert.ok(await inView(page, rackKnob('reverb', 'wet')), 'the knob being edited is not under the deck');
    await page.context().close();
  });

  test('in a window too short for the deck, the knob being edited is still in view', async () => {
    const page = await openRack(app.browser, app.server.url, { width: 360, height: 460 });
    await page.locator(rackKnob('reverb', 'wet')).focus();
    await page.keyboard.press('ArrowUp');
    assert.ok(await inView(page, rackKnob('reverb', 'wet')), 'not covered by the deck');
    assert.ok(await inView(page, '#titlebar'));
    // What stays pinned at the top leaves most of the window to what is being edited.
    const pinned = await page.evaluate(() => Math.max(0, document.getElementById('deck').getBoundingClientRect().bottom, document.getElementById('titlebar').getBoundingClientRect().bottom));
    assert.ok(pinned <= 460 / 3, `pinned at the top: ${pinned} px of 460`);
    await page.context().close();
  });
});

describe('gestures', () => {
  test('the wheel over an unfocused knob scrolls the page; a focused knob takes it', async () => {
    const page = await openRack(app.browser, app.server.url);
    // The rack's first knob (the gate's threshold), as in the report.
    const first = page.locator('#rack-units .ctl[data-unit][data-param]:has([role="slider"])').first();
    const unit = await first.getAttribute('data-unit');
    const param = await first.getAttribute('data-param');
    const target = rackKnob(unit, param);
    await page.locator(target).scrollIntoViewIfNeeded();
    await page.evaluate(() => document.activeElement?.blur());
    const before = await stateValue(unit, param);
    const y0 = await page.evaluate(() => scrollY);
    const box = await page.locator(target).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 100);
    await page.waitForFunction((y) => scrollY > y, y0, { timeout: 5000 });
    await page.waitForTimeout(200);
    assert.equal(page.sent.filter((f) => f.op === 'set').length, 0, 'no value was asked for');
    assert.equal(await stateValue(unit, param), before);
    // Focused, the same wheel turns it (down lowers).
    await page.locator(target).focus();
    const box2 = await page.locator(target).boundingBox();
    await page.mouse.move(box2.x + box2.width / 2, box2.y + box2.height / 2);
    const y1 = await page.evaluate(() => scrollY);
    await page.mouse.wheel(0, 100);
    const t0 = Date.now();
    while ((await stateValue(unit, param)) === before && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 50));
    assert.ok((await stateValue(unit, param)) < before, 'the focused knob turned down');
    assert.equal(await page.evaluate(() => scrollY), y1, 'and the page stayed put');
    await page.context().close();
  });

  test('a swipe across a knob does not turn it; a finger resting on it first does', async () => {
    const context = await app.browser.newContext({ viewport: { width: 440, height: 760 }, hasTouch: true, isMobile: true });
    const page = await context.newPage();
    page.sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => { try { page.sent.push(JSON.parse(f.payload)); } catch { /* not ours */ } }));
    await page.goto(app.server.url);
    await page.waitForSelector('#layout[aria-busy="false"]');
    // The song chooser opens by itself under the deck once the song bar is
    // drawn, and gives way to the first scroll: let it open before the knob
    // is sought, so it cannot open over the knob afterwards.
    await page.waitForSelector('#song:not([hidden])');
    const cdp = await context.newCDPSession(page);
    const sel = rackKnob('reverb', 'wet');
    // Every touch carries its own time, so what the page measures is the
    // gesture as written here, however late a busy machine delivers it.
    const touch = (type, at, x, y) => cdp.send('Input.dispatchTouchEvent', { type, timestamp: at / 1000, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
    const swipe = async (restMs) => {
      const { x, y } = await clearSpot(page, sel);
      const t0 = Date.now();
      await touch('touchStart', t0, x, y);
      // A rest is not written into the future: the page's own timers see it too.
      if (restMs) await page.waitForTimeout(restMs - (Date.now() - t0));
      for (let i = 1; i <= 6; i++) await touch('touchMove', t0 + restMs + i * 16, x, y - i * 10);
      await touch('touchEnd', t0 + restMs + 7 * 16);
      await settled(page);
    };
    const before = await stateValue('reverb', 'wet');
    await clearSpot(page, sel);
    const y0 = await page.evaluate(() => scrollY);
    await swipe(0);
    assert.ok((await page.evaluate(() => scrollY)) > y0, 'a quick swipe scrolls the page');
    assert.equal(page.sent.filter((f) => f.op === 'set').length, 0, 'and asks nothing');
    assert.equal(await stateValue('reverb', 'wet'), before);
    await swipe(600);
    const asked = page.sent.filter((f) => f.op === 'set' && f.effect === 'reverb' && f.param === 'wet');
    assert.ok(asked.length > 0, 'a press and drag turns the knob');
    assert.ok(asked.at(-1).value > before, `dragged up from ${before} to ${asked.at(-1).value}`);
    await context.close();
  });
});

/** Resolves once the page has stopped scrolling (a fling included): ten frames without a move. */
function settled(page) {
  return page.evaluate(() => new Promise((resolve) => {
    let last = scrollY;
    let still = 0;
    const frame = () => {
      if (scrollY === last) still += 1;
      else [last, still] = [scrollY, 0];
      if (still >= 10) resolve(scrollY);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }));
}

/**
 * Scrolls the knob to the middle of what the deck and the message bar leave
 * free and returns its centre there, once nothing else lies on top of it.
 */
async function clearSpot(page, selector) {
  await settled(page);
  const knob = page.locator(selector);
  await knob.evaluate((el) => {
    const deck = document.getElementById('deck').getBoundingClientRect();
    const toast = document.getElementById('toast');
    const floor = toast.hidden ? innerHeight : toast.getBoundingClientRect().top;
    const top = Math.max(0, deck.bottom);
    const r = el.getBoundingClientRect();
    scrollBy({ top: r.top + r.height / 2 - (top + floor) / 2, behavior: 'instant' });
  });
  await settled(page);
  const spot = await knob.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const over = document.elementFromPoint(x, y);
    return { x, y, clear: over === el || el.contains(over), over: over ? `${over.tagName}#${over.id}.${over.className}` : 'nothing' };
  });
  assert.ok(spot.clear, `the knob is the topmost thing under the finger at ${spot.x},${spot.y}, not ${spot.over}`);
  return spot;
}

describe('messages', () => {
  test('the fence refusal is a plain sentence in view at 440, red, with the detail on demand', async () => {
    const page = await openRack(app.browser, app.server.url);
    await page.locator(rackKnob('reverb', 'wet')).focus(); // the page is scrolled far down
    await page.click('#master');
    const bar = page.locator('#toast');
    await bar.waitFor({ state: 'visible', timeout: 10000 });
    assert.ok(await inView(page, '#toast'), 'the message is inside the viewport');
    assert.equal(await bar.getAttribute('role'), 'alert');
    assert.equal(await bar.getAttribute('data-tone'), 'error');
    assert.equal(await page.textContent('#toast .snack-text'), 'Audio is switched off on this machine (offline mode).');
    const detail = page.locator('#toast .snack-detail');
    assert.equal(await detail.isVisible(), false, 'the kind waits behind Details');
    await page.getByRole('button', { name: 'Details' }).click();
    assert.equal(await detail.isVisible(), true);
    assert.match(await detail.textContent(), /AudioFenceError/);
    // The status sentence says the same, with the internal wording behind "Why?".
    assert.match(await page.locator('#master-status').evaluate((el) => el.firstChild.textContent), /^Audio is switched off on this machine \(offline mode\)\.$/);
    assert.equal(await page.locator('#master-status details').evaluate((d) => d.open), false);
    await page.context().close();
  });

  test('a save is good news: quiet, not red, without the file path in the sentence', async () => {
    const page = await openRack(app.browser, app.server.url);
    await page.click('#save-open');
    await page.fill('#save-name', 'Quiet One');
    await page.keyboard.press('Enter');
    const bar = page.locator('#toast');
    await bar.waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await bar.getAttribute('role'), 'status');
    assert.equal(await bar.getAttribute('data-tone'), 'ok');
    assert.equal(await page.textContent('#toast .snack-text'), 'Saved “Quiet One”.');
    assert.ok(await inView(page, '#toast'));
    assert.match(await page.textContent('#toast .snack-detail'), /quiet-one\.json/);
    // The rack did not move down to make room for it.
    assert.equal(await bar.evaluate((el) => getComputedStyle(el).position), 'fixed');
    // The picker keeps the name as it was typed.
    await page.waitForFunction(() => document.querySelector('#preset-select option:checked')?.textContent === 'Quiet One');
    await page.context().close();
  });
});

describe('presets', () => {
  test('saving under a shipped name asks first and says the shipped one is shadowed', async () => {
    const page = await openRack(app.browser, app.server.url);
    const shipped = app.manifest.presets[0];
    const file = path.join(app.server.configDir, 'VelmoraKaraoke', 'presets', `${shipped}.json`);
    const title = await page.locator(`#preset-select option[value="${shipped}"]`).textContent();
    await page.click('#save-open');
    await page.fill('#save-name', title);
    await page.keyboard.press('Enter');
    const warn = page.locator('#save-warn');
    await warn.waitFor({ state: 'visible' });
    assert.match(await warn.textContent(), /shipped preset/);
    assert.match(await warn.textContent(), /shadows it/);
    await page.waitForTimeout(200);
    assert.equal(page.sent.filter((f) => f.op === 'save_preset').length, 0, 'nothing saved before the answer');
    assert.equal(fs.existsSync(file), false);
    assert.equal(await page.textContent('#save-submit'), 'Save anyway');
    await page.click('#save-submit');
    await page.waitForFunction(() => document.getElementById('save-form').hidden);
    assert.equal(fs.existsSync(file), true, 'saved after the answer');
    fs.rmSync(file);
    await page.context().close();
  });
});

describe('state is the truth', () => {
  test('a dropped connection shows "Disconnected", blank meters and inert controls; a changed preset is reported', async () => {
    const own = await startServer();
    try {
      const page = await openRack(app.browser, own.url);
      const client = await wsClient(own.ws);
      await client.request('preset', { name: 'tolvo-pop' });
      client.close();
      await page.waitForFunction(() => document.getElementById('preset-select').value === 'tolvo-pop');
      await own.stop();
      await page.waitForFunction(() => document.getElementById('master-sub').textContent === 'Disconnected', null, { timeout: 5000 });
      assert.equal(await page.getAttribute('#master', 'aria-checked'), 'false');
      assert.equal(await page.locator('#master').isDisabled(), true);
      await page.waitForTimeout(150);
      for (const k of ['out', 'mic1', 'mic2']) assert.equal(await page.textContent(`[data-meter="${k}"] .bar-text`), '—', `${k} blank`);
      assert.equal(await page.locator('#layout').evaluate((el) => el.inert), true, 'controls are inert');
      assert.equal(await page.locator('#presets').evaluate((el) => el.inert), true);
      // The restarted server boots on its own preset: the page says so.
      const again = await startServer({ port: own.http, wsPort: own.ws, configDir: own.configDir });
      try {
        await page.waitForSelector('#layout[aria-busy="false"]', { timeout: 15000 });
        assert.equal(await page.locator('#layout').evaluate((el) => el.inert), false);
        assert.notEqual(await page.textContent('#master-sub'), 'Disconnected');
        await page.locator('#toast').waitFor({ state: 'visible', timeout: 5000 });
        assert.match(await page.textContent('#toast .snack-text'), /came back with .*this page was showing “Tolvo Pop”/);
        assert.notEqual(await page.getAttribute('#toast', 'data-tone'), 'error');
        await page.getByRole('button', { name: /^Load Tolvo Pop/ }).click();
        await page.waitForFunction(() => document.getElementById('preset-select').value === 'tolvo-pop', null, { timeout: 5000 });
      } finally {
        await again.stop();
      }
      await page.context().close();
    } finally {
      await own.stop();
    }
  });
});
