// The device drawer: the machine's audio devices as the server lists them, the
// saved choice, and choosing a new pair. Hidden when the server has no device
// operations.

import { ServerError } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);

function rowsFor(listing, direction) {
  const key = direction === 'input' ? 'max_input_channels' : 'max_output_channels';
  const rows = Array.isArray(listing.devices) ? listing.devices : [];
  return rows.filter((r) => r && Number.isInteger(r.index) && typeof r.name === 'string' && Number(r[key]) > 0);
}

export class Devices {
  constructor(host) {
    this.host = host;
    this.section = $('devices');
    this.body = $('devices-body');
    this.listing = null;
  }

  /** Asks for the listing once connected; hides the drawer when unsupported. */
  async probe(rescan = false) {
    if (!this.host.caps.offers('devices')) return;
    try {
      const reply = await this.host.request('devices', rescan ? { rescan: true } : {});
      this.draw(reply);
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('devices');
        this.section.hidden = true;
      } else {
        this.host.report(err);
      }
    }
  }

  draw(listing) {
    if (!listing || typeof listing !== 'object') return;
    this.listing = listing;
    this.section.hidden = false;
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
      parts.push(h('label', { class: 'device-row' }, h('span', { class: 'ctl-label', text: direction.toUpperCase() }), select));
    }
    const rescan = h('button', { class: 'pill', type: 'button', text: 'Rescan' });
    rescan.addEventListener('click', () => this.probe(true));
    const count = Array.isArray(listing.devices) ? listing.devices.length : 0;
    parts.push(h('div', { class: 'device-foot' }, h('span', { class: 'ctl-note', text: `${count} device${count === 1 ? '' : 's'} found` }), rescan));
    this.body.replaceChildren(...parts);
  }

  async choose(pickers) {
    const fields = {};
    for (const [direction, select] of Object.entries(pickers)) {
      if (select.value !== '') fields[direction] = Number(select.value);
    }
    const before = this.listing;
    try {
      const reply = await this.host.request('select_devices', fields);
      this.draw(reply);
    } catch (err) {
      this.draw(before); // snap back to what the server last listed
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('select_devices');
        for (const s of Object.values(pickers)) s.disabled = true;
      }
      this.host.report(err);
    }
  }
}
