// End-to-end: the troubleshooting panel runs the server's diagnostics and
// shows its warnings and the report as sentences, only when the singer asks;
// a server without the operation loses the panel.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openRack, openRouted, useRack, wsClient } from './harness.mjs';

const app = useRack();

const texts = (page, selector) => page.locator(selector).allTextContents();

/** Waits for a condition on what the test itself recorded. */
async function until(cond, what, timeout = 30000) {
  const t0 = Date.now();
  while (!cond()) {
    if (Date.now() - t0 > timeout) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('troubleshooting panel', () => {
  test('runs the diagnostics and lists the warnings the server found', async () => {
    const page = await openRack(app.browser, app.server.url);
    const client = await wsClient(app.server.ws);
    // The widest voice range costs the most latency: the server warns about it.
    const set = await client.request('set', { effect: 'autotune', param: 'voice_range', value: 'bass' });
    assert.equal(set.type, 'ok');
    const report = await client.request('diagnostics');
    assert.equal(report.type, 'diagnostics');

    await page.click('#diagnostics-run');
    await page.waitForSelector('#diagnostics-body .diag-warnings li');
    const shown = await texts(page, '#diagnostics-body .diag-warnings li');
    assert.deepEqual(shown, report.warnings);
    assert.ok(shown.some((w) => w.startsWith('No backing track loaded.')), shown.join('\n'));
    assert.ok(shown.some((w) => /^Autotune is adding \d+\.\d ms at the bass setting\./.test(w)), shown.join('\n'));

    const facts = await texts(page, '#diagnostics-body .diag-facts p');
    assert.ok(facts.includes('The audio stream is off: turn KARAOKE on to sing through the rack.'), facts.join('\n'));
    assert.ok(facts.some((f) => /^The rack itself delays your voice by \d+(\.\d)? ms;/.test(f)), facts.join('\n'));
    assert.ok(page.sent.some((m) => m.op === 'diagnostics'));

    // A setting that lands clears its warning the next time the panel is run.
    await client.request('set', { effect: 'autotune', param: 'voice_range', value: 'tenor' });
    await page.click('#diagnostics-run');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#diagnostics-body .diag-warnings li')].every((li) => !li.textContent.startsWith('Autotune is adding')));
    assert.deepEqual(await texts(page, '#diagnostics-body .diag-warnings li'), (await client.request('diagnostics')).warnings);
    client.close();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('reads a running engine, dropouts, a track and an unreadable settings file out as sentences', async () => {
    const report = {
      type: 'diagnostics',
      audio: { engine: 'JACK', running: true, driver_reported_ms: 5.3, blocksize: 128, samplerate: 48000, xruns: 3 },
      latency: { total_ms: 2.0, rack_total_ms: 2.0, you_hear_yourself_ms: 7.3, note: 'a note' },
      input: { mode: 'auto', mode_effective: 'mono' },
      song: {
        feed: { kind: 'source', running: true, queued: 0, pushed_blocks: 900, analysed_hops: 4, dropped: 0, error: '' },
        transport: { loaded: true, path: '/music/Blue Moon.flac', playing: true, position_s: 65.2, duration_s: 200.0 },
        readout: { key: 'E', scale: 'natural_minor', bpm: 120.0, adaptive: true, key_conf: 0.4, bpm_conf: 0.5, key_source: 'auto' },
      },
      capabilities: {
        decoders: { libsndfile: 'libsndfile-1.2.0', ffmpeg: 'not on PATH', wave: 'built-in reader' },
        loopback: { pulse: false },
        settings_file: '/home/singer/.config/VelmoraKaraoke/settings.json',
        settings_error: 'JSONDecodeError: not JSON',
      },
      warnings: ['The key detector dropped 2 block(s); its answers may be based on torn audio.'],
    };
    const page = await openRouted(app.browser, app.server.url, {
      fromPage(message, toServer, toPage) {
        const m = JSON.parse(message);
        if (m.op !== 'diagnostics') return false;
        toPage(JSON.stringify({ ...report, id: m.id }));
        return true;
      },
    });
    await page.click('#diagnostics-run');
    await page.waitForSelector('#diagnostics-body .diag-facts p');
    assert.deepEqual(await texts(page, '#diagnostics-body .diag-warnings li'), report.warnings);
    assert.deepEqual(await texts(page, '#diagnostics-body .diag-facts p'), [
      'Sound is running through JACK at 48000 Hz in blocks of 128 samples.',
      '3 dropouts so far. If you hear clicks, choose a larger block size in Audio devices.',
      'You hear yourself about 7.3 ms after you sing (2.0 ms in the rack and 5.3 ms the audio driver claims).',
      'Blue Moon.flac is loaded and playing at 1:05 of 3:20.',
      'The key detector has listened to the song 4 times.',
      'The rack is tuned to E natural minor (it follows the song).',
      'MP3 and M4A songs need ffmpeg, which is not installed; WAV, FLAC and OGG songs still load.',
      'This computer offers no way to listen to what it plays, so only a loaded backing track can set the key.',
      'Your settings file (/home/singer/.config/VelmoraKaraoke/settings.json) could not be read, so the defaults are in use: JSONDecodeError: not JSON',
    ]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // The real server's refusal carries no id (only the op); a routed reply may carry one.
  for (const withId of [false, true]) {
    test(`a server without the operation gets no panel and no report (refusal ${withId ? 'with' : 'without'} an id)`, async () => {
      const sent = [];
      let holding = false;
      let held = null;
      const page = await openRouted(app.browser, app.server.url, {
        fromPage(message, toServer, toPage) {
          const m = JSON.parse(message);
          sent.push(m);
          if (m.op !== 'diagnostics') return false;
          const refusal = { type: 'error', op: m.op, message: "\"unknown op 'diagnostics'\"", kind: 'KeyError' };
          toPage(JSON.stringify(withId ? { ...refusal, id: m.id } : refusal));
          // The reply to the request sent before comes only now: the refusal must not answer that one.
          if (held) toPage(held);
          return true;
        },
        fromServer(message) {
          if (!holding || !/"type": ?"song_library"/.test(message)) return false;
          [held, holding] = [message, false];
          return true;
        },
      });
      await until(() => sent.some((m) => m.op === 'takes') && sent.some((m) => m.op === 'song_library'), 'the connect requests');
      await page.waitForSelector('#song-library:not([hidden])', { state: 'attached' }); // the library answered
      assert.ok(await page.locator('#diagnostics').isVisible(), 'the panel is offered');
      assert.deepEqual(sent.filter((m) => m.op === 'diagnostics'), [], 'connecting asks nothing');
      // A library search is still unanswered when the singer asks for the report.
      holding = true;
      await page.fill('#song-path', 'zz');
      await until(() => held, 'the library search');
      await page.click('#diagnostics-run');
      // The refusal answers the diagnostics request (not the older one): the panel goes at once.
      await page.waitForSelector('#diagnostics', { state: 'hidden', timeout: 10000 });
      assert.equal(await page.locator('#diagnostics-body .diag-warnings, #diagnostics-body .diag-table').count(), 0);
      assert.equal(await page.textContent('#toast .snack-text'), 'This rack server has no troubleshooting report.');
      assert.notEqual(await page.getAttribute('#toast', 'data-tone'), 'error');
      // Another server may have it: after a reconnect the panel is offered again, still unasked.
      const before = sent.length;
      await page.dropConnection();
      await until(() => sent.slice(before).some((m) => m.op === 'takes'), 'the reconnect requests');
      await page.waitForSelector('#diagnostics:not([hidden])');
      assert.equal(sent.filter((m) => m.op === 'diagnostics').length, 1, 'only the one the singer asked for');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test('connecting, and connecting again, never runs the diagnostics; the panel runs them when asked', async () => {
    const sent = [];
    const page = await openRouted(app.browser, app.server.url, {
      fromPage(message) {
        sent.push(JSON.parse(message));
        return false;
      },
    });
    const connects = () => sent.filter((m) => m.op === 'hello').length;
    // Everything the page asks on connect: the last of its probes went out, and its answers were drawn.
    await until(() => sent.some((m) => m.op === 'takes'), 'the connect requests');
    await page.waitForSelector('#song:not([hidden])');
    await page.dropConnection();
    await until(() => connects() === 2 && sent.filter((m) => m.op === 'takes').length === 2, 'the reconnect requests');
    await page.waitForSelector('#layout[aria-busy="false"]');
    assert.deepEqual(sent.filter((m) => m.op === 'diagnostics'), [], `asked on connect: ${sent.map((m) => m.op).join(', ')}`);
    await page.click('#diagnostics-run');
    await page.waitForSelector('#diagnostics-body .diag-table');
    assert.equal(sent.filter((m) => m.op === 'diagnostics').length, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
