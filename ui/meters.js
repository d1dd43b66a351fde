// The meter panel: peaks with their hold lines and clip lights, gain
// reduction, xruns and the pitch readout, drawn from the latest meter frame
// once per animation frame. Only transforms and changed text are written, so
// the meters never force a layout. Every peak bar has the same length on one
// dB scale (FLOOR_DB..0); values above 0 dBFS read with their sign.

const FLOOR_DB = -60;
const GR_RANGE_DB = 20;
const FALL_DB_PER_S = 24; // how fast a bar falls back after a peak
const CLIP_HOLD_MS = 1200;
const PEAK_HOLD_MS = 1500; // how long the hold line stays before it falls
const INPUT_CLIP = 0.999; // an input peak at full scale lights its clip light
const XRUN_WARN_MS = 8000; // how long a rise in xruns stays announced
const SCALE_TICKS = [-48, -36, -24, -12, 0];
const NOTE_RE = /^[A-G][#b♯♭]?-?\d*$/;

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function peakDb(peak) {
  const p = num(peak);
  return p > 0 ? 20 * Math.log10(p) : -Infinity;
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

/** A horizontal bar with a falling display level. */
class Bar {
  constructor(root, kind) {
    this.fill = root.querySelector('.bar-fill');
    this.text = root.querySelector('.bar-text');
    this.root = root;
    this.kind = kind; // 'peak' or 'gr'
    this.hold = root.querySelector('.bar-hold');
    this.shown = 0;
    this.target = 0;
    this.held = 0;
    this.heldUntil = 0;
    this.aria = null;
    this.blank = false;
  }

  /** No reading at all (the connection is gone): an empty bar and a dash. */
  clear() {
    this.blank = true;
    this.value = undefined;
    this.target = 0;
    this.shown = 0;
    this.held = 0;
  }

  set(value) {
    this.blank = false;
    this.value = value;
    this.target = this.kind === 'peak'
      ? Math.max(0, Math.min(1, (peakDb(value) - FLOOR_DB) / -FLOOR_DB))
      : Math.max(0, Math.min(1, num(value) / GR_RANGE_DB));
  }

  draw(dt, now = performance.now()) {
    const fall = (FALL_DB_PER_S / (this.kind === 'peak' ? -FLOOR_DB : GR_RANGE_DB)) * dt;
    this.shown = this.target >= this.shown ? this.target : Math.max(this.target, this.shown - fall);
    const transform = `scaleX(${(1 - this.shown).toFixed(3)})`;
    if (transform !== this.transform) {
      this.transform = transform;
      this.fill.style.transform = transform;
    }
    if (this.hold) {
      if (this.target >= this.held) {
        this.held = this.target;
        this.heldUntil = now + PEAK_HOLD_MS;
      } else if (now > this.heldUntil) {
        this.held = Math.max(this.target, this.held - fall);
      }
      const at = `translateX(${(this.held * 100).toFixed(1)}%)`;
      if (at !== this.holdAt) {
        this.holdAt = at;
        this.hold.style.transform = at;
        this.hold.classList.toggle('is-idle', this.held <= 0.001);
      }
    }
    let label;
    let aria;
    if (this.blank) {
      label = '—';
      aria = this.kind === 'peak' ? FLOOR_DB : 0;
    } else if (this.kind === 'peak') {
      const db = peakDb(this.value);
      label = db === -Infinity || db < FLOOR_DB ? '−∞' : db >= 0.05 ? `+${db.toFixed(1)}` : `${db.toFixed(1)}`;
      aria = db === -Infinity ? FLOOR_DB : Math.max(FLOOR_DB, Math.round(db));
    } else {
      label = `${num(this.value).toFixed(1)}`;
      aria = Math.round(num(this.value) * 10) / 10;
    }
    setText(this.text, label);
    if (aria !== this.aria) {
      this.aria = aria;
      this.root.setAttribute('aria-valuenow', String(aria));
    }
  }
}

export class Meters {
  /** root: the element holding the meter markup of index.html. */
  constructor(root) {
    this.root = root;
    this.bars = {};
    for (const el of root.querySelectorAll('[data-meter]')) {
      const key = el.getAttribute('data-meter');
      this.bars[key] = new Bar(el, el.getAttribute('data-kind') || 'peak');
    }
    this.clipLed = root.querySelector('[data-clip]');
    this.xruns = root.querySelector('[data-xruns]');
    this.inputMode = root.querySelector('[data-input-effective]');
    this.note = root.querySelector('[data-note]');
    this.hz = root.querySelector('[data-hz]');
    this.needle = root.querySelector('[data-needle]');
    this.cents = root.querySelector('[data-cents]');
    this.key = root.querySelector('[data-key]');
    this.bpm = root.querySelector('[data-bpm]');
    this.keySource = root.querySelector('[data-key-source]');
    this.compRow = root.querySelector('[data-comp-row]');
    this.inputClips = [...root.querySelectorAll('[data-clip-in]')].map((el) => ({ el, key: el.getAttribute('data-clip-in'), until: 0 }));
    this.tuner = root.querySelector('[data-tuner]');
    this.xrunWarn = root.querySelector('#xrun-warn');
    this.xrunSeen = null;
    this.xrunUntil = 0;
    for (const scale of root.querySelectorAll('[data-scale]')) {
      for (const db of SCALE_TICKS) {
        const tick = document.createElement('span');
        tick.className = 'tick';
        tick.style.left = `${((db - FLOOR_DB) / -FLOOR_DB) * 100}%`;
        tick.textContent = db === 0 ? '0' : String(db);
        scale.append(tick);
      }
    }
    this.frame = null;
    this.dirty = false;
    this.clipUntil = 0;
    this.last = performance.now();
    this.running = false;
  }

  /** Takes one meter frame; drawing happens on the next animation frame. */
  push(frame) {
    this.frame = frame;
    this.dirty = true;
    const now = performance.now();
    if (frame.clip === true) this.clipUntil = now + CLIP_HOLD_MS;
    for (const c of this.inputClips) if (num(frame[`${c.key}_peak`]) >= INPUT_CLIP) c.until = now + CLIP_HOLD_MS;
    const xruns = Math.max(0, Math.trunc(num(frame.xruns)));
    // A rise is announced; the count a session starts with is only shown.
    if (this.xrunSeen !== null && xruns > this.xrunSeen) {
      this.xrunUntil = now + XRUN_WARN_MS;
      this.xrunRise = (this.xrunRise || 0) + (xruns - this.xrunSeen);
    }
    this.xrunSeen = xruns;
  }

  /** The connection is gone: every reading is blanked until the next frame. */
  clear() {
    this.frame = null;
    this.xrunSeen = null;
    this.xrunUntil = 0;
    this.xrunRise = 0;
    this.clipUntil = 0;
    for (const c of this.inputClips) c.until = 0;
    for (const bar of Object.values(this.bars)) bar.clear();
    setText(this.xruns, '—');
    setText(this.note, '—');
    setText(this.hz, 'no pitch');
    setText(this.cents, '');
  }

  /** Whether the last frame carried an effective input mode. */
  effectiveMode() {
    const f = this.frame;
    return f && typeof f.input_mode_effective === 'string' ? f.input_mode_effective : null;
  }

  start() {
    if (this.running) return;
    this.running = true;
    const tick = (now) => {
      const dt = Math.min(0.25, (now - this.last) / 1000);
      this.last = now;
      try {
        this.draw(now, dt);
      } catch (err) {
        console.warn('velmora: meter draw failed', err);
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  draw(now, dt) {
    const f = this.frame;
    if (f && this.dirty) {
      this.dirty = false;
      this.bars.mic1?.set(f.mic1_peak);
      this.bars.mic2?.set(f.mic2_peak);
      this.bars.out?.set(f.out_peak);
      this.bars.limit?.set(f.limit_gr_db);
      const hasComp = typeof f.comp_gr_db === 'number';
      this.bars.comp?.set(hasComp ? f.comp_gr_db : 0);
      if (this.compRow) this.compRow.classList.toggle('is-absent', !hasComp);
      setText(this.xruns, String(Math.max(0, Math.trunc(num(f.xruns)))));
      const mode = this.effectiveMode();
      if (this.inputMode) setText(this.inputMode, mode ? mode.replace(/_/g, ' ') : '');
      this.drawPitch(f);
      this.drawSong(f);
    }
    for (const bar of Object.values(this.bars)) bar.draw(dt, now);
    for (const c of this.inputClips) {
      const lit = now < c.until;
      if (c.el.classList.contains('is-lit') !== lit) {
        c.el.classList.toggle('is-lit', lit);
        c.el.setAttribute('aria-label', `${c.key === 'mic1' ? 'Microphone 1' : 'Microphone 2'} ${lit ? 'clipping' : 'not clipping'}`);
      }
    }
    if (this.xrunWarn) {
      const warn = now < this.xrunUntil;
      if (this.xrunWarn.hidden === warn) this.xrunWarn.hidden = !warn;
      if (!warn) this.xrunRise = 0;
      else setText(this.xrunWarn, `Audio dropouts: ${this.xrunRise} just now (${this.xrunSeen} in all). A larger block size in Device settings may help.`);
    }
    if (this.clipLed) {
      const lit = now < this.clipUntil;
      if (this.clipLed.classList.contains('is-lit') !== lit) {
        this.clipLed.classList.toggle('is-lit', lit);
        this.clipLed.setAttribute('aria-label', lit ? 'Output clipping' : 'No clipping');
      }
    }
  }

  drawPitch(f) {
    const voiced = f.voiced === true && typeof f.note === 'string' && NOTE_RE.test(f.note);
    const cents = Math.max(-50, Math.min(50, num(f.cents)));
    setText(this.note, voiced ? f.note : '—');
    setText(this.hz, voiced && num(f.pitch_hz) > 0 ? `${num(f.pitch_hz).toFixed(1)} Hz` : 'no pitch');
    setText(this.cents, voiced ? `${cents >= 0 ? '+' : '−'}${Math.abs(cents).toFixed(0)} ct` : '');
    // The tuner shows only once a note was heard: an idle needle is no use to anyone.
    if (voiced && this.tuner && this.tuner.hidden) this.tuner.hidden = false;
    if (this.needle) {
      this.needle.style.transform = `rotate(${voiced ? (cents * 0.9).toFixed(1) : 0}deg)`;
      this.needle.classList.toggle('is-idle', !voiced);
      this.needle.classList.toggle('is-in-tune', voiced && Math.abs(cents) <= 10);
    }
  }

  drawSong(f) {
    if (typeof f.key === 'string' && typeof f.scale === 'string') {
      setText(this.key, `${f.key} ${f.scale.replace(/_/g, ' ')}`);
    }
    if (typeof f.bpm === 'number' && Number.isFinite(f.bpm)) setText(this.bpm, `${f.bpm.toFixed(0)} BPM`);
    if (typeof f.key_source === 'string') setText(this.keySource, f.key_source === 'auto' ? 'auto key' : 'manual key');
  }
}
