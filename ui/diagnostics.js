// The troubleshooting panel: one diagnostics call, shown as the engine's own
// sentences and the few numbers a singer can act on.

import { ServerError } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);

function fmt(v, unit = '') {
  if (typeof v === 'number' && Number.isFinite(v)) return `${Number.isInteger(v) ? v : v.toFixed(1)}${unit}`;
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (typeof v === 'string' && v) return v.replace(/_/g, ' ');
  return '—';
}

export class Diagnostics {
  constructor(host) {
    this.host = host;
    this.section = $('diagnostics');
    this.body = $('diagnostics-body');
    this.button = $('diagnostics-run');
    this.button.addEventListener('click', () => this.run());
    this.effective = null;
  }

  /** Shows the state frame's most recent failure ("" hides the line). */
  showLastError(text) {
    const el = $('diagnostics-last');
    // The page's own probes for operations a server lacks are no user's problem.
    const value = typeof text === 'string' && !/^KeyError: .*unknown op/.test(text) ? text : '';
    el.textContent = value ? `Last error: ${value}` : '';
    el.hidden = !value;
  }

  async run() {
    if (!this.host.connected()) return;
    this.button.disabled = true;
    this.button.textContent = 'Checking…';
    try {
      const report = await this.host.request('diagnostics');
      this.draw(report);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('diagnostics');
        this.body.replaceChildren(h('p', { class: 'ctl-note', text: 'This server offers no diagnostics yet.' }));
        this.button.hidden = true;
        return;
      }
      this.host.report(err);
    } finally {
      this.button.disabled = false;
      this.button.textContent = 'Run diagnostics';
    }
  }

  draw(report) {
    const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
    const audio = obj(report.audio);
    const latency = obj(report.latency);
    const input = obj(report.input);
    if (typeof input.mode_effective === 'string') this.effective = input.mode_effective;
    const warnings = Array.isArray(report.warnings) ? report.warnings.filter((w) => typeof w === 'string') : [];
    const list = warnings.length
      ? h('ul', { class: 'diag-warnings' }, ...warnings.map((w) => h('li', { text: w })))
      : h('p', { class: 'diag-ok', text: 'No problems found.' });
    const rows = [
      ['Engine', fmt(audio.engine)],
      ['Running', fmt(audio.running)],
      ['Block', fmt(audio.blocksize, ' smp')],
      ['Rate', fmt(audio.samplerate, ' Hz')],
      ['Xruns', fmt(audio.xruns)],
      ['Rack latency', fmt(latency.rack_total_ms, ' ms')],
      ['You hear yourself', fmt(latency.you_hear_yourself_ms, ' ms')],
      ['Input mode', `${fmt(input.mode)} → ${fmt(input.mode_effective)}`],
    ];
    const table = h('dl', { class: 'diag-table' });
    for (const [k, v] of rows) table.append(h('dt', { text: k }), h('dd', { text: v }));
    const parts = [list, table];
    if (typeof latency.note === 'string' && latency.note) parts.push(h('p', { class: 'ctl-note', text: latency.note }));
    this.body.replaceChildren(...parts);
  }
}
