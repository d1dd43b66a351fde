// The preset picker: the catalogue's titles and "why" texts, loading by name and
// save-as. The picker shows the preset the server reports, never the one asked for.
// A save under the name of a shipped preset asks first: the user's file would
// shadow the shipped one. Names saved here are shown as they were typed. A
// shipped preset that a user file shadows offers "Restore factory", which asks
// first, removes the user's file and loads the shipped one.

import { ServerError } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);
const TITLES_KEY = 'velmora.presetTitles';

/** The file name the server makes of a typed name (letters, digits, "-", "_"; blanks to "-"). */
export function cleanName(name) {
  const kept = [...String(name)].filter((c) => /[\p{L}\p{N}\-_ ]/u.test(c)).join('').trim();
  return kept.replace(/ /g, '-').toLowerCase();
}

/** The title the server makes up for a file without one. */
function madeUpTitle(name) {
  return name.replace(/-/g, ' ').toUpperCase();
}

/** Names as the user typed them when saving from this browser. */
function typedTitles() {
  try {
    const map = JSON.parse(localStorage.getItem(TITLES_KEY) || '{}');
    return map && typeof map === 'object' && !Array.isArray(map) ? map : {};
  } catch {
    return {};
  }
}

function rememberTitle(stem, typed) {
  const map = typedTitles();
  if (typed === null) delete map[stem];
  else map[stem] = typed;
  try {
    localStorage.setItem(TITLES_KEY, JSON.stringify(map));
  } catch {
    // storage may be unavailable; the name then shows as its file name
  }
}

export class PresetPicker {
  constructor(host) {
    this.host = host;
    this.names = [];
    this.catalog = new Map();
    this.shipped = new Set();
    this.user = new Set();
    this.confirmed = '';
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
    $('save-name').addEventListener('input', () => this.warn(''));
    $('restore-open').addEventListener('click', () => this.askRestore(true));
    $('restore-cancel').addEventListener('click', () => this.askRestore(false));
    $('restore-yes').addEventListener('click', () => this.restore());
    $('restore-ask').addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') this.askRestore(false);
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
    if (Array.isArray(frame.shipped)) this.shipped = new Set(frame.shipped.filter((n) => typeof n === 'string'));
    if (Array.isArray(frame.user)) this.user = new Set(frame.user.filter((n) => typeof n === 'string'));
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

  /** The name shown for a preset: its own title, else the name as typed here, else its file name. */
  title(name) {
    const given = this.catalog.get(name)?.title;
    if (typeof given === 'string' && given && given !== madeUpTitle(name)) return given;
    const typed = typedTitles()[name];
    return typeof typed === 'string' && typed ? typed : name.replace(/-/g, ' ');
  }

  draw() {
    const base = this.baseName();
    const names = [...this.names];
    const options = names.map((n) => h('option', { value: n, text: this.title(n) }));
    if (base && !names.includes(base)) {
      options.unshift(h('option', { value: base, text: this.title(base) }));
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
    const shadowed = this.shadowed();
    $('restore-open').hidden = !shadowed;
    if (!shadowed && !$('restore-ask').hidden) this.askRestore(false);
  }

  /** The shown preset's name when a user file shadows a shipped preset of that name. */
  shadowed() {
    const base = this.baseName();
    return base && this.shipped.has(base) && this.user.has(base) && this.host.caps.offers('delete_preset') ? base : '';
  }

  askRestore(open) {
    const ask = $('restore-ask');
    const name = this.shadowed();
    if (open && !name) return;
    ask.hidden = !open;
    $('restore-open').setAttribute('aria-expanded', String(open));
    if (open) {
      $('restore-warn').textContent = `Your own “${this.title(name)}” hides the shipped one. Restoring removes your file and loads the factory preset. Press Restore factory to go on.`;
      $('restore-yes').focus();
    } else if (!$('restore-open').hidden) {
      $('restore-open').focus();
    }
  }

  async restore() {
    const name = this.shadowed();
    if (!name) return this.askRestore(false);
    try {
      await this.host.request('delete_preset', { name });
      rememberTitle(name, null);
      this.user.delete(name);
      await this.host.request('preset', { name });
      this.askRestore(false);
      this.draw();
      this.select.focus();
      this.host.toast('', `Restored the factory “${this.title(name)}”.`);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) this.host.caps.lacks('delete_preset');
      this.askRestore(false);
      this.draw();
      this.host.report(err);
    }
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
    this.warn('');
    $('save-open').setAttribute('aria-expanded', String(open));
    if (open) {
      $('save-name').value = '';
      $('save-name').focus();
    } else {
      $('save-open').focus();
    }
  }

  /** Shows (or clears) the question asked before a save replaces something. */
  warn(text) {
    const el = $('save-warn');
    el.textContent = text;
    el.hidden = !text;
    if (!text) this.confirmed = '';
    $('save-submit').textContent = text ? 'Save anyway' : 'Save';
  }

  async save(name) {
    if (!name.trim()) return;
    const stem = cleanName(name);
    // Asked once per name: the second Save is the answer.
    if (stem && this.confirmed !== stem) {
      let question = '';
      if (this.shipped.has(stem)) {
        question = `“${this.title(stem)}” is a shipped preset. Saving under this name shadows it: the picker will load your version, and the shipped one stays hidden until your file is removed. Press Save anyway to go on, or choose another name.`;
      } else if (this.names.includes(stem)) {
        question = `You already have a preset called “${this.title(stem)}”. Saving replaces it. Press Save anyway to go on.`;
      }
      if (question) {
        this.warn(question);
        this.confirmed = stem;
        return;
      }
    }
    try {
      const reply = await this.host.request('save_preset', { name });
      const saved = this.baseName() || stem;
      if (saved) rememberTitle(saved, name.trim());
      this.openForm(false);
      this.draw();
      this.host.toast('', `Saved “${name.trim()}”.`, typeof reply.path === 'string' ? `File: ${reply.path}` : '');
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
