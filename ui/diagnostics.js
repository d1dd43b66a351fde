// The troubleshooting panel: one diagnostics call, shown as the engine's own
// warnings, the report read out as plain sentences, and the few numbers a
// singer can act on. The call runs only when the singer asks for it (the
// server starts a decoder probe for each report), never just to connect; a
// server that does not know the call loses the panel at its first refusal.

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

  /** A new server may know the call the last one lacked: the panel is offered again. */
  offer() {
    this.section.hidden = false;
  }

  async run() {
    if (!this.host.connected() || !this.host.caps.offers('diagnostics')) return;
    this.button.disabled = true;
    this.button.textContent = 'Checking…';
    try {
      const report = await this.host.request('diagnostics');
      this.draw(report);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('diagnostics');
        this.body.replaceChildren();
        this.section.hidden = true;
        this.host.notice('This rack server has no troubleshooting report.');
        return;
      }
      this.host.report(err);
    } finally {
      this.button.disabled = false;
      this.button.textContent = 'Run diagnostics';
    }
  }

  draw(report) {
    const audio = obj(report.audio);
    const latency = obj(report.latency);
    const input = obj(report.input);
    if (typeof input.mode_effective === 'string') this.effective = input.mode_effective;
    const warnings = Array.isArray(report.warnings) ? report.warnings.filter((w) => typeof w === 'string') : [];
    const list = warnings.length
      ? h('ul', { class: 'diag-warnings', 'aria-label': 'What to fix' }, ...warnings.map((w) => h('li', { text: w })))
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
    const facts = sentences(report).map((t) => h('p', { class: 'ctl-note', text: t }));
    const parts = [list, h('div', { class: 'diag-facts' }, ...facts), table];
    if (typeof latency.note === 'string' && latency.note) parts.push(h('p', { class: 'ctl-note', text: latency.note }));
    this.body.replaceChildren(...parts);
  }
}

const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const num = (v) => typeof v === 'number' && Number.isFinite(v);
const ms = (v) => `${Math.abs(v) < 10 ? v.toFixed(1) : Math.round(v)} ms`;
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const clock = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

/** The report read out as plain sentences, each saying what it means for the singer. */
export function sentences(report) {
  const audio = obj(report.audio);
  const latency = obj(report.latency);
  const song = obj(report.song);
  const caps = obj(report.capabilities);
  const out = [];
  if (audio.running === true) {
    const where = typeof audio.engine === 'string' && audio.engine ? ` through ${audio.engine}` : '';
    const rate = num(audio.samplerate) ? ` at ${audio.samplerate} Hz` : '';
    const block = num(audio.blocksize) ? ` in blocks of ${audio.blocksize} samples` : '';
    out.push(`Sound is running${where}${rate}${block}.`);
  } else {
    out.push('The audio stream is off: turn KARAOKE on to sing through the rack.');
  }
  if (num(audio.xruns) && audio.xruns > 0) {
    out.push(`${plural(audio.xruns, 'dropout', 'dropouts')} so far. If you hear clicks, choose a larger block size in Audio devices.`);
  }
  if (audio.running === true && num(latency.you_hear_yourself_ms)) {
    const rack = num(latency.rack_total_ms) ? `${ms(latency.rack_total_ms)} in the rack` : '';
    const driver = num(audio.driver_reported_ms) ? `${ms(audio.driver_reported_ms)} the audio driver claims` : '';
    const split = [rack, driver].filter(Boolean).join(' and ');
    out.push(`You hear yourself about ${ms(latency.you_hear_yourself_ms)} after you sing${split ? ` (${split})` : ''}.`);
  } else if (num(latency.rack_total_ms)) {
    out.push(`The rack itself delays your voice by ${ms(latency.rack_total_ms)}; the audio driver adds its share once KARAOKE is on.`);
  }
  const t = obj(song.transport);
  if (t.loaded === true) {
    const name = typeof t.path === 'string' && t.path ? t.path.split(/[\\/]/).pop() : 'The backing track';
    const where = num(t.position_s) && num(t.duration_s) ? ` at ${clock(t.position_s)} of ${clock(t.duration_s)}` : '';
    out.push(`${name} is loaded and ${t.playing === true ? 'playing' : 'stopped'}${where}.`);
  }
  const feed = obj(song.feed);
  if (feed.running === true && num(feed.analysed_hops) && feed.analysed_hops > 0) {
    out.push(`The key detector has listened to the song ${plural(feed.analysed_hops, 'time', 'times')}.`);
  }
  if (typeof feed.error === 'string' && feed.error) out.push(`The key detector failed last time: ${feed.error}`);
  const readout = obj(song.readout);
  if (typeof readout.key === 'string' && typeof readout.scale === 'string') {
    const who = readout.key_source === 'manual' ? 'you set it by hand' : 'it follows the song';
    out.push(`The rack is tuned to ${readout.key} ${readout.scale.replace(/_/g, ' ')} (${who}).`);
  }
  const decoders = obj(caps.decoders);
  if (decoders.ffmpeg === 'not on PATH') {
    out.push('MP3 and M4A songs need ffmpeg, which is not installed; WAV, FLAC and OGG songs still load.');
  }
  const loopback = obj(caps.loopback);
  const names = Object.keys(loopback);
  if (names.length && names.every((k) => loopback[k] !== true)) {
    out.push('This computer offers no way to listen to what it plays, so only a loaded backing track can set the key.');
  }
  if (typeof caps.settings_error === 'string' && caps.settings_error) {
    const file = typeof caps.settings_file === 'string' && caps.settings_file ? ` (${caps.settings_file})` : '';
    out.push(`Your settings file${file} could not be read, so the defaults are in use: ${caps.settings_error}`);
  }
  return out;
}
