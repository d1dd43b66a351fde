// End-to-end: the song bar. The song operations are answered by a small model
// of the song server inside the test (through the routed WebSocket), so the
// page's side is checked whatever this build offers; everything else goes to
// the real program. The server's own meter frames are held back where a test
// draws its own.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openRouted, useRack } from './harness.mjs';
import { ADVICE, ATTEMPTS, DECODE_FAILURE, legibility, songServer } from './song_support.mjs';

const app = useRack();

/** A meter frame with the song readout (the server's own are held back). */
function meters(page, fields) {
  return page.inject(JSON.stringify({ type: 'meters', mic1_peak: 0, mic2_peak: 0, out_peak: 0, running: false, ...fields }));
}

const text = (page, sel) => page.locator(sel).textContent();
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 50 });
const untilText = (page, sel, want) => until(page, ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);

async function openBar(fake) {
  const page = await openRouted(app.browser, app.server.url, fake.hooks);
  await page.waitForSelector('#song:not([hidden]) #song-form:not([hidden])');
  return page;
}

describe('the song bar', () => {
  test('the library lists, searches and pages its songs; one loads with its progress', async () => {
    const fake = songServer();
    const page = await openBar(fake);
    await page.waitForSelector('#song-library:not([hidden]) .song-item');
    assert.equal(await page.locator('.song-item').count(), 50);
    assert.equal(await text(page, '#song-hint'), '50 of 61 songs');
    assert.equal(await page.getAttribute('#song-path', 'placeholder'), 'Search your songs, or paste a path');
    assert.equal(await page.locator('.song-item-meta').first().textContent(), '/music/lib · 3.3 MB · MP3');
    await page.click('#song-more');
    await until(page, () => document.querySelectorAll('.song-item').length === 61);
    assert.ok(await page.locator('#song-more').isHidden());

    await page.fill('#song-path', 'moon');
    await untilText(page, '#song-hint', '1 of 1 songs matching “moon”');
    assert.equal(await text(page, '.song-item-name'), 'Moon River.FLAC');
    assert.equal(await text(page, '.song-item-meta'), '/music/lib/old · 4.2 MB · FLAC');
    // A path is not searched for: the hint says what Load does with it.
    await page.fill('#song-path', '/music/elsewhere/x.wav');
    await untilText(page, '#song-hint', 'Load opens the file at this path.');
    await page.fill('#song-path', 'moon');
    await untilText(page, '#song-hint', '1 of 1 songs matching “moon”');
    assert.deepEqual(fake.sent.filter((m) => m.op === 'song_library').map((m) => [m.search, m.offset]), [['', 0], ['', 50], ['moon', 0]]);

    fake.hold = true;
    await page.click('.song-item');
    await until(page, () => !document.getElementById('song-progress').hidden);
    assert.equal(fake.held.m.path, '/music/lib/old/Moon River.FLAC');
    const bar = page.locator('#song-progress-bar');
    for (const [progress, shown, value] of [
      [{ stage: 'decoding', fraction: 0.25 }, 'Decoding Moon River.FLAC… 25 %', '0.25'],
      [{ stage: 'analysing' }, 'Finding the key and tempo of Moon River.FLAC…', null],
      [{ stage: 'analysing', fraction: 1.0 }, 'Finding the key and tempo of Moon River.FLAC… 100 %', '1'],
    ]) {
      fake.progress(progress);
      await untilText(page, '#song-progress-text', shown);
      assert.equal(await bar.getAttribute('value'), value);
    }
    // Nothing else can be loaded while one load runs.
    assert.equal(await page.locator('.song-item').first().getAttribute('aria-disabled'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.path), '/music/lib/old/Moon River.FLAC', 'the keyboard stays on the song');
    assert.equal(await page.locator('#song-load').isDisabled(), true);
    fake.release();
    await page.waitForSelector('#song-deck:not([hidden])');
    await page.waitForSelector('#song-form', { state: 'hidden' });
    assert.equal(await text(page, '#song-name'), 'Moon River.FLAC');
    assert.equal(await text(page, '#song-backend'), 'read by libsndfile');
    assert.equal(await text(page, '#song-time'), '0:00 / 3:05');
    assert.ok(await page.locator('#song-progress').isHidden());
    assert.equal(fake.sent.filter((m) => m.op === 'song_load').length, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a typed or pasted path loads as it is; refusals are shown in the bar', async () => {
    const fake = songServer({ library: false });
    fake.failWith = (path) => `no such file: ${path}`;
    const page = await openBar(fake);
    await untilText(page, '#song-hint', 'Type or paste the full path of a song file.');
    assert.ok(await page.locator('#song-library').isHidden());
    assert.equal(await page.getAttribute('#song-path', 'placeholder'), 'Path to a backing track (.wav, .mp3, .flac)');
    const cases = [
      ['/music/a b/Song.wav', '/music/a b/Song.wav'],
      ['  "/music/quoted name.ogg"  ', '/music/quoted name.ogg'],
      ["'~/Music/single.flac'", '~/Music/single.flac'],
      ['file:///home/me/Music/My%20Song.mp3', '/home/me/Music/My Song.mp3'],
      ['file:///C:/Users/me/Music/x%23y.m4a', 'C:/Users/me/Music/x#y.m4a'],
      ['song.wav', 'song.wav'],
    ];
    for (const [typed, path] of cases) {
      const mark = fake.sent.length;
      await page.fill('#song-path', typed);
      await page.press('#song-path', 'Enter');
      await untilText(page, '#song-error-body', `DecodeError no such file: ${path}`);
      assert.deepEqual(fake.sent.slice(mark).filter((m) => m.op === 'song_load').map((m) => m.path), [path], typed);
      // A refused load leaves the box as it was, to mend the path.
      assert.equal(await page.inputValue('#song-path'), typed);
    }
    await page.click('#song-error-close');
    assert.ok(await page.locator('#song-error').isHidden());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a file no decoder reads shows each attempt and the advice; the playing track stays', async () => {
    const fake = songServer();
    const page = await openBar(fake);
    await page.fill('#song-path', '/music/good.wav');
    await page.press('#song-path', 'Enter');
    await page.waitForSelector('#song-deck:not([hidden])');
    await page.click('#song-play');
    await until(page, () => document.getElementById('song-play').dataset.playing === 'true');

    fake.failWith = () => DECODE_FAILURE;
    await page.click('#song-change');
    assert.equal(await page.getAttribute('#song-change', 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'song-path');
    await page.fill('#song-path', '/music/broken.mp3');
    await page.press('#song-path', 'Enter');
    await page.waitForSelector('#song-error:not([hidden])');
    assert.equal(await text(page, '.song-error-head'), 'DecodeError could not decode broken.mp3. Tried:');
    assert.deepEqual(await page.locator('.song-attempts li').allTextContents(), ATTEMPTS);
    assert.deepEqual(await page.locator('.song-attempts li b').allTextContents(), ['libsndfile', 'ffmpeg', 'wave']);
    assert.equal(await text(page, '.song-advice'), ADVICE);
    // The previous track is still the one shown, still playing.
    assert.equal(await text(page, '#song-name'), 'good.wav');
    assert.equal(await page.getAttribute('#song-play', 'data-playing'), 'true');
    assert.ok(await page.locator('#song-form').isVisible());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('play, seek and pause: the position moves while the engine runs and holds once paused', async () => {
    const fake = songServer({ running: true });
    const page = await openBar(fake);
    await meters(page, { running: true });
    await page.fill('#song-path', '/music/track.wav');
    await page.press('#song-path', 'Enter');
    await page.waitForSelector('#song-deck:not([hidden])');
    await page.click('#song-play');
    // No song frame comes (the model sends none of its own): the bar asks.
    await untilText(page, '#song-time', '0:03 / 3:05');
    assert.equal(await page.getAttribute('#song-seek', 'aria-valuetext'), '0:03 of 3:05');
    assert.equal(await page.getAttribute('#song-seek', 'max'), '185');

    await page.click('#song-play');
    await until(page, () => document.getElementById('song-play').dataset.playing === 'false');
    const seek = page.locator('#song-seek');
    await seek.focus();
    for (const [key, want] of [['End', '3:05 / 3:05'], ['Home', '0:00 / 3:05'], ['ArrowRight', '0:01 / 3:05']]) {
      await page.keyboard.press(key);
      await untilText(page, '#song-time', want);
    }
    const seeks = fake.sent.filter((m) => m.op === 'song_transport' && m.action === 'seek').map((m) => m.value);
    assert.deepEqual(seeks, [185, 0, 1]);
    // A drag that ends where it began sends no seek; the frames draw the position again.
    await seek.evaluate((el) => {
      el.dispatchEvent(new Event('input'));
      el.dispatchEvent(new PointerEvent('pointerup'));
    });
    await page.inject(JSON.stringify({ type: 'song', ...fake.frame(), transport: { ...fake.t, position_s: 42.0 } }));
    await untilText(page, '#song-time', '0:42 / 3:05');
    assert.equal(fake.sent.filter((m) => m.action === 'seek').length, 3);

    // Paused, the bar stops asking.
    const polls = () => fake.sent.filter((m) => m.op === 'song_status').length;
    const asked = polls();
    await page.waitForTimeout(2500);
    assert.equal(polls(), asked);
    // And it never asks while the engine is stopped, playing or not.
    await meters(page, { running: false });
    await page.click('#song-play');
    await until(page, () => document.getElementById('song-play').dataset.playing === 'true');
    await page.waitForTimeout(2500);
    assert.equal(polls(), asked);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('key and tempo badges follow the meter readout; the picker, swap and auto key ask the server', async () => {
    const fake = songServer();
    const page = await openBar(fake);
    await meters(page, { key: 'E', scale: 'natural_minor', bpm: 128.4, adaptive: true, key_conf: 0.8234, bpm_conf: 0.61, key_source: 'auto' });
    await untilText(page, '#song-key', 'E minor');
    assert.equal(await text(page, '#song-key-conf'), '82 % sure');
    assert.equal(await text(page, '#song-bpm'), '128 BPM');
    assert.equal(await text(page, '#song-bpm-conf'), '61 % sure');
    assert.equal(await text(page, '#song-key-source'), 'auto');
    assert.equal(await page.getAttribute('#key-auto', 'aria-checked'), 'true');
    assert.equal(await page.inputValue('#key-tonic'), 'E');
    assert.equal(await page.inputValue('#key-scale'), 'natural_minor');
    // The picker lists the autotune's keys and scales from the manifest.
    assert.equal(await page.locator('#key-tonic option').count(), 12);
    assert.ok((await page.locator('#key-scale option').allTextContents()).includes('harmonic minor'));

    await page.selectOption('#key-scale', 'dorian');
    await untilText(page, '#song-key', 'E dorian');
    assert.equal(await page.getAttribute('#key-auto', 'aria-checked'), 'false');
    assert.equal(await text(page, '#song-key-source'), 'manual');
    await page.selectOption('#key-tonic', 'A');
    await untilText(page, '#song-key', 'A dorian');
    await page.click('#key-swap');
    await untilText(page, '#song-key', 'A major');
    await page.click('#key-swap');
    await untilText(page, '#song-key', 'A minor');
    await page.click('#key-auto');
    await until(page, () => document.getElementById('key-auto').getAttribute('aria-checked') === 'true');
    const keyOps = fake.sent.filter((m) => m.op.startsWith('key_')).map(({ op, key, mode, on }) => ({ op, key, mode, on }));
    assert.deepEqual(keyOps, [
      { op: 'key_manual', key: 'E', mode: 'dorian', on: undefined },
      { op: 'key_manual', key: 'A', mode: 'dorian', on: undefined },
      { op: 'key_swap', key: undefined, mode: undefined, on: undefined },
      { op: 'key_swap', key: undefined, mode: undefined, on: undefined },
      { op: 'key_auto', key: undefined, mode: undefined, on: true },
    ]);
    // No estimate yet: the confidence is left out rather than shown as 0 %.
    await meters(page, { key: 'G', scale: 'major', bpm: 90.0, adaptive: false, key_conf: 0.0, bpm_conf: 0.0, key_source: 'manual' });
    await untilText(page, '#song-key', 'G major');
    assert.equal(await text(page, '#song-key-conf'), '');
    assert.equal(await page.getAttribute('#key-auto', 'aria-checked'), 'false');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
  test('legible in a dim room at 440 px: text sizes, contrast 4.5:1 and 44 px targets', async () => {
    const fake = songServer();
    const page = await openBar(fake);
    await meters(page, { key: 'F#', scale: 'harmonic_minor', bpm: 174.0, adaptive: true, key_conf: 0.42, bpm_conf: 0.9, key_source: 'auto' });
    await page.waitForSelector('.song-item');
    // While a load runs: the library, the progress line, the badges and the key controls.
    fake.hold = true;
    await page.click('.song-item');
    fake.progress({ stage: 'decoding', fraction: 0.5 });
    await until(page, () => /50 %/.test(document.getElementById('song-progress-text').textContent));
    assert.deepEqual(await page.evaluate(legibility), [], 'while loading');
    fake.hold = false;
    fake.release();
    // A track loaded, the chooser open again and a decode failure shown.
    await page.waitForSelector('#song-deck:not([hidden])');
    fake.failWith = () => DECODE_FAILURE;
    await page.click('#song-change');
    await page.fill('#song-path', '/music/broken.mp3');
    await page.press('#song-path', 'Enter');
    await page.waitForSelector('#song-error:not([hidden])');
    assert.deepEqual(await page.evaluate(legibility), [], 'loaded, with a failure shown');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no sideways scrolling (overflow ${overflow})`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
