// The console page: controls built from the settings the console describes, the live scope,
// the bus panel and the panel's status lines, all over one WebSocket to the console.
"use strict";

const $ = (id) => document.getElementById(id);

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const consoleStats = { frames: 0, channelsDrawn: 0, lastDrawMs: null, lastWorkMs: null, lastLength: 0,
                       lastSeq: 0, drawTimes: [] };
window.consoleStats = consoleStats;

let socket = null;
let nextId = 1;
const pending = new Map();    // request id -> function(reply)
const controls = new Map();   // setting name -> {setting, show(value), error node}
let running = false;
let scope = null;
let frameTimes = [];

function send(message, onReply) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    if (onReply) onReply({ ok: false, error: "no connection to the console" });
    return;
  }
  message.id = nextId++;
  if (onReply) pending.set(message.id, onReply);
  socket.send(JSON.stringify(message));
}

// ---- values typed by the user, checked before anything is sent -------------------------

function accepted(field) {
  if (field.choices.length) return "one of " + field.choices.map((c) => c[0]).join(", ");
  return `${field.low} to ${field.high}`;
}

function parseField(field, text) {
  const trimmed = String(text).trim();
  if (!/^-?\d+$/.test(trimmed)) return { error: `${field.label}: a whole number, ${accepted(field)}` };
  const value = Number(trimmed);
  if (field.choices.length) {
    if (!field.choices.some((c) => c[0] === value)) {
      return { error: `${field.label}: ${value} is not ${accepted(field)}` };
    }
  } else if (value < field.low || value > field.high) {
    return { error: `${field.label}: ${value} is outside ${accepted(field)}` };
  }
  return { value };
}

// ---- settings controls --------------------------------------------------------------------

// A value refused, by the page or by the board: its text next to the control, and the control
// back at the value the board holds.
function refuse(setting, errorNode, text) {
  errorNode.textContent = text;
  const control = controls.get(setting.name);
  if (control && lastValues && setting.name in lastValues) control.show(lastValues[setting.name], true);
}

function apply(setting, value, errorNode, inputs) {
  errorNode.textContent = "";
  inputs.forEach((input) => input.classList.remove("bad"));
  send({ op: "set", name: setting.name, value }, (reply) => {
    if (reply.ok) {
      errorNode.textContent = "";
      return;
    }
    inputs.forEach((input) => input.classList.add("bad"));
    refuse(setting, errorNode, reply.error);
  });
}

function valueInput(field, id) {
  if (field.choices.length) {
    const select = element("select", { id });
    select.append(element("option", { value: "", text: "–", disabled: "" }));
    for (const [value, label] of field.choices) {
      select.append(element("option", { value, text: label }));
    }
    return select;
  }
  return element("input", { id, type: "number", min: field.low, max: field.high,
                            step: 1, inputmode: "numeric" });
}

function buildControl(setting) {
  const field = setting.fields[0];
  const errorNode = element("span", { class: "error", id: `err-${setting.name}` });
  const label = element("label", { for: `set-${setting.name}`,
                                   text: setting.kind === "group" ? setting.name : field.label });
  if (setting.note) label.title = setting.note;
  const row = element("div", { class: "row" }, label);
  let show;
  if (setting.kind === "group") {
    const inputs = setting.fields.map((f) => valueInput(f, `set-${setting.name}-${f.name}`));
    const box = element("div", { class: "fields" });
    setting.fields.forEach((f, i) => box.append(element("label", { text: f.name }, inputs[i])));
    const button = element("button", { id: `apply-${setting.name}`, text: "Apply" });
    box.append(button);
    button.addEventListener("click", () => {
      const value = {};
      for (let i = 0; i < inputs.length; i++) {
        const parsed = parseField(setting.fields[i], inputs[i].value);
        if (parsed.error) {
          inputs[i].classList.add("bad");
          refuse(setting, errorNode, parsed.error);
          return;
        }
        value[setting.fields[i].name] = parsed.value;
      }
      apply(setting, value, errorNode, inputs);
    });
    show = (value, force) => {
      if (!force && setting.fields.some((f, i) => document.activeElement === inputs[i])) return;
      setting.fields.forEach((f, i) => { inputs[i].value = value[f.name]; });
    };
    row.append(box);
  } else if (setting.kind === "switch") {
    const box = element("input", { type: "checkbox", id: `set-${setting.name}` });
    box.addEventListener("change", () => apply(setting, box.checked ? 1 : 0, errorNode, [box]));
    show = (value) => { box.checked = !!value; };
    row.append(box);
  } else if (setting.kind === "slider") {
    const slider = element("input", { type: "range", id: `set-${setting.name}`,
                                      min: field.low, max: field.high, step: setting.step });
    const out = element("output", { text: "" });
    slider.addEventListener("input", () => { out.textContent = `${slider.value} ${field.unit}`; });
    slider.addEventListener("change", () => {
      const parsed = parseField(field, slider.value);
      if (parsed.error) refuse(setting, errorNode, parsed.error);
      else apply(setting, parsed.value, errorNode, [slider]);
    });
    show = (value, force) => {
      if (!force && document.activeElement === slider) return;
      slider.value = value;
      out.textContent = `${value} ${field.unit}`;
    };
    row.append(element("span", {}, slider, " ", out));
  } else {
    const input = valueInput(field, `set-${setting.name}`);
    const submit = () => {
      const parsed = parseField(field, input.value);
      if (parsed.error) {
        input.classList.add("bad");
        refuse(setting, errorNode, parsed.error);
        return;
      }
      apply(setting, parsed.value, errorNode, [input]);
    };
    input.addEventListener("change", submit);
    input.addEventListener("input", () => input.classList.remove("bad"));
    show = (value, force) => {
      if (!force && document.activeElement === input) return;
      input.value = value;
    };
    // A choice's labels carry their unit ("48 MHz"); a number gets it once, after the box.
    const unit = field.unit && !field.choices.length ? " " + field.unit : "";
    row.append(element("span", {}, input, unit));
  }
  row.append(errorNode);
  controls.set(setting.name, { setting, show, errorNode, row });
  return row;
}

function buildControls(settings) {
  for (const setting of settings) {
    if (controls.has(setting.name)) continue;
    const row = buildControl(setting);
    if (setting.group === "buses") {
      $(`settings-${setting.name.split("_")[0]}`).append(row);
    } else {
      $(`group-${setting.group}`).append(row);
    }
  }
}

// ---- state pushed by the console ----------------------------------------------------------

function showState(state) {
  const link = $("link");
  document.body.classList.toggle("offline", !state.connected);
  if (state.connected) {
    link.textContent = "connected";
    link.className = "badge up";
  } else {
    link.textContent = `board not reachable: ${state.error || "connecting"} (retrying)`;
    link.className = "badge down";
  }
  $("board").textContent = state.board;
  $("version").textContent = state.version ? `bitstream ${state.version}` : "";
  $("config-error").textContent = state.config_error
    ? `settings unreadable: ${state.config_error} (set both clocks)` : "";
  if (state.connected && state.values) {
    for (const [name, value] of Object.entries(state.values)) {
      const control = controls.get(name);
      if (control) {
        control.show(value);
        control.row.classList.remove("stale");
        control.row.title = "";
      }
    }
    lastValues = state.values;
  } else {
    // The board is away, or came back without telling its settings: what the controls show
    // was read before and may no longer hold.
    for (const control of controls.values()) {
      control.row.classList.add("stale");
      control.row.title = "not read from the board since it came back";
    }
  }
  $("panel-lines").textContent = (state.panel || []).join("\n");
  $("fifo-count").textContent = state.fifo ?? "-";
}
let lastValues = null;

// ---- captures -----------------------------------------------------------------------------

// Captures are drawn at the display's pace: the newest one that arrived is drawn on the next
// animation frame, and only then does the console get its acknowledgement for the next one.
let latestFrame = null;

function takeFrame(buffer, arrived) {
  const pendingDraw = latestFrame !== null;
  latestFrame = { buffer, arrived };
  if (!pendingDraw) requestAnimationFrame(drawLatest);
}

function drawLatest() {
  const { buffer, arrived } = latestFrame;
  latestFrame = null;
  const started = performance.now();
  const headerLength = new DataView(buffer).getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, headerLength)));
  const n = header.length;
  const start = 4 + headerLength;
  const capture = {
    ch0: new Int16Array(buffer, start, n),
    ch1: new Int16Array(buffer, start + 2 * n, n),
    length: n,
    clockHz: header.sample_clock_khz * 1000,
    delay: header.delay,
    level: header.trigger_level,
    source: header.trigger_source,
    scale: header.volts_per_count || [null, null],
    gains: header.gains,
  };
  scope.setCapture(capture);
  $("scope-error").textContent = "";
  const drawn = performance.now();
  consoleStats.frames += 1;
  consoleStats.channelsDrawn = scope.shown.filter(Boolean).length;
  consoleStats.lastDrawMs = drawn - arrived;
  consoleStats.lastWorkMs = drawn - started;
  consoleStats.lastLength = n;
  consoleStats.lastSeq = header.seq;
  consoleStats.drawTimes.push(consoleStats.lastDrawMs);
  if (consoleStats.drawTimes.length > 100) consoleStats.drawTimes.shift();
  frameTimes.push(drawn);
  frameTimes = frameTimes.filter((t) => drawn - t < 2000);
  const trigger = header.force ? "forced" : `status 0x${header.status.toString(16)}`;
  $("capture-info").textContent =
    `capture ${header.seq}: ${n} samples at ${header.sample_clock_khz / 1000} MHz, ` +
    `${header.delay} before the trigger, ${trigger}; drawn ${consoleStats.lastDrawMs.toFixed(1)} ms after arrival`;
  showReadouts();
  for (const [id, kind] of [["get-zip", "zip"], ["get-npy", "npy"], ["get-json", "json"],
                            ["get-csv", "csv"]]) {
    $(id).href = `/capture/${header.seq}.${kind}`;
    $(id).classList.remove("disabled");
  }
  send({ op: "drawn", seq: header.seq });
}

function showRate() {
  const now = performance.now();
  frameTimes = frameTimes.filter((t) => now - t < 2000);
  $("rate").textContent = running && frameTimes.length > 1
    ? `${(frameTimes.length / 2).toFixed(1)} updates/s` : "";
}

function setRunning(on) {
  running = on;
  $("run").textContent = on ? "Stop" : "Run";
  $("run").classList.toggle("on", on);
  send({ op: "run", on, force: $("run-force").checked });
}

// ---- cursors, measurements, calibration -----------------------------------------------------

function formatValue(value, volts) {
  if (value === null || value === undefined || !isFinite(value)) return "–";
  if (!volts) return Number.isInteger(value) ? String(value) : value.toFixed(1);
  const magnitude = Math.abs(value);
  if (magnitude >= 1 || magnitude === 0) return value.toFixed(3) + " V";
  if (magnitude >= 1e-3) return (value * 1e3).toFixed(3) + " mV";
  return (value * 1e6).toFixed(1) + " µV";
}

function formatHertz(hz) {
  if (hz === null || !isFinite(hz)) return "–";
  if (hz >= 1e6) return (hz / 1e6).toFixed(4) + " MHz";
  if (hz >= 1e3) return (hz / 1e3).toFixed(4) + " kHz";
  return hz.toFixed(3) + " Hz";
}

function showReadouts() {
  const info = scope.cursorReadout();
  $("cursor-info").textContent = info ||
    "Click the plot to place cursor A, click again for B (shift-click moves B).";
  const body = $("measurements").tBodies[0];
  body.textContent = "";
  for (const m of scope.measurements()) {
    const row = element("tr", { id: `measure-ch${m.channel}` },
      element("td", { class: `ch${m.channel}`, text: `CH${m.channel}` }));
    for (const value of [m.min, m.max, m.mean, m.rms]) {
      row.append(element("td", { text: formatValue(value, m.volts) }));
    }
    row.append(element("td", { text: formatHertz(m.frequency) }));
    body.append(row);
  }
  consoleStats.units = scope.capture ? scope.units() : null;
}

function showCalibration(table) {
  const info = $("calibration-info");
  if (!table) {
    info.textContent = "none: the scope shows counts";
    return;
  }
  const channels = Object.keys(table.points).map((c) => `CH${c}`).join(", ");
  info.textContent = `volts per count for ${channels} (${table.source})`;
}

function loadCalibration(file) {
  $("calibration-error").textContent = "";
  file.text().then((text) => send({ op: "calibration", text }, (reply) => {
    if (!reply.ok) $("calibration-error").textContent = reply.error;
    $("calibration-file").value = "";
  }));
}

function captureReply(reply) {
  $("scope-error").textContent = reply.ok ? "" : reply.error;
}

// ---- buses --------------------------------------------------------------------------------

function logLine(bus, text) {
  const list = $(`log-${bus}`);
  list.prepend(element("li", { text }));
  while (list.children.length > 30) list.lastChild.remove();
}

function hexError(text) {
  const compact = text.replace(/\s+/g, "");
  if (!/^([0-9a-fA-F]{2})*$/.test(compact)) return "hex bytes, such as 9f 00";
  if (compact.length / 2 > 4096) return "at most 4096 bytes";
  return null;
}

function buildTransfer(bus) {
  const tx = element("input", { type: "text", class: "tx", id: `${bus}-tx`,
                                placeholder: "hex, e.g. 9f" });
  const rx = element("input", { type: "number", class: "n", id: `${bus}-rx`, min: 0,
                                max: 4096, value: bus === "uart" ? 0 : 3 });
  const form = element("div", { class: "transfer" },
                       element("label", { text: bus === "i2c" ? "write" : "send" }, tx),
                       element("label", { text: bus === "i2c" ? "then read" : "receive" }, rx));
  let timeout = null;
  if (bus === "uart") {
    timeout = element("input", { type: "number", class: "n", id: "uart-timeout", min: 0,
                                 max: 10000, value: 100 });
    form.append(element("label", { text: "wait ms" }, timeout));
  }
  const go = element("button", { id: `${bus}-send`, text: "Transfer" });
  const reset = element("button", { text: "Reset" });
  form.append(go, reset);
  const error = element("span", { class: "error", id: `${bus}-error` });
  const log = element("ul", { class: "log", id: `log-${bus}` });
  go.addEventListener("click", () => {
    error.textContent = "";
    const problem = hexError(tx.value);
    const rxLen = parseField({ label: "receive", low: 0, high: 4096, choices: [] }, rx.value);
    const wait = timeout
      ? parseField({ label: "wait", low: 0, high: 10000, choices: [] }, timeout.value) : { value: 0 };
    if (problem || rxLen.error || wait.error) {
      error.textContent = problem ? `send: ${problem}` : (rxLen.error || wait.error);
      return;
    }
    const sent = tx.value.replace(/\s+/g, "").replace(/(..)(?!$)/g, "$1 ").toLowerCase();
    send({ op: bus, tx: tx.value.replace(/\s+/g, ""), rx_len: rxLen.value,
           timeout_ms: wait.value }, (reply) => {
      logLine(bus, reply.ok ? `→ ${sent || "-"}  ← ${reply.result.rx || "-"}`
                            : `→ ${sent || "-"}  ✗ ${reply.error}`);
    });
  });
  reset.addEventListener("click", () => send({ op: `${bus}_reset` }, (reply) => {
    logLine(bus, reply.ok ? "reset" : `reset ✗ ${reply.error}`);
  }));
  $(`bus-${bus}`).append(form, error, log);
}

// ---- connection to the console ------------------------------------------------------------

function connect() {
  socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`);
  socket.binaryType = "arraybuffer";
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      takeFrame(event.data, performance.now());
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
      buildControls(message.settings);
      showCalibration(message.calibration);
    } else if (message.type === "calibration") showCalibration(message.calibration);
    else if (message.type === "state") showState(message);
    else if (message.type === "run") $("scope-error").textContent = message.error;
    else if (message.type === "reply") {
      const handler = pending.get(message.id);
      pending.delete(message.id);
      if (handler) handler(message);
    }
  };
  socket.onopen = () => { if (running) setRunning(true); };
  socket.onclose = () => {
    const link = $("link");
    link.textContent = "console not reachable (retrying)";
    link.className = "badge down";
    document.body.classList.add("offline");
    for (const handler of pending.values()) handler({ ok: false, error: "console connection lost" });
    pending.clear();
    setTimeout(connect, 1000);
  };
}

function start() {
  scope = new Scope($("plot"));
  scope.draw();
  $("single").addEventListener("click", () => send({ op: "capture", force: false }, captureReply));
  $("force").addEventListener("click", () => send({ op: "capture", force: true }, captureReply));
  $("run").addEventListener("click", () => setRunning(!running));
  $("zoom-full").addEventListener("click", () => scope.full());
  $("fit-y").addEventListener("click", () => {
    scope.fitY = !scope.fitY;
    $("fit-y").classList.toggle("on", scope.fitY);
    scope.draw();
  });
  for (const c of [0, 1]) {
    $(`show${c}`).addEventListener("change", () => {
      scope.shown[c] = $(`show${c}`).checked;
      scope.draw();
      showReadouts();
    });
  }
  scope.onChange = showReadouts;
  $("clear-cursors").addEventListener("click", () => { scope.clearCursors(); showReadouts(); });
  $("calibration-file").addEventListener("change", () => {
    const file = $("calibration-file").files[0];
    if (file) loadCalibration(file);
  });
  $("calibration-clear").addEventListener("click", () => send({ op: "calibration", text: "" }, (reply) => {
    $("calibration-error").textContent = reply.ok ? "" : reply.error;
  }));
  $("fifo-dump").addEventListener("click", () => send({ op: "fifo_dump" }, (reply) => {
    logLine("uart", reply.ok ? `FIFO: ${reply.result.rx || "(empty)"}` : `FIFO ✗ ${reply.error}`);
  }));
  $("fifo-clear").addEventListener("click", () => send({ op: "fifo_clear" }, (reply) => {
    logLine("uart", reply.ok ? "FIFO cleared" : `FIFO clear ✗ ${reply.error}`);
  }));
  for (const bus of ["uart", "spi", "i2c"]) buildTransfer(bus);
  setInterval(showRate, 500);
  connect();
}

document.addEventListener("DOMContentLoaded", start);
