// The station's page: the ports of the last job (live, from the event stream), the job form
// and the history. Every text from the server goes into the page as text, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);
let currentJob = null;        // the job shown in the grid
const tiles = new Map();      // port -> tile elements

async function api(path, options = {}) {
  const response = await fetch(path, { credentials: "same-origin", ...options });
  let body = null;
  const type = response.headers.get("Content-Type") || "";
  if (type.startsWith("application/json")) body = await response.json();
  if (response.status === 401) showLogin();
  if (!response.ok) throw new Error((body && body.error) || `${response.status} ${response.statusText}`);
  return body;
}

function postJson(path, value) {
  return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function seconds(v) { return (Number(v) || 0).toFixed(1); }
function localTime(iso) { return iso ? new Date(iso).toLocaleString() : ""; }

// ---- Port tiles ----

function meter(label, className) {
  const row = el("div", "meter");
  row.append(el("span", "", label));
  const track = el("div", "track");
  const fill = el("div", "fill " + className);
  track.append(fill);
  const pct = el("span", "pct", "0%");
  row.append(track, pct);
  return { row, fill, pct };
}

function makeTile(port) {
  const tile = el("article", "tile");
  const head = el("div", "tile-head");
  const name = el("span", "port-name", "COM" + port);
  const badge = el("span", "badge");
  head.append(name, badge);
  const serial = el("div", "serial");
  const state = el("div", "state");
  const transferred = meter("Transferred", "transferred");
  const programmed = meter("Programmed", "programmed");
  const chips = el("div", "chips");
  const times = el("div", "times");
  const message = el("div", "message");
  tile.append(head, serial, state, transferred.row, programmed.row, chips, times, message);
  tile.dataset.port = port;
  return { tile, badge, serial, state, transferred, programmed, chips, times, message };
}

function setMeter(m, value, show) {
  m.row.hidden = !show;
  m.fill.style.width = `${value}%`;
  m.pct.textContent = `${value}%`;
}

function renderPort(p) {
  let t = tiles.get(p.port);
  if (!t) return;
  const kind = currentJob ? currentJob.job : "program";
  t.tile.className = "tile " + (p.result === "PASS" ? "pass" : p.result === "FAIL" ? "fail" : "running");
  t.badge.textContent = p.result || "";
  t.badge.className = "badge " + (p.result ? p.result.toLowerCase() : "");
  t.serial.textContent = p.serial ? "Serial " + p.serial : "";
  t.state.textContent = p.state;
  setMeter(t.transferred, p.transferred, kind === "program");
  setMeter(t.programmed, p.programmed, kind === "program");
  t.chips.replaceChildren();
  if (p.baseband) {
    t.chips.append(el("b", "", p.baseband), " with " + (p.rf || "?") + " RF");
  }
  if (p.flash) {
    t.chips.append(p.baseband ? " · flash " : "flash ", el("b", "", p.flash));
  }
  const parts = [`${seconds(p.seconds)} s`];
  if (p.erase_seconds || p.program_seconds) parts.push(`erase ${seconds(p.erase_seconds)} s`, `program ${seconds(p.program_seconds)} s`);
  t.times.textContent = parts.join(" · ");
  t.message.textContent = p.result === "FAIL" ? (p.code ? `Error ${p.code}: ` : "") + p.message : "";
}

function renderSummary() {
  const s = $("job-summary");
  s.replaceChildren();
  if (!currentJob) { s.textContent = "No job yet"; $("cancel").hidden = true; return; }
  const j = currentJob;
  const pass = j.ports.filter((p) => p.result === "PASS").length;
  const fail = j.ports.filter((p) => p.result === "FAIL").length;
  s.append(el("strong", "", `Job ${j.id}`), ` · ${j.job}`);
  if (j.image) s.append(" · ", el("strong", "", j.image.name));
  s.append(` · ${j.state} · `, el("strong", "", `${pass} pass`), ", ", el("strong", "", `${fail} fail`));
  s.append(` · started ${localTime(j.started)}`);
  $("cancel").hidden = j.state !== "running";
}

function showJob(job) {
  if (!currentJob || currentJob.id !== job.id) {
    tiles.clear();
    const grid = $("ports");
    grid.replaceChildren();
    for (const p of job.ports) {
      const t = makeTile(p.port);
      tiles.set(p.port, t);
      grid.append(t.tile);
    }
  }
  currentJob = job;
  for (const p of job.ports) renderPort(p);
  renderSummary();
}

function onPortEvent(p) {
  if (!currentJob || p.job !== currentJob.id) return;
  const i = currentJob.ports.findIndex((q) => q.port === p.port);
  if (i >= 0) currentJob.ports[i] = p;
  renderPort(p);
  renderSummary();
}

function onJobEvent(job) {
  if (currentJob && job.id < currentJob.id) return;
  showJob(job);
  if (job.state !== "running") loadHistory();
}

async function loadLastJob() {
  const jobs = await api("/api/jobs?limit=1");
  if (jobs.length) showJob(jobs[0]);
}

// ---- Images and the job form ----

async function loadImages(select) {
  const images = await api("/api/images");
  const box = $("image");
  const keep = select || box.value;
  box.replaceChildren();
  for (const image of images) {
    const o = el("option", "", `${image.name} — ${(image.size / 1024).toFixed(1)} KiB — ${image.sha256.slice(0, 12)}`);
    o.value = image.id;
    box.append(o);
  }
  if (keep) box.value = String(keep);
}

async function upload(file) {
  const state = $("upload-state");
  state.textContent = `Uploading ${file.name}…`;
  try {
    const image = await api("/api/images?name=" + encodeURIComponent(file.name), {
      method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: file,
    });
    state.textContent = `Uploaded ${image.name} (sha256 ${image.sha256.slice(0, 16)}…)`;
    await loadImages(image.id);
  } catch (e) {
    state.textContent = "Upload failed: " + e.message;
  }
}

// "1-4,7" as port numbers (only to offer serial fields; the server checks the list itself).
function portsOf(text) {
  const ports = [];
  for (const part of text.split(",")) {
    const m = part.trim().match(/^(\d+)(?:-(\d+))?$/);
    if (!m) continue;
    const a = Number(m[1]), b = m[2] ? Number(m[2]) : a;
    for (let p = a; p <= b && ports.length < 16; p++) ports.push(p);
  }
  return ports;
}

function updateSerialFields() {
  const box = $("serials");
  const old = new Map([...box.querySelectorAll("input")].map((i) => [i.dataset.port, i.value]));
  box.replaceChildren();
  for (const p of portsOf($("ports-input").value)) {
    const wrap = el("div");
    const label = el("label", "", `Serial COM${p}`);
    const input = el("input");
    input.id = `serial-${p}`;
    label.htmlFor = input.id;
    input.dataset.port = p;
    input.maxLength = 64;
    input.placeholder = "optional";
    input.value = old.get(String(p)) || "";
    wrap.append(label, input);
    box.append(wrap);
  }
}

function updateKind() {
  const erase = document.querySelector("input[name=kind]:checked").value === "erase";
  $("image-fields").hidden = erase;
  $("program-options").hidden = erase;
}

function numberField(id) {
  const text = $(id).value.trim();
  if (!text) return undefined;
  const n = Number(text);  // accepts 0x... for the offset
  if (!Number.isInteger(n)) throw new Error(`${id.replace(/_/g, " ")} must be a whole number`);
  return n;
}

async function startJob(event) {
  event.preventDefault();
  $("form-error").textContent = "";
  const kind = document.querySelector("input[name=kind]:checked").value;
  let body;
  try {
    body = { job: kind, ports: $("ports-input").value.trim(), baud: Number($("baud").value) };
    if (kind === "program") {
      if (!$("image").value) throw new Error("Upload or pick an image first");
      body.image = Number($("image").value);
      for (const id of ["update", "erase_all", "no_compression"]) body[id] = $(id).checked;
    }
    body.half_duplex = $("half_duplex").checked;
    body.external_boot = $("external_boot").checked;
    for (const id of ["chip_select", "chip_offset", "min_read_timeout"]) {
      const n = numberField(id);
      if (n !== undefined) body[id] = n;
    }
    const serials = {};
    for (const input of $("serials").querySelectorAll("input"))
      if (input.value.trim()) serials[input.dataset.port] = input.value.trim();
    body.serials = serials;
  } catch (e) {
    $("form-error").textContent = e.message;
    return;
  }
  $("start").disabled = true;
  try {
    const { id } = await postJson("/api/jobs", body);
    showJob(await api(`/api/jobs/${id}`));
    for (const input of $("serials").querySelectorAll("input")) input.value = "";
  } catch (e) {
    $("form-error").textContent = e.message;
  } finally {
    $("start").disabled = false;
  }
}

async function cancelJob() {
  if (!currentJob || !confirm(`Cancel job ${currentJob.id}? Its receivers that are not done yet will fail.`)) return;
  $("cancel").disabled = true;
  try {
    await postJson(`/api/jobs/${currentJob.id}/cancel`, {});
  } catch (e) {
    $("form-error").textContent = e.message;
  } finally {
    $("cancel").disabled = false;
  }
}

// ---- History ----

// A date picked in the page is a day of the operator's own time zone; the server gets its
// first or last second in UTC.
function dayBound(value, end) {
  const [y, m, d] = value.split("-").map(Number);
  return (end ? new Date(y, m - 1, d, 23, 59, 59) : new Date(y, m - 1, d)).toISOString();
}

function historyQuery() {
  const q = new URLSearchParams();
  if ($("h-from").value) q.set("from", dayBound($("h-from").value, false));
  if ($("h-to").value) q.set("to", dayBound($("h-to").value, true));
  if ($("h-port").value) q.set("port", $("h-port").value);
  if ($("h-result").value) q.set("result", $("h-result").value);
  return q;
}

async function loadHistory(event) {
  if (event) event.preventDefault();
  const q = historyQuery();
  const csv = new URLSearchParams(q);
  csv.set("format", "csv");
  $("csv").href = "/api/history?" + csv.toString();
  q.set("limit", "500");
  let rows;
  try {
    rows = await api("/api/history?" + q.toString());
  } catch (e) {
    return;
  }
  const body = $("history");
  body.replaceChildren();
  for (const r of rows) {
    const tr = el("tr");
    const chips = [r.baseband, r.flash].filter(Boolean).join(" · ");
    const result = r.result || r.state;
    const cells = [
      el("td", "num", r.job), el("td", "", localTime(r.time)), el("td", "", "COM" + r.port),
      el("td", "", r.serial), el("td", "", r.image_name || "(erase)"),
      el("td", r.result ? r.result.toLowerCase() : "", result), el("td", "", chips),
      el("td", "num", seconds(r.seconds)), el("td", "msg", r.result === "FAIL" ? r.message : ""),
    ];
    if (r.image_sha256) cells[4].title = "sha256 " + r.image_sha256;
    tr.append(...cells);
    body.append(tr);
  }
  if (!rows.length) {
    const tr = el("tr");
    const td = el("td", "", "No jobs match.");
    td.colSpan = 9;
    tr.append(td);
    body.append(tr);
  }
}

// ---- Live events and sign-in ----

let events = null;
function connectEvents() {
  if (events) events.close();
  events = new EventSource("/api/events");
  const link = $("link");
  events.addEventListener("hello", () => {
    link.textContent = "live";
    link.className = "link live";
    refresh();
  });
  events.addEventListener("port", (e) => onPortEvent(JSON.parse(e.data)));
  events.addEventListener("job", (e) => onJobEvent(JSON.parse(e.data)));
  events.addEventListener("image", () => loadImages());
  events.onerror = () => {
    link.textContent = "reconnecting…";
    link.className = "link down";
    // A restarted station has forgotten the page's session: ask for the token again.
    api("/api/session").then((s) => {
      if (s.token_required && !s.authorised) {
        events.close();
        showLogin();
      }
    }).catch(() => {});
  };
}

async function refresh() {
  await Promise.all([loadLastJob(), loadImages(), loadHistory()]).catch(() => {});
}

function showLogin() {
  const d = $("login");
  if (!d.open) d.showModal();
}

async function signIn(event) {
  event.preventDefault();
  try {
    await postJson("/api/session", { token: $("token").value });
    $("token").value = "";
    $("login").close();
    start();
  } catch (e) {
    $("login-error").textContent = e.message;
  }
}

async function start() {
  const session = await api("/api/session");
  if (session.token_required && !session.authorised) return showLogin();
  connectEvents();
}

document.addEventListener("DOMContentLoaded", () => {
  $("job-form").addEventListener("submit", startJob);
  $("history-form").addEventListener("submit", loadHistory);
  $("cancel").addEventListener("click", cancelJob);
  $("upload").addEventListener("change", (e) => { if (e.target.files[0]) upload(e.target.files[0]); e.target.value = ""; });
  $("ports-input").addEventListener("input", updateSerialFields);
  for (const r of document.querySelectorAll("input[name=kind]")) r.addEventListener("change", updateKind);
  $("login-form").addEventListener("submit", signIn);
  updateSerialFields();
  updateKind();
  start().catch((e) => { $("link").textContent = e.message; });
});
