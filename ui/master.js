// The master switch and the microphone mute. Both draw the server's status
// (state, meter and "mics" frames); a press only asks. A refused switch-on of
// kind "AudioFenceError" shows the rack as fenced, with the server's words.

import { ServerError, readable } from './connection.js';

const $ = (id) => document.getElementById(id);

export class MasterPanel {
  constructor(host) {
    this.host = host;
    this.fence = '';
    $('master').addEventListener('click', () => this.toggle());
    $('mics').addEventListener('click', () => this.toggleMics());
  }

  /** Draws the switch, its status sentence and the mute from the page's status. */
  draw() {
    const s = this.host.status();
    const master = $('master');
    const fenced = !s.running && (s.offline || this.fence !== '');
    master.setAttribute('aria-checked', String(s.running));
    master.classList.toggle('is-on', s.running);
    master.classList.toggle('is-fenced', fenced);
    let sub = 'OFF';
    let status = 'Audio is off. Press KARAOKE when you are ready to sing.';
    if (!this.host.caps.offers('master')) {
      sub = 'N/A';
      status = 'This server has no master switch yet.';
    } else if (s.running) {
      sub = 'ON';
      status = `Live through ${s.engine}${s.latency_ms > 0 ? ` · ${s.latency_ms.toFixed(1)} ms driver latency` : ''}.`;
    } else if (fenced) {
      sub = 'FENCED';
      status = 'Audio is fenced: this copy runs offline (KARAOKE_OFFLINE=1), so no audio device will open.';
      if (this.fence) status += ` The server said: ${this.fence}`;
    }
    if ($('master-sub').textContent !== sub) $('master-sub').textContent = sub;
    if ($('master-status').textContent !== status) $('master-status').textContent = status;
    const tag = s.running ? s.engine : fenced ? 'fenced' : 'offline';
    if ($('engine-tag').textContent !== tag) $('engine-tag').textContent = tag;

    const mics = $('mics');
    mics.setAttribute('aria-checked', String(s.mics_on));
    mics.classList.toggle('is-muted', !s.mics_on);
    const text = s.mics_on ? 'Mics live' : 'Mics muted';
    if ($('mics-text').textContent !== text) $('mics-text').textContent = text;
  }

  async toggle() {
    if (!this.host.connected() || !this.host.caps.offers('master')) return;
    const status = this.host.status();
    $('master').classList.add('is-busy');
    try {
      const reply = await this.host.request('master', { on: !status.running });
      if (typeof reply.running === 'boolean') this.host.setStatus({ running: reply.running });
    } catch (err) {
      if (err instanceof ServerError && err.kind === 'AudioFenceError') {
        this.fence = readable(err);
        this.draw();
        this.host.toast('AudioFenceError', this.fence);
      } else if (!this.refused('master', err)) {
        this.host.report(err);
      }
    } finally {
      $('master').classList.remove('is-busy');
    }
  }

  async toggleMics() {
    if (!this.host.connected()) return;
    try {
      await this.host.request('mics', { on: !this.host.status().mics_on });
    } catch (err) {
      if (!this.refused('mics', err)) this.host.report(err);
    }
  }

  /** Records an operation the server does not know and hides or disables what needs it. */
  refused(op, err) {
    if (!(err instanceof ServerError) || !err.unknownOp) return false;
    this.host.caps.lacks(op);
    if (op === 'mics') $('mics').hidden = true;
    if (op === 'master') {
      $('master').disabled = true;
      this.draw();
    }
    return true;
  }
}
