// Window chrome for the desktop window. The native window has no title bar,
// so the page draws its own always-on-top, full-screen, minimise and close
// buttons and calls the window's operations through the host's script bridge.
// In an ordinary browser no bridge exists and the page leaves the chrome alone.
//
// Bridges recognised, first match wins:
//   window.velmoraDesktop.<op>(...args)            → value or promise
//   window.webkit.messageHandlers.velmora.postMessage({id, op, args})   (WebKitGTK)
//   window.chrome.webview.postMessage(JSON {id, op, args})              (WebView2)
// The two message bridges answer by calling window.__velmoraDesktopReply(id, result)
// (or, for WebView2, by posting {id, result} back).

const REPLY_TIMEOUT_MS = 3000;
const READY_WAIT_MS = 1500;

function messageBridge(post) {
  let next = 1;
  const waiting = new Map();
  window.__velmoraDesktopReply = (id, result) => {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    clearTimeout(w.timer);
    w.resolve(result);
  };
  return (op, ...args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${op}: no answer from the window`));
      }, REPLY_TIMEOUT_MS);
      waiting.set(id, { resolve, timer });
      try {
        post({ id, op, args });
      } catch (err) {
        waiting.delete(id);
        clearTimeout(timer);
        reject(err);
      }
    });
}

function findBridge() {
  const w = window;
  if (w.velmoraDesktop && typeof w.velmoraDesktop === 'object') {
    return async (op, ...args) => {
      const fn = w.velmoraDesktop[op];
      if (typeof fn !== 'function') throw new Error(`${op}: not offered by the window`);
      return fn.apply(w.velmoraDesktop, args);
    };
  }
  const handlers = w.webkit && w.webkit.messageHandlers;
  const handler = handlers && handlers.velmora;
  if (handler && typeof handler.postMessage === 'function') {
    return messageBridge((msg) => handler.postMessage(msg));
  }
  const view = w.chrome && w.chrome.webview;
  if (view && typeof view.postMessage === 'function') {
    const call = messageBridge((msg) => view.postMessage(JSON.stringify(msg)));
    view.addEventListener('message', (ev) => {
      let data = ev.data;
      try {
        if (typeof data === 'string') data = JSON.parse(data);
      } catch {
        return;
      }
      if (data && 'id' in data) window.__velmoraDesktopReply(data.id, data.result);
    });
    return call;
  }
  return null;
}

function button(label, glyph, cls) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = `chrome-btn ${cls}`;
  b.setAttribute('aria-label', label);
  b.title = label;
  b.innerHTML = glyph;
  return b;
}

const GLYPH = {
  pin: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M5 2h6l-1 4 2 2v1H4V8l2-2z M8 9v5"/></svg>',
  full: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6V2h4 M10 2h4v4 M14 10v4h-4 M6 14H2v-4"/></svg>',
  min: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8h10"/></svg>',
  close: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8 M12 4l-8 8"/></svg>',
};

let drawn = false;

async function drawChrome(call) {
  if (drawn) return;
  drawn = true;
  const isDesktop = await call('is_desktop').catch(() => false);
  if (isDesktop !== true) {
    drawn = false;
    return;
  }
  const root = document.getElementById('window-chrome');
  if (!root) return;
  document.documentElement.classList.add('is-desktop');
  root.setAttribute('role', 'toolbar');
  root.setAttribute('aria-label', 'Window');
  const pin = button('Keep on top', GLYPH.pin, 'chrome-pin');
  const full = button('Full screen', GLYPH.full, 'chrome-full');
  const min = button('Minimise', GLYPH.min, 'chrome-min');
  const close = button('Close', GLYPH.close, 'chrome-close');
  const showPin = (v) => pin.setAttribute('aria-pressed', String(v === true));
  showPin(await call('get_on_top').catch(() => false));
  full.setAttribute('aria-pressed', 'false');
  pin.addEventListener('click', async () => showPin(await call('toggle_on_top').catch(() => pin.getAttribute('aria-pressed') === 'true')));
  full.addEventListener('click', async () => {
    const r = await call('toggle_fullscreen').catch(() => null);
    if (r && typeof r.fullscreen === 'boolean') full.setAttribute('aria-pressed', String(r.fullscreen));
  });
  min.addEventListener('click', () => call('minimize').catch(() => {}));
  close.addEventListener('click', () => call('close').catch(() => {}));
  root.replaceChildren(pin, full, min, close);
  root.hidden = false;
  // The drag region is the bar itself (its data-drag-region in the page),
  // never its buttons.
}

function start() {
  const call = findBridge();
  if (call) {
    drawChrome(call);
    return;
  }
  // Some hosts inject their bridge after the page has loaded.
  const late = () => {
    const c = findBridge();
    if (c) drawChrome(c);
  };
  window.addEventListener('velmora-desktop-ready', late, { once: true });
  setTimeout(() => {
    if (!document.documentElement.classList.contains('is-desktop')) late();
  }, READY_WAIT_MS);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
