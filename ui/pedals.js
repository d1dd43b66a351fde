// The pedal board: the four plug-in slots after the rack, filled with built-in
// pedals or the user's own plug-in files. Drawn from "vst" frames only; shown
// when the server offers the plug-in operations.

import { ServerError } from './connection.js';
import { createControl, h } from './controls.js';

const $ = (id) => document.getElementById(id);

function paramMeta(p) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return {
    type: typeof p.value === 'boolean' ? 'bool' : 'float',
    min: num(p.min),
    max: num(p.max),
    default: p.value,
    unit: typeof p.units === 'string' ? p.units : '',
    curve: 'lin',
    label: typeof p.label === 'string' && p.label ? p.label : p.name,
  };
}

function shape(listing) {
  const slots = Array.isArray(listing.slots) ? listing.slots : [];
  return JSON.stringify(slots.map((s) => [s?.loaded, s?.path, s?.error, s?.has_editor,
    Array.isArray(s?.params) ? s.params.map((p) => p?.name) : []]));
}

export class Pedals {
  constructor(host) {
    this.host = host;
    this.section = $('pedals');
    this.body = $('pedals-body');
    this.shape = '';
    this.controls = new Map();
  }

  async probe() {
    if (!this.host.caps.offers('vst')) return;
    try {
      this.applyFrame(await this.host.request('vst'));
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('vst');
        this.section.hidden = true;
      }
    }
  }

  /** Draws a "vst" frame: rebuilds the slots when their make-up changed, else updates values. */
  applyFrame(listing) {
    if (!listing || !Array.isArray(listing.slots)) return;
    this.section.hidden = false;
    this.listing = listing;
    const next = shape(listing);
    if (next !== this.shape) {
      this.shape = next;
      this.build(listing);
    }
    listing.slots.forEach((slot, i) => {
      if (!slot || typeof slot !== 'object') return;
      this.showValue(i, 'bypass', slot.bypass);
      this.showValue(i, 'mix', slot.mix);
      for (const p of Array.isArray(slot.params) ? slot.params : []) if (p) this.showValue(i, p.name, p.value);
    });
  }

  showValue(slot, name, value) {
    for (const c of this.controls.get(`${slot}\u0000${name}`) || []) c.show(value);
  }

  choices(listing) {
    const out = [];
    for (const b of Array.isArray(listing.builtin) ? listing.builtin : []) {
      if (b && typeof b.id === 'string') out.push({ value: b.id, text: `${b.name ?? b.id}${b.group ? ` · ${b.group}` : ''}`, blurb: typeof b.blurb === 'string' ? b.blurb : '' });
    }
    for (const a of Array.isArray(listing.available) ? listing.available : []) {
      const path = typeof a === 'string' ? a : a && typeof a.path === 'string' ? a.path : null;
      if (path) out.push({ value: path, text: (a && a.name) || path.split(/[\\/]/).pop() });
    }
    return out;
  }

  build(listing) {
    this.controls.clear();
    const choices = this.choices(listing);
    const cards = listing.slots.map((slot, i) => this.slotCard(slot || {}, i, choices));
    const parts = [...cards];
    if (typeof listing.note === 'string' && listing.note) parts.push(h('p', { class: 'ctl-note pedal-note', text: listing.note }));
    this.body.replaceChildren(...parts);
  }

  register(slot, name, control) {
    const k = `${slot}\u0000${name}`;
    if (!this.controls.has(k)) this.controls.set(k, []);
    this.controls.get(k).push(control);
  }

  slotCard(slot, i, choices) {
    const label = typeof slot.label === 'string' ? slot.label : `SLOT ${i + 1}`;
    const title = slot.loaded ? String(slot.plugin || slot.path) : 'Empty';
    const card = h('article', { class: 'unit pedal fam-time', 'data-slot': String(i), 'aria-label': `${label}: ${title}` });
    const head = h('header', { class: 'unit-head' });
    if (slot.loaded) {
      const bypass = createControl({ unit: `slot${i}`, param: 'bypass', meta: { type: 'bool', label: 'BYPASS' }, title: label, request: (v) => this.set(i, 'bypass', v) });
      this.register(i, 'bypass', bypass);
      head.append(bypass.el);
    }
    head.append(h('h3', {}, h('span', { class: 'unit-step', text: label }), h('span', { class: 'unit-title', text: title })));
    card.append(head);
    const body = h('div', { class: 'unit-body ctl-grid' });
    if (slot.loaded) {
      const mix = createControl({ unit: `slot${i}`, param: 'mix', meta: { type: 'float', min: 0, max: 1, default: 1, unit: '', curve: 'lin', label: 'MIX' }, title: label, request: (v) => this.set(i, 'mix', v) });
      this.register(i, 'mix', mix);
      body.append(mix.el);
      for (const p of Array.isArray(slot.params) ? slot.params : []) {
        if (!p || typeof p.name !== 'string' || p.type === 'other') continue;
        const c = createControl({ unit: `slot${i}`, param: p.name, meta: paramMeta(p), title: label, request: (v) => this.set(i, p.name, v) });
        this.register(i, p.name, c);
        body.append(c.el);
      }
    }
    const actions = h('div', { class: 'pedal-actions' });
    if (slot.loaded) {
      if (slot.has_editor) actions.append(this.button('Open editor', () => this.op('vst_editor', { slot: i })));
      actions.append(this.button('Remove', () => this.op('vst_unload', { slot: i })));
    } else {
      const select = h('select', { class: 'choice', 'aria-label': `Pedal for ${label}` }, h('option', { value: '', text: choices.length ? 'Choose a pedal…' : 'No pedals available' }));
      for (const c of choices) select.append(h('option', { value: c.value, text: c.text, ...(c.blurb ? { title: c.blurb } : {}) }));
      select.disabled = choices.length === 0;
      select.addEventListener('change', () => {
        const path = select.value;
        select.value = '';
        if (path) this.op('vst_load', { slot: i, path });
      });
      actions.append(select);
    }
    card.append(body, actions);
    if (typeof slot.error === 'string' && slot.error) card.append(h('p', { class: 'unit-error', role: 'alert', text: slot.error }));
    return card;
  }

  button(text, onClick) {
    const b = h('button', { class: 'pill', type: 'button', text });
    b.addEventListener('click', onClick);
    return b;
  }

  async set(slot, param, value) {
    try {
      const reply = await this.host.request('vst_param', { slot, param, value });
      if ('value' in reply) this.showValue(slot, param, reply.value);
    } catch (err) {
      this.host.report(err);
    }
  }

  async op(op, fields) {
    try {
      const reply = await this.host.request(op, fields);
      if (reply.type === 'vst') this.applyFrame(reply);
      if (op === 'vst_editor' && typeof reply.note === 'string') this.host.toast('', reply.note);
    } catch (err) {
      this.host.report(err);
    }
  }
}
