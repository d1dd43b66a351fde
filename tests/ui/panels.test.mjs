// End-to-end: the panels whose operations come with optional parts of the
// program (plug-in host, song analysis, audio devices). Those operations are
// answered by the test through the routed WebSocket, so the page's side is
// checked whatever this build offers; everything else goes to the real server.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openRouted, useRack } from './harness.mjs';

const app = useRack();

/** Routes the listed operations to `answer(message, reply, broadcast)`; the rest to the server. */
function standIn(ops, answer) {
  return {
    fromPage(message, toServer, toPage) {
      const m = JSON.parse(message);
      if (!ops.includes(m.op)) return false;
      answer(m, (o) => toPage(JSON.stringify({ ...o, id: m.id })), (o) => toPage(JSON.stringify(o)));
      return true;
    },
  };
}

describe('panels of optional operations', () => {
  test('the pedal board draws a plug-in listing and sends what a knob asks', async () => {
    // The plug-in operations are answered here, so the page's side is checked
    // whether or not this build has a plug-in host.
    const empty = (i) => ({ label: `SLOT ${i + 1}`, loaded: false, plugin: '', path: '', backend: '', error: '', bypass: false, mix: 1.0, latency_samples: 0, has_editor: false, params: [] });
    const slots = [0, 1, 2, 3].map(empty);
    const listing = () => ({ slots, backends: { host: true }, builtin: [{ id: 'builtin:drive', name: 'Drive', group: 'dirt', blurb: '', params: 1 }], available: [], note: 'Built-in pedals need nothing installed.' });
    const sentParams = [];
    const page = await openRouted(app.browser, app.server.url, {
      fromPage(message, toServer, toPage) {
        const m = JSON.parse(message);
        const reply = (o) => toPage(JSON.stringify({ ...o, id: m.id }));
        if (m.op === 'vst') reply({ type: 'vst', ...listing() });
        else if (m.op === 'vst_load') {
          slots[m.slot] = { ...empty(m.slot), loaded: true, plugin: 'Drive', path: m.path, backend: 'host-builtin', params: [{ name: 'drive_db', label: 'Drive', value: 6.0, units: 'dB', min: 0.0, max: 24.0, type: 'float' }] };
          toPage(JSON.stringify({ type: 'vst', ...listing() }));
          reply({ type: 'ok', op: 'vst_load', ...slots[m.slot] });
        } else if (m.op === 'vst_param') {
          sentParams.push(m);
          const p = slots[m.slot].params.find((x) => x.name === m.param);
          if (p) p.value = m.value;
          else slots[m.slot][m.param] = m.value;
          toPage(JSON.stringify({ type: 'vst', ...listing() }));
          reply({ type: 'ok', op: 'vst_param', slot: m.slot, param: m.param, value: m.value });
        } else return false;
        return true;
      },
    });
    await page.waitForSelector('#pedals:not([hidden]) [data-slot="3"]');
    await page.selectOption('select[aria-label="Pedal for SLOT 1"]', 'builtin:drive');
    const dial = page.locator('[data-slot="0"] [data-param="drive_db"] [role="slider"]');
    await dial.waitFor();
    assert.equal(await dial.getAttribute('aria-valuenow'), '6');
    await dial.focus();
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.querySelector('[data-slot="0"] [data-param="drive_db"] [role="slider"]').getAttribute('aria-valuenow') === '24');
    assert.deepEqual(sentParams.map((m) => [m.slot, m.param, m.value]), [[0, 'drive_db', 24]]);
    // The drawn value is the broadcast one: the knob is the same element, still focused.
    assert.equal(await dial.evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the song bar loads a track, plays, loops and ejects it from the song frames', async () => {
    let t = { loaded: false, path: '', backend: '', playing: false, loop: false, position_s: 0.0, duration_s: 0.0, enabled: false };
    const asked = [];
    const frame = () => ({ type: 'song', feed: { running: false, pushed_blocks: 0 }, transport: t, readout: { key: 'A', scale: 'minor', bpm: 120.0, adaptive: true } });
    const page = await openRouted(app.browser, app.server.url, standIn(['song_status', 'song_load', 'song_transport'], (m, reply, broadcast) => {
      asked.push(m.op === 'song_transport' ? `${m.action}${'value' in m ? `=${m.value}` : ''}` : m.op);
      if (m.op === 'song_status') return reply({ type: 'song_status', ...frame() });
      if (m.op === 'song_load') {
        t = { ...t, loaded: true, path: m.path, backend: 'sndfile', duration_s: 185.0, enabled: true };
        broadcast(frame());
        return reply({ type: 'ok', op: 'song_load', path: m.path, backend: 'sndfile', samplerate: 48000.0, frames: 8880000, seconds: 185.0 });
      }
      if (m.action === 'play') t = { ...t, playing: true, position_s: 12.0 };
      if (m.action === 'pause') t = { ...t, playing: false };
      if (m.action === 'loop') t = { ...t, loop: !!m.value };
      if (m.action === 'unload') t = { ...t, loaded: false, playing: false, path: '', duration_s: 0.0, position_s: 0.0 };
      broadcast(frame());
      reply({ type: 'ok', op: 'song_transport', ...t });
    }));
    await page.waitForSelector('#song:not([hidden]) #song-form');
    await page.fill('#song-path', '/music/backing track.wav');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#song-deck:not([hidden])');
    assert.equal(await page.textContent('#song-name'), 'backing track.wav');
    assert.equal(await page.textContent('#song-time'), '0:00 / 3:05');
    await page.click('#song-play');
    await page.waitForFunction(() => document.getElementById('song-play').dataset.playing === 'true');
    assert.equal(await page.getAttribute('#song-play', 'aria-label'), 'Pause the backing track');
    assert.equal(await page.textContent('#song-time'), '0:12 / 3:05');
    await page.click('#song-loop');
    await page.waitForFunction(() => document.getElementById('song-loop').getAttribute('aria-pressed') === 'true');
    await page.click('#song-play');
    await page.waitForFunction(() => document.getElementById('song-play').dataset.playing === 'false');
    await page.click('#song-unload');
    await page.waitForSelector('#song-form:not([hidden])');
    assert.deepEqual(asked, ['song_status', 'song_load', 'play', 'loop=true', 'pause', 'unload']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the device drawer lists devices and chooses a pair', async () => {
    const rows = [
      { index: 0, name: 'Built-in Mic', hostapi: 'ALSA', hostapi_index: 0, max_input_channels: 2, max_output_channels: 0 },
      { index: 1, name: 'USB Interface', hostapi: 'ALSA', hostapi_index: 0, max_input_channels: 2, max_output_channels: 2 },
      { index: 2, name: 'Speakers', hostapi: 'ALSA', hostapi_index: 0, max_input_channels: 0, max_output_channels: 2 },
    ];
    let saved = { input: null, output: null, notes: {}, samplerate: null, blocksize: 0 };
    const chosen = [];
    const listing = () => ({ type: 'devices', devices: rows, hostapis: ['ALSA'], system_defaults: { input: 0, output: 2 }, saved, active: { input: null, output: null, engine: 'offline', running: false } });
    const page = await openRouted(app.browser, app.server.url, standIn(['devices', 'select_devices'], (m, reply) => {
      if (m.op === 'select_devices') {
        chosen.push({ input: m.input, output: m.output });
        saved = { ...saved, input: m.input ?? null, output: m.output ?? null };
      }
      reply(listing());
    }));
    await page.waitForSelector('#devices:not([hidden])');
    await page.click('#devices-open'); // the drawer opens from the deck
    const input = page.locator('select[aria-label="Audio input device"]');
    const output = page.locator('select[aria-label="Audio output device"]');
    assert.deepEqual(await input.locator('option').allTextContents(), ['Automatic', 'Built-in Mic · ALSA', 'USB Interface · ALSA']);
    assert.deepEqual(await output.locator('option').allTextContents(), ['Automatic', 'USB Interface · ALSA', 'Speakers · ALSA']);
    await input.selectOption('1');
    await page.waitForFunction(() => document.querySelector('select[aria-label="Audio input device"]').value === '1');
    await page.locator('select[aria-label="Audio output device"]').selectOption('2');
    await page.waitForFunction(() => document.querySelector('select[aria-label="Audio output device"]').value === '2');
    assert.deepEqual(chosen, [{ input: 1, output: undefined }, { input: 1, output: 2 }]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
