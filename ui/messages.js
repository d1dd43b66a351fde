// The page's one message area: a bar near the bottom edge of the window that
// every panel writes to. Good news is neutral and quiet (role "status"); only
// a failure is red and interrupts (role "alert"). The sentence is plain; the
// failure's kind and any technical detail wait behind "Details".

const SHOW_MS = { ok: 5000, info: 7000, error: 10000 };

/** Failure kinds with a sentence of their own; the server's words become the detail. */
const PLAIN = {
  AudioFenceError: 'Audio is switched off on this machine (offline mode).',
};

/** A sentence from a message: first letter up, a full stop at the end. */
export function sentence(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?…”"')]$/.test(s) ? s : `${s}.`;
}

export class Messages {
  /** root: the empty message element of index.html. */
  constructor(root) {
    this.root = root;
    this.text = document.createElement('p');
    this.text.className = 'snack-text';
    this.more = document.createElement('button');
    this.more.type = 'button';
    this.more.className = 'snack-btn';
    this.more.textContent = 'Details';
    this.action = document.createElement('button');
    this.action.type = 'button';
    this.action.className = 'snack-btn';
    this.close = document.createElement('button');
    this.close.type = 'button';
    this.close.className = 'snack-btn snack-close';
    this.close.setAttribute('aria-label', 'Dismiss the message');
    this.close.textContent = '×';
    this.detail = document.createElement('p');
    this.detail.className = 'snack-detail';
    this.detail.id = 'toast-detail';
    this.more.setAttribute('aria-controls', this.detail.id);
    const actions = document.createElement('div');
    actions.className = 'snack-actions';
    actions.append(this.more, this.action, this.close);
    root.append(this.text, actions, this.detail);
    this.more.addEventListener('click', () => this.toggleDetail());
    this.close.addEventListener('click', () => this.hide());
    this.action.addEventListener('click', () => {
      const run = this.onAction;
      this.hide();
      if (run) run();
    });
    // A message being read is not taken away.
    for (const ev of ['pointerenter', 'focusin']) root.addEventListener(ev, () => clearTimeout(this.timer));
    root.addEventListener('pointerleave', () => this.arm());
    root.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') this.hide();
    });
  }

  /**
   * Shows one message, replacing the last.
   * tone: "ok" (done), "info" (worth knowing) or "error" (something failed);
   * kind: the failure's kind; detail: the technical text behind "Details";
   * action: { label, run } for one button that acts on the message.
   */
  show({ tone = 'info', text = '', kind = '', detail = '', action = null }) {
    const root = this.root;
    root.dataset.tone = tone;
    root.setAttribute('role', tone === 'error' ? 'alert' : 'status');
    root.setAttribute('aria-live', tone === 'error' ? 'assertive' : 'polite');
    this.text.textContent = text;
    this.detail.replaceChildren();
    if (kind) {
      const tag = document.createElement('b');
      tag.textContent = kind;
      this.detail.append(tag, ' ');
    }
    this.detail.append(detail);
    const hasDetail = Boolean(kind || detail);
    this.more.hidden = !hasDetail;
    this.detail.hidden = true;
    this.more.setAttribute('aria-expanded', 'false');
    this.action.hidden = !action;
    this.onAction = action ? action.run : null;
    if (action) this.action.textContent = action.label;
    root.hidden = false;
    this.tone = tone;
    this.arm();
  }

  /** A failure reported as kind and message: a plain sentence, the kind on demand. */
  failure(kind, message, action = null) {
    const plain = PLAIN[kind];
    // The server's own words stay in the detail, exactly as it sent them.
    this.show({ tone: 'error', text: plain || sentence(message), kind, detail: message, action });
  }

  toggleDetail() {
    const open = this.detail.hidden;
    this.detail.hidden = !open;
    this.more.setAttribute('aria-expanded', String(open));
    this.more.textContent = open ? 'Hide details' : 'Details';
    clearTimeout(this.timer);
  }

  arm() {
    clearTimeout(this.timer);
    if (this.root.hidden || !this.detail.hidden) return;
    this.timer = setTimeout(() => this.hide(), SHOW_MS[this.tone] ?? SHOW_MS.info);
  }

  hide() {
    clearTimeout(this.timer);
    this.root.hidden = true;
  }
}
