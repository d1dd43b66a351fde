// The device drawer: the machine's audio devices as the server lists them, the
// saved choice, and discrete choices of sample rate (the ones the driver
// accepts, from "samplerates") and block size (with the time one block lasts).
// Every choice goes through "select_devices"; the drawer redraws from the
// listing the server answers. Hidden when the server has no device operations.

import { ServerError, readable } from './connection.js';
import { h } from './controls.js';
import { BLOCK_SIZES, COMMON_RATES, blockText, rateText } from './rack.js';

const $ = (id) => document.getElementById(id);
const DEFAULT_RATE = 48000;

function rowsFor(listing, direction) {
  const key = direction === 'input' ? 'max_input_channels' : 'max_output_channels';
  const rows = Array.isArray(listing.devices) ? listing.devices : [];
  return rows.filter((r) => r && Number.isInteger(r.index) && typeof r.name === 'string' && Number(r[key]) > 0);
}

function positive(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}

export class Devices {
  constructor(host) {
    this.host = host;
    this.section = $('devices');
    this.body = $('devices-body');
    this.listing = null;
    this.rates = null; // rate -> accepted, from "samplerates"; null when the driver could not be asked
    this.ratesWhy = '';
    $('devices-toggle').addEventListener('click', () => this.open(this.body.hidden));
    $('devices-open').addEventListener('click', () => {
      this.open(true);
      this.section.scrollIntoView({ block: 'start', behavior: 'smooth' });
      $('devices-toggle').focus({ preventScroll: true });
    });
  }

  /** Opens or closes the drawer. */
  open(open) {
    this.body.hidden = !open;
    $('devices-toggle').setAttribute('aria-expanded', String(open));
    $('devices-toggle').textContent = open ? 'Hide' : 'Show';
    $('devices-open').setAttribute('aria-expanded', String(open));
  }

  /** Asks for the listing once connected; hides the drawer when unsupported. */
  async probe(rescan = false) {
    if (!this.host.caps.offers('devices')) return;
    try {
      const reply = await this.host.request('devices', rescan ? { rescan: true } : {});
      await this.probeRates();
      this.draw(reply);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('devices');
        this.section.hidden = true;
        $('devices-open').hidden = true;
      } else {
        this.host.report(err);
      }
    }
  }

  /** The sample rates the driver accepts; a fenced machine cannot be asked. */
  async probeRates() {
    this.rates = null;
    this.ratesWhy = '';
    const fenced = 'Audio is switched off on this machine (offline mode), so the driver cannot be asked which rates it takes; a rate is checked when the stream opens.';
    // Asking a fenced machine only earns a refusal (and a "last error").
    if (this.host.status?.().offline) {
      this.ratesWhy = fenced;
      return;
    }
    if (!this.host.caps.offers('samplerates')) return;
    try {
      const reply = await this.host.request('samplerates');
      if (reply && reply.rates && typeof reply.rates === 'object') {
        this.rates = new Map(Object.entries(reply.rates).map(([k, v]) => [Number(k), v === true]).filter(([k]) => k > 0));
      }
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) this.host.caps.lacks('samplerates');
      this.ratesWhy = err instanceof ServerError && err.kind === 'AudioFenceError'
        ? fenced
        : `The driver could not be asked which rates it takes${err instanceof ServerError ? ` (${readable(err)})` : ''}.`;
    }
  }

  row(label, control, note) {
    const id = `dev-${label.toLowerCase().replace(/[^a-z]+/g, '-')}`;
    control.id = id;
    const parts = [h('label', { class: 'ctl-label', for: id, text: label }), control];
    if (note) parts.push(h('p', { class: 'ctl-note device-note', text: note }));
    return h('div', { class: 'device-row' }, ...parts);
  }

  draw(listing) {
    if (!listing || typeof listing !== 'object') return;
    this.listing = listing;
    this.section.hidden = false;
    $('devices-open').hidden = false;
    const saved = listing.saved && typeof listing.saved === 'object' ? listing.saved : {};
    const active = listing.active && typeof listing.active === 'object' ? listing.active : {};
    const parts = [];
    if (typeof listing.error === 'string' && listing.error) {
      parts.push(h('p', { class: 'unit-error', text: listing.error }));
    }
    const pickers = {};
    for (const direction of ['input', 'output']) {
      const select = h('select', { class: 'choice', 'aria-label': `Audio ${direction} device` });
      select.append(h('option', { value: '', text: 'Automatic' }));
      for (const row of rowsFor(listing, direction)) {
        select.append(h('option', { value: String(row.index), text: `${row.name} · ${row.hostapi ?? ''}` }));
      }
      const chosen = Number.isInteger(active[direction]) ? active[direction] : Number.isInteger(saved[direction]) ? saved[direction] : null;
      select.value = chosen === null ? '' : String(chosen);
      select.addEventListener('change', () => this.choose(pickers));
      pickers[direction] = select;
      parts.push(this.row(direction === 'input' ? 'Input' : 'Output', select));
    }

    const savedRate = positive(saved.samplerate);
    const rateSelect = h('select', { class: 'choice', 'aria-label': 'Sample rate', 'data-numeric': '' });
    const offered = this.rates ? [...this.rates].filter(([, ok]) => ok).map(([r]) => r) : COMMON_RATES;
    if (savedRate === null) rateSelect.append(h('option', { value: '', text: 'Device default' }));
    for (const r of [...new Set([...offered, ...(savedRate ? [savedRate] : [])])].sort((a, b) => a - b)) {
      rateSelect.append(h('option', { value: String(r), text: rateText(r) }));
    }
    rateSelect.value = savedRate === null ? '' : String(savedRate);
    rateSelect.addEventListener('change', () => {
      if (rateSelect.value !== '') this.apply({ samplerate: Number(rateSelect.value) });
    });
    parts.push(this.row('Sample rate', rateSelect, this.ratesWhy));

    const rate = savedRate ?? DEFAULT_RATE;
    const savedBlock = positive(saved.blocksize);
    const blockSelect = h('select', { class: 'choice', 'aria-label': 'Block size', 'data-numeric': '' });
    for (const b of [...new Set([...BLOCK_SIZES, ...(savedBlock ? [savedBlock] : [])])].sort((a, b2) => a - b2)) {
      blockSelect.append(h('option', { value: String(b), text: blockText(b, rate) }));
    }
    if (savedBlock !== null) blockSelect.value = String(savedBlock);
    blockSelect.addEventListener('change', () => this.apply({ blocksize: Number(blockSelect.value) }));
    parts.push(this.row('Block size', blockSelect, 'Frames per block and the time one block lasts: smaller is quicker, larger is safer against dropouts.'));
    if (active.running === true) {
      parts.push(h('p', { class: 'ctl-note', text: 'A change restarts the running stream with the new settings.' }));
    }

    const rescan = h('button', { class: 'pill', type: 'button', text: 'Rescan' });
    rescan.addEventListener('click', () => this.probe(true));
    const count = Array.isArray(listing.devices) ? listing.devices.length : 0;
    parts.push(h('div', { class: 'device-foot' }, h('span', { class: 'ctl-note', text: `${count} device${count === 1 ? '' : 's'} found` }), rescan));
    this.body.replaceChildren(...parts);
  }

  choose(pickers) {
    const fields = {};
    for (const [direction, select] of Object.entries(pickers)) {
      if (select.value !== '') fields[direction] = Number(select.value);
    }
    return this.apply(fields);
  }

  async apply(fields) {
    const before = this.listing;
    try {
      const reply = await this.host.request('select_devices', fields);
      this.draw(reply);
    } catch (err) {
      this.draw(before); // snap back to what the server last listed
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('select_devices');
        for (const s of this.body.querySelectorAll('select')) s.disabled = true;
      }
      this.host.report(err);
    }
  }
}
