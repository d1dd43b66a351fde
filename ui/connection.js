// The control connection: one WebSocket to the rack server on the loopback
// address, reconnecting by itself, with requests matched to their replies.
//
// Every request gets exactly one direct reply, in order. Replies echo the
// request's id; error frames do not, but they name the operation, so an error
// answers the oldest request of that operation still waiting (an error that
// names none answers the oldest request of all).

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const RETRY_MS = [250, 500, 1000, 2000];
const REPLY_TIMEOUT_MS = 20000;

/** A failure reported by the server for one request. */
export class ServerError extends Error {
  constructor(frame) {
    super(typeof frame.message === 'string' ? frame.message : 'the server refused the request');
    this.kind = typeof frame.kind === 'string' ? frame.kind : '';
    this.op = typeof frame.op === 'string' ? frame.op : '';
    this.frame = frame;
  }

  /** True when the server does not know the operation at all. */
  get unknownOp() {
    return this.kind === 'KeyError' && /unknown op/.test(this.message);
  }
}

/** Readable text of a failure: KeyError texts arrive as quoted literals. */
export function readable(err) {
  let text = err && typeof err.message === 'string' ? err.message : String(err);
  const m = /^(["'])(.*)\1$/s.exec(text);
  if (err instanceof ServerError && err.kind === 'KeyError' && m) text = m[2];
  return text;
}

/** The WebSocket port written into the page, else the one /api/ports reports. */
export async function resolveWsPort() {
  const meta = document.querySelector('meta[name="velmora-ws-port"]');
  const written = meta ? Number(meta.getAttribute('content')) : NaN;
  if (Number.isInteger(written) && written > 0) return written;
  return fetchWsPort(8738);
}

/** The WebSocket port the page's own server reports, else `fallback`. */
async function fetchWsPort(fallback) {
  try {
    const res = await fetch('/api/ports', { cache: 'no-store' });
    const body = await res.json();
    if (Number.isInteger(body.ws) && body.ws > 0) return body.ws;
  } catch {
    // the server is not answering (yet): keep what we had
  }
  return fallback;
}

export class Connection {
  /**
   * handlers: { onFrame(frame), onOpen(), onClose() }.
   */
  constructor(port, handlers) {
    this.port = port;
    this.handlers = handlers;
    this.ws = null;
    this.nextId = 1;
    this.waiting = [];
    this.attempt = 0;
    this.open = false;
    this.connect();
  }

  url() {
    const host = LOOPBACK.has(location.hostname) ? location.hostname : '127.0.0.1';
    return `ws://${host}:${this.port}/`;
  }

  connect() {
    let ws;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.addEventListener('open', () => {
      this.open = true;
      this.attempt = 0;
      this.safe(() => this.handlers.onOpen());
    });
    ws.addEventListener('message', (ev) => this.receive(ev.data));
    ws.addEventListener('close', () => {
      const wasOpen = this.open;
      this.open = false;
      this.ws = null;
      this.failAll('the connection closed');
      if (wasOpen) this.safe(() => this.handlers.onClose());
      this.scheduleRetry();
    });
    ws.addEventListener('error', () => {
      // 'close' follows and schedules the retry.
    });
  }

  async scheduleRetry() {
    const delay = RETRY_MS[Math.min(this.attempt, RETRY_MS.length - 1)];
    this.attempt += 1;
    await new Promise((r) => setTimeout(r, delay));
    // A restarted server may have bound another WebSocket port; ask the page's own server.
    if (this.attempt > 2) this.port = await fetchWsPort(this.port);
    this.connect();
  }

  safe(fn) {
    try {
      fn();
    } catch (err) {
      console.warn('velmora: handler failed', err);
    }
  }

  receive(data) {
    let frame;
    try {
      frame = JSON.parse(typeof data === 'string' ? data : '');
    } catch {
      return;
    }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return;
    if (frame.type === 'error') {
      const entry = this.takeRefused(frame);
      if (entry) {
        clearTimeout(entry.timer);
        entry.reject(new ServerError(frame));
        return;
      }
    } else if (frame.id !== undefined && frame.id !== null) {
      const at = this.waiting.findIndex((w) => w.id === frame.id);
      if (at >= 0) {
        // Older requests that got no reply of their own are settled as lost.
        const older = this.waiting.splice(0, at + 1);
        const entry = older.pop();
        for (const o of older) {
          clearTimeout(o.timer);
          o.reject(new Error('no reply'));
        }
        clearTimeout(entry.timer);
        entry.resolve(frame);
      }
    }
    this.safe(() => this.handlers.onFrame(frame));
  }

  /** The waiting request an error frame answers, taken off the list. */
  takeRefused(frame) {
    let at = -1;
    if (frame.id !== undefined && frame.id !== null) at = this.waiting.findIndex((w) => w.id === frame.id);
    if (at < 0 && typeof frame.op === 'string') at = this.waiting.findIndex((w) => w.op === frame.op);
    if (at < 0 && !(typeof frame.op === 'string' && frame.op)) at = 0;
    return at >= 0 && at < this.waiting.length ? this.waiting.splice(at, 1)[0] : null;
  }

  /**
   * Sends one operation; resolves with its reply or rejects with a ServerError.
   * `timeoutMs` gives an operation that may run for minutes longer to answer.
   */
  request(op, fields = {}, { timeoutMs = REPLY_TIMEOUT_MS } = {}) {
    return new Promise((resolve, reject) => {
      if (!this.ws || !this.open) {
        reject(new Error('not connected'));
        return;
      }
      const id = this.nextId++;
      const entry = { id, op, resolve, reject };
      entry.timer = setTimeout(() => {
        const at = this.waiting.indexOf(entry);
        if (at >= 0) this.waiting.splice(at, 1);
        reject(new Error('no reply'));
      }, timeoutMs);
      this.waiting.push(entry);
      try {
        this.ws.send(JSON.stringify({ op, ...fields, id }));
      } catch (err) {
        this.waiting.splice(this.waiting.indexOf(entry), 1);
        clearTimeout(entry.timer);
        reject(err);
      }
    });
  }

  failAll(reason) {
    const all = this.waiting.splice(0);
    for (const w of all) {
      clearTimeout(w.timer);
      w.reject(new Error(reason));
    }
  }
}
