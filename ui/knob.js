// The knob: a dial for a bounded number. Keys step it, a mouse drags it, the
// wheel turns it only while it has focus (or with Ctrl or Alt held; else the
// page scrolls), and a touch drags it only after the finger rested on it for
// a moment (a swipe scrolls the page). It draws only what the server confirmed.

import { acceptable, formatValue, fromNorm, quantize, stepFrom, toNorm } from './taper.js';
import { h, shell, spoken } from './control_shell.js';

const SVG = 'http://www.w3.org/2000/svg';
const SWEEP = 270; // degrees of knob travel
const DRAG_PX = 180; // pixels of vertical drag for the whole travel
const TOUCH_HOLD_MS = 350; // a finger resting this long on a knob starts a drag
const TOUCH_SLOP_PX = 8; // a finger that moves further first is scrolling

function arcPath(r, from, to) {
  const rad = (d) => ((d - 90) * Math.PI) / 180;
  const x0 = 24 + r * Math.cos(rad(from));
  const y0 = 24 + r * Math.sin(rad(from));
  const x1 = 24 + r * Math.cos(rad(to));
  const y1 = 24 + r * Math.sin(rad(to));
  const large = to - from > 180 ? 1 : 0;
  return `M ${x0.toFixed(2)} ${y0.toFixed(2)} A ${r} ${r} 0 ${large} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

/** How long a value asked for counts as the basis of the next step. */
const ASK_BASIS_MS = 1000;

export function knobControl(ctx) {
  const { meta } = ctx;
  let confirmed = null;
  let asked = null;
  let askedAt = 0;
  const dial = h('div', {
    class: 'knob',
    role: 'slider',
    tabindex: '0',
    'aria-label': spoken(ctx),
    'aria-valuemin': meta.min,
    'aria-valuemax': meta.max,
    'aria-valuenow': '',
    'aria-describedby': 'knob-help',
  });
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 48 48');
  svg.setAttribute('aria-hidden', 'true');
  const track = document.createElementNS(SVG, 'path');
  track.setAttribute('class', 'knob-track');
  track.setAttribute('d', arcPath(19, -SWEEP / 2, SWEEP / 2));
  const fill = document.createElementNS(SVG, 'path');
  fill.setAttribute('class', 'knob-fill');
  const cap = document.createElementNS(SVG, 'circle');
  cap.setAttribute('class', 'knob-cap');
  cap.setAttribute('cx', '24');
  cap.setAttribute('cy', '24');
  cap.setAttribute('r', '13');
  const pointer = document.createElementNS(SVG, 'line');
  pointer.setAttribute('class', 'knob-pointer');
  pointer.setAttribute('x1', '24');
  pointer.setAttribute('y1', '15');
  pointer.setAttribute('x2', '24');
  pointer.setAttribute('y2', '20');
  svg.append(track, fill, cap, pointer);
  dial.append(svg);
  const readout = h('output', { class: 'ctl-value', 'aria-hidden': 'true', text: '—' });
  const body = h('div', { class: 'knob-wrap' }, dial, readout);
  const root = shell(ctx, 'knob', body);

  function draw(value) {
    const t = toNorm(meta, value);
    const from = -SWEEP / 2;
    const angle = from + SWEEP * t;
    fill.setAttribute('d', t > 0.002 ? arcPath(19, from, angle) : '');
    pointer.setAttribute('transform', `rotate(${angle.toFixed(1)} 24 24)`);
    const text = formatValue(meta, value);
    readout.textContent = text;
    dial.setAttribute('aria-valuenow', String(value));
    dial.setAttribute('aria-valuetext', text);
  }

  function current() {
    return typeof confirmed === 'number' ? confirmed : meta.default;
  }

  // Steps taken before the last one was confirmed build on what was asked,
  // so Home then ArrowDown ends at the bottom; the drawing stays confirmed.
  function basis() {
    return asked !== null && performance.now() - askedAt < ASK_BASIS_MS ? asked : current();
  }

  function request(value) {
    if (!acceptable(meta, value)) return;
    asked = value;
    askedAt = performance.now();
    ctx.request(value);
  }

  dial.addEventListener('keydown', (ev) => {
    const size = ev.shiftKey ? 0.001 : 0.01;
    let next = null;
    switch (ev.key) {
      case 'ArrowUp':
      case 'ArrowRight':
        next = stepFrom(meta, basis(), +1, size);
        break;
      case 'ArrowDown':
      case 'ArrowLeft':
        next = stepFrom(meta, basis(), -1, size);
        break;
      case 'PageUp':
        next = stepFrom(meta, basis(), +1, 0.1);
        break;
      case 'PageDown':
        next = stepFrom(meta, basis(), -1, 0.1);
        break;
      case 'Home':
        next = meta.min;
        break;
      case 'End':
        next = meta.max;
        break;
      case 'Delete':
      case 'Backspace':
        next = meta.default;
        break;
      case 'Enter':
        ev.preventDefault();
        typeIn();
        return;
      default:
        return;
    }
    ev.preventDefault();
    if (next !== null && next !== basis()) request(quantize(meta, next));
  });

  // The wheel belongs to the page unless the knob was chosen first: scrolling
  // past a knob never turns it.
  dial.addEventListener(
    'wheel',
    (ev) => {
      const chosen = document.activeElement === dial || ev.ctrlKey || ev.altKey;
      if (!chosen || ev.deltaY === 0) return;
      ev.preventDefault();
      const dir = ev.deltaY < 0 ? +1 : -1;
      request(stepFrom(meta, basis(), dir, ev.shiftKey ? 0.001 : 0.01));
    },
    { passive: false },
  );

  // Enter (or a click on the value) opens a field for an exact value. A value
  // outside the range is not sent; the field says what the range is.
  function typeIn() {
    if (root.querySelector('.knob-entry')) return;
    const field = h('input', {
      class: 'knob-entry',
      type: 'text',
      inputmode: 'decimal',
      'aria-label': `${spoken(ctx)}, exact value`,
      value: String(current()),
    });
    const hint = h('span', { class: 'ctl-note knob-hint', role: 'status', text: '' });
    readout.hidden = true;
    body.append(field, hint);
    field.focus();
    field.select();
    let done = false;
    const close = () => {
      if (done) return;
      done = true;
      field.remove();
      setTimeout(() => hint.remove(), hint.textContent ? 2500 : 0);
      readout.hidden = false;
      dial.focus();
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        const v = Number(field.value.trim().replace(',', '.'));
        if (field.value.trim() === '' || !acceptable(meta, v)) {
          hint.textContent = `${formatValue(meta, meta.min)} – ${formatValue(meta, meta.max)}${meta.type === 'int' ? ', whole numbers' : ''}`;
          field.setAttribute('aria-invalid', 'true');
          return;
        }
        close();
        if (v !== current()) request(v);
      }
    });
    field.addEventListener('blur', close);
  }
  readout.addEventListener('click', typeIn);

  let drag = null;
  const dragTo = (x, y, fine) => {
    const delta = (drag.y - y + (x - drag.x)) / DRAG_PX;
    const value = fromNorm(meta, drag.t + delta * fine);
    if (value !== drag.last) {
      drag.last = value;
      request(value);
    }
  };
  dial.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0 || ev.pointerType === 'touch') return;
    dial.focus();
    dial.setPointerCapture(ev.pointerId);
    drag = { y: ev.clientY, x: ev.clientX, t: toNorm(meta, current()) };
    root.classList.add('is-dragging');
  });
  dial.addEventListener('pointermove', (ev) => {
    if (drag && ev.pointerType !== 'touch') dragTo(ev.clientX, ev.clientY, ev.shiftKey ? 0.1 : 1);
  });
  const endDrag = () => {
    drag = null;
    press = null;
    clearTimeout(holdTimer);
    root.classList.remove('is-dragging');
  };
  dial.addEventListener('pointerup', (ev) => {
    if (ev.pointerType !== 'touch') endDrag();
  });
  dial.addEventListener('pointercancel', (ev) => {
    if (ev.pointerType !== 'touch') endDrag();
  });

  // Touch: a swipe across a knob scrolls the page. A finger that rests on the
  // knob for a moment takes hold of it; from then on its moves turn the knob
  // and the page stays put. Whether it rested is read from the touch events'
  // own times, not from a timer: on a busy machine a timer fires late and the
  // queued moves are handled first, so a rest would pass for a swipe (and a
  // swipe handled late for a rest). The timer only shows that the knob is held.
  let press = null;
  let holdTimer = 0;
  const takeHold = () => {
    dial.focus({ preventScroll: true });
    root.classList.add('is-dragging');
  };
  dial.addEventListener(
    'touchstart',
    (ev) => {
      if (ev.touches.length !== 1) {
        endDrag();
        return;
      }
      const t = ev.touches[0];
      press = { x: t.clientX, y: t.clientY, at: ev.timeStamp };
      clearTimeout(holdTimer);
      holdTimer = setTimeout(() => {
        if (press && !drag) takeHold();
      }, TOUCH_HOLD_MS);
    },
    { passive: true },
  );
  dial.addEventListener(
    'touchmove',
    (ev) => {
      const t = ev.touches[0];
      if (!t) return;
      if (!drag && press) {
        if (ev.timeStamp - press.at >= TOUCH_HOLD_MS) {
          drag = { x: press.x, y: press.y, t: toNorm(meta, current()) };
          takeHold();
        } else if (Math.hypot(t.clientX - press.x, t.clientY - press.y) > TOUCH_SLOP_PX) {
          // Moving before the rest was over: the page scrolls and the knob lets go.
          endDrag();
          return;
        }
      }
      if (drag) {
        if (ev.cancelable) ev.preventDefault();
        dragTo(t.clientX, t.clientY, 1);
      }
    },
    { passive: false },
  );
  dial.addEventListener('touchend', endDrag);
  dial.addEventListener('touchcancel', endDrag);
  dial.addEventListener('dblclick', () => request(meta.default));

  return {
    el: root,
    focusEl: dial,
    show(value) {
      if (typeof value !== 'number' || !Number.isFinite(value)) return;
      confirmed = value;
      if (value === asked) asked = null;
      draw(value);
    },
    refused() {
      asked = null;
    },
  };
}
