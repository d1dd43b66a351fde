// End-to-end: what the page shows and how it reads: the device drawer's
// discrete choices, controls that cannot act kept out of the way, the meters,
// text sizes, contrast and hit targets at 440 x 760, the wide layout, and the
// axe-core audit on both layouts.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openRack, openRouted, seriousViolations, useRack } from './harness.mjs';

const app = useRack({ manifest: true });

/** Routes the listed operations to `answer(message, reply)`; the rest go to the server. */
function standIn(ops, answer) {
  return {
    fromPage(message, toServer, toPage) {
      const m = JSON.parse(message);
      if (!ops.includes(m.op)) return false;
      answer(m, (o) => toPage(JSON.stringify({ ...o, id: m.id })));
      return true;
    },
  };
}

describe('device settings', () => {
  test('the drawer offers discrete rates and block sizes with their latency, through "select_devices"', async () => {
    const rows = [{ index: 0, name: 'Interface', hostapi: 'JACK', hostapi_index: 0, max_input_channels: 2, max_output_channels: 2 }];
    let saved = { input: null, output: null, notes: {}, samplerate: 48000, blocksize: 128 };
    const chosen = [];
    const listing = () => ({ type: 'devices', devices: rows, hostapis: ['JACK'], system_defaults: { input: 0, output: 0 }, saved, active: { input: null, output: null, engine: 'offline', running: false } });
    // A machine whose driver is asked: the rates it takes come from "samplerates".
    const hooks = standIn(['devices', 'select_devices', 'samplerates'], (m, reply) => {
      if (m.op === 'samplerates') {
        reply({ type: 'samplerates', rates: { 44100: true, 48000: true, 88200: false, 96000: true } });
        return;
      }
      if (m.op === 'select_devices') {
        chosen.push(Object.fromEntries(Object.entries(m).filter(([k]) => k !== 'op' && k !== 'id')));
        saved = { ...saved, ...(m.samplerate ? { samplerate: m.samplerate } : {}), ...(m.blocksize ? { blocksize: m.blocksize } : {}) };
      }
      reply(listing());
    });
    // State frames say the machine is not fenced, so the page asks the driver for its rates.
    hooks.fromServer = (message, toPage) => {
      const f = JSON.parse(message);
      if (f.type !== 'state') return false;
      toPage(JSON.stringify({ ...f, offline: false }));
      return true;
    };
    const page = await openRouted(app.browser, app.server.url, hooks);
    await page.waitForSelector('#devices:not([hidden])');
    assert.equal(await page.locator('#devices-body').isVisible(), false, 'the drawer starts closed');
    await page.click('#devices-open');
    await page.locator('#devices-body').waitFor({ state: 'visible' });
    const rate = page.locator('select[aria-label="Sample rate"]');
    const block = page.locator('select[aria-label="Block size"]');
    assert.deepEqual(await rate.locator('option').evaluateAll((os) => os.map((o) => o.value)), ['44100', '48000', '96000'], 'only the rates the driver takes');
    assert.equal(await rate.inputValue(), '48000');
    assert.deepEqual(await block.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])), [
      ['32', '32 · 0.7 ms'], ['64', '64 · 1.3 ms'], ['128', '128 · 2.7 ms'], ['256', '256 · 5.3 ms'], ['512', '512 · 10.7 ms'], ['1024', '1024 · 21.3 ms'],
    ]);
    await block.selectOption('256');
    await page.waitForFunction(() => document.querySelector('select[aria-label="Block size"]').value === '256');
    await rate.selectOption('96000');
    await page.waitForFunction(() => document.querySelector('select[aria-label="Sample rate"]').value === '96000');
    assert.deepEqual(chosen, [{ blocksize: 256 }, { samplerate: 96000 }]);
    // The latency follows the chosen rate.
    assert.equal(await block.locator('option[value="256"]').textContent(), '256 · 2.7 ms');
    // The engine's own block size and rate are fixed choices too, never a sweep.
    for (const p of ['blocksize', 'samplerate']) {
      const ctl = page.locator(`#engine [data-unit="engine"][data-param="${p}"]`);
      assert.equal(await ctl.locator('[role="slider"]').count(), 0, `${p} is no knob`);
      assert.ok((await ctl.locator('select option').count()) >= 2, `${p} is a list`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a refusal that points to the device settings offers the way there; a fenced machine says why rates are unknown', async () => {
    // Only a running stream refuses another block size; this server runs fenced, so the test refuses.
    const page = await openRouted(app.browser, app.server.url, standIn(['set'], () => {}));
    await page.waitForSelector('#devices:not([hidden])');
    // The request waits unanswered; the refusal a running stream gives answers it.
    const sel = page.locator('#engine [data-unit="engine"][data-param="blocksize"] select');
    await sel.selectOption('256');
    await page.waitForTimeout(100);
    await page.inject(JSON.stringify({ type: 'error', op: 'set', kind: 'RuntimeError', message: 'the stream runs with 128-frame blocks; choose another block size in the device settings and it applies when the stream opens again' }));
    await page.locator('#toast').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#toast .snack-text'), /^The stream runs with 128-frame blocks; choose another block size in the device settings/);
    await page.getByRole('button', { name: 'Device settings' }).click();
    await page.locator('#devices-body').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#devices-body'), /offline mode/);
    await page.context().close();
  });
});

describe('controls that cannot act', () => {
  test('unbuilt controls, the idle tuner and the autotune switch are out of the way', async () => {
    const page = await openRack(app.browser, app.server.url);
    const text = await page.evaluate(() => document.body.innerText);
    for (const gone of ['not built yet', 'preview']) assert.ok(!text.includes(gone), `no "${gone}" on the page`);
    // Every pending parameter is in the page (so a state can be drawn) but hidden.
    for (const [unit, entry] of Object.entries(app.manifest.effects)) {
      for (const p of entry.pending ?? []) {
        const ctl = page.locator(`[data-unit="${unit}"][data-param="${p}"]`);
        if (await ctl.count()) assert.equal(await ctl.isVisible(), false, `${unit}.${p} hidden`);
      }
    }
    // The autotune carries the song's key: key and scale in view, no power switch, correction folded.
    const card = page.locator('#rack-units .unit[data-unit="autotune"]');
    assert.equal(await card.locator('.unit-head [role="switch"]').count(), 0);
    for (const p of ['key', 'scale']) assert.equal(await card.locator(`[data-param="${p}"] select`).isVisible(), true, `${p} shown`);
    assert.equal(await card.locator('details.unit-more').evaluate((d) => d.open), false);
    assert.match(await card.textContent(), /renders/);
    // No note was heard: the tuner stays hidden, the key badge does not depend on it.
    assert.equal(await page.locator('[data-tuner]').isVisible(), false);
    await page.context().close();
  });
});

describe('meters', () => {
  test('equal bars on one scale, signed values, hold lines, input clip lights and an xrun warning', async () => {
    const page = await openRouted(app.browser, app.server.url, { fromServer: (m) => /"type": ?"meters"/.test(m) });
    const widths = await page.$$eval('#meters .meter[data-meter] .bar', (els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
    assert.equal(widths.length, 3);
    assert.equal(new Set(widths).size, 1, `bars of one length: ${widths}`);
    const lefts = await page.$$eval('#meters .meter[data-meter] .bar, #meters .scale', (els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
    assert.equal(new Set(lefts).size, 1, 'the scale lines up with the bars');
    assert.deepEqual(await page.$$eval('#meters .scale .tick', (els) => els.map((e) => e.textContent)), ['-48', '-36', '-24', '-12', '0']);
    const frame = (o) => page.inject(JSON.stringify({ type: 'meters', mic1_peak: 0, mic2_peak: 0, out_peak: 0, clip: false, limit_gr_db: 0, xruns: 7, ...o }));
    const cases = [
      // [frame, meter, text]
      [{ out_peak: 1.6 }, 'out', '+4.1'],
      [{ out_peak: 1.0 }, 'out', '0.0'],
      [{ mic1_peak: 0.5 }, 'mic1', '-6.0'],
    ];
    for (const [f, key, want] of cases) {
      await frame(f);
      await page.waitForFunction(([k, w]) => document.querySelector(`[data-meter="${k}"] .bar-text`).textContent === w, [key, want], { timeout: 3000 });
    }
    // A full-scale input lights its own clip light, not the output's.
    await frame({ mic2_peak: 1.0 });
    await page.waitForFunction(() => document.querySelector('[data-clip-in="mic2"]').classList.contains('is-lit'));
    assert.equal(await page.locator('[data-clip-in="mic1"]').evaluate((el) => el.classList.contains('is-lit')), false);
    // The hold line stays at the last peak while the bar falls.
    await frame({ mic2_peak: 0.01 });
    await page.waitForTimeout(300);
    const hold = await page.locator('[data-meter="mic2"] .bar-hold').evaluate((el) => Number(/translateX\(([\d.]+)%\)/.exec(el.style.transform)?.[1]));
    assert.ok(hold > 95, `hold line near full scale (${hold} %)`);
    // The count a session starts with is shown; a rise is announced.
    assert.equal(await page.locator('#xrun-warn').isVisible(), false);
    await frame({ xruns: 12 });
    await page.locator('#xrun-warn').waitFor({ state: 'visible', timeout: 3000 });
    assert.match(await page.textContent('#xrun-warn'), /5 just now \(12 in all\)/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('legibility and layout', () => {
  test('text sizes and hit targets at 440', async () => {
    const page = await openRack(app.browser, app.server.url);
    await page.evaluate(() => {
      document.getElementById('advanced').open = true;
      for (const d of document.querySelectorAll('details')) d.open = true;
    });
    const small = await page.evaluate(() => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!n.textContent.trim() || !el.checkVisibility() || el.closest('.sr-only, svg')) continue;
        const px = parseFloat(getComputedStyle(el).fontSize);
        if (px < 12) out.push(`${px}px ${el.tagName}.${el.className}: ${n.textContent.trim().slice(0, 30)}`);
      }
      return out;
    });
    assert.deepEqual(small, [], 'no text under 12 px');
    assert.ok((await page.evaluate(() => parseFloat(getComputedStyle(document.body).fontSize))) >= 13);
    const tiny = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('button, select, input, a[href], summary, [tabindex="0"]')) {
        if (!el.checkVisibility()) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 44 || r.height < 44) out.push(`${Math.round(r.width)}x${Math.round(r.height)} ${el.tagName}#${el.id}.${el.className} ${el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 20)}`);
      }
      return out;
    });
    assert.deepEqual(tiny, [], 'every target at least 44 x 44');

    // Contrast of the texts the report measured too faint, against what lies behind them.
    await page.locator('#rack-units button[data-unit="echo"][data-param="bypass"]').click(); // a bypassed card
    await page.waitForSelector('.unit.is-bypassed');
    const low = await page.evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const behind = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = rgb(getComputedStyle(e).backgroundColor);
          if (c.length === 3 || c[3] === 1) return c.slice(0, 3);
        }
        return [10, 10, 10];
      };
      const ratio = (a, b) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const out = [];
      const texts = ['.h2-sub', '.unit-step', '.clip:not(.is-lit)', '.unit.is-bypassed .unit-title', '.unit.is-bypassed .ctl-label', '.unit.is-bypassed .ctl-value',
        '.ctl-label', '.tick', '.meter-name', '.bar-text', '.preset-disclaimer', '.unit-note', '.ctl-note', '.master-sub', '#mics-text'];
      for (const sel of texts) {
        for (const el of document.querySelectorAll(sel)) {
          if (!el.checkVisibility()) continue;
          const r = ratio(rgb(getComputedStyle(el).color), behind(el));
          if (r < 4.5) out.push(`${sel} ${r.toFixed(2)}:1`);
          break;
        }
      }
      for (const sel of ['select.choice', '.pill', '.text', '.unit-power']) {
        const el = [...document.querySelectorAll(sel)].find((e) => e.checkVisibility());
        if (!el) continue;
        const probe = sel === '.unit-power' ? getComputedStyle(el, '::before').borderTopColor : getComputedStyle(el).borderTopColor;
        const r = ratio(rgb(probe), behind(el.parentElement));
        if (r < 3) out.push(`${sel} outline ${r.toFixed(2)}:1`);
      }
      return out;
    });
    assert.deepEqual(low, [], 'text 4.5:1, outlines 3:1');
    await page.locator('#rack-units button[data-unit="echo"][data-param="bypass"]').click();
    await page.waitForSelector('.unit[data-unit="echo"]:not(.is-bypassed)');
    await page.context().close();
  });

  test('the wide layout scrolls as one page, the glow is not clipped and cards keep their own height', async () => {
    const page = await openRack(app.browser, app.server.url, { width: 1280, height: 800 });
    const scrollers = await page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((el) => /(auto|scroll)/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1 && el.checkVisibility())
      .map((el) => el.id || el.className));
    assert.deepEqual(scrollers, [], 'no part of the page scrolls on its own');
    const clipping = await page.evaluate(() => {
      const out = [];
      for (let el = document.getElementById('master').parentElement; el; el = el.parentElement) {
        const s = getComputedStyle(el);
        if (s.overflow !== 'visible' || s.contain.includes('paint')) out.push(el.id || el.className);
      }
      return out;
    });
    assert.deepEqual(clipping, [], 'nothing around the switch clips its glow');
    // Each card ends where its content ends (no row stretched to a taller neighbour), in signal order.
    const slack = await page.$$eval('#rack-units > .unit', (cards) => cards.map((c) => {
      const last = [...c.children].filter((e) => e.checkVisibility()).at(-1);
      return [c.dataset.unit || c.dataset.chainEnd, Math.round(c.getBoundingClientRect().bottom - last.getBoundingClientRect().bottom)];
    }).filter(([, gap]) => gap > 16));
    assert.deepEqual(slack, []);
    // The engine section is reachable by scrolling the page itself.
    await page.locator('#engine').scrollIntoViewIfNeeded();
    assert.ok(await page.locator('#engine').isVisible());
    await page.context().close();
  });

  for (const [width, height] of [[440, 760], [1280, 800]]) {
    test(`axe finds nothing serious or critical at ${width} x ${height}`, async () => {
      const page = await openRack(app.browser, app.server.url, { width, height });
      await page.waitForTimeout(300);
      assert.deepEqual(await seriousViolations(page), []);
      // Open folds and the drawer too: what they hold is audited as well.
      await page.evaluate(() => {
        for (const d of document.querySelectorAll('details')) d.open = true;
      });
      if (await page.locator('#devices-open').isVisible()) await page.click('#devices-open');
      await page.click('#save-open');
      assert.deepEqual(await seriousViolations(page), []);
      await page.context().close();
    });
  }
});
