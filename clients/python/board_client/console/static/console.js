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

function apply(setting, value, errorNode, inputs) {
  errorNode.textContent = "";
  inputs.forEach((input) => input.classList.remove("bad"));
  send({ op: "set", name: setting.name, value }, (reply) => {
    // The board's own refusal text, next to the control.
    errorNode.textContent = reply.ok ? "" : reply.error;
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
          errorNode.textContent = parsed.error;
          return;
        }
        value[setting.fields[i].name] = parsed.value;
      }
      apply(setting, value, errorNode, inputs);
    });
    show = (value) => {
      if (setting.fields.some((f, i) => document.activeElement === inputs[i])) return;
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
      if (parsed.error) errorNode.textContent = parsed.error;
      else apply(setting, parsed.value, errorNode, [slider]);
    });
    show = (value) => {
      if (document.activeElement === slider) return;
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
        errorNode.textContent = parsed.error;
        return;
      }
      apply(setting, parsed.value, errorNode, [input]);
    };
    input.addEventListener("change", submit);
    show = (value) => {
      if (document.activeElement === input || input.classList.contains("bad")) return;
      input.value = value;
    };
    const unit = field.unit ? " " + field.unit : "";
    row.append(element("span", {}, input, unit));
  }
  row.append(errorNode);
  controls.set(setting.name, { setting, show, errorNode });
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
  if (state.values) {
    for (const [name, value] of Object.entries(state.values)) {
      const control = controls.get(name);
      if (control) control.show(value);
    }
    lastValues = state.values;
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
    level: lastValues ? lastValues.trigger_level : null,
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
  for (const [id, kind] of [["get-npy", "npy"], ["get-csv", "csv"]]) {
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
    if (message.type === "hello") buildControls(message.settings);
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
    $(`show${c}`).addEventListener("change", () => { scope.shown[c] = $(`show${c}`).checked; scope.draw(); });
  }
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
