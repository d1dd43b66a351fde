// The song bar: load a backing track by path, play, pause, loop and unload it,
// and pin or free the key. Everything drawn comes from the server's song and
// status frames; the bar hides when the server has no song operations.

import { ServerError } from './connection.js';

const $ = (id) => document.getElementById(id);

function clock(s) {
  const v = typeof s === 'number' && Number.isFinite(s) && s > 0 ? s : 0;
  const m = Math.floor(v / 60);
  return `${m}:${String(Math.floor(v % 60)).padStart(2, '0')}`;
}

export class SongBar {
  constructor(host) {
    this.host = host;
    this.section = $('song');
    this.transport = null;
    $('song-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.load($('song-path').value.trim());
    });
    $('song-play').addEventListener('click', () => this.act(this.transport?.playing ? 'pause' : 'play'));
    $('song-loop').addEventListener('click', () => this.act('loop', !(this.transport?.loop === true)));
    $('song-unload').addEventListener('click', () => this.act('unload'));
    $('key-auto').addEventListener('click', () => this.keyOp('key_auto', { on: $('key-auto').getAttribute('aria-checked') !== 'true' }));
    $('key-swap').addEventListener('click', () => this.keyOp('key_swap', {}));
  }

  /** Asks for the song status once connected; hides the bar when unsupported. */
  async probe() {
    if (!this.host.caps.offers('song_status')) return;
    try {
      const reply = await this.host.request('song_status');
      this.section.hidden = false;
      this.applyFrame(reply);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('song_status');
        this.section.hidden = true;
      }
    }
  }

  /** Draws a "song" or "song_status" frame. */
  applyFrame(frame) {
    const t = frame && typeof frame.transport === 'object' && frame.transport ? frame.transport : null;
    if (t) this.drawTransport(t);
    const r = frame && typeof frame.readout === 'object' && frame.readout ? frame.readout : null;
    if (r && typeof r.adaptive === 'boolean') this.showAuto(r.adaptive);
  }

  /** The state frame says whether the key follows the song. */
  showAuto(on) {
    $('key-auto').setAttribute('aria-checked', String(on));
  }

  drawTransport(t) {
    this.transport = t;
    const loaded = t.loaded === true;
    $('song-form').hidden = loaded;
    $('song-deck').hidden = !loaded;
    const name = typeof t.path === 'string' ? t.path.split(/[\\/]/).pop() : '';
    $('song-name').textContent = name || 'Backing track';
    $('song-time').textContent = `${clock(t.position_s)} / ${clock(t.duration_s)}`;
    const play = $('song-play');
    play.setAttribute('aria-label', t.playing ? 'Pause the backing track' : 'Play the backing track');
    play.dataset.playing = String(t.playing === true);
    $('song-loop').setAttribute('aria-pressed', String(t.loop === true));
  }

  async load(path) {
    if (!path) return;
    const button = $('song-load');
    button.disabled = true;
    button.textContent = 'Loading…';
    try {
      await this.host.request('song_load', { path });
    } catch (err) {
      this.host.report(err);
    } finally {
      button.disabled = false;
      button.textContent = 'Load';
    }
  }

  async act(action, value) {
    try {
      const reply = await this.host.request('song_transport', value === undefined ? { action } : { action, value });
      if (reply && typeof reply.loaded === 'boolean') this.drawTransport(reply);
    } catch (err) {
      this.host.report(err);
    }
  }

  async keyOp(op, fields) {
    try {
      const reply = await this.host.request(op, fields);
      if (op === 'key_auto' && typeof reply.on === 'boolean') this.showAuto(reply.on);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) $(op === 'key_auto' ? 'key-auto' : 'key-swap').hidden = true;
      else this.host.report(err);
    }
  }
}
