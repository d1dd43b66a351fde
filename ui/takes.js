// The take recorder: a record button with the running time, and the last
// takes with a player. Everything drawn comes from the server's "take" and
// "takes" frames; the panel hides when the server has no "record" operation.

import { ServerError, readable } from './connection.js';

const $ = (id) => document.getElementById(id);
const SHOWN_TAKES = 8;

function clock(s) {
  const v = typeof s === 'number' && Number.isFinite(s) && s > 0 ? s : 0;
  const m = Math.floor(v / 60);
  return `${m}:${String(Math.floor(v % 60)).padStart(2, '0')}`;
}

function megabytes(bytes) {
  return typeof bytes === 'number' ? `${(bytes / 1048576).toFixed(1)} MB` : '';
}

export class TakesPanel {
  /** `host`: the panels' view of the page (panel_host.js) and `status()`, the page's status. */
  constructor(host) {
    this.host = host;
    this.take = { recording: false };
    $('record').addEventListener('click', () => this.toggle());
  }

  /** Lists the takes once connected; hides the panel when the server cannot record. */
  async probe() {
    if (!this.host.caps.offers('takes')) return;
    try {
      this.applyList(await this.host.request('takes'));
      $('takes').hidden = false;
      $('record').hidden = false;
      this.draw();
    } catch (err) {
      if (err instanceof ServerError && err.unknownOp) {
        this.host.caps.lacks('takes');
        $('takes').hidden = true;
        $('record').hidden = true;
      }
    }
  }

  /** Draws a "take" frame: the running time, the end of a take, its failure. */
  applyFrame(frame) {
    const wasRecording = this.take.recording === true;
    this.take = frame;
    if (frame.error && typeof frame.error === 'object') {
      this.showError(`${frame.error.kind}: ${frame.error.message} The take was stopped and its file kept.`);
      this.host.toast(frame.error.kind, frame.error.message);
    } else if (frame.recording) {
      this.showError('');
    }
    this.draw();
    if (wasRecording && frame.recording === false) this.refresh();
  }

  /** Enables the button with a running stream and shows the take's state. */
  draw() {
    const rec = $('record');
    const on = this.take.recording === true;
    rec.disabled = !on && !this.host.status().running;
    rec.setAttribute('aria-pressed', String(on));
    rec.classList.toggle('is-recording', on);
    rec.title = rec.disabled ? 'Turn KARAOKE on to record a take' : on ? 'Stop the take' : 'Record a take';
    const text = on ? `REC ${clock(this.take.seconds)}` : 'Record';
    if ($('record-text').textContent !== text) $('record-text').textContent = text;
    $('layout').classList.toggle('is-recording', on);
  }

  async refresh() {
    try {
      this.applyList(await this.host.request('takes'));
    } catch (err) {
      this.host.report(err);
    }
  }

  async toggle() {
    const on = this.take.recording !== true;
    // The take is named after the song, not its file: "Blue Moon.mp3" gives "Blue Moon".
    const file = $('song-deck') && !$('song-deck').hidden ? $('song-name').textContent : '';
    const song = file.replace(/\.[A-Za-z0-9]{1,5}$/, '');
    $('record').classList.add('is-busy');
    try {
      this.applyFrame(await this.host.request('record', on ? { on, name: song } : { on }));
    } catch (err) {
      if (err instanceof ServerError) {
        this.showError(`${err.kind}: ${readable(err)}`);
        this.host.toast(err.kind, readable(err));
      }
      this.draw();
    } finally {
      $('record').classList.remove('is-busy');
    }
  }

  showError(text) {
    const el = $('takes-error');
    el.textContent = text;
    el.hidden = !text;
  }

  /** Draws a "takes" frame: the newest takes, each with its length and a play button. */
  applyList(frame) {
    const list = $('takes-list');
    const takes = Array.isArray(frame?.takes) ? frame.takes.slice(0, SHOWN_TAKES) : [];
    $('takes-folder').textContent = typeof frame?.folder === 'string' ? frame.folder : '';
    list.replaceChildren(...takes.map((t) => this.row(t)));
    $('takes-empty').hidden = takes.length > 0;
  }

  row(take) {
    const li = document.createElement('li');
    li.className = 'take-row';
    li.dataset.take = take.name;
    const play = document.createElement('button');
    play.type = 'button';
    play.className = 'pill pill-small take-play';
    play.textContent = 'Play';
    play.setAttribute('aria-label', `Play ${take.name}`);
    play.addEventListener('click', () => this.play(take.url));
    const name = document.createElement('a');
    name.className = 'take-name';
    name.href = take.url;
    name.textContent = take.name;
    name.setAttribute('download', take.name);
    const info = document.createElement('span');
    info.className = 'take-info';
    info.textContent = `${clock(take.seconds)} · ${megabytes(take.size)}`;
    li.append(play, name, info);
    return li;
  }

  play(url) {
    const player = $('take-player');
    player.hidden = false;
    if (player.getAttribute('src') !== url) player.src = url;
    player.play().catch(() => this.showError('The browser would not play this take.'));
  }
}
