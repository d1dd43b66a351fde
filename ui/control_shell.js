// The parts every control of the rack shares: the element builder, the
// labelled shell a control sits in, its spoken name and the one way it asks
// for a value (only values the metadata accepts are sent).

import { acceptable } from './taper.js';

/** Builds an element with attributes and children. */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c) el.append(c);
  return el;
}

export function shell(ctx, kind, body) {
  const where = ctx.copy
    ? { 'data-copy-of': `${ctx.unit}.${ctx.param}` }
    : { 'data-unit': ctx.unit, 'data-param': ctx.param };
  const root = h('div', {
    class: `ctl ctl-${kind}`,
    ...where,
    'data-type': ctx.meta.type,
    // A control the engine does not act on yet is kept out of sight.
    hidden: ctx.pending === true,
  });
  const text = ctx.label || ctx.meta.label || ctx.param;
  const label = h('span', { class: 'ctl-label', id: `lbl-${ctx.copy ? 'copy-' : ''}${ctx.unit}-${ctx.param}`, text, title: text });
  root.append(label, body);
  return root;
}

/** The name a screen reader gives the control. */
export function spoken(ctx) {
  return ctx.spokenAs || ctx.label || `${ctx.title} ${ctx.meta.label || ctx.param}`;
}

export function ask(ctx, value) {
  if (acceptable(ctx.meta, value)) ctx.request(value);
}
