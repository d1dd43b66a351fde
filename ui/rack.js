// Builds the rack from the parameter manifest: the singer's few controls, the
// engine section, every unit of the rack in signal order with its bypass and
// controls, and the analysis groups. Keeps the map from (unit, param) to the
// controls drawing it (a parameter of the singer's card has two).

import { createControl, h } from './controls.js';
import { wellTyped } from './taper.js';

const FOLD_KEY = 'velmora.folded';

/** Engine parameters in the order a singer looks for them; others follow. */
const ENGINE_ORDER = ['mic1_gain', 'mic2_gain', 'input_mode', 'limiter_on', 'pdc', 'autotune_scope', 'blocksize', 'samplerate'];

/** The controls a singer reaches for, in the order they are shown; `when` shows one only for a value of another. */
const SINGER = [
  { unit: 'engine', param: 'mic1_gain', label: 'Mic 1 level' },
  { unit: 'engine', param: 'mic2_gain', label: 'Mic 2 level' },
  { unit: 'echo', param: 'mix', label: 'Echo amount' },
  { unit: 'echo', param: 'time_ms', label: 'Echo time', when: ['mode', 'ms'] },
  { unit: 'echo', param: 'division', label: 'Echo time', when: ['mode', 'sync'] },
  { unit: 'reverb', param: 'wet', label: 'Reverb amount' },
  { unit: 'autotune', param: 'key', label: 'Key' },
  { unit: 'autotune', param: 'scale', label: 'Scale' },
];

/** Block sizes the device settings offer, in frames. */
export const BLOCK_SIZES = [32, 64, 128, 256, 512, 1024];
/** Sample rates offered when the driver cannot be asked. */
export const COMMON_RATES = [44100, 48000, 88200, 96000];

/** The autotune's parameters that the live rack acts on: they carry the song's key. */
const KEY_CARRIERS = new Set(['key', 'scale']);

/** Text of a block size with the time one block lasts at `rate`. */
export function blockText(frames, rate) {
  return rate > 0 ? `${frames} · ${((frames / rate) * 1000).toFixed(1)} ms` : String(frames);
}

/** Text of a sample rate in kHz. */
export function rateText(rate) {
  return `${(rate / 1000).toFixed(rate % 1000 ? 1 : 0)} kHz`;
}

function paramEntries(entry) {
  // The manifest lists parameters as a name → metadata map; tolerate a list of named entries.
  const params = entry && entry.params;
  if (Array.isArray(params)) return params.filter((p) => p && typeof p.name === 'string').map((p) => [p.name, p]);
  if (params && typeof params === 'object') return Object.entries(params).filter(([, m]) => m && typeof m === 'object');
  return [];
}

export class Rack {
  /**
   * roots: { engine, rack, analysis } container elements.
   * request(unit, param, value): asks the server for a value.
   */
  constructor(roots, request) {
    this.copies = [];
    this.roots = roots;
    this.request = request;
    this.controls = new Map();
    this.cards = new Map();
    this.meta = new Map();
    this.values = new Map();
  }

  key(unit, param) {
    return `${unit}\u0000${param}`;
  }

  /** Draws every unit and parameter of the manifest; replaces what was there. */
  build(manifest) {
    this.controls.clear();
    this.cards.clear();
    this.meta.clear();
    const effects = manifest && typeof manifest.effects === 'object' && manifest.effects ? manifest.effects : {};
    const names = Object.keys(effects);
    const rackOrder = Array.isArray(manifest.rack_order) ? manifest.rack_order.filter((n) => n in effects) : [];
    const chainOrder = Array.isArray(manifest.chain_order) ? manifest.chain_order : [];
    for (const root of Object.values(this.roots)) root.replaceChildren();

    if (effects.engine) this.buildEngine(effects.engine);
    if (this.roots.singer) this.buildSinger(effects);
    let step = 0;
    for (const name of rackOrder) this.roots.rack.append(this.unitCard(name, effects[name], ++step));
    if (chainOrder.includes('limiter')) this.roots.rack.append(this.limiterCard());
    for (const name of names) {
      if (name === 'engine' || rackOrder.includes(name)) continue;
      this.roots.analysis.append(this.unitCard(name, effects[name], 0));
    }
    this.roots.analysis.closest('section')?.toggleAttribute('hidden', this.roots.analysis.childElementCount === 0);
  }

  register(unit, param, meta, control) {
    const k = this.key(unit, param);
    this.meta.set(k, meta);
    if (!this.controls.has(k)) this.controls.set(k, []);
    this.controls.get(k).push(control);
    if (this.values.has(k)) control.show(this.values.get(k));
  }

  /** The singer's card: second controls of the few parameters a singer reaches for. */
  buildSinger(effects) {
    this.copies = [];
    for (const pick of SINGER) {
      const entry = effects[pick.unit];
      const meta = entry ? new Map(paramEntries(entry)).get(pick.param) : null;
      if (!meta || (Array.isArray(entry.pending) && entry.pending.includes(pick.param))) continue;
      const control = createControl({
        unit: pick.unit,
        param: pick.param,
        meta,
        title: '',
        label: pick.label,
        // Named after its place in the rack too, so both controls answer to the same words.
        spokenAs: `${pick.label} (${entry.title || pick.unit} ${meta.label || pick.param})`,
        copy: true,
        request: (v) => this.request(pick.unit, pick.param, v),
      });
      control.el.classList.add(`fam-${String(entry.family || 'engine').replace(/[^a-z]/g, '')}`);
      if (pick.when) {
        this.copies.push({ el: control.el, unit: pick.unit, when: pick.when });
        control.el.hidden = true;
      }
      this.register(pick.unit, pick.param, meta, control);
      this.roots.singer.append(control.el);
    }
    for (const c of this.copies) {
      const v = this.values.get(this.key(c.unit, c.when[0]));
      if (v !== undefined) c.el.hidden = v !== c.when[1];
    }
  }

  buildEngine(entry) {
    const params = new Map(paramEntries(entry));
    const order = [...ENGINE_ORDER.filter((n) => params.has(n)), ...[...params.keys()].filter((n) => !ENGINE_ORDER.includes(n))];
    const pending = new Set(Array.isArray(entry.pending) ? entry.pending : []);
    for (const name of order) {
      const meta = params.get(name);
      // Block size and sample rate are a few fixed values, not a sweep.
      let choices = null;
      if (name === 'blocksize') choices = BLOCK_SIZES.filter((b) => b >= meta.min && b <= meta.max).map((b) => ({ value: b, text: String(b) }));
      if (name === 'samplerate') choices = COMMON_RATES.filter((r) => r >= meta.min && r <= meta.max).map((r) => ({ value: r, text: rateText(r) }));
      const control = createControl({
        unit: 'engine',
        param: name,
        meta,
        title: 'Engine',
        pending: pending.has(name),
        choices,
        request: (v) => this.request('engine', name, v),
      });
      if (name === 'input_mode') {
        control.el.append(h('span', { class: 'ctl-note ctl-effective', 'data-effective-mode': '', 'aria-live': 'off' }));
      }
      this.register('engine', name, meta, control);
      this.roots.engine.append(control.el);
    }
  }

  unitCard(name, entry, step) {
    const title = typeof entry.title === 'string' && entry.title ? entry.title : name;
    const family = typeof entry.family === 'string' ? entry.family : 'engine';
    const params = paramEntries(entry);
    const pending = new Set(Array.isArray(entry.pending) ? entry.pending : []);
    const bodyId = `unit-${name}-body`;
    const card = h('article', {
      class: `unit fam-${family.replace(/[^a-z]/g, '')}`,
      'data-unit': name,
      'aria-labelledby': `unit-${name}-title`,
    });
    const head = h('header', { class: 'unit-head' });
    // In the live rack the autotune corrects nothing (it runs in renders); its
    // key and scale carry the song's key, so its switch does not sit in the head.
    const carrier = name === 'autotune';
    const bypassMeta = params.find(([p]) => p === 'bypass');
    if (bypassMeta && !carrier) {
      head.append(this.powerSwitch(name, title, bypassMeta[1]));
    } else {
      head.append(h('span', { class: 'unit-power unit-power-none', 'aria-hidden': 'true' }));
    }
    const heading = h('h3', { id: `unit-${name}-title` });
    if (step) heading.append(h('span', { class: 'unit-step', 'aria-hidden': 'true', text: String(step).padStart(2, '0') }));
    heading.append(h('span', { class: 'unit-title', text: title }));
    head.append(heading);
    const tags = h('span', { class: 'unit-tags' });
    if (typeof entry.scope === 'string' && entry.scope) tags.append(h('span', { class: 'tag', text: entry.scope }));
    if (carrier) tags.append(h('span', { class: 'tag', text: 'key' }));
    head.append(tags);
    const fold = h('button', {
      class: 'unit-fold',
      type: 'button',
      'aria-expanded': 'true',
      'aria-controls': bodyId,
      'aria-label': `Show or hide ${title} controls`,
    });
    head.append(fold);
    const body = h('div', { class: 'unit-body ctl-grid', id: bodyId });
    let renders = null;
    if (carrier) {
      body.append(h('p', { class: 'unit-note', text: 'The key and scale of the song: they follow the song when Auto key is on. Pitch correction itself runs in renders, not in the live rack.' }));
      renders = h('details', { class: 'unit-more' }, h('summary', { text: 'Correction settings (renders only)' }));
    }
    for (const [param, meta] of params) {
      if (param === 'bypass' && !carrier) continue;
      const control = createControl({
        unit: name,
        param,
        meta,
        title,
        pending: pending.has(param),
        request: (v) => this.request(name, param, v),
      });
      this.register(name, param, meta, control);
      if (renders && !KEY_CARRIERS.has(param)) {
        if (!renders.querySelector('.ctl-grid')) renders.append(h('div', { class: 'ctl-grid' }));
        renders.querySelector('.ctl-grid').append(control.el);
      } else {
        body.append(control.el);
      }
    }
    if (renders) body.append(renders);
    const setOpen = (open) => {
      fold.setAttribute('aria-expanded', String(open));
      body.hidden = !open;
      card.classList.toggle('is-folded', !open);
    };
    fold.addEventListener('click', () => {
      const open = fold.getAttribute('aria-expanded') !== 'true';
      setOpen(open);
      this.remember(name, open);
    });
    if (this.folded().includes(name)) setOpen(false);
    const error = h('p', { class: 'unit-error', role: 'alert', hidden: true });
    card.append(head, body, error);
    this.cards.set(name, { card, error, setOpen });
    const bypass = this.values.get(this.key(name, 'bypass'));
    if (typeof bypass === 'boolean') card.classList.toggle('is-bypassed', bypass);
    return card;
  }

  /** Names of the units folded away, as remembered by this browser. */
  folded() {
    try {
      const list = JSON.parse(localStorage.getItem(FOLD_KEY) || '[]');
      return Array.isArray(list) ? list.filter((n) => typeof n === 'string') : [];
    } catch {
      return [];
    }
  }

  remember(name, open) {
    const set = new Set(this.folded());
    if (open) set.delete(name);
    else set.add(name);
    try {
      localStorage.setItem(FOLD_KEY, JSON.stringify([...set]));
    } catch {
      // storage may be unavailable; folding then lasts until the page reloads
    }
  }

  /** Folds or opens every unit card at once. */
  foldAll(open) {
    for (const [name, entry] of this.cards) {
      if (!entry.setOpen) continue;
      entry.setOpen(open);
      this.remember(name, open);
    }
  }

  powerSwitch(unit, title, meta) {
    // The switch reads "enabled": checked while the unit is not bypassed.
    const button = h(
      'button',
      {
        class: 'unit-power',
        type: 'button',
        role: 'switch',
        'aria-checked': 'false',
        'aria-label': `${title} enabled`,
        'data-unit': unit,
        'data-param': 'bypass',
      },
      h('span', { class: 'led', 'aria-hidden': 'true' }),
    );
    let bypassed = null;
    button.addEventListener('click', () => {
      if (typeof bypassed === 'boolean') this.request(unit, 'bypass', !bypassed);
    });
    const control = {
      el: button,
      show: (value) => {
        if (typeof value !== 'boolean') return;
        bypassed = value;
        button.setAttribute('aria-checked', String(!value));
        this.cards.get(unit)?.card.classList.toggle('is-bypassed', value);
      },
    };
    this.register(unit, 'bypass', meta, control);
    return button;
  }

  limiterCard() {
    const card = h('article', { class: 'unit unit-tail fam-engine', 'data-chain-end': 'limiter' });
    const state = h('span', { class: 'tag', 'data-limiter-state': '', text: '—' });
    card.append(
      h('header', { class: 'unit-head' }, h('span', { class: 'unit-power unit-power-none', 'aria-hidden': 'true' }),
        h('h3', {}, h('span', { class: 'unit-title', text: 'Safety limiter' })), h('span', { class: 'unit-tags' }, state)),
    );
    this.limiterState = state;
    return card;
  }

  /** Draws a confirmed value; ignores names and values that do not fit the manifest. */
  show(unit, param, value) {
    const k = this.key(unit, param);
    const meta = this.meta.get(k);
    if (!meta || !wellTyped(meta, value)) return false;
    this.values.set(k, value);
    for (const c of this.controls.get(k) || []) c.show(value);
    for (const c of this.copies) if (c.unit === unit && c.when[0] === param) c.el.hidden = value !== c.when[1];
    if (unit === 'engine' && param === 'limiter_on' && this.limiterState) {
      this.limiterState.textContent = value ? 'ON' : 'OFF';
    }
    return true;
  }

  /** Draws every value of a chain state's "effects" section. */
  showState(effects) {
    if (!effects || typeof effects !== 'object') return;
    for (const [unit, params] of Object.entries(effects)) {
      if (!params || typeof params !== 'object') continue;
      for (const [param, value] of Object.entries(params)) this.show(unit, param, value);
    }
  }

  /** Shows a refusal on the unit's card (or clears it with an empty text). */
  showError(unit, text) {
    const entry = this.cards.get(unit);
    if (!entry) return false;
    entry.error.textContent = text;
    entry.error.hidden = !text;
    clearTimeout(entry.timer);
    if (text) entry.timer = setTimeout(() => (entry.error.hidden = true), 8000);
    return true;
  }

  /** Marks the control as refused for a moment. */
  flash(unit, param) {
    for (const c of this.controls.get(this.key(unit, param)) || []) {
      const el = c.el;
      if (c.refused) c.refused();
      el.classList.remove('is-refused');
      void el.offsetWidth; // restart the animation
      el.classList.add('is-refused');
    }
  }

  metaOf(unit, param) {
    return this.meta.get(this.key(unit, param));
  }
}
