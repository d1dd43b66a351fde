// The meter panel: peaks, gain reduction, xruns and the pitch readout, drawn
// from the latest meter frame once per animation frame. Only transforms and
// changed text are written, so the meters never force a layout.

const FLOOR_DB = -60;
const GR_RANGE_DB = 20;
const FALL_DB_PER_S = 24; // how fast a bar falls back after a peak
const CLIP_HOLD_MS = 1200;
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
    this.shown = 0;
    this.target = 0;
    this.aria = null;
  }

  set(value) {
    this.value = value;
    this.target = this.kind === 'peak'
      ? Math.max(0, Math.min(1, (peakDb(value) - FLOOR_DB) / -FLOOR_DB))
      : Math.max(0, Math.min(1, num(value) / GR_RANGE_DB));
  }

  draw(dt) {
    const fall = (FALL_DB_PER_S / (this.kind === 'peak' ? -FLOOR_DB : GR_RANGE_DB)) * dt;
    this.shown = this.target >= this.shown ? this.target : Math.max(this.target, this.shown - fall);
    const transform = `scaleX(${(1 - this.shown).toFixed(3)})`;
    if (transform !== this.transform) {
      this.transform = transform;
      this.fill.style.transform = transform;
    }
    let label;
    let aria;
    if (this.kind === 'peak') {
      const db = peakDb(this.value);
      label = db === -Infinity || db < FLOOR_DB ? '−∞' : `${db.toFixed(1)}`;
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
    if (frame.clip === true) this.clipUntil = performance.now() + CLIP_HOLD_MS;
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
    for (const bar of Object.values(this.bars)) bar.draw(dt);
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
