// Velmora Karaoke rack page: loads the parameter manifest, connects to the rack
// server and draws what the server confirms. The page keeps no value of its
// own: controls ask, frames from the server decide what is shown. With the
// connection gone nothing is shown as live: the switch says "Disconnected",
// the meters are blank and the controls are inert until the next state frame.

import { Connection, ServerError, readable, resolveWsPort } from './connection.js';
import { MasterPanel } from './master.js';
import { Meters } from './meters.js';
import { Rack } from './rack.js';
import { PresetPicker } from './presets.js';
import { Devices } from './devices.js';
import { Diagnostics } from './diagnostics.js';
import { SongBar } from './song.js';
import { Pedals } from './pedals.js';
import { Capabilities } from './panel_host.js';
import { TakesPanel } from './takes.js';
import { Messages, sentence } from './messages.js';

const $ = (id) => document.getElementById(id);
const MANIFEST_RETRY_MS = 1000;

class App {
  constructor() {
    this.rack = new Rack(
      { engine: $('engine-controls'), rack: $('rack-units'), analysis: $('analysis-units'), singer: $('singer-controls') },
      (unit, param, value) => this.requestValue(unit, param, value),
    );
    this.meters = new Meters(document.querySelector('.app'));
    this.messages = new Messages($('toast'));
    this.shownPreset = null; // the preset on screen when the connection dropped
    this.caps = new Capabilities();
    this.inflight = new Map();
    this.status = { connected: true, running: false, offline: false, mics_on: true, engine: 'offline', latency_ms: 0, preset: '' };
    this.manifestText = '';
    this.conn = null;
    this.everConnected = false;
    // The panels' one view of the page: requests, capabilities, messages.
    const host = {
      request: (op, fields, options) => this.conn.request(op, fields, options),
      connected: () => this.conn !== null,
      caps: this.caps,
      report: (err) => this.report(err),
      toast: (kind, text, detail) => this.toast(kind, text, detail),
      notice: (text) => this.messages.show({ tone: 'info', text }),
    };
    this.presets = new PresetPicker(host);
    this.devices = new Devices({ ...host, status: () => this.status });
    this.diagnostics = new Diagnostics(host);
    this.song = new SongBar(host);
    this.pedals = new Pedals(host);
    this.takes = new TakesPanel({ ...host, status: () => this.status });
    this.master = new MasterPanel({
      ...host,
      status: () => this.status,
      setStatus: (next) => this.setStatus(next),
    });
    $('fold-all').addEventListener('click', () => {
      const fold = $('fold-all').getAttribute('aria-pressed') !== 'true';
      $('fold-all').setAttribute('aria-pressed', String(fold));
      $('fold-all').textContent = fold ? 'Open all' : 'Fold all';
      this.rack.foldAll(!fold);
    });
    $('go-rack').addEventListener('click', (ev) => {
      ev.preventDefault();
      this.song.giveWay(); // before the scroll is measured: its room goes with it
      $('rack').scrollIntoView({ block: 'start', behavior: 'smooth' });
      $('rack').focus({ preventScroll: true });
    });
    // What stays on screen at the top: scrolling and focus keep clear of it.
    const sticky = () => {
      const h = $('titlebar').offsetHeight + (getComputedStyle($('deck')).position === 'sticky' ? $('deck').offsetHeight : 0);
      document.documentElement.style.setProperty('--sticky-h', `${h}px`);
    };
    new ResizeObserver(sticky).observe($('deck'));
    window.addEventListener('resize', sticky);
    sticky();
  }

  async start() {
    this.meters.start();
    await this.loadManifest();
    const port = await resolveWsPort();
    this.conn = new Connection(port, {
      onOpen: () => this.onOpen(),
      onClose: () => this.onClose(),
      onFrame: (f) => this.onFrame(f),
    });
  }

  async fetchManifest() {
    const res = await fetch('/api/params', { cache: 'no-store' });
    if (!res.ok) throw new Error(`/api/params answered ${res.status}`);
    const text = await res.text();
    const manifest = JSON.parse(text);
    if (!manifest || typeof manifest !== 'object' || typeof manifest.effects !== 'object') throw new Error('not a manifest');
    return { text, manifest };
  }

  async loadManifest() {
    for (;;) {
      try {
        const { text, manifest } = await this.fetchManifest();
        this.applyManifest(text, manifest);
        return;
      } catch {
        this.banner('Waiting for the rack server…');
        await new Promise((r) => setTimeout(r, MANIFEST_RETRY_MS));
      }
    }
  }

  applyManifest(text, manifest) {
    if (text === this.manifestText) return;
    this.manifestText = text;
    this.manifest = manifest;
    this.rack.build(manifest);
    if (Array.isArray(manifest.presets)) this.presets.setNames(manifest.presets, null);
  }

  async onOpen() {
    this.link('live', 'Connected');
    this.banner('');
    if (this.everConnected) {
      // A restarted server may offer operations the last one lacked: ask again.
      this.caps.reset();
      for (const id of ['key-auto', 'key-swap', 'save-open']) $(id).hidden = false;
      this.diagnostics.offer();
      try {
        const { text, manifest } = await this.fetchManifest();
        this.applyManifest(text, manifest);
      } catch {
        // keep the rack drawn from the last manifest
      }
    }
    this.everConnected = true;
    try {
      await this.conn.request('hello');
    } catch (err) {
      this.report(err);
    }
    this.presets.refresh();
    this.devices.probe();
    this.song.probe();
    this.pedals.probe();
    this.takes.probe();
  }

  onClose() {
    this.link('lost', 'Reconnecting…');
    this.banner('Lost the connection to the rack. Reconnecting…');
    if (this.shownPreset === null) this.shownPreset = this.status.preset;
    this.inert(true);
    this.meters.clear();
    this.setStatus({ connected: false });
  }

  /** Makes every control inert (the connection is gone) or live again (a state frame came). */
  inert(on) {
    $('layout').setAttribute('aria-busy', String(on));
    $('layout').classList.toggle('is-stale', on);
    $('deck').classList.toggle('is-stale', on);
    for (const id of ['layout', 'presets', 'song']) $(id).inert = on;
    for (const id of ['mics', 'record']) $(id).disabled = on || (id === 'record' && !this.status.running);
    if (on) $('master').disabled = true;
  }

  /** After a reconnect: says so when the rack came back with another preset than the one shown. */
  noticePreset(preset) {
    const before = this.shownPreset;
    this.shownPreset = null;
    if (before === null || before === preset) return;
    const base = (n) => (n.endsWith('*') ? n.slice(0, -1) : n);
    const was = base(before);
    const shown = (n) => `“${this.presets.title(base(n))}”${n.endsWith('*') ? ' (edited)' : ''}`;
    const action = was && was !== base(preset) ? { label: `Load ${this.presets.title(was)}`, run: () => this.presets.load(was) } : null;
    this.messages.show({
      tone: 'info',
      text: `The rack came back with ${shown(preset)}; this page was showing ${shown(before)}.`,
      action,
    });
  }

  onFrame(frame) {
    switch (frame.type) {
      case 'state':
        this.applyState(frame);
        break;
      case 'param':
        if (typeof frame.effect === 'string' && typeof frame.param === 'string') {
          this.rack.show(frame.effect, frame.param, frame.value);
        }
        break;
      case 'meters':
        this.applyMeters(frame);
        break;
      case 'mics':
        if (typeof frame.on === 'boolean') this.setStatus({ mics_on: frame.on });
        break;
      case 'presets':
        this.presets.applyFrame(frame);
        break;
      case 'song':
      case 'song_progress':
        this.song.applyFrame(frame);
        break;
      case 'vst':
        this.pedals.applyFrame(frame);
        break;
      case 'take':
        this.takes.applyFrame(frame);
        break;
      default:
        break; // replies and frames this page does not draw
    }
  }

  applyState(frame) {
    const doc = frame.state;
    if (doc && typeof doc === 'object' && doc.effects && typeof doc.effects === 'object') {
      this.rack.showState(doc.effects);
    }
    const next = {};
    for (const key of ['running', 'offline', 'mics_on']) if (typeof frame[key] === 'boolean') next[key] = frame[key];
    if (typeof frame.engine === 'string') next.engine = frame.engine;
    if (typeof frame.latency_ms === 'number') next.latency_ms = frame.latency_ms;
    if (typeof frame.preset === 'string') next.preset = frame.preset;
    if (typeof frame.adaptive === 'boolean') this.song.showAuto(frame.adaptive);
    if ('error' in frame) this.diagnostics.showLastError(frame.error);
    next.connected = true;
    if (typeof next.preset === 'string') this.noticePreset(next.preset);
    this.setStatus(next);
    this.inert(false);
    $('master').disabled = !this.caps.offers('master');
    if (typeof frame.mics_on === 'boolean' && this.caps.offers('mics')) $('mics').hidden = false;
  }

  applyMeters(frame) {
    // Until a state frame says what the rack is, nothing is drawn as live.
    if (this.status.connected === false) return;
    this.meters.push(frame);
    this.song.applyMeters(frame);
    const next = {};
    if (typeof frame.running === 'boolean') next.running = frame.running;
    if (typeof frame.mics_on === 'boolean') next.mics_on = frame.mics_on;
    if (typeof frame.engine === 'string') next.engine = frame.engine;
    if (typeof frame.preset === 'string') next.preset = frame.preset;
    this.setStatus(next);
    const eff = this.meters.effectiveMode() ?? this.diagnostics.effective;
    const el = document.querySelector('[data-effective-mode]');
    if (el) {
      const text = eff ? `now ${eff.replace(/_/g, ' ')}` : '';
      if (el.textContent !== text) el.textContent = text;
    }
  }

  setStatus(next) {
    const before = this.status;
    this.status = { ...before, ...next };
    const s = this.status;
    if (next.running === true) this.master.fence = '';
    if (s.preset !== before.preset) this.presets.showCurrent(s.preset);
    this.master.draw();
    this.takes.draw();
  }

  /** Asks for one value; one request per control in flight, the latest wish queued. */
  requestValue(unit, param, value) {
    if (!this.conn || !this.conn.open || this.status.connected === false) {
      this.messages.show({ tone: 'error', text: 'Not connected to the rack: nothing was changed.' });
      return;
    }
    const key = `${unit}\u0000${param}`;
    let slot = this.inflight.get(key);
    if (!slot) this.inflight.set(key, (slot = { busy: false, next: undefined }));
    if (slot.busy) {
      slot.next = value;
      return;
    }
    const send = (v) => {
      slot.busy = true;
      const req = param === 'bypass'
        ? this.conn.request('bypass', { effect: unit, value: v })
        : this.conn.request('set', { effect: unit, param, value: v });
      req
        .then((reply) => {
          if ('value' in reply) this.rack.show(unit, param, reply.value);
          this.rack.showError(unit, '');
        })
        .catch((err) => {
          slot.next = undefined;
          if (!(err instanceof ServerError)) return;
          const meta = this.rack.metaOf(unit, param);
          const text = readable(err);
          this.rack.flash(unit, param);
          if (!this.rack.showError(unit, `${meta?.label || param}: ${text}`)) this.toast(err.kind, text);
        })
        .finally(() => {
          slot.busy = false;
          if (slot.next !== undefined) {
            const n = slot.next;
            slot.next = undefined;
            send(n);
          }
        });
    };
    send(value);
  }

  report(err) {
    if (err instanceof ServerError) this.toast(err.kind, readable(err));
  }

  /** One message: with a kind it is a failure (red), without one good news. */
  toast(kind, text, detail = '') {
    if (!kind) {
      this.messages.show({ tone: 'ok', text: sentence(text), detail });
      return;
    }
    // A refusal that names the device settings offers the way there.
    const action = /device settings/.test(text) && this.caps.offers('devices')
      ? { label: 'Device settings', run: () => $('devices-open').click() }
      : null;
    this.messages.failure(kind, text, action);
  }

  link(state, text) {
    const el = $('link');
    el.dataset.state = state;
    el.textContent = text;
  }

  banner(text) {
    const el = $('banner');
    el.textContent = text;
    el.hidden = !text;
  }
}

const app = new App();
window.addEventListener('error', (ev) => console.warn('velmora:', ev.message));
app.start().catch((err) => console.warn('velmora: start failed', err));
