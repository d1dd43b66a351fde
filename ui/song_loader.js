// Choosing a backing track: the songs of the library folders with a search
// box, or a typed or pasted path; the load's progress and, when the file
// cannot be decoded, what each decoder said.

import { ServerError, readable } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);
const PAGE = 50;
const SEARCH_DELAY_MS = 200;
// A decode can run an outside decoder for minutes on a long file.
const LOAD_TIMEOUT_MS = 20 * 60 * 1000;
const STAGES = { decoding: 'Decoding', analysing: 'Finding the key and tempo of' };

function size(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} kB`;
}

function baseName(path) {
  return String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);
}

/** What the box holds as a file path: quotes and file:// URLs from a file manager undone. */
export function pathOf(text) {
  let t = String(text).trim();
  const quoted = /^(["'])(.*)\1$/s.exec(t);
  if (quoted) t = quoted[2].trim();
  if (/^file:\/\//i.test(t)) {
    try {
      const url = new URL(t);
      t = decodeURIComponent(url.pathname);
      if (/^\/[A-Za-z]:\//.test(t)) t = t.slice(1); // file:///C:/Music/a.mp3
    } catch {
      // not a URL after all: take it as typed
    }
  }
  return t;
}

/** Whether the box holds a path rather than words to search for. */
function looksLikePath(text) {
  return /[\\/]/.test(text) || /^~/.test(text) || /^[A-Za-z]:/.test(text);
}

/** One library entry as the page uses it, or null when it is not one. */
function entryOf(e) {
  if (!e || typeof e !== 'object' || typeof e.name !== 'string' || typeof e.path !== 'string' || !e.path) return null;
  const folder = typeof e.folder === 'string' ? e.folder : '';
  const suffix = typeof e.suffix === 'string' ? e.suffix : '';
  return { name: e.name, folder, path: e.path, size: e.size, suffix };
}

export class SongLoader {
  /** `host`: the panels' view of the page; `onBusy(busy)` is told when a load starts and ends. */
  constructor(host, onBusy) {
    this.host = host;
    this.onBusy = onBusy;
    this.entries = [];
    this.total = 0;
    this.more = false;
    this.query = '';
    this.library = false;
    this.truncated = false;
    this.typedPath = false;
    this.folders = [];
    this.loading = '';
    this.asked = 0;
    this.input = $('song-path');
    $('song-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.submit();
    });
    this.input.addEventListener('input', () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.search(), SEARCH_DELAY_MS);
    });
    $('song-more').addEventListener('click', () => this.fetchPage(this.entries.length));
    $('song-library').addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-path]');
      if (button) this.load(button.dataset.path);
    });
    $('song-error-close').addEventListener('click', () => this.showError(null));
  }

  /** Lists the library once connected; without it the box takes a path only. */
  async probe() {
    if (!this.host.caps.offers('song_library')) return this.drawHint();
    await this.fetchPage(0);
  }

  search() {
    const text = pathOf(this.input.value);
    const typedPath = looksLikePath(text);
    if (typedPath !== this.typedPath) {
      this.typedPath = typedPath;
      this.drawHint();
    }
    if (!this.library || typedPath || text === this.query) return;
    this.query = text;
    this.fetchPage(0);
  }

  async fetchPage(offset) {
    const ask = ++this.asked;
    const query = this.query;
    try {
      const reply = await this.host.request('song_library', { search: query, offset, limit: PAGE });
      if (ask !== this.asked) return; // a newer search is on its way
      const found = (Array.isArray(reply.songs) ? reply.songs : []).map(entryOf).filter(Boolean);
      this.entries = offset > 0 ? this.entries.concat(found) : found;
      this.total = Number.isInteger(reply.total) ? reply.total : this.entries.length;
      this.more = this.total > this.entries.length && found.length > 0;
      this.truncated = reply.truncated === true;
      this.folders = (Array.isArray(reply.folders) ? reply.folders : []).filter((f) => f && typeof f.path === 'string');
      this.library = true;
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('song_library');
        this.library = false;
      } else if (err instanceof ServerError) {
        this.showError(err);
      }
    }
    this.drawList();
  }

  drawList() {
    const list = $('song-library');
    list.hidden = !this.library;
    $('song-more').hidden = !this.library || !this.more;
    this.input.placeholder = this.library ? 'Search your songs, or paste a path' : 'Path to a backing track (.wav, .mp3, .flac)';
    // Drawn anew, the list keeps the keyboard on the song it was on.
    const focused = list.contains(document.activeElement) ? document.activeElement.dataset.path : null;
    list.replaceChildren(...this.entries.map((e) => {
      const meta = [e.folder, size(e.size), e.suffix.toUpperCase()].filter(Boolean).join(' · ');
      const busy = this.loading === e.path;
      return h('li', {},
        h('button', { type: 'button', class: 'song-item', 'data-path': e.path, 'aria-busy': busy ? 'true' : null, 'aria-disabled': this.loading ? 'true' : null },
          h('span', { class: 'song-item-name', text: e.name }),
          h('span', { class: 'song-item-meta', text: meta })));
    }));
    if (focused) [...list.querySelectorAll('button[data-path]')].find((b) => b.dataset.path === focused)?.focus();
    this.drawHint();
  }

  drawHint() {
    let text;
    if (this.typedPath) text = 'Load opens the file at this path.';
    else if (!this.library) text = 'Type or paste the full path of a song file.';
    else if (this.entries.length === 0 && this.query) text = `No song matches “${this.query}”. A full path loads any file.`;
    else if (this.entries.length === 0) text = `No songs found in ${this.folderText()}. A full path loads any file.`;
    else text = `${this.entries.length} of ${this.total} songs${this.query ? ` matching “${this.query}”` : ''}`;
    if (this.library && this.truncated) text += `${text.endsWith('.') ? '' : '.'} Some songs are not listed: the song folders hold too many files.`;
    $('song-hint').textContent = text;
  }

  folderText() {
    const names = (this.folders || []).map((f) => (f.exists === false ? `${f.path} (not found)` : f.path));
    return names.join(', ') || 'the song folders';
  }

  /** Enter or Load: a path is loaded as it is; words load the first song they match. */
  async submit() {
    const text = pathOf(this.input.value);
    if (!text || this.loading) return;
    if (this.library && !looksLikePath(text)) {
      clearTimeout(this.searchTimer);
      if (text !== this.query) {
        this.query = text;
        await this.fetchPage(0);
      }
      if (this.entries.length > 0) return this.load(this.entries[0].path);
    }
    return this.load(text);
  }

  async load(path) {
    if (!path || this.loading) return;
    this.loading = path;
    this.showError(null);
    this.showProgress({ stage: 'decoding' });
    this.onBusy(true);
    this.drawList();
    const button = $('song-load');
    button.disabled = true;
    try {
      await this.host.request('song_load', { path }, { timeoutMs: LOAD_TIMEOUT_MS });
      this.input.value = '';
    } catch (err) {
      this.showError(err);
    } finally {
      this.loading = '';
      button.disabled = false;
      $('song-progress').hidden = true;
      this.onBusy(false);
      this.drawList();
    }
  }

  /** Draws a "song_progress" frame while this page's load runs. */
  showProgress(frame) {
    if (!this.loading) return;
    const stage = STAGES[frame.stage] ? frame.stage : 'decoding';
    const f = typeof frame.fraction === 'number' && Number.isFinite(frame.fraction) ? Math.max(0, Math.min(1, frame.fraction)) : null;
    $('song-progress').hidden = false;
    $('song-progress').dataset.stage = stage;
    $('song-progress-text').textContent = `${STAGES[stage]} ${baseName(this.loading)}…${f === null ? '' : ` ${Math.round(f * 100)} %`}`;
    const bar = $('song-progress-bar');
    if (f === null) bar.removeAttribute('value');
    else bar.value = f;
  }

  /** Shows a refused load readably (a decode failure lists its attempts); null hides it. */
  showError(err) {
    const box = $('song-error');
    const body = $('song-error-body');
    if (!err) {
      box.hidden = true;
      body.replaceChildren();
      return;
    }
    const kind = err instanceof ServerError ? err.kind : '';
    const text = err instanceof ServerError ? readable(err) : String(err.message || err);
    const [head, ...rest] = text.split('\n');
    // "  - " starts an attempt (a decoder's own message may run over more
    // lines); the advice is the paragraph after the last blank line.
    const blank = rest.findLastIndex((l) => !l.trim());
    const block = blank >= 0 ? rest.slice(0, blank) : rest;
    let advice = blank >= 0 ? rest.slice(blank + 1).join(' ').trim() : '';
    const attempts = [];
    for (const line of block) {
      if (/^\s+- /.test(line)) attempts.push(line.replace(/^\s+- /, ''));
      else if (attempts.length && line.trim()) attempts[attempts.length - 1] += ` ${line.trim()}`;
    }
    if (!attempts.length) advice = rest.join(' ').trim(); // not a list of attempts: all of it
    const parts = [h('p', { class: 'song-error-head' }, kind ? h('b', { text: kind }) : null, kind ? ' ' : null, head)];
    if (attempts.length) {
      parts.push(h('ol', { class: 'song-attempts', 'aria-label': 'What each decoder said' }, ...attempts.map((a) => {
        const m = /^([^:]+): (.*)$/s.exec(a);
        return h('li', {}, m ? h('b', { text: m[1] }) : null, m ? ': ' : null, m ? m[2] : a);
      })));
    }
    if (advice) parts.push(h('p', { class: 'song-advice', text: advice }));
    body.replaceChildren(...parts);
    box.hidden = false;
  }
}
