// The keyglow web view: draws the keys as the LED matrix lights them and the coming notes falling
// onto them, from the messages of /ws (docs/web.md), and sends the remote control's commands.
"use strict";

const view = {
  keyboard: null,      // the "keyboard" message
  shown: [],           // per key (index 0 is key 1): the byte of the latest matrix reaching it
  keyElements: [],     // per key: its element, or null when outside the range drawn
  notes: null,         // the latest "notes" message
  clock: { t: 0, rate: 0, at: 0 }, // run time t (us) at performance.now() at, moving at rate
  paused: false,
  practice: null,
};

const overlay = new URLSearchParams(location.search).get("overlay") === "1";
if (overlay)
  document.documentElement.classList.add("overlay");

const $ = (id) => document.getElementById(id);

// The run's time now, from the newest message that told it.
function runTime() {
  const c = view.clock;
  return c.t + (performance.now() - c.at) * 1000 * c.rate;
}

function setClock(t, rate) {
  view.clock = { t, rate, at: performance.now() };
}

function colorOf(byte) {
  const k = view.keyboard;
  if (!k || byte === 0)
    return "";
  return k.palette[String(byte)] || k.other;
}

const blackInOctave = new Set([1, 3, 6, 8, 10]);
const isBlack = (note) => blackInOctave.has(note % 12);

// The keys to draw: all of them, except on a narrow upright screen where the song's range is
// zoomed to the width (from the notes message, widened to whole white keys).
function drawnRange(keys, notes) {
  let first = 1, last = keys;
  const narrow = innerWidth <= 600 && innerHeight > innerWidth;
  const range = view.notes && view.notes.range;
  if (narrow && Array.isArray(range) && range.length === 2) {
    first = Math.max(1, Math.min(range[0], keys));
    last = Math.max(first, Math.min(range[1], keys));
    while (first > 1 && notes[first - 1] != null && isBlack(notes[first - 1])) first--;
    while (last < keys && notes[last - 1] != null && isBlack(notes[last - 1])) last++;
  }
  return [first, last];
}

// Lays the keys out: a piano's white and black keys, or a row of equal cells.
function buildKeyboard() {
  const box = $("keyboard");
  box.replaceChildren();
  const k = view.keyboard;
  view.keyElements = [];
  if (!k)
    return;
  const [first, last] = drawnRange(k.keys, k.notes);
  const piano = k.drawing === "piano";
  const whites = [];
  for (let key = first; key <= last; key++)
    if (!piano || !isBlack(k.notes[key - 1]))
      whites.push(key);
  const width = 100 / Math.max(1, whites.length);
  let white = 0;
  for (let key = 1; key <= k.keys; key++) {
    if (key < first || key > last) {
      view.keyElements.push(null);
      continue;
    }
    const element = document.createElement("div");
    const note = k.notes[key - 1];
    const black = piano && isBlack(note);
    element.className = "key " + (piano ? (black ? "black" : "white") : "cell");
    element.dataset.key = String(key);
    if (note != null)
      element.dataset.note = String(note);
    if (black) {
      element.style.left = (white * width - width * 0.3) + "%";
      element.style.width = (width * 0.6) + "%";
    } else {
      element.style.left = (white * width) + "%";
      element.style.width = width + "%";
      white++;
    }
    box.appendChild(element);
    view.keyElements.push(element);
  }
  paintKeys();
}

// A key's place across the drawn width, as a fraction: its left edge and width.
function keySpan(key) {
  const element = view.keyElements[key - 1];
  if (!element)
    return null;
  return [parseFloat(element.style.left) / 100, parseFloat(element.style.width) / 100];
}

function paintKeys() {
  view.keyElements.forEach((element, index) => {
    if (!element)
      return;
    const byte = view.shown[index] || 0;
    element.dataset.byte = String(byte);
    element.style.backgroundColor = colorOf(byte);
  });
}

function onMatrix(message) {
  // Frames of several wires merge: a key shows the byte of the latest frame that reaches it.
  message.leds.forEach((byte, index) => { view.shown[index] = byte; });
  paintKeys();
  // The matrices share the notes' clock: one ahead of the page's estimate moves it on.
  if (message.t > runTime())
    setClock(message.t, view.clock.rate);
}

function onNotes(message) {
  const range = (view.notes && view.notes.range) || null;
  view.notes = message;
  setClock(message.t, typeof message.rate === "number" ? message.rate : 1);
  if (JSON.stringify(message.range || null) !== JSON.stringify(range))
    buildKeyboard();
}

function onPractice(message) {
  view.practice = message;
  const parts = [];
  if (message.bar != null) parts.push("bar " + message.bar);
  if (message.pass != null) parts.push("pass " + message.pass);
  if (message.speed != null) parts.push("speed " + Math.round(message.speed * 100) + "%");
  if (message.mode) parts.push(message.mode);
  const s = message.score;
  if (s) parts.push(s.right + "/" + s.asked + " right, " + s.wrong + " wrong, " + s.missed + " missed");
  $("practice").textContent = parts.join(" · ");
  // The controls show the run's state, unless the player is changing one just now.
  const show = (id, value) => {
    if (value != null && document.activeElement !== $(id))
      $(id).value = String(value);
  };
  show("mode", message.mode);
  show("hand", message.hand);
  if (message.speed != null)
    show("speed", Math.round(message.speed * 100));
  const legend = $("legend");
  legend.replaceChildren();
  for (const name of ["coming", "now", "right", "wrong"]) {
    if (!message.colors || message.colors[name] == null)
      continue;
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.backgroundColor = colorOf(message.colors[name]) || "transparent";
    item.append(swatch, name);
    legend.appendChild(item);
  }
}

function onTransport(message) {
  view.paused = !!message.paused;
  $("transport").textContent = view.paused ? "paused" : "";
  setClock(runTime(), view.paused ? 0 : 1);
}

function onHello(message) {
  const offered = new Set(message.controls || []);
  document.querySelectorAll("#controls [data-command]").forEach((element) => {
    element.hidden = !offered.has(element.dataset.command);
  });
  $("controls").hidden = offered.size === 0;
}

function onSettings(message) {
  const text = $("settings-text");
  if (document.activeElement !== text)
    text.value = JSON.stringify(message.settings, null, 2);
}

const handlers = {
  hello: onHello,
  keyboard: (message) => { view.keyboard = message; buildKeyboard(); },
  notes: onNotes,
  practice: onPractice,
  transport: onTransport,
  settings: onSettings,
};

function onMessage(event) {
  let message;
  try {
    message = JSON.parse(event.data);
  } catch (error) {
    return;
  }
  if (message.type === undefined && Array.isArray(message.leds))
    onMatrix(message);
  else if (handlers[message.type])
    handlers[message.type](message);
}

// The falling notes: each note's bottom reaches the keys when it starts.
function drawFalling() {
  const canvas = $("falling");
  const scale = devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * scale) || canvas.height !== Math.round(h * scale)) {
    canvas.width = Math.round(w * scale);
    canvas.height = Math.round(h * scale);
  }
  const g = canvas.getContext("2d");
  g.setTransform(scale, 0, 0, scale, 0, 0);
  g.clearRect(0, 0, w, h);
  const n = view.notes;
  if (n && Array.isArray(n.notes) && view.keyboard) {
    const now = runTime();
    const ahead = n.ahead > 0 ? n.ahead : 3000000;
    for (const note of n.notes) {
      const span = keySpan(note.key);
      if (!span || note.to <= now || note.from > now + ahead)
        continue;
      const bottom = h - Math.max(0, note.from - now) / ahead * h;
      const top = h - Math.min(ahead, note.to - now) / ahead * h;
      g.fillStyle = colorOf(note.color) || "#888888";
      const x = span[0] * w + 1, width = Math.max(2, span[1] * w - 2);
      g.fillRect(x, top, width, Math.max(2, bottom - top));
    }
  }
  requestAnimationFrame(drawFalling);
}

let retry = 500;
function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new WebSocket(scheme + location.host + "/ws");
  const state = $("connection");
  socket.addEventListener("open", () => {
    retry = 500;
    state.dataset.state = "open";
    state.textContent = "live";
  });
  socket.addEventListener("message", onMessage);
  socket.addEventListener("close", () => {
    state.dataset.state = "closed";
    state.textContent = "reconnecting";
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 8000);
  });
}

async function send(method, path, body, reply) {
  const line = $(reply);
  try {
    const response = await fetch(path, {
      method,
      headers: { "Content-Type": "application/json" },
      body,
    });
    line.textContent = (await response.text()).trim();
    line.classList.toggle("refused", !response.ok);
  } catch (error) {
    line.textContent = "not sent: " + error.message;
    line.classList.add("refused");
  }
}

const control = (command) => send("POST", "/control", JSON.stringify(command), "control-reply");

function wireControls() {
  for (const name of ["pause", "resume", "restart"]) {
    document.querySelector(`button[data-command="${name}"]`)
      .addEventListener("click", () => control({ command: name }));
  }
  $("loop-set").addEventListener("click", () => control({
    command: "loop", bars: [Number($("loop-from").value), Number($("loop-to").value)],
  }));
  $("loop-clear").addEventListener("click", () => control({ command: "loop", bars: null }));
  $("speed").addEventListener("change", (event) =>
    control({ command: "speed", speed: Number(event.target.value) / 100 }));
  $("mode").addEventListener("change", (event) => control({ command: "mode", mode: event.target.value }));
  $("hand").addEventListener("change", (event) => control({ command: "hand", hand: event.target.value }));
  $("settings-apply").addEventListener("click",
    () => send("PUT", "/settings", $("settings-text").value, "settings-reply"));
  $("settings-reload").addEventListener("click", loadSettings);
  $("settings").addEventListener("toggle", () => {
    if ($("settings").open && !$("settings-text").value)
      loadSettings();
  });
}

async function loadSettings() {
  try {
    const response = await fetch("/settings");
    if (response.ok)
      $("settings-text").value = await response.text();
  } catch (error) {
    $("settings-reply").textContent = "not loaded: " + error.message;
  }
}

addEventListener("resize", buildKeyboard);
wireControls();
connect();
requestAnimationFrame(drawFalling);
