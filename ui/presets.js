// The preset picker: the catalogue's titles and "why" texts, loading by name and
// save-as. The picker shows the preset the server reports, never the one asked for.

import { ServerError } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);

function fallbackTitle(name) {
  return name.replace(/-/g, ' ').toUpperCase();
}

export class PresetPicker {
  constructor(host) {
    this.host = host;
    this.names = [];
    this.catalog = new Map();
    this.current = '';
    this.select = $('preset-select');
    this.form = $('save-form');
    this.select.addEventListener('change', () => this.load(this.select.value));
    $('save-open').addEventListener('click', () => this.openForm(this.form.hidden));
    $('save-cancel').addEventListener('click', () => this.openForm(false));
    this.form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.save($('save-name').value);
    });
    this.form.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') this.openForm(false);
    });
  }

  /** Asks the server for the offered names and the catalogue. */
  async refresh() {
    try {
      const reply = await this.host.request('presets');
      this.applyFrame(reply);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('presets');
        this.draw();
      }
    }
  }

  applyFrame(frame) {
    if (Array.isArray(frame.catalog)) {
      this.catalog.clear();
      for (const entry of frame.catalog) {
        if (entry && typeof entry.name === 'string') this.catalog.set(entry.name, entry);
      }
    }
    this.setNames(frame.presets, typeof frame.preset === 'string' ? frame.preset : null);
    if (Array.isArray(frame.presets) && !Array.isArray(frame.catalog)) {
      // A list change without its catalogue (after a save): fetch the titles.
      if (frame.presets.some((n) => typeof n === 'string' && !this.catalog.has(n))) this.refresh();
    }
  }

  setNames(names, preset) {
    if (Array.isArray(names)) this.names = names.filter((n) => typeof n === 'string');
    if (typeof preset === 'string') this.current = preset;
    this.draw();
  }

  showCurrent(preset) {
    this.current = preset;
    this.draw();
  }

  baseName() {
    return this.current.endsWith('*') ? this.current.slice(0, -1) : this.current;
  }

  draw() {
    const base = this.baseName();
    const names = [...this.names];
    const options = names.map((n) => h('option', { value: n, text: this.catalog.get(n)?.title || fallbackTitle(n) }));
    if (base && !names.includes(base)) {
      options.unshift(h('option', { value: base, text: this.catalog.get(base)?.title || fallbackTitle(base) }));
    }
    const same = options.length === this.select.options.length &&
      options.every((o, i) => o.value === this.select.options[i].value && o.textContent === this.select.options[i].textContent);
    if (!same) this.select.replaceChildren(...options);
    this.select.value = base;
    this.select.disabled = !this.host.caps.offers('presets') && names.length === 0;
    $('preset-edited').hidden = !this.current.endsWith('*');
    const entry = this.catalog.get(base);
    let why = entry && typeof entry.why === 'string' ? entry.why : '';
    if (entry && typeof entry.inspired_by === 'string' && entry.inspired_by) {
      why = why ? `${why} Inspired by ${entry.inspired_by}.` : `Inspired by ${entry.inspired_by}.`;
    }
    if (!why && base) why = names.includes(base) ? '' : 'Your own sound.';
    const el = $('preset-why');
    if (el.textContent !== why) el.textContent = why;
    const note = entry && typeof entry.disclaimer === 'string' ? entry.disclaimer : '';
    $('preset-disclaimer').textContent = note;
    $('preset-disclaimer').hidden = !note;
    $('save-open').hidden = !this.host.caps.offers('save_preset');
  }

  async load(name) {
    this.draw(); // snap back until the server confirms
    if (!name || name === this.baseName() && !this.current.endsWith('*')) return;
    try {
      await this.host.request('preset', { name });
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('preset');
        this.select.disabled = true;
      }
      this.host.report(err);
    }
  }

  openForm(open) {
    this.form.hidden = !open;
    $('save-open').setAttribute('aria-expanded', String(open));
    if (open) {
      $('save-name').value = '';
      $('save-name').focus();
    } else {
      $('save-open').focus();
    }
  }

  async save(name) {
    if (!name.trim()) return;
    try {
      const reply = await this.host.request('save_preset', { name });
      this.openForm(false);
      this.host.toast('', `Saved “${this.baseName() || name}”${typeof reply.path === 'string' ? ` to ${reply.path}` : ''}.`);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('save_preset');
        this.openForm(false);
        this.draw();
      }
      this.host.report(err);
    }
  }
}
