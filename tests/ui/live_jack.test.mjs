// End-to-end on a real audio server: the rack page in headless Chromium drives
// the real program, unfenced, whose PortAudio stream runs on a private JACK
// server (dummy driver, 48000 Hz, 128 frames). The tone fed into the stream's
// first input comes from jackd's example client jack_simple_client (a sine
// on each of its two outputs); the JACK graph is read and rewired with
// jack_lsp, jack_connect and jack_disconnect.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SERVER, SHOTS, getJson, launchBrowser, openRack, seriousViolations, startServer, wsClient } from './harness.mjs';

const JACK_NAME = `vk-ui-${process.pid}`;
// JACK_NO_START_SERVER: no client may start a default server of its own when
// the private one is gone.
const JACK_ENV = { ...process.env, JACK_DEFAULT_SERVER: JACK_NAME, JACK_NO_START_SERVER: '1' };
const ENGINE = 'JACK Audio Connection Kit';
const TONE = 'vk-ui-tone';
const PA_PORT = /^PortAudio[^:]*:(in|out)_[01]$/;
const FLOOR_DB = -60; // the meter's floor, its aria-valuemin

// A loaded machine can take seconds to open a JACK client or probe engines:
// every wait is on a condition, with room to spare.
const OPEN_MS = 60000;
const GRAPH_MS = 30000;

let jackd;
let jackLog = '';
let server;
let browser;
let page;
let tone;
const received = []; // every frame the page's WebSocket received
// The takes go to "Velmora Karaoke" in this Music folder, not the user's.
const MUSIC = mkdtempSync(path.join(os.tmpdir(), 'velmora-ui-music-'));
const TAKES = path.join(MUSIC, 'Velmora Karaoke');

/** Runs one JACK tool against the private server; resolves with its exit and output. */
function jackTool(cmd, args = []) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env: JACK_ENV, timeout: GRAPH_MS }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

/** The JACK graph's port names, or null while the server does not answer. */
async function jackPorts() {
  const r = await jackTool('jack_lsp');
  return r.code === 0 ? r.stdout.split('\n').map((s) => s.trim()).filter(Boolean) : null;
}

async function paPorts() {
  const all = await jackPorts();
  assert.ok(all, `jack_lsp does not answer\njackd: ${jackLog}`);
  return all.filter((p) => PA_PORT.test(p)).sort();
}

async function paPort(name) {
  return (await paPorts()).find((p) => p.endsWith(`:${name}`));
}

/** Polls `probe` until it returns something truthy; fails with `what` after `timeout` ms. */
async function until(probe, what, timeout = GRAPH_MS) {
  const t0 = Date.now();
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() - t0 > timeout) assert.fail(`${what} (waited ${timeout} ms)`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until a page function holds (it gets `arg`); fails naming `what` and what the page shows. */
async function pageUntil(what, fn, arg, timeout = GRAPH_MS) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (err) {
    if (err.name !== 'TimeoutError') throw err;
    assert.fail(`${what} (waited ${timeout} ms); the page shows ${JSON.stringify(await shownNow())}\n`
      + `program stderr: ${server.stderr().slice(-2000)}`);
  }
}

/** The master panel, the input meters and the error line, for failure messages. */
function shownNow() {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id)?.textContent;
    const meter = (k) => document.querySelector(`[data-meter="${k}"]`)?.getAttribute('aria-valuenow');
    return {
      master: document.getElementById('master').getAttribute('aria-checked'),
      sub: text('master-sub'),
      tag: text('engine-tag'),
      status: text('master-status'),
      mic1: meter('mic1'),
      mic2: meter('mic2'),
      out: meter('out'),
      toast: document.getElementById('toast').hidden ? '' : text('toast'),
    };
  });
}

function stopChild(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  return gone.finally(() => clearTimeout(t));
}

async function startJack() {
  // setpriv (util-linux) makes the server go with this test process even when
  // the test is killed by its time-out, so no stray server disturbs the next.
  const args = ['-n', JACK_NAME, '-t', '10000', '-d', 'dummy', '-r', '48000', '-p', '128'];
  const [cmd, argv] = existsSync('/usr/bin/setpriv')
    ? ['/usr/bin/setpriv', ['--pdeathsig', 'TERM', '--', 'jackd', ...args]]
    : ['jackd', args];
  jackd = spawn(cmd, argv, {
    env: JACK_ENV,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const keep = (d) => {
    jackLog = (jackLog + d).slice(-4000);
  };
  jackd.stdout.on('data', keep);
  jackd.stderr.on('data', keep);
  await until(async () => {
    if (jackd.exitCode !== null) assert.fail(`jackd exited with ${jackd.exitCode}: ${jackLog}`);
    return (await jackPorts())?.includes('system:capture_1');
  }, `jackd -d dummy did not come up\n${jackLog}`);
}

/**
 * Error frames the page got for the operations under test. (It also probes
 * operations a server may lack, and those refusals are expected.)
 */
function refusals() {
  return received.filter((f) => f.type === 'error' && ['master', 'devices', 'select_devices'].includes(f.op));
}

/** Switch, sub-label, engine tag and status sentence as the page shows them. */
function masterShown() {
  return page.evaluate(() => ({
    checked: document.getElementById('master').getAttribute('aria-checked'),
    sub: document.getElementById('master-sub').textContent,
    tag: document.getElementById('engine-tag').textContent,
    status: document.getElementById('master-status').textContent,
    busy: document.getElementById('master').classList.contains('is-busy'),
  }));
}

/** Presses the master switch and waits until the page shows `on`. */
async function press(on) {
  const from = page.sent.length;
  await page.click('#master');
  await pageUntil(`the switch shows ${on ? 'on' : 'off'}`, (want) => {
    const m = document.getElementById('master');
    return m.getAttribute('aria-checked') === String(want) && !m.classList.contains('is-busy');
  }, on, OPEN_MS);
  const asked = page.sent.slice(from).filter((f) => f.op === 'master');
  assert.deepEqual(asked.map((f) => f.on), [on], 'one press, one request');
}

function mic1Shown() {
  return page.evaluate(() => {
    const el = document.querySelector('[data-meter="mic1"]');
    return {
      db: Number(el.getAttribute('aria-valuenow')),
      text: el.querySelector('.bar-text').textContent,
      transform: el.querySelector('.bar-fill').style.transform,
    };
  });
}

function micShownDb(key) {
  return page.evaluate((k) => Number(document.querySelector(`[data-meter="${k}"]`).getAttribute('aria-valuenow')), key);
}

before(async () => {
  await startJack();
  server = await startServer({ offline: false, env: { ...JACK_ENV, XDG_MUSIC_DIR: MUSIC } });
  assert.equal(server.offline, false, 'the ready line says offline=0');
  browser = await launchBrowser();
  page = await openRack(browser, server.url, {
    before: (p) => p.on('websocket', (ws) => ws.on('framereceived', (f) => {
      try {
        received.push(JSON.parse(f.payload));
      } catch {
        // not a JSON frame: nothing the page draws
      }
    })),
  });
});

after(async () => {
  await stopChild(tone?.child);
  await browser?.close();
  await server?.stop();
  await stopChild(jackd);
  rmSync(MUSIC, { recursive: true, force: true });
});

describe('the rack page on a real JACK server', () => {
  test('KARAOKE opens the JACK stream, shows its engine, closes it and opens it again', async () => {
    assert.deepEqual(await paPorts(), [], 'no stream before the switch');
    const off = await masterShown();
    assert.equal(off.checked, 'false');
    assert.equal(off.sub, 'OFF');
    assert.equal(off.tag, 'offline');
    assert.match(off.status, /^Audio is off\./);

    const mark = received.length;
    await press(true);
    // The state frame broadcast after the switch carries the engine and the driver's latency.
    const state = await until(
      () => received.slice(mark).find((f) => f.type === 'state' && f.running === true),
      'no running state frame reached the page',
    );
    assert.equal(state.engine, ENGINE);
    assert.ok(state.latency_ms > 0, `driver latency ${state.latency_ms}`);
    await pageUntil('the engine tag names JACK', (e) => document.getElementById('engine-tag').textContent === e, ENGINE);
    const on = await masterShown();
    assert.equal(on.sub, 'ON');
    assert.equal(on.tag, ENGINE);
    assert.equal(on.status, `Live through ${ENGINE} · ${state.latency_ms.toFixed(1)} ms driver latency.`);
    assert.equal(await page.locator('#master').evaluate((m) => m.classList.contains('is-fenced')), false);
    const api = await getJson(`${server.url}api/state`);
    assert.equal(api.running, true);
    assert.equal(api.engine, ENGINE);
    const opened = await until(async () => {
      const ports = await paPorts();
      return ports.length === 4 && ports;
    }, 'the stream\'s four PortAudio ports');
    assert.deepEqual(opened.map((p) => p.split(':')[1]), ['in_0', 'in_1', 'out_0', 'out_1']);

    const markOff = received.length;
    await press(false);
    const offState = await until(
      () => received.slice(markOff).find((f) => f.type === 'state' && f.running === false),
      'no stopped state frame reached the page',
    );
    assert.equal(offState.engine, 'offline');
    assert.equal(offState.latency_ms, 0);
    await until(async () => (await paPorts()).length === 0, 'the PortAudio ports stay in the JACK graph after the switch went off');
    const closed = await masterShown();
    assert.equal(closed.sub, 'OFF');
    assert.equal(closed.tag, 'offline');
    assert.match(closed.status, /^Audio is off\./);
    assert.equal((await getJson(`${server.url}api/state`)).running, false);

    await press(true);
    await pageUntil('the engine tag names JACK again', (e) => document.getElementById('engine-tag').textContent === e, ENGINE);
    assert.equal((await masterShown()).sub, 'ON');
    await until(async () => (await paPorts()).length === 4, 'the second press did not reopen the stream');
    assert.equal(await page.locator('#toast').isVisible(), false, 'no error shown');

    // A page opened while the stream runs draws it from its first state frame.
    const late = await openRack(browser, server.url);
    try {
      await late.waitForFunction((e) => document.getElementById('engine-tag').textContent === e, ENGINE, { timeout: GRAPH_MS });
      const latency = (await getJson(`${server.url}api/state`)).latency_ms;
      assert.deepEqual(await late.evaluate(() => ({
        checked: document.getElementById('master').getAttribute('aria-checked'),
        sub: document.getElementById('master-sub').textContent,
        status: document.getElementById('master-status').textContent,
      })), { checked: 'true', sub: 'ON', status: `Live through ${ENGINE} · ${latency.toFixed(1)} ms driver latency.` });
      assert.deepEqual(late.errors, []);
    } finally {
      await late.context().close();
    }
    assert.deepEqual(page.errors, []);
    assert.deepEqual(refusals(), [], 'the server refused none of the page\'s audio requests');
  });

  test('a tone on input 1 lifts the MIC 1 meter off its floor; it falls back when disconnected', async () => {
    if ((await masterShown()).checked !== 'true') await press(true);
    const in0 = await until(() => paPort('in_0'), 'the stream has no in_0 port');
    // The dummy driver captures silence.
    await pageUntil('MIC 1 reads its floor on silence', (f) => document.querySelector('[data-meter="mic1"]').getAttribute('aria-valuenow') === String(f), FLOOR_DB);
    assert.equal((await mic1Shown()).text, '−∞');

    const child = spawn('jack_simple_client', [TONE], { env: JACK_ENV, stdio: ['ignore', 'ignore', 'pipe'] });
    let toneErr = '';
    child.stderr.on('data', (d) => (toneErr += d));
    tone = { child };
    const out1 = `${TONE}:output1`;
    await until(async () => {
      if (child.exitCode !== null) assert.fail(`jack_simple_client exited with ${child.exitCode}: ${toneErr}`);
      return (await jackPorts())?.includes(out1);
    }, 'the tone client did not join the graph');
    const wired = await jackTool('jack_connect', [out1, in0]);
    assert.equal(wired.code, 0, `jack_connect ${out1} ${in0}: ${wired.stderr}`);

    await pageUntil('MIC 1 rises 20 dB off its floor', (f) => Number(document.querySelector('[data-meter="mic1"]').getAttribute('aria-valuenow')) > f + 20, FLOOR_DB);
    // What the page shows is what the server measured: the frame's peak in dBFS.
    const peak = (await getJson(`${server.url}api/meters`)).mic1_peak;
    assert.ok(peak > 0.05 && peak <= 1, `mic1_peak ${peak}`);
    const shown = await mic1Shown();
    assert.ok(Math.abs(shown.db - 20 * Math.log10(peak)) <= 1.5, `shows ${shown.db} dB for a peak of ${peak}`);
    assert.match(shown.text, /^-?\d+\.\d$/);
    // The bar's fill is uncovered by scaling its mask: the louder, the smaller the scale.
    await until(async () => {
      const m = /scaleX\(([\d.]+)\)/.exec((await mic1Shown()).transform);
      return m && Number(m[1]) < 0.5;
    }, 'the MIC 1 bar did not fill');
    assert.equal(await micShownDb('mic2'), FLOOR_DB, 'the tone is on input 1 only');
    await pageUntil('OUT moves off its floor', (f) => Number(document.querySelector('[data-meter="out"]').getAttribute('aria-valuenow')) > f, FLOOR_DB);

    // Live, with the tone in: the audit finds nothing serious on either layout,
    // and these are the screenshots of the running rack.
    assert.deepEqual(await seriousViolations(page), [], 'axe at 440 with the stream running');
    await page.evaluate(() => scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOTS, 'rack-live-440x760.png') });
    const wide = await openRack(browser, server.url, { width: 1280, height: 800 });
    try {
      await wide.waitForFunction((f) => Number(document.querySelector('[data-meter="mic1"]').getAttribute('aria-valuenow')) > f + 20, FLOOR_DB, { timeout: GRAPH_MS });
      assert.deepEqual(await seriousViolations(wide), [], 'axe at 1280 with the stream running');
      await wide.screenshot({ path: path.join(SHOTS, 'rack-live-1280x800.png') });
      assert.deepEqual(wide.errors, []);
    } finally {
      await wide.context().close();
    }

    const unwired = await jackTool('jack_disconnect', [out1, in0]);
    assert.equal(unwired.code, 0, `jack_disconnect ${out1} ${in0}: ${unwired.stderr}`);
    await pageUntil('MIC 1 falls back to its floor', (f) => document.querySelector('[data-meter="mic1"]').getAttribute('aria-valuenow') === String(f), FLOOR_DB);
    assert.equal((await mic1Shown()).text, '−∞');
    // The bar falls back at its own pace, all the way to the floor.
    await pageUntil('the MIC 1 bar empties', () => {
      const m = /scaleX\(([\d.]+)\)/.exec(document.querySelector('[data-meter="mic1"] .bar-fill').style.transform);
      return m && Number(m[1]) === 1;
    });
    assert.equal((await getJson(`${server.url}api/meters`)).mic1_peak, 0);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(refusals(), [], 'the server refused none of the page\'s audio requests');
  });

  test('the device drawer lists the JACK system device, and choosing it reopens the stream on it', async () => {
    const probe = await wsClient(server.ws);
    try {
      const listing = await probe.request('devices');
      assert.equal(listing.type, 'devices', JSON.stringify(listing));
      const system = listing.devices.find((r) => r.name === 'system' && r.hostapi === ENGINE);
      assert.ok(system, `no JACK system device in ${JSON.stringify(listing.devices)}`);

      await page.waitForSelector('#devices:not([hidden])', { timeout: GRAPH_MS });
      const label = `system · ${ENGINE}`;
      for (const direction of ['input', 'output']) {
        const select = page.locator(`#devices select[aria-label="Audio ${direction} device"]`);
        const options = await select.locator('option').evaluateAll((os) => os.map((o) => ({ value: o.value, text: o.textContent })));
        assert.deepEqual(options.find((o) => o.text === label), { value: String(system.index), text: label }, `${direction}: ${JSON.stringify(options)}`);
        assert.equal(await select.inputValue(), '', `${direction} is automatic`);
      }

      // The stream runs; choosing the system input restarts it on that device.
      if ((await masterShown()).checked !== 'true') await press(true);
      await page.click('#devices-open');
      // Rates are the ones the driver takes; block sizes a fixed list.
      const rates = (await probe.request('samplerates')).rates;
      await pageUntil('the drawer lists the driver\'s rates', () => document.querySelectorAll('#devices select[aria-label="Sample rate"] option').length > 0);
      const offered = await page.locator('#devices select[aria-label="Sample rate"] option').evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
      assert.ok(offered.includes('48000'), `offers the running rate: ${offered}`);
      for (const r of offered) assert.equal(rates[r], true, `offers ${r} Hz only if the driver takes it (${JSON.stringify(rates)})`);
      assert.deepEqual(await page.locator('#devices select[aria-label="Block size"] option').evaluateAll((os) => os.map((o) => Number(o.value))), [32, 64, 128, 256, 512, 1024]);
      const from = page.sent.length;
      await page.locator('#devices select[aria-label="Audio input device"]').selectOption(String(system.index));
      await until(() => page.sent.slice(from).find((f) => f.op === 'select_devices'), 'the page sent no select_devices');
      const active = await until(async () => {
        const l = await probe.request('devices');
        return l.active?.input === system.index && l.active;
      }, 'the stream was not reopened on the chosen input', OPEN_MS);
      assert.equal(active.running, true);
      assert.equal(active.engine, ENGINE);
      await pageUntil('the drawer shows the chosen input', (i) => document.querySelector('#devices select[aria-label="Audio input device"]').value === String(i), system.index);
      await until(async () => (await paPorts()).length === 4, 'no stream after the reselection');
      assert.equal((await masterShown()).tag, ENGINE);
      assert.equal(await page.locator('#toast').isVisible(), false, 'no error shown');
      assert.deepEqual(page.errors, []);
    assert.deepEqual(refusals(), [], 'the server refused none of the page\'s audio requests');
    } finally {
      probe.close();
    }
  });
});

describe('takes from the rack page on a real JACK server', () => {
  test('Record runs a take with its time in red, lists it when stopped, and plays it back', async () => {
    if ((await masterShown()).checked !== 'true') await press(true);
    await pageUntil('the record button is offered', () => {
      const b = document.getElementById('record');
      return !b.hidden && !b.disabled;
    });
    const from = page.sent.length;
    await page.click('#record');
    await pageUntil('the button shows a running take', () => {
      const b = document.getElementById('record');
      return b.classList.contains('is-recording') && b.getAttribute('aria-pressed') === 'true';
    });
    // Red that cannot be missed: the button's own background while it runs.
    const bg = await page.evaluate(() => getComputedStyle(document.getElementById('record')).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r > 180 && g < 60 && b < 60, `recording background ${bg}`);
    // The running time comes from the server's take frames.
    await pageUntil('the running time reaches 0:02', () => /^REC 0:0[2-9]$/.test(document.getElementById('record-text').textContent), undefined, OPEN_MS);
    await page.click('#record');
    await pageUntil('the button is back to Record', () => document.getElementById('record-text').textContent === 'Record'
      && !document.getElementById('record').classList.contains('is-recording'));
    const asked = page.sent.slice(from).filter((f) => f.op === 'record');
    assert.deepEqual(asked.map((f) => f.on), [true, false], 'two presses, two requests');

    // The list shows the file the server wrote, newest first.
    const files = readdirSync(TAKES).filter((f) => f.endsWith('.wav'));
    assert.equal(files.length, 1, `takes folder: ${files}`);
    const size = statSync(path.join(TAKES, files[0])).size;
    assert.ok(size > 44 + 2 * 48000 * 4, `a take of at least 2 s: ${size} bytes`);
    await pageUntil('the list shows the take', (name) => document.querySelector('#takes-list .take-row')?.dataset.take === name, files[0]);
    const last = received.filter((f) => f.type === 'take').at(-1);
    assert.equal(last.recording, false);
    assert.equal(last.size, size);
    assert.equal(last.dropped_blocks, 0);

    // Play: the page's player loads the take from the server and its time moves.
    const media = [];
    const onResponse = (r) => {
      if (new URL(r.url()).pathname.startsWith('/takes/')) media.push({ status: r.status(), range: r.headers()['content-range'] });
    };
    page.on('response', onResponse);
    await page.click('#takes-list .take-row .take-play');
    await pageUntil('the player loaded the take', () => {
      const a = document.getElementById('take-player');
      return !a.hidden && a.readyState >= 1 && Number.isFinite(a.duration) && a.duration > 1.9;
    });
    const duration = await page.evaluate(() => document.getElementById('take-player').duration);
    assert.ok(Math.abs(duration - last.seconds) < 0.05, `player ${duration} s, take ${last.seconds} s`);
    await pageUntil('the take plays', () => document.getElementById('take-player').currentTime > 0.2, undefined, OPEN_MS);
    // The player asks for ranges (that is how it seeks) and is answered with them.
    page.off('response', onResponse);
    assert.ok(media.some((m) => m.status === 206 && new RegExp(`^bytes \\d+-\\d+/${size}$`).test(m.range)), `the player's requests: ${JSON.stringify(media)}`);
    const served = await fetch(`${server.url}takes/${encodeURIComponent(files[0])}`);
    assert.equal(served.status, 200);
    assert.equal(served.headers.get('content-type'), 'audio/wav');
    assert.equal((await served.arrayBuffer()).byteLength, size);
    assert.equal((await fetch(`${server.url}takes/..%2fsettings.json`)).status, 403);
    assert.equal(await page.locator('#takes-error').isVisible(), false, 'no error shown');
    assert.deepEqual(page.errors, []);
  });
});

describe('a backing track from the song library on a real JACK server', () => {
  // Seed 8 of the test-song generator: a song whose key the whole-file
  // analysis names right (the page is under test here, not the detector).
  const SEED = 8;
  const SOUNDFONT = '/usr/share/sounds/sf2/FluidR3_GM.sf2';
  const SONGGEN = path.join(path.dirname(SERVER), 'velmora-songgen');
  const NAME = `Backing song ${SEED}.wav`;

  const run = (cmd, args) => new Promise((resolve) => {
    execFile(cmd, args, { timeout: OPEN_MS }, (err) => resolve(err ? -1 : 0));
  });

  /** Renders the song into the Music folder; resolves with its label, or null without the tools. */
  async function render() {
    const gen = mkdtempSync(path.join(os.tmpdir(), 'velmora-ui-song-'));
    try {
      if (await run(SONGGEN, ['--out', gen, '--first', String(SEED), '--count', '1', '--seconds', '24']) !== 0) return null;
      const stem = path.join(gen, `song_${String(SEED).padStart(5, '0')}`);
      const synth = await run('fluidsynth', ['-ni', '-q', '-F', path.join(MUSIC, NAME), '-T', 'wav', '-r', '48000', '-g', '0.6', SOUNDFONT, `${stem}.mid`]);
      return synth === 0 ? JSON.parse(readFileSync(`${stem}.json`, 'utf8')) : null;
    } finally {
      rmSync(gen, { recursive: true, force: true });
    }
  }

  test('chosen from the library it loads, plays with its position moving, and the key badge shows its key', async (t) => {
    if (!existsSync(SONGGEN) || !existsSync(SOUNDFONT)) return t.skip('needs velmora-songgen and the General MIDI soundfont');
    const label = await render();
    if (!label) return t.skip('fluidsynth could not render the song');
    if ((await masterShown()).checked !== 'true') await press(true);
    await page.waitForSelector('#song:not([hidden])', { timeout: GRAPH_MS });

    // The earlier tests turned to the rack, so the song panel gave way: open it.
    if (await page.locator('#song-panel').isHidden()) await page.click('#song-open');
    // The library was listed before the song existed: a search asks again.
    await page.fill('#song-path', `song ${SEED}.w`);
    const row = page.locator('#song-library .song-item', { hasText: NAME });
    await row.waitFor({ timeout: GRAPH_MS });
    const size = statSync(path.join(MUSIC, NAME)).size;
    assert.equal(await row.locator('.song-item-meta').textContent(), `${MUSIC} · ${(size / 1048576).toFixed(1)} MB · WAV`);
    const mark = received.length;
    await row.click();
    await pageUntil('the load ends', () => !document.getElementById('song-deck').hidden || !document.getElementById('song-error').hidden, undefined, OPEN_MS);
    assert.equal(await page.locator('#song-error').isHidden(), true, await page.locator('#song-error').textContent());
    assert.equal(await page.locator('#song-name').textContent(), NAME);
    const loaded = received.slice(mark).find((f) => f.type === 'ok' && f.op === 'song_load');
    assert.equal(loaded.path, path.join(MUSIC, NAME));
    assert.ok(received.slice(mark).some((f) => f.type === 'song_progress' && f.stage === 'analysing'), 'the load told its stages');
    assert.ok(await page.locator('#song-form').isHidden());
    assert.equal(await page.locator('#song-time').textContent(), `0:00 / 0:${String(Math.floor(loaded.seconds)).padStart(2, '0')}`);

    // The whole-file estimate lands in the rack; the badge reads it back from the meter frames.
    const want = `${label.tonic} ${label.mode}`;
    await pageUntil(`the key badge shows ${want}`, (w) => document.getElementById('song-key').textContent === w, want);
    assert.match(await page.locator('#song-key-conf').textContent(), /^\d+ % sure$/);
    assert.equal(await page.locator('#song-key-source').textContent(), 'auto');

    await page.click('#song-play');
    await pageUntil('the play button shows pause', () => document.getElementById('song-play').dataset.playing === 'true');
    await pageUntil('the position moves past 0:02', () => /^0:(0[2-9]|[1-5]\d) \//.test(document.getElementById('song-time').textContent), undefined, OPEN_MS);
    // The singer's deck with the song playing, as the README shows it.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOTS, 'rack-live-song-440x760.png') });
    const status = await until(() => received.slice(mark).filter((f) => f.type === 'song_status').at(-1), 'the bar never asked for the position');
    assert.equal(status.transport.playing, true);
    assert.ok(status.feed.pushed_blocks > 0, `the feed takes the song: ${JSON.stringify(status.feed)}`);
    assert.equal(status.feed.dropped, 0);

    // A take while the song plays is named after the song, without its file's extension.
    const asking = page.sent.length;
    await page.click('#record');
    await pageUntil('the button shows a running take', () => document.getElementById('record').classList.contains('is-recording'));
    await page.click('#record');
    await pageUntil('the take has ended', () => !document.getElementById('record').classList.contains('is-recording'));
    const askedTake = page.sent.slice(asking).find((f) => f.op === 'record' && f.on === true);
    assert.equal(askedTake.name, `Backing song ${SEED}`);
    const ended = received.slice(mark).filter((f) => f.type === 'take').at(-1);
    assert.match(ended.name, new RegExp(`^\\d{4}-\\d{2}-\\d{2}_\\d{6}_backing-song-${SEED}\\.wav$`));
    assert.equal(ended.recording, false);

    await page.click('#song-play');
    await pageUntil('the play button shows play', () => document.getElementById('song-play').dataset.playing === 'false');
    await page.click('#song-unload');
    await pageUntil('the chooser is back', () => !document.getElementById('song-form').hidden && document.getElementById('song-deck').hidden);
    assert.deepEqual(received.slice(mark).filter((f) => f.type === 'error' && f.op?.startsWith('song')), []);
    assert.deepEqual(page.errors, []);
  });
});
