// The master switch and the microphone mute. Both draw the server's status
// (state, meter and "mics" frames); a press only asks. A refused switch-on of
// kind "AudioFenceError" shows the rack as fenced, with the server's words
// behind "Why?". With the connection gone the switch says "Disconnected".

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
    const lost = s.connected === false;
    const fenced = !lost && !s.running && (s.offline || this.fence !== '');
    const running = !lost && s.running;
    master.setAttribute('aria-checked', String(running));
    master.classList.toggle('is-on', running);
    master.classList.toggle('is-fenced', fenced);
    master.classList.toggle('is-lost', lost);
    let sub = 'OFF';
    let status = 'Audio is off. Press KARAOKE when you are ready to sing.';
    let detail = '';
    if (lost) {
      sub = 'Disconnected';
      status = 'Disconnected from the rack. Trying again…';
    } else if (!this.host.caps.offers('master')) {
      sub = 'N/A';
      status = 'This server has no master switch yet.';
    } else if (running) {
      sub = 'ON';
      status = `Live through ${s.engine}${s.latency_ms > 0 ? ` · ${s.latency_ms.toFixed(1)} ms driver latency` : ''}.`;
    } else if (fenced) {
      sub = 'FENCED';
      status = 'Audio is switched off on this machine (offline mode).';
      detail = 'This copy runs with KARAOKE_OFFLINE=1, so no audio device will open.';
      if (this.fence) detail += ` The server said: ${this.fence}`;
    }
    if ($('master-sub').textContent !== sub) $('master-sub').textContent = sub;
    this.drawStatus(status, detail);
    const tag = lost ? 'disconnected' : running ? s.engine : fenced ? 'fenced' : 'offline';
    if ($('engine-tag').textContent !== tag) $('engine-tag').textContent = tag;

    const mics = $('mics');
    mics.setAttribute('aria-checked', String(s.mics_on));
    mics.classList.toggle('is-muted', !s.mics_on);
    // Green only while a stream runs: with audio off nothing is live.
    mics.classList.toggle('is-idle', s.mics_on && !running);
    const text = !s.mics_on ? 'Mics muted' : running ? 'Mics live' : 'Mics on';
    if ($('mics-text').textContent !== text) $('mics-text').textContent = text;
  }

  /** The status sentence, with the technical detail folded behind "Why?". */
  drawStatus(status, detail) {
    const el = $('master-status');
    const key = `${status}\u0000${detail}`;
    if (this.shownStatus === key) return;
    this.shownStatus = key;
    const parts = [document.createTextNode(status)];
    if (detail) {
      const more = document.createElement('details');
      more.className = 'status-why';
      const summary = document.createElement('summary');
      summary.textContent = 'Why?';
      more.append(summary, detail);
      parts.push(' ', more);
    }
    el.replaceChildren(...parts);
  }

  async toggle() {
    if (!this.host.connected() || !this.host.caps.offers('master') || this.host.status().connected === false) return;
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
