// Shared fixtures of the page tests: the real rack program on ephemeral ports,
// headless Chromium through playwright-core, and a plain WebSocket client.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SERVER = process.env.VELMORA_SERVER || path.join(ROOT, 'build', 'velmora-karaoke');
export const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = path.join(ROOT, 'docs', 'screenshots');
const READY = /VELMORA-KARAOKE SERVER http=127\.0\.0\.1:(\d+) ws=127\.0\.0\.1:(\d+) offline=([01])/;
// Every wait is on a condition; the deadlines leave room for a machine whose
// every core is busy (they only decide how long a real fault takes to show).
const READY_MS = 60000;
const WAIT_MS = 30000;
const EXTRA_ARGS = (process.env.VELMORA_SERVER_ARGS ?? '--no-browser').split(/\s+/).filter(Boolean);

/**
 * Starts the rack program; resolves once it printed its ready line. It runs
 * fenced (KARAOKE_OFFLINE=1) unless `offline` is false; `env` adds variables.
 */
export async function startServer({ port = 0, wsPort = 0, configDir, offline = true, env = {} } = {}) {
  const config = configDir || fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-ui-'));
  const childEnv = { ...process.env, KARAOKE_OFFLINE: '1', ...env, XDG_CONFIG_HOME: config, BROWSER: 'true' };
  if (!offline) delete childEnv.KARAOKE_OFFLINE;
  const child = spawn(SERVER, [...EXTRA_ARGS, '--port', String(port), '--ws-port', String(wsPort)], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_MS / 1000} s\nstdout: ${out}\nstderr: ${err}`)), READY_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = READY.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ http: Number(m[1]), ws: Number(m[2]), offline: m[3] === '1' });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}\nstdout: ${out}\nstderr: ${err}`));
    });
    child.on('error', reject);
  });
  child.removeAllListeners('exit');
  return {
    ...ready,
    configDir: config,
    url: `http://127.0.0.1:${ready.http}/`,
    child,
    /** What the program wrote to its standard error so far. */
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGINT');
      const t = setTimeout(() => child.kill('SIGKILL'), 4000);
      await gone;
      clearTimeout(t);
    },
  };
}

/** Headless Chromium with the flags this machine needs. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
}

/**
 * Opens the rack page and waits until the first state frame was drawn.
 * The page records its uncaught errors in `page.errors` and every frame it
 * sends on its WebSocket in `page.sent`.
 */
export async function openRack(browser, url, { width = 440, height = 760, before } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.errors = [];
  page.sent = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        page.sent.push(JSON.parse(f.payload));
      } catch {
        page.sent.push({ unparsable: String(f.payload) });
      }
    });
  });
  if (before) await before(page);
  await page.goto(url);
  await waitReady(page);
  return page;
}

export async function waitReady(page, timeout = WAIT_MS) {
  await page.waitForSelector('#layout[aria-busy="false"]', { timeout });
}

/**
 * The program (fenced) and a browser shared by a file's tests: started before
 * the first test, stopped after the last. The returned object holds `server`
 * and `browser` once they are up, and with `manifest` the program's parameter
 * manifest; with `when` false nothing is started.
 */
export function useRack({ manifest = false, when = true } = {}) {
  const app = {};
  before(async () => {
    if (!when) return;
    app.server = await startServer();
    app.browser = await launchBrowser();
    if (manifest) app.manifest = await getJson(`${app.server.url}api/params`);
  });
  after(async () => {
    await app.browser?.close();
    await app.server?.stop();
  });
  return app;
}

export async function getJson(url) {
  const res = await fetch(url, { cache: 'no-store' });
  if (!res.ok) throw new Error(`${url}: ${res.status}`);
  return res.json();
}

/** A plain client of the control protocol, recording every frame it receives. */
export async function wsClient(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const frames = [];
  const waiters = [];
  ws.on('message', (data) => {
    let f;
    try {
      f = JSON.parse(String(data));
    } catch {
      return;
    }
    frames.push(f);
    for (const w of [...waiters]) {
      if (w.test(f)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(f);
      }
    }
  });
  let id = 1000;
  const client = {
    frames,
    /** Resolves with the first frame (already received or coming) that passes `test`. */
    waitFor(test, timeout = WAIT_MS, from = 0) {
      const seen = frames.slice(from).find(test);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error('timed out waiting for a frame'));
        }, timeout);
        waiters.push(w);
      });
    },
    async request(op, fields = {}) {
      const myId = ++id;
      const mark = frames.length;
      ws.send(JSON.stringify({ op, ...fields, id: myId }));
      return client.waitFor((f) => f.id === myId || (f.type === 'error' && f.op === op), WAIT_MS, mark);
    },
    close() {
      ws.close();
    },
  };
  return client;
}

/** Every (unit, param, meta) of a manifest, in manifest order. */
export function manifestParams(manifest) {
  const out = [];
  for (const [unit, entry] of Object.entries(manifest.effects)) {
    const params = Array.isArray(entry.params) ? entry.params.map((p) => [p.name, p]) : Object.entries(entry.params);
    for (const [param, meta] of params) out.push({ unit, param, meta });
  }
  return out;
}

/** Whether a value lies inside a parameter's declared kind and range. */
export function inManifestRange(meta, value) {
  if (meta.type === 'bool') return typeof value === 'boolean';
  if (meta.type === 'enum') return meta.values.includes(value);
  if (typeof value !== 'number' || !Number.isFinite(value)) return false;
  if (meta.type === 'int' && !Number.isInteger(value)) return false;
  if (meta.min !== null && value < meta.min) return false;
  if (meta.max !== null && value > meta.max) return false;
  return true;
}

/** Reads what one parameter's control currently shows. */
export async function shownValue(page, unit, param) {
  return page.evaluate(
    ([u, p]) => {
      const el = document.querySelector(`[data-unit="${u}"][data-param="${p}"]`);
      if (!el) return { missing: true };
      if (el.matches('button[role="switch"]')) return { value: el.getAttribute('aria-checked') === 'false' };
      const knob = el.querySelector('[role="slider"]');
      if (knob) return { value: Number(knob.getAttribute('aria-valuenow')) };
      const sw = el.querySelector('[role="switch"]');
      if (sw) return { value: sw.getAttribute('aria-checked') === 'true' };
      const sel = el.querySelector('select');
      if (sel) return { value: sel.hasAttribute('data-numeric') ? Number(sel.value) : sel.value };
      const num = el.querySelector('input');
      if (num) return { value: num.value === '' ? null : Number(num.value) };
      return { missing: true };
    },
    [unit, param],
  );
}

/**
 * Opens the page with its WebSocket routed through `hooks`:
 * fromPage(message, toServer, toPage) → true when the test answered it itself;
 * fromServer(message, toPage) → true to hold a server frame back from the page
 * (it may send the page something else instead).
 * The returned page has `inject(text)` to send a frame as if from the server.
 */
export async function openRouted(browser, url, hooks = {}) {
  let route = null;
  const page = await openRack(browser, url, {
    before: (p) => p.routeWebSocket(/.*/, (ws) => {
      route = ws;
      const upstream = ws.connectToServer();
      if (hooks.fromServer) {
        upstream.onMessage((message) => {
          if (!hooks.fromServer(message, (m) => ws.send(m))) ws.send(message);
        });
      }
      ws.onMessage((message) => {
        if (hooks.fromPage && hooks.fromPage(message, (m) => upstream.send(m), (m) => ws.send(m))) return;
        upstream.send(message);
      });
    }),
  });
  page.inject = (text) => route.send(text);
  /** Closes the page's WebSocket as a server going away would; the page connects again through `hooks`. */
  page.dropConnection = () => route.close({ code: 1001, reason: 'going away' });
  return page;
}

const AXE = path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');

/**
 * Runs axe-core on the page as it is; returns the violations of impact
 * "serious" or "critical", each as "rule: target (summary)".
 */
export async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ content: fs.readFileSync(AXE, 'utf8') });
  }
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const out = [];
  for (const v of result.violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    for (const n of v.nodes) out.push(`${v.id}: ${n.target.join(' ')} (${(n.failureSummary || '').replace(/\s+/g, ' ').slice(0, 160)})`);
  }
  return out;
}
