// What a panel may use of the page: one request function, the server's
// capabilities, and the page's two ways of telling the user something. Panels
// get this, never the whole page object.

/** The operations this server answers, learned from its "unknown op" refusals. */
export class Capabilities {
  constructor() {
    this.lacking = new Set();
  }

  /** Whether the server is still thought to answer `op`. */
  offers(op) {
    return !this.lacking.has(op);
  }

  /** Records that the server refused `op` as unknown. */
  lacks(op) {
    this.lacking.add(op);
  }

  /** Forgets what was learned: a restarted server may offer more. */
  reset() {
    this.lacking.clear();
  }
}
