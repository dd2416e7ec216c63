// Two-channel oscilloscope plot on a canvas. Samples are drawn one line per sample while
// they are fewer than the pixel columns; beyond that each column shows the minimum and the
// maximum of its samples, so a capture of millions of samples costs one pass over the visible
// ones. With a scale (volts per count) for every channel shown, the vertical axis, the cursors
// and the measurements are in volts; otherwise in the board's counts.
"use strict";

const COLOURS = ["#ffd400", "#00d0ff"];
const TRIGGER_COLOUR = "#ff7a1a";
const GRID = "#263240";
const AXIS_TEXT = "#8a96a3";
const MARGIN = { left: 64, right: 14, top: 10, bottom: 26 };
const CURSOR_COLOUR = "#e8e8e8";

// A value of the vertical axis: counts as they are, volts with their SI prefix.
function formatAxis(value, step, volts) {
  if (!volts) return String(Math.round(value));
  const scales = [[1, "V"], [1e-3, "mV"], [1e-6, "µV"]];
  const magnitude = Math.max(Math.abs(value), step);
  for (const [scale, unit] of scales) {
    if (magnitude >= scale || unit === "µV") {
      const digits = Math.max(0, Math.ceil(-Math.log10(step / scale) + 1e-9));
      return (value / scale).toFixed(Math.min(digits, 6)) + " " + unit;
    }
  }
  return String(value);
}

function niceStep(span, count) {
  const raw = span / count;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

function formatSeconds(value, step) {
  const units = [[1, "s"], [1e-3, "ms"], [1e-6, "µs"], [1e-9, "ns"]];
  const magnitude = Math.max(Math.abs(value), step);
  for (const [scale, unit] of units) {
    if (magnitude >= scale || unit === "ns") {
      const digits = Math.max(0, Math.ceil(-Math.log10(step / scale) + 1e-9));
      return (value / scale).toFixed(Math.min(digits, 6)) + " " + unit;
    }
  }
  return String(value);
}

class Scope {
  constructor(canvas) {
    this.canvas = canvas;
    this.context = canvas.getContext("2d");
    this.capture = null;       // {ch0, ch1, length, clockHz, delay, level}
    this.view = null;          // [first sample, end sample)
    this.fitY = false;
    this.shown = [true, true];
    this.selection = null;
    this.cursors = [null, null];  // sample positions of cursors A and B
    this.onChange = null;         // called when what the readouts show changes
    this.resize();
    new ResizeObserver(() => { this.resize(); this.draw(); }).observe(canvas);
    this.bindMouse();
  }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    const box = this.canvas.getBoundingClientRect();
    this.width = Math.max(100, Math.round(box.width));
    this.height = Math.max(100, Math.round(box.height));
    this.canvas.width = Math.round(this.width * ratio);
    this.canvas.height = Math.round(this.height * ratio);
    this.context.setTransform(ratio, 0, 0, ratio, 0, 0);
  }

  setCapture(capture) {
    const previous = this.capture;
    this.capture = capture;
    if (!previous || previous.length !== capture.length || !this.view) {
      this.view = [0, capture.length];
      this.cursors = [null, null];
    }
    this.draw();
  }

  full() {
    if (this.capture) this.view = [0, this.capture.length];
    this.draw();
    this.changed();
  }

  changed() {
    if (this.onChange) this.onChange();
  }

  // Volts when every channel shown has a scale, else counts.
  volts() {
    if (!this.capture) return false;
    const shown = [0, 1].filter((c) => this.shown[c]);
    return shown.length > 0 && shown.every((c) => typeof this.capture.scale[c] === "number");
  }

  units() { return this.volts() ? "V" : "counts"; }

  // The factor from a channel's counts to the axis's unit.
  factor(channel) { return this.volts() ? this.capture.scale[channel] : 1; }

  data(channel) { return channel === 0 ? this.capture.ch0 : this.capture.ch1; }

  seconds(sample) { return (sample - this.capture.delay) / this.capture.clockHz; }

  clearCursors() {
    this.cursors = [null, null];
    this.draw();
  }

  placeCursor(sample, second) {
    const position = Math.max(0, Math.min(this.capture.length - 1, Math.round(sample)));
    let which;
    if (second) which = 1;
    else if (this.cursors[0] === null) which = 0;
    else if (this.cursors[1] === null) which = 1;
    else which = Math.abs(this.cursors[0] - position) <= Math.abs(this.cursors[1] - position) ? 0 : 1;
    this.cursors[which] = position;
    this.draw();
    this.changed();
  }

  // "A: t = ..., CH0 ..., CH1 ... | B: ... | Δt ..., 1/Δt ..., ΔCH0 ..., ΔCH1 ..." or "".
  cursorReadout() {
    if (!this.capture) return "";
    const volts = this.volts();
    const value = (c, i) => this.data(c)[i] * this.factor(c);
    const show = (v) => (volts ? formatValue(v, true) : formatValue(v, false));
    const parts = [];
    const shown = [0, 1].filter((c) => this.shown[c]);
    ["A", "B"].forEach((name, k) => {
      const i = this.cursors[k];
      if (i === null) return;
      const step = 1 / this.capture.clockHz;
      parts.push(`${name}: t = ${formatSeconds(this.seconds(i), step)}` +
        shown.map((c) => `, CH${c} ${show(value(c, i))}`).join(""));
    });
    const [a, b] = this.cursors;
    if (a !== null && b !== null) {
      const dt = (b - a) / this.capture.clockHz;
      const inverse = dt !== 0 ? formatHertz(1 / Math.abs(dt)) : "–";
      parts.push(`Δt = ${formatSeconds(dt, 1 / this.capture.clockHz)}, 1/Δt = ${inverse}` +
        shown.map((c) => `, ΔCH${c} ${show(value(c, b) - value(c, a))}`).join(""));
    }
    return parts.join(" | ");
  }

  // Minimum, maximum, mean, RMS and frequency of each channel shown, over the view.
  measurements() {
    if (!this.capture) return [];
    const [first, end] = this.view;
    const out = [];
    for (const c of [0, 1]) {
      if (!this.shown[c]) continue;
      const data = this.data(c);
      const factor = this.factor(c);
      let low = Infinity, high = -Infinity, sum = 0, squares = 0;
      for (let i = first; i < end; i++) {
        const v = data[i];
        if (v < low) low = v;
        if (v > high) high = v;
        sum += v;
        squares += v * v;
      }
      const count = end - first;
      const mean = sum / count;
      // Rising crossings of the mean, with a hysteresis of a tenth of the half swing.
      const hysteresis = (high - low) / 20;
      let armed = false, firstCross = null, lastCross = null, crossings = 0;
      if (hysteresis > 0) {
        for (let i = first; i < end; i++) {
          const v = data[i];
          if (v < mean - hysteresis) armed = true;
          else if (armed && v > mean + hysteresis) {
            armed = false;
            crossings += 1;
            if (firstCross === null) firstCross = i;
            lastCross = i;
          }
        }
      }
      const frequency = crossings >= 2
        ? (crossings - 1) / ((lastCross - firstCross) / this.capture.clockHz) : null;
      const scaled = [low * factor, high * factor];
      out.push({ channel: c, volts: this.volts(), min: Math.min(...scaled),
                 max: Math.max(...scaled), mean: mean * factor,
                 rms: Math.sqrt(squares / count) * Math.abs(factor), frequency });
    }
    return out;
  }

  plotWidth() { return this.width - MARGIN.left - MARGIN.right; }
  plotHeight() { return this.height - MARGIN.top - MARGIN.bottom; }

  sampleAt(x) {
    const [first, end] = this.view;
    return first + (x - MARGIN.left) / this.plotWidth() * (end - first);
  }

  zoomTo(first, end) {
    const length = this.capture.length;
    first = Math.max(0, Math.floor(first));
    end = Math.min(length, Math.ceil(end));
    if (end - first < 8) {
      const middle = (first + end) / 2;
      first = Math.max(0, Math.floor(middle - 4));
      end = Math.min(length, first + 8);
    }
    this.view = [first, end];
    this.draw();
    this.changed();
  }

  bindMouse() {
    const canvas = this.canvas;
    const x = (event) => event.clientX - canvas.getBoundingClientRect().left;
    canvas.addEventListener("mousedown", (event) => {
      if (this.capture) this.selection = [x(event), x(event)];
    });
    canvas.addEventListener("mousemove", (event) => {
      if (this.selection) { this.selection[1] = x(event); this.draw(); }
    });
    window.addEventListener("mouseup", (event) => {
      if (!this.selection) return;
      const [a, b] = this.selection.sort((p, q) => p - q);
      this.selection = null;
      if (b - a > 4) this.zoomTo(this.sampleAt(a), this.sampleAt(b));
      else this.placeCursor(this.sampleAt(a), event.shiftKey);
    });
    canvas.addEventListener("dblclick", () => this.full());
    canvas.addEventListener("wheel", (event) => {
      if (!this.capture) return;
      event.preventDefault();
      const at = this.sampleAt(x(event));
      const factor = event.deltaY > 0 ? 1.25 : 0.8;
      const [first, end] = this.view;
      this.zoomTo(at - (at - first) * factor, at + (end - at) * factor);
    }, { passive: false });
  }

  // The vertical range in the axis's unit: the channels' whole range, or fitted.
  yRange() {
    let low = Infinity, high = -Infinity;
    const take = (v) => { if (v < low) low = v; if (v > high) high = v; };
    const shown = [0, 1].filter((c) => this.shown[c]);
    if (!this.capture || !shown.length) return [-32768, 32767];
    if (!this.fitY) {
      for (const c of shown) {
        take(-32768 * this.factor(c));
        take(32767 * this.factor(c));
      }
      return [low, high];
    }
    const [first, end] = this.view;
    for (const c of shown) {
      const data = this.data(c), factor = this.factor(c);
      for (let i = first; i < end; i++) take(data[i] * factor);
    }
    const pad = Math.max((high - low) * 0.05, 8 * Math.max(...shown.map((c) => Math.abs(this.factor(c)))));
    return [low - pad, high + pad];
  }

  draw() {
    const g = this.context;
    g.fillStyle = "#0b0f14";
    g.fillRect(0, 0, this.width, this.height);
    const w = this.plotWidth(), h = this.plotHeight();
    if (!this.capture) {
      g.fillStyle = AXIS_TEXT;
      g.font = "14px sans-serif";
      g.fillText("Single, Force or Run to capture", MARGIN.left + 12, MARGIN.top + 24);
      return;
    }
    const [low, high] = this.yRange();
    const yOf = (v) => MARGIN.top + (high - v) / (high - low) * h;
    this.drawGrid(low, high, yOf);
    g.save();
    g.beginPath();
    g.rect(MARGIN.left, MARGIN.top, w, h);
    g.clip();
    for (let c = 0; c < 2; c++) {
      const factor = this.factor(c);
      if (this.shown[c]) this.drawChannel(this.data(c), COLOURS[c], (v) => yOf(v * factor));
    }
    this.drawTrigger(yOf);
    this.drawCursors();
    if (this.selection) {
      const [a, b] = this.selection;
      g.fillStyle = "rgba(255,255,255,0.12)";
      g.fillRect(Math.min(a, b), MARGIN.top, Math.abs(b - a), h);
    }
    g.restore();
  }

  drawGrid(low, high, yOf) {
    const g = this.context, w = this.plotWidth(), h = this.plotHeight();
    const { length, clockHz, delay } = this.capture;
    const [first, end] = this.view;
    const t0 = (first - delay) / clockHz, t1 = (end - delay) / clockHz;
    // About one time label per 80 pixels, so a narrow plot's labels do not run together.
    const step = niceStep(t1 - t0, Math.max(3, Math.min(10, Math.floor(w / 80))));
    g.strokeStyle = GRID;
    g.lineWidth = 1;
    g.fillStyle = AXIS_TEXT;
    g.font = "11px sans-serif";
    g.textAlign = "center";
    g.beginPath();
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      const x = Math.round(MARGIN.left + (t - t0) / (t1 - t0) * w) + 0.5;
      g.moveTo(x, MARGIN.top);
      g.lineTo(x, MARGIN.top + h);
      g.fillText(formatSeconds(Math.abs(t) < step / 1e6 ? 0 : t, step), x, this.height - 8);
    }
    const vStep = niceStep(high - low, Math.max(4, Math.min(8, Math.floor(h / 36))));
    const volts = this.volts();
    g.textAlign = "right";
    for (let v = Math.ceil(low / vStep) * vStep; v <= high; v += vStep) {
      const y = Math.round(yOf(v)) + 0.5;
      g.moveTo(MARGIN.left, y);
      g.lineTo(MARGIN.left + w, y);
      g.fillText(formatAxis(Math.abs(v) < vStep / 1e6 ? 0 : v, vStep, volts), MARGIN.left - 6, y + 4);
    }
    g.stroke();
    g.strokeStyle = "#3d4b5c";
    g.strokeRect(MARGIN.left + 0.5, MARGIN.top + 0.5, w - 1, h - 1);
    g.textAlign = "left";
    g.fillText(`${end - first} of ${length} samples, ${volts ? "volts" : "counts"}`,
               MARGIN.left + 6, MARGIN.top + 14);
  }

  drawCursors() {
    const g = this.context, h = this.plotHeight(), w = this.plotWidth();
    const [first, end] = this.view;
    g.strokeStyle = CURSOR_COLOUR;
    g.fillStyle = CURSOR_COLOUR;
    g.font = "11px sans-serif";
    g.textAlign = "left";
    ["A", "B"].forEach((name, k) => {
      const i = this.cursors[k];
      if (i === null || i < first || i >= end) return;
      const x = Math.round(MARGIN.left + (i - first + 0.5) / (end - first) * w) + 0.5;
      g.setLineDash([2, 3]);
      g.beginPath();
      g.moveTo(x, MARGIN.top);
      g.lineTo(x, MARGIN.top + h);
      g.stroke();
      g.setLineDash([]);
      g.fillText(name, x + 3, MARGIN.top + h - 4);
    });
  }

  drawChannel(data, colour, yOf) {
    const g = this.context, w = this.plotWidth();
    const [first, end] = this.view;
    const count = end - first;
    g.fillStyle = colour;
    g.strokeStyle = colour;
    if (count > 2 * w) {
      // Minimum and maximum per pixel column, joined to the previous column's last sample so
      // that steep edges leave no gap.
      const columns = Math.floor(w);
      let last = data[first];
      for (let col = 0; col < columns; col++) {
        const a = first + Math.floor(col * count / columns);
        const b = first + Math.floor((col + 1) * count / columns);
        let low = last, high = last;
        for (let i = a; i < b; i++) {
          const v = data[i];
          if (v < low) low = v;
          if (v > high) high = v;
        }
        last = data[b - 1];
        const top = Math.floor(yOf(high));
        const bottom = Math.floor(yOf(low));
        g.fillRect(MARGIN.left + col, top, 1, Math.max(1, bottom - top + 1));
      }
      return;
    }
    const xOf = (i) => MARGIN.left + (i - first + 0.5) / count * w;
    g.lineWidth = 1.5;
    g.beginPath();
    g.moveTo(xOf(first), yOf(data[first]));
    for (let i = first + 1; i < end; i++) g.lineTo(xOf(i), yOf(data[i]));
    g.stroke();
    if (count < w / 6) {
      for (let i = first; i < end; i++) g.fillRect(xOf(i) - 2, yOf(data[i]) - 2, 4, 4);
    }
  }

  drawTrigger(yOf) {
    const g = this.context, w = this.plotWidth(), h = this.plotHeight();
    const [first, end] = this.view;
    const { delay, source } = this.capture;
    // The level is in the counts of the channel that triggers (source A: CH0, B: CH1).
    const channel = source === 1 ? 0 : source === 2 ? 1 : null;
    let level = this.capture.level;
    if (this.volts()) level = channel !== null && level !== null ? level * this.factor(channel) : null;
    g.strokeStyle = TRIGGER_COLOUR;
    g.fillStyle = TRIGGER_COLOUR;
    g.lineWidth = 1;
    if (delay >= first && delay <= end) {
      const x = Math.round(MARGIN.left + (delay - first) / (end - first) * w) + 0.5;
      g.setLineDash([4, 4]);
      g.beginPath();
      g.moveTo(x, MARGIN.top);
      g.lineTo(x, MARGIN.top + h);
      g.stroke();
      g.setLineDash([]);
      g.beginPath();
      g.moveTo(x - 6, MARGIN.top);
      g.lineTo(x + 6, MARGIN.top);
      g.lineTo(x, MARGIN.top + 9);
      g.fill();
    }
    if (level !== null) {
      const y = yOf(level);
      g.beginPath();
      g.moveTo(MARGIN.left + w, y);
      g.lineTo(MARGIN.left + w - 9, y - 5);
      g.lineTo(MARGIN.left + w - 9, y + 5);
      g.fill();
    }
  }
}

window.Scope = Scope;
