// The song bar: choose a backing track (song_loader.js), play, pause, seek,
// loop and eject it, and see and set the key it drives (song_keys.js).
// Everything drawn comes from the server's song, status and meter frames; the
// bar hides when the server has no song operations.

import { ServerError } from './connection.js';
import { SongLoader } from './song_loader.js';
import { SongKeys } from './song_keys.js';

const $ = (id) => document.getElementById(id);
// While a track plays on a running engine the position is asked for this
// often, unless a song frame brought it just now. (With the engine stopped
// nothing renders, so the position cannot move.)
const POLL_MS = 1000;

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
    this.busy = false;
    this.seeking = false;
    this.seekSent = false;
    this.heard = 0;
    this.running = false;
    // The panel under the bar: null follows the bar's state, true or false is the singer's choice.
    this.panelChoice = null;
    this.openedAt = 0;
    this.keys = new SongKeys(host);
    this.loader = new SongLoader(host, (busy) => {
      this.busy = busy;
      this.drawLoader();
    });
    $('song-play').addEventListener('click', () => this.act(this.transport?.playing ? 'pause' : 'play'));
    $('song-loop').addEventListener('click', () => this.act('loop', !(this.transport?.loop === true)));
    $('song-unload').addEventListener('click', () => this.act('unload'));
    $('song-open').addEventListener('click', () => {
      this.panelChoice = $('song-open').getAttribute('aria-expanded') !== 'true';
      this.drawPanel();
    });
    this.section.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && !$('song-panel').hidden && !this.busy) {
        this.panelChoice = false;
        this.drawPanel();
        $('song-open').focus();
      }
    });
    // Opened by itself, the panel gives way as soon as the singer turns to the
    // rest of the page: a scroll, or a tap or focus below the deck while it
    // lies over the page. Opened by itself at the top of the page, it first
    // takes its own room there (#song-room), so it covers nothing.
    addEventListener('scroll', () => {
      if (Math.abs(scrollY - this.openedAt) > 48) this.giveWay();
    }, { passive: true });
    const home = this.section.closest('.deck') ?? this.section;
    for (const type of ['pointerdown', 'focusin']) {
      document.addEventListener(type, (ev) => {
        if (!home.contains(ev.target) && $('song-room').hidden) this.giveWay();
      });
    }
    new ResizeObserver(() => this.drawRoom()).observe($('song-panel'));
    // The loader shows and hides its parts itself; the panel follows them.
    new MutationObserver(() => this.drawPanel()).observe($('song-panel'), { subtree: true, childList: true, attributeFilter: ['hidden'] });
    $('song-change').addEventListener('click', () => {
      const open = $('song-change').getAttribute('aria-expanded') !== 'true';
      $('song-change').setAttribute('aria-expanded', String(open));
      this.drawLoader();
      if (open) $('song-path').focus();
    });
    const seek = $('song-seek');
    seek.addEventListener('input', () => {
      this.seeking = true;
      this.drawTime(Number(seek.value));
    });
    seek.addEventListener('change', () => this.act('seek', Number(seek.value)));
    // A drag that ends where it began sends no seek: the frames draw again.
    const settle = () => {
      if (this.seeking && !this.seekSent && this.transport) {
        this.seeking = false;
        this.drawTransport(this.transport);
      }
    };
    seek.addEventListener('pointerup', () => setTimeout(settle, 0));
    seek.addEventListener('blur', settle);
  }

  /** Asks for the song status once connected; hides the bar when unsupported. */
  async probe() {
    if (!this.host.caps.offers('song_status')) return;
    try {
      const reply = await this.host.request('song_status');
      this.section.hidden = false;
      this.applyFrame(reply);
      this.keys.probe();
      this.loader.probe();
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('song_status');
        this.section.hidden = true;
      }
    }
  }

  /** Draws a "song", "song_status" or "song_progress" frame. */
  applyFrame(frame) {
    if (!frame || typeof frame !== 'object') return;
    if (frame.type === 'song_progress') return this.loader.showProgress(frame);
    const t = typeof frame.transport === 'object' && frame.transport ? frame.transport : null;
    if (t && typeof t.loaded === 'boolean') {
      this.heard = performance.now();
      this.drawTransport(t);
    }
    this.keys.apply(frame.readout);
  }

  /** The meter frame carries the song readout among its own fields, and whether audio runs. */
  applyMeters(frame) {
    this.keys.apply(frame);
    if (typeof frame.running === 'boolean' && frame.running !== this.running) {
      this.running = frame.running;
      this.poll();
    }
  }

  /** The state frame says whether the key follows the song. */
  showAuto(on) {
    this.keys.showAuto(on);
  }

  drawTransport(t) {
    const was = this.transport;
    this.transport = t;
    const loaded = t.loaded === true;
    if (was?.loaded !== loaded || was?.path !== t.path) {
      $('song-change').setAttribute('aria-expanded', 'false');
      this.panelChoice = null;
    }
    this.drawLoader();
    $('song-deck').hidden = !loaded;
    for (const id of ['song-actions', 'song-seek-row']) $(id).hidden = !loaded;
    $('song-none').hidden = loaded;
    this.section.dataset.loaded = String(loaded);
    const name = typeof t.path === 'string' ? t.path.split(/[\\/]/).pop() : '';
    $('song-name').textContent = name || 'Backing track';
    $('song-name').title = typeof t.path === 'string' ? t.path : '';
    $('song-backend').textContent = typeof t.backend === 'string' && t.backend ? `read by ${t.backend}` : '';
    const play = $('song-play');
    play.setAttribute('aria-label', t.playing ? 'Pause the backing track' : 'Play the backing track');
    play.dataset.playing = String(t.playing === true);
    $('song-loop').setAttribute('aria-pressed', String(t.loop === true));
    const seek = $('song-seek');
    const length = typeof t.duration_s === 'number' && t.duration_s > 0 ? t.duration_s : 0;
    seek.max = String(length);
    seek.disabled = !loaded || length === 0;
    if (!this.seeking) {
      seek.value = String(typeof t.position_s === 'number' ? t.position_s : 0);
      this.drawTime(Number(seek.value));
    }
    this.poll();
  }

  /** The chooser shows while nothing is loaded, while loading, and when asked for. */
  drawLoader() {
    const loaded = this.transport?.loaded === true;
    const asked = $('song-change').getAttribute('aria-expanded') === 'true';
    $('song-form').hidden = loaded && !asked && !this.busy;
    this.drawPanel();
  }

  /**
   * The chooser, the transport's second row, the key picker and a refusal's
   * details open in a panel under the bar, so the pinned bar stays one row.
   * It opens by itself while a load runs or failed, and while nothing is
   * loaded and the library has songs to offer; otherwise when asked.
   */
  drawPanel() {
    const panel = $('song-panel');
    const loaded = this.transport?.loaded === true;
    const forced = this.busy || !$('song-error').hidden || !$('song-progress').hidden;
    const offer = !loaded;
    const open = forced || (this.panelChoice ?? ($('song-change').getAttribute('aria-expanded') === 'true' || offer));
    if (panel.hidden === open) {
      panel.hidden = !open;
      this.openedAt = scrollY;
    }
    // With nothing loaded the open panel is the bar itself: its toggle comes back once it gives way.
    const toggle = !loaded && open;
    if ($('song-open').hidden !== toggle) $('song-open').hidden = toggle;
    const word = open ? 'true' : 'false';
    if ($('song-open').getAttribute('aria-expanded') !== word) $('song-open').setAttribute('aria-expanded', word);
    this.drawRoom();
  }

  /** Closes the panel if it opened by itself (the singer turned to the page). */
  giveWay() {
    if (this.panelChoice === null && !$('song-panel').hidden) {
      this.panelChoice = false;
      this.drawPanel();
    }
  }

  /** The room under the deck that a panel opened by itself at the top of the page takes. */
  drawRoom() {
    const panel = $('song-panel');
    const room = $('song-room');
    const take = !panel.hidden && this.panelChoice === null && this.openedAt < 1;
    if (room.hidden === take) room.hidden = !take;
    if (take) room.style.height = `${panel.offsetHeight}px`;
  }

  drawTime(position) {
    const length = this.transport?.duration_s;
    const text = `${clock(position)} / ${clock(length)}`;
    $('song-time').textContent = text;
    $('song-seek').setAttribute('aria-valuetext', `${clock(position)} of ${clock(length)}`);
  }

  /** While playing, asks for the position once a second when no song frame brought it. */
  poll() {
    if (this.pollTimer || !this.transport?.playing || !this.running) return;
    this.pollTimer = setTimeout(async () => {
      this.pollTimer = null;
      if (!this.transport?.playing || !this.running) return;
      if (!this.busy && !this.seeking && !document.hidden && performance.now() - this.heard >= POLL_MS * 0.9) {
        try {
          this.applyFrame(await this.host.request('song_status'));
        } catch {
          // the next song frame or poll tries again
        }
      }
      this.poll();
    }, POLL_MS);
  }

  async act(action, value) {
    if (action === 'seek') this.seekSent = true;
    try {
      const reply = await this.host.request('song_transport', value === undefined ? { action } : { action, value });
      this.seeking = this.seekSent = false;
      if (reply && typeof reply.loaded === 'boolean') this.drawTransport(reply);
    } catch (err) {
      this.seeking = this.seekSent = false;
      if (this.transport) this.drawTransport(this.transport);
      this.host.report(err);
    }
  }
}
