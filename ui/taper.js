// Value arithmetic for the rack's controls: tapers, quantising, keyboard steps
// and display text. Pure functions of a parameter's metadata, so the page never
// invents a value outside the declared range.

/** Ratio of the pseudo-log taper used when a "log" range starts at or below 0. */
const ZERO_LOG_RATIO = 100;

/** True when the metadata describes a parameter with both bounds. */
export function bounded(meta) {
  return Number.isFinite(meta.min) && Number.isFinite(meta.max) && meta.max > meta.min;
}

/** Position of `value` along the control's travel, 0..1 (clamped for drawing). */
export function toNorm(meta, value) {
  if (!bounded(meta) || !Number.isFinite(value)) return 0;
  const { min, max } = meta;
  let t;
  if (meta.curve === 'log' && min > 0) {
    t = Math.log(value / min) / Math.log(max / min);
  } else if (meta.curve === 'log') {
    t = Math.log1p(((value - min) / (max - min)) * (ZERO_LOG_RATIO - 1)) / Math.log(ZERO_LOG_RATIO);
  } else {
    t = (value - min) / (max - min);
  }
  return Math.min(1, Math.max(0, Number.isFinite(t) ? t : 0));
}

/** Value at travel position `t` (0..1), quantised and inside the declared range. */
export function fromNorm(meta, t) {
  const { min, max } = meta;
  const u = Math.min(1, Math.max(0, t));
  let v;
  if (meta.curve === 'log' && min > 0) v = min * Math.pow(max / min, u);
  else if (meta.curve === 'log') v = min + ((max - min) * (Math.pow(ZERO_LOG_RATIO, u) - 1)) / (ZERO_LOG_RATIO - 1);
  else v = min + (max - min) * u;
  return quantize(meta, v);
}

/** Rounds a value to the precision a person can set, then keeps it in range. */
export function quantize(meta, v) {
  let q;
  if (meta.type === 'int') {
    q = Math.round(v);
  } else {
    const mag = Math.abs(v);
    const decimals = mag >= 1000 ? 0 : mag >= 100 ? 1 : mag >= 10 ? 2 : 3;
    q = Number(v.toFixed(decimals));
  }
  if (Number.isFinite(meta.min) && q < meta.min) q = meta.min;
  if (Number.isFinite(meta.max) && q > meta.max) q = meta.max;
  if (meta.type === 'int' && !Number.isInteger(q)) q = Math.ceil(q);
  return q;
}

/**
 * The value one keyboard or wheel step away from `value`. `size` is the share of
 * the travel: 0.01 for an arrow, 0.001 with Shift, 0.1 for Page Up/Down. An int
 * parameter always moves by at least 1.
 */
export function stepFrom(meta, value, direction, size = 0.01) {
  if (!bounded(meta)) {
    const unit = meta.type === 'int' ? 1 : size >= 0.1 ? 10 : size <= 0.001 ? 0.1 : 1;
    return quantize(meta, value + direction * unit);
  }
  let next = fromNorm(meta, toNorm(meta, value) + direction * size);
  if (meta.type === 'int' && next === value) next = quantize(meta, value + direction);
  if (next === value && meta.type !== 'int') {
    // A coarse quantum near the bottom of a log range: nudge by the smallest step.
    next = quantize(meta, value + direction * Math.max(Math.abs(value) * 0.01, 0.001));
  }
  return next;
}

/** Whether the page may send `value` for this parameter from its own controls. */
export function acceptable(meta, value) {
  switch (meta.type) {
    case 'bool':
      return typeof value === 'boolean';
    case 'enum':
      return Array.isArray(meta.values) && meta.values.includes(value);
    case 'int':
    case 'float':
      if (typeof value !== 'number' || !Number.isFinite(value)) return false;
      if (meta.type === 'int' && !Number.isInteger(value)) return false;
      if (Number.isFinite(meta.min) && value < meta.min) return false;
      if (Number.isFinite(meta.max) && value > meta.max) return false;
      return true;
    default:
      return false;
  }
}

/** Whether a value received from the server has the parameter's JSON type. */
export function wellTyped(meta, value) {
  if (meta.type === 'bool') return typeof value === 'boolean';
  if (meta.type === 'enum') return typeof value === 'string';
  return typeof value === 'number' && Number.isFinite(value);
}

/** Display text of a number with its unit ("-18.0 dB", "1.20 kHz", "2.00×"). */
export function formatValue(meta, value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  const unit = meta.unit || '';
  if (meta.type === 'int') return unit ? `${value} ${unit === 'samples' ? 'smp' : unit}` : String(value);
  if (unit === 'Hz' && Math.abs(value) >= 1000) return `${trim(value / 1000)} kHz`;
  if (unit === 'ms' && Math.abs(value) >= 1000) return `${trim(value / 1000)} s`;
  if (unit === 'linear') return `${trim(value)}×`;
  if (unit.startsWith(':')) return `${trim(value)}${unit}`;
  return unit ? `${trim(value)} ${unit}` : trim(value);
}

function trim(v) {
  const mag = Math.abs(v);
  const decimals = mag >= 100 ? 0 : mag >= 10 ? 1 : 2;
  return v.toFixed(decimals);
}
