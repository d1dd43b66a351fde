// The song bar's tests share these: a model of the song server that answers
// the page through the routed WebSocket, and the legibility check run in the
// page.

const song = (folder, name, size) => ({ name, folder, path: `${folder}/${name}`, size, suffix: name.split('.').pop().toLowerCase() });
export const LIBRARY = [
  ...Array.from({ length: 60 }, (_, i) => song('/music/lib', `Track ${String(i + 1).padStart(2, '0')}.mp3`, 3500000 + i)),
  song('/music/lib/old', 'Moon River.FLAC', 4404019),
];
// What each decoder said, as the bar lists it; ffmpeg's own message runs over
// two lines in the error text.
export const ATTEMPTS = [
  'libsndfile: DecodeError: Format not recognised.',
  'ffmpeg: DecodeError: ffmpeg failed: [mp3 @ 0x5581] Failed to read frame size: Could not seek to 1033. broken.mp3: Invalid argument',
  'wave: DecodeError: file does not start with RIFF id',
];
const ATTEMPT_LINES = ATTEMPTS.map((a) => `  - ${a.replace('1033. ', '1033.\n')}`);
export const ADVICE = 'For MP3 and M4A files install ffmpeg and put it on PATH; for WAV, FLAC and OGG install the libsndfile reader.';
const SONG_OPS = ['song_status', 'song_library', 'song_load', 'song_transport', 'key_manual', 'key_swap', 'key_auto'];
export const DECODE_FAILURE = `could not decode broken.mp3. Tried:\n${ATTEMPT_LINES.join('\n')}\n\n${ADVICE}`;

/**
 * A song server in miniature: the transport of a playback source, a library
 * answered in pages, loads that the test may hold and fail, and the key
 * operations. `sent` records every song request the page made. Like the real
 * server it answers one connection's requests in the order they were sent
 * (error frames carry no id, so an answer out of turn would settle the wrong
 * request): the real program's answers and the model's wait for their turn.
 */
export function songServer({ library = true, running = false } = {}) {
  const fake = {
    t: { loaded: false, path: '', backend: '', playing: false, loop: false, position_s: 0.0, duration_s: 0.0, enabled: false },
    readout: { key: 'C', scale: 'major', bpm: 120.0, adaptive: true, key_conf: 0.0, bpm_conf: 0.0, key_source: 'auto' },
    sent: [],
    hold: false,
    held: null,
    failWith: null,
    playedPerPoll: 1.0,
  };
  const line = []; // the page's requests not yet answered in turn: { id, ours, done, out }
  let toPage = null;
  const flush = () => {
    while (line.length && line[0].done) for (const text of line.shift().out) toPage(text);
  };
  const answer = (entry, frames) => {
    entry.out.push(...frames.map((f) => (typeof f === 'string' ? f : JSON.stringify(f))));
    entry.done = true;
    flush();
  };
  const frame = () => ({ feed: { running, pushed_blocks: 0 }, transport: { ...fake.t }, readout: { ...fake.readout } });
  fake.frame = frame;
  const finishLoad = ({ m, entry }) => {
    if (fake.failWith) return answer(entry, [{ type: 'error', op: 'song_load', kind: 'DecodeError', message: fake.failWith(m.path) }]);
    fake.t = { ...fake.t, loaded: true, path: m.path, backend: 'libsndfile', playing: false, position_s: 0.0, duration_s: 185.0, enabled: true };
    answer(entry, [{ type: 'song', ...frame() }, { type: 'ok', op: 'song_load', path: m.path, backend: 'libsndfile', samplerate: 48000.0, frames: 8880000, seconds: 185.0, key: { tonic: 'E', mode: 'minor', confidence: 0.8 }, tempo: null, applied: ['E', 'natural_minor'], id: m.id }]);
  };
  fake.release = () => {
    const held = fake.held;
    fake.held = null;
    finishLoad(held);
  };
  // Progress goes to the page at once, ahead of the answers waiting their turn.
  fake.progress = (o) => toPage(JSON.stringify({ type: 'song_progress', ...o }));
  const serve = (m, entry) => {
    const reply = (o, ...before) => answer(entry, [...before, { ...o, id: m.id }]);
    const refuse = (kind, text) => answer(entry, [{ type: 'error', op: m.op, kind, message: text }]);
    switch (m.op) {
      case 'song_status':
        if (fake.t.playing) fake.t.position_s = Math.min(fake.t.duration_s, fake.t.position_s + fake.playedPerPoll);
        return reply({ type: 'song_status', ...frame() });
      case 'song_library': {
        if (!library) return refuse('KeyError', `"unknown op 'song_library'"`);
        const q = String(m.search ?? '').toLowerCase();
        const songs = LIBRARY.filter((e) => e.name.toLowerCase().includes(q));
        const offset = m.offset ?? 0;
        const limit = m.limit ?? 100;
        return reply({ type: 'song_library', folders: [{ path: '/music/lib', exists: true }], songs: songs.slice(offset, offset + limit), total: songs.length, offset, limit, truncated: false });
      }
      case 'song_load':
        if (fake.hold) fake.held = { m, entry };
        else finishLoad({ m, entry });
        return undefined;
      case 'song_transport':
        if (m.action === 'play') fake.t = { ...fake.t, playing: fake.t.loaded, enabled: true };
        else if (m.action === 'pause') fake.t = { ...fake.t, playing: false };
        else if (m.action === 'seek') fake.t = { ...fake.t, position_s: Math.max(0, Math.min(fake.t.duration_s, Math.trunc(m.value ?? 0))) };
        else if (m.action === 'loop') fake.t = { ...fake.t, loop: !!m.value };
        else if (m.action === 'unload') fake.t = { ...fake.t, loaded: false, playing: false, path: '', position_s: 0.0 };
        return reply({ type: 'ok', op: 'song_transport', ...fake.t }, { type: 'song', ...frame() });
      case 'key_manual':
        fake.readout = { ...fake.readout, key: m.key, scale: m.mode === 'minor' ? 'natural_minor' : m.mode ?? 'major', adaptive: false, key_source: 'manual' };
        return reply({ type: 'ok', op: 'key_manual', key: fake.readout.key, scale: fake.readout.scale });
      case 'key_swap':
        fake.readout = { ...fake.readout, scale: fake.readout.scale === 'major' ? 'natural_minor' : 'major', adaptive: false, key_source: 'manual' };
        return reply({ type: 'ok', op: 'key_swap', key: fake.readout.key, scale: fake.readout.scale });
      default: // key_auto
        fake.readout = { ...fake.readout, adaptive: m.on !== false, key_source: m.on !== false ? 'auto' : 'manual' };
        return reply({ type: 'ok', op: 'key_auto', on: fake.readout.adaptive });
    }
  };
  fake.hooks = {
    fromPage(message, toServer, page) {
      toPage = page;
      const m = JSON.parse(message);
      const entry = { id: m.id, ours: SONG_OPS.includes(m.op), done: false, out: [] };
      line.push(entry);
      if (!entry.ours) {
        toServer(message);
        return true;
      }
      fake.sent.push(m);
      serve(m, entry);
      return true;
    },
    fromServer(message) {
      if (/"type": ?"meters"/.test(message)) return true;
      const f = JSON.parse(message);
      const entry = f.id !== undefined && f.id !== null
        ? line.find((e) => !e.ours && e.id === f.id)
        : f.type === 'error' ? line.find((e) => !e.ours && !e.done) : null;
      if (!entry) return false; // broadcasts go through at once
      answer(entry, [message]);
      return true;
    },
  };
  return fake;
}

/**
 * Runs in the page: what in the song bar a singer could not read or hit.
 * Text at least 13 px (12 px for .song-label), 4.5:1 against the colour
 * behind it, and every enabled control at least 44 x 44 px.
 */
export function legibility() {
  const problems = [];
  const rgba = (c) => {
    const m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(c);
    if (!m) throw new Error(`unreadable colour ${c}`);
    return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
  };
  const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
  const ground = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reverse().reduce((under, top) => over(top, under), [0, 0, 0, 1]);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('.sr-only');
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.split(' ')[0]}` : ''}`;
  const root = document.getElementById('song');
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (!shown(el) || el.closest(':disabled')) continue;
    const style = getComputedStyle(el);
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const texts = [];
    if (ownText || (el.matches('input, select') && el.value)) texts.push(['', style]);
    if (el.matches('input[placeholder]') && !el.value) texts.push(['::placeholder', getComputedStyle(el, '::placeholder')]);
    for (const [part, st] of texts) {
      const px = parseFloat(st.fontSize);
      const least = el.closest('.song-label') ? 12 : 13;
      if (px < least) problems.push(`${name(el)}${part}: ${px} px text`);
      const ratio = contrast(over(rgba(st.color), ground(el)), ground(el));
      if (ratio < 4.5) problems.push(`${name(el)}${part}: contrast ${ratio.toFixed(2)}`);
    }
    if (el.matches('button, input, select, [role="switch"], [role="slider"]')) {
      const box = el.getBoundingClientRect();
      if (box.width < 44 || box.height < 44) problems.push(`${name(el)}: ${box.width.toFixed(0)} x ${box.height.toFixed(0)} px target`);
    }
  }
  return problems;
}
