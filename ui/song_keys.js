// The key and tempo the rack follows: badges with the confidence of the last
// estimate, the automatic-key switch, the major/minor swap and a key picker.
// The badges read the song readout, so they show what landed in the rack.

import { ServerError } from './connection.js';
import { h } from './controls.js';

const $ = (id) => document.getElementById(id);
// The autotune's own lists, used until the manifest has been read.
const KEYS = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const SCALES = ['major', 'natural_minor'];

/** How a scale reads on a badge: natural minor is what singers call minor. */
export function scaleText(scale) {
  return scale === 'natural_minor' ? 'minor' : String(scale).replace(/_/g, ' ');
}

function percent(conf) {
  return typeof conf === 'number' && Number.isFinite(conf) && conf > 0 ? `${Math.round(Math.min(1, conf) * 100)} % sure` : '';
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** The enum values one autotune parameter lists in the manifest, or null. */
function enumOf(manifest, param) {
  const params = manifest?.effects?.autotune?.params;
  const meta = Array.isArray(params) ? params.find((p) => p && p.name === param) : params?.[param];
  return Array.isArray(meta?.values) && meta.values.every((v) => typeof v === 'string') ? meta.values : null;
}

export class SongKeys {
  constructor(host) {
    this.host = host;
    this.readout = {};
    this.tonic = $('key-tonic');
    this.scale = $('key-scale');
    this.fillPicker(KEYS, SCALES);
    $('key-auto').addEventListener('click', () => this.keyOp('key_auto', { on: $('key-auto').getAttribute('aria-checked') !== 'true' }));
    $('key-swap').addEventListener('click', () => this.keyOp('key_swap', {}));
    const pick = () => this.keyOp('key_manual', { key: this.tonic.value, mode: this.scale.value });
    this.tonic.addEventListener('change', pick);
    this.scale.addEventListener('change', pick);
  }

  /** Once connected: the picker lists what this rack's autotune takes; refused controls come back. */
  async probe() {
    for (const id of ['key-auto', 'key-swap', 'song-key-pick']) $(id).hidden = false;
    try {
      const res = await fetch('/api/params', { cache: 'no-store' });
      const manifest = res.ok ? await res.json() : null;
      this.fillPicker(enumOf(manifest, 'key') ?? KEYS, enumOf(manifest, 'scale') ?? SCALES);
    } catch {
      // keep the lists already drawn
    }
  }

  fillPicker(keys, scales) {
    const fill = (select, values, text) => {
      if ([...select.options].map((o) => o.value).join() === values.join()) return;
      select.replaceChildren(...values.map((v) => h('option', { value: v, text: text(v) })));
    };
    fill(this.tonic, keys, (k) => k);
    fill(this.scale, scales, scaleText);
    this.draw();
  }

  /** Takes the song readout's fields from a meter, song or state frame. */
  apply(r) {
    if (!r || typeof r !== 'object') return;
    const next = { ...this.readout };
    for (const k of ['key', 'scale', 'key_source']) if (typeof r[k] === 'string') next[k] = r[k];
    for (const k of ['bpm', 'key_conf', 'bpm_conf']) if (typeof r[k] === 'number' && Number.isFinite(r[k])) next[k] = r[k];
    if (typeof r.adaptive === 'boolean') next.adaptive = r.adaptive;
    this.readout = next;
    this.draw();
  }

  /** The state frame and the key operations say whether the key follows the song. */
  showAuto(on) {
    this.apply({ adaptive: on });
  }

  draw() {
    const r = this.readout;
    const hasKey = typeof r.key === 'string' && typeof r.scale === 'string';
    const keyText = hasKey ? `${r.key} ${scaleText(r.scale)}` : '—';
    setText($('song-key'), keyText);
    setText($('song-key-conf'), percent(r.key_conf));
    const bpm = typeof r.bpm === 'number' && r.bpm > 0 ? `${r.bpm.toFixed(0)} BPM` : '—';
    setText($('song-bpm'), bpm);
    setText($('song-bpm-conf'), percent(r.bpm_conf));
    const auto = typeof r.adaptive === 'boolean' ? r.adaptive : r.key_source !== 'manual';
    setAttr($('key-auto'), 'aria-checked', String(auto));
    setText($('song-key-source'), auto ? 'auto' : 'manual');
    // The picker shows the key the rack holds, unless it is being used.
    if (hasKey && document.activeElement !== this.tonic && document.activeElement !== this.scale) {
      if ([...this.tonic.options].some((o) => o.value === r.key)) this.tonic.value = r.key;
      if ([...this.scale.options].some((o) => o.value === r.scale)) this.scale.value = r.scale;
    }
  }

  async keyOp(op, fields) {
    try {
      const reply = await this.host.request(op, fields);
      if (op === 'key_auto' && typeof reply.on === 'boolean') this.showAuto(reply.on);
      else if (typeof reply.key === 'string' && typeof reply.scale === 'string') this.apply({ key: reply.key, scale: reply.scale, adaptive: false });
    } catch (err) {
      const id = { key_auto: 'key-auto', key_swap: 'key-swap', key_manual: 'song-key-pick' }[op];
      if (err instanceof ServerError && err.unknownOp) $(id).hidden = true;
      else this.host.report(err);
      this.draw();
    }
  }
}
