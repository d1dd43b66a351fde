// Controls of the rack: knobs for numbers, switches for flags, selectors for
// enums and for numbers with a few fixed choices. A control draws only the
// value it was last told the server confirmed (`show`); a gesture never moves
// it, it only asks (`request`). The wheel turns a knob only while it has focus
// (or with Ctrl or Alt held), else the page scrolls; a touch drags a knob only
// after the finger rested on it for a moment (knob.js).

import { acceptable, bounded } from './taper.js';
import { ask, h, shell, spoken } from './control_shell.js';
import { knobControl } from './knob.js';

export { h };

/**
 * Creates the control for one parameter.
 * ctx: { unit, param, meta, title, request(value), pending,
 *        choices: [{ value, text }] to offer a number as fixed choices,
 *        label: the visible label instead of the parameter's,
 *        spokenAs: the accessible name when it is more than the label,
 *        copy: true for a second control of a parameter drawn elsewhere too
 *              (it carries data-copy-of instead of data-unit/data-param) }
 */
export function createControl(ctx) {
  const { meta } = ctx;
  if (Array.isArray(ctx.choices) && ctx.choices.length) return numberChoiceControl(ctx);
  if (meta.type === 'bool') return toggleControl(ctx);
  if (meta.type === 'enum') return choiceControl(ctx);
  if (bounded(meta)) return knobControl(ctx);
  return numberControl(ctx);
}

function numberControl(ctx) {
  // A number without both bounds: a spin field that sends on Enter or blur.
  const { meta } = ctx;
  let confirmed = null;
  const input = h('input', {
    class: 'num',
    type: 'number',
    role: 'spinbutton',
    'aria-label': spoken(ctx),
    step: meta.type === 'int' ? '1' : 'any',
  });
  const root = shell(ctx, 'number', input);
  const commit = () => {
    const v = meta.type === 'int' ? Math.round(Number(input.value)) : Number(input.value);
    if (input.value !== '' && acceptable(meta, v) && v !== confirmed) ask(ctx, v);
    input.value = confirmed ?? '';
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') commit();
  });
  input.addEventListener('blur', commit);
  return {
    el: root,
    focusEl: input,
    show(value) {
      if (typeof value !== 'number' || !Number.isFinite(value)) return;
      confirmed = value;
      if (document.activeElement !== input) input.value = String(value);
    },
  };
}

function toggleControl(ctx) {
  let confirmed = null;
  const button = h(
    'button',
    {
      class: 'switch',
      type: 'button',
      role: 'switch',
      'aria-checked': 'false',
      'aria-label': spoken(ctx),
    },
    h('span', { class: 'switch-thumb', 'aria-hidden': 'true' }),
  );
  const state = h('span', { class: 'ctl-value', 'aria-hidden': 'true', text: '—' });
  const root = shell(ctx, 'switch', h('div', { class: 'switch-wrap' }, button, state));
  button.addEventListener('click', () => {
    if (typeof confirmed === 'boolean') ask(ctx, !confirmed);
  });
  return {
    el: root,
    focusEl: button,
    show(value) {
      if (typeof value !== 'boolean') return;
      confirmed = value;
      button.setAttribute('aria-checked', String(value));
      state.textContent = value ? 'ON' : 'OFF';
    },
  };
}

function choiceControl(ctx) {
  const { meta } = ctx;
  let confirmed = null;
  const select = h('select', { class: 'choice', 'aria-label': spoken(ctx) });
  for (const v of meta.values || []) select.append(h('option', { value: v, text: v.replace(/_/g, ' ') }));
  const root = shell(ctx, 'choice', select);
  select.addEventListener('change', () => {
    const wanted = select.value;
    // Snap back at once: the selector shows the new value when the server confirms it.
    if (confirmed !== null) select.value = confirmed;
    if (wanted !== confirmed) ask(ctx, wanted);
  });
  return {
    el: root,
    focusEl: select,
    show(value) {
      if (typeof value !== 'string') return;
      if (![...select.options].some((o) => o.value === value)) {
        select.append(h('option', { value, text: value }));
      }
      confirmed = value;
      select.value = value;
    },
  };
}

function numberChoiceControl(ctx) {
  // A number offered as a few fixed choices (block size, sample rate). A
  // confirmed value that is not among them is added so it is shown as it is.
  let confirmed = null;
  const select = h('select', { class: 'choice', 'aria-label': spoken(ctx), 'data-numeric': '' });
  for (const c of ctx.choices) select.append(h('option', { value: String(c.value), text: c.text }));
  const root = shell(ctx, 'choice', select);
  select.addEventListener('change', () => {
    const wanted = Number(select.value);
    if (confirmed !== null) select.value = String(confirmed);
    if (wanted !== confirmed) ask(ctx, wanted);
  });
  return {
    el: root,
    focusEl: select,
    show(value) {
      if (typeof value !== 'number' || !Number.isFinite(value)) return;
      if (![...select.options].some((o) => Number(o.value) === value)) {
        select.append(h('option', { value: String(value), text: String(value) }));
      }
      confirmed = value;
      select.value = String(value);
    },
  };
}
