// Two-channel oscilloscope plot on a canvas. Samples are drawn one line per sample while
// they are fewer than the pixel columns; beyond that each column shows the minimum and the
// maximum of its samples, so a capture of millions of samples costs one pass over the visible
// ones.
"use strict";

const COLOURS = ["#ffd400", "#00d0ff"];
const TRIGGER_COLOUR = "#ff7a1a";
const GRID = "#263240";
const AXIS_TEXT = "#8a96a3";
const MARGIN = { left: 58, right: 14, top: 10, bottom: 26 };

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
    }
    this.draw();
  }

  full() {
    if (this.capture) this.view = [0, this.capture.length];
    this.draw();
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
    window.addEventListener("mouseup", () => {
      if (!this.selection) return;
      const [a, b] = this.selection.sort((p, q) => p - q);
      this.selection = null;
      if (b - a > 4) this.zoomTo(this.sampleAt(a), this.sampleAt(b));
      else this.draw();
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

  yRange() {
    if (!this.fitY || !this.capture) return [-32768, 32767];
    let low = Infinity, high = -Infinity;
    const [first, end] = this.view;
    for (let c = 0; c < 2; c++) {
      if (!this.shown[c]) continue;
      const data = c === 0 ? this.capture.ch0 : this.capture.ch1;
      for (let i = first; i < end; i++) {
        const v = data[i];
        if (v < low) low = v;
        if (v > high) high = v;
      }
    }
    if (low === Infinity) return [-32768, 32767];
    const pad = Math.max(8, (high - low) * 0.05);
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
      if (this.shown[c]) this.drawChannel(c === 0 ? this.capture.ch0 : this.capture.ch1,
                                          COLOURS[c], yOf);
    }
    this.drawTrigger(yOf);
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
    const step = niceStep(t1 - t0, 10);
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
    const vStep = niceStep(high - low, 8);
    g.textAlign = "right";
    for (let v = Math.ceil(low / vStep) * vStep; v <= high; v += vStep) {
      const y = Math.round(yOf(v)) + 0.5;
      g.moveTo(MARGIN.left, y);
      g.lineTo(MARGIN.left + w, y);
      g.fillText(String(v), MARGIN.left - 6, y + 4);
    }
    g.stroke();
    g.strokeStyle = "#3d4b5c";
    g.strokeRect(MARGIN.left + 0.5, MARGIN.top + 0.5, w - 1, h - 1);
    g.textAlign = "left";
    g.fillText(`${end - first} of ${length} samples`, MARGIN.left + 6, MARGIN.top + 14);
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
    const { delay, level } = this.capture;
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
