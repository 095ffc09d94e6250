// The operator page's computer-use panel: open an AI room on the device,
// list the console user's windows, pick one to see its elements and its
// desktop context id, and run a list of steps on it.
//
// Plain JSON on the operator origin, each answered once the agent has:
//   POST /operator/cua/room?device_id=ID  mints an "ai" support grant for
//        the panel's room ("cua-room"; epoch one above the last), sends it as
//        a control message and waits for its acknowledgement (the console
//        user may be asked first) -> {bridge_id, room_id, epoch, ack}
//   POST /operator/cua/run?device_id=ID {bridge_id, target?, context_id?,
//        steps?, delivery_mode?, timeout_ms?}  checks the panel's form and
//        builds the request from it (400 {error} when the agent would refuse
//        it: such a grant fails the agent's checks and gets no result at
//        all), queues it as a "cua.run" grant and waits for the result
//        -> {operation_id, request, operation_status, result, polled}
// A step of the form is {action: "click" | "set_value" | "press_key", role,
// name, value (set_value), key (press_key), expect}; an empty expect means
// none, and a press_key without role and name has no selector.

import { WireError } from "../admin.mjs";
import { openAiRoom, runCuaRequest } from "../routes/cua.mjs";
import { logLine } from "./app.mjs";

export const kCuaRoomId = "cua-room";
export const kCuaRoles = ["Edit", "Button", "TabItem", "ComboBox", "MenuItem", "CheckBox", "ListItem", "Hyperlink", "RadioButton"];
export const kCuaKeys = ["ENTER", "END", "TAB", "ESC", "ARROWDOWN", "ARROWUP"];
export const kCuaDeliveryModes = ["background", "foreground"];

const kMaxSteps = 16;
const kMaxTextBytes = 128;
const kMaxRequestBytes = 16384;
const kMaxWindowId = 2 ** 53 - 1;
const kDefaultTimeoutMs = 10_000;
// Long enough for the console user to be asked.
const kRoomWaitMs = 120_000;
// Beyond the request's own time: the worker's start and the service's grace.
const kRunMarginMs = 60_000;
const kMaxBodyBytes = 65536;

const kUuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const kContextId = /^[0-9a-fA-F]{64}$/;
// As the agent counts them: C0, DEL and C1.
const kControl = /[\u0000-\u001f\u007f-\u009f]/;

function bounded(text, what, minBytes) {
  if (typeof text !== "string") throw new WireError(`${what} is not text`);
  const bytes = Buffer.byteLength(text, "utf8");
  if (bytes < minBytes) throw new WireError(`${what} is empty`);
  if (bytes > kMaxTextBytes) throw new WireError(`${what} is longer than ${kMaxTextBytes} bytes`);
  if (kControl.test(text)) throw new WireError(`${what} holds a control character`);
  return text;
}

function whole(value, what, min, max) {
  const n = typeof value === "string" && /^[0-9]+$/.test(value.trim()) ? Number(value.trim()) : value;
  if (!Number.isSafeInteger(n) || n < min || n > max) throw new WireError(`${what} is not a whole number from ${min} to ${max}`);
  return n;
}

function selector(step, at) {
  const role = bounded(step.role, `step ${at}: the role`, 1);
  if (!kCuaRoles.includes(role)) throw new WireError(`step ${at}: the role ${JSON.stringify(role)} is none of ${kCuaRoles.join(", ")}`);
  return { role, name: bounded(step.name, `step ${at}: the name`, 1) };
}

function expectation(step, at) {
  if (step.expect === undefined || step.expect === null || step.expect === "") return null;
  return { text: bounded(step.expect, `step ${at}: the expected text`, 1) };
}

function panelStep(step, at) {
  if (step === null || typeof step !== "object") throw new WireError(`step ${at} is not an object`);
  switch (step.action) {
    case "click":
      return { action: "click", selector: selector(step, at), expect: expectation(step, at) };
    case "set_value": {
      const chosen = selector(step, at);
      if (chosen.role !== "Edit") throw new WireError(`step ${at}: set_value needs the role Edit`);
      return { action: "set_value", selector: chosen, value: bounded(step.value ?? "", `step ${at}: the value`, 0),
               expect: expectation(step, at) };
    }
    case "press_key": {
      if (!kCuaKeys.includes(step.key)) throw new WireError(`step ${at}: the key is none of ${kCuaKeys.join(", ")}`);
      const none = (v) => v === undefined || v === null || v === "";
      const chosen = none(step.role) && none(step.name) ? null : selector(step, at);
      return { action: "press_key", selector: chosen, key: step.key, expect: expectation(step, at) };
    }
    default:
      throw new WireError(`step ${at}: the action is none of click, set_value, press_key`);
  }
}

// The request the panel's form stands for, written as the agent writes one,
// or a WireError that says what the operator has to change.
export function panelRequest(form) {
  if (form === null || typeof form !== "object") throw new WireError("the form is not an object");
  if (typeof form.bridge_id !== "string" || !kUuidV4.test(form.bridge_id)) {
    throw new WireError("no AI room yet: open one first (the bridge id is not a version-4 UUID)");
  }
  let target = null;
  if (form.target !== undefined && form.target !== null) {
    target = {
      pid: whole(form.target.pid, "the window's pid", 1, 0xFFFFFFFF),
      window_id: whole(form.target.window_id, "the window id", 1, kMaxWindowId),
    };
  }
  let context = null;
  if (form.context_id !== undefined && form.context_id !== null && form.context_id !== "") {
    if (typeof form.context_id !== "string" || !kContextId.test(form.context_id)) {
      throw new WireError("the context id is not 64 hexadecimal digits");
    }
    context = form.context_id;
  }
  const given = form.steps ?? [];
  if (!Array.isArray(given)) throw new WireError("the steps are not a list");
  if (given.length > kMaxSteps) throw new WireError(`more than ${kMaxSteps} steps`);
  if (given.length > 0 && (!target || !context)) throw new WireError("steps need a picked window and its context id");
  const steps = given.map((s, i) => panelStep(s, i + 1));
  const delivery = form.delivery_mode ?? "background";
  if (!kCuaDeliveryModes.includes(delivery)) throw new WireError("the delivery mode is neither background nor foreground");
  const timeout = form.timeout_ms === undefined || form.timeout_ms === null || form.timeout_ms === ""
    ? kDefaultTimeoutMs : whole(form.timeout_ms, "the timeout", 100, 30000);
  const request = {
    bridge_id: form.bridge_id, target, context_id: context, steps, delivery_mode: delivery, max_elements: 128,
    timeout_ms: timeout,
  };
  if (Buffer.byteLength(JSON.stringify(request), "utf8") > kMaxRequestBytes) {
    throw new WireError(`the request is longer than ${kMaxRequestBytes} bytes`);
  }
  return request;
}

// The body, or a WireError once it passes the limit (read to its end all
// the same, so that the answer reaches the page).
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size <= kMaxBodyBytes) chunks.push(c);
    });
    req.on("end", () => {
      if (size > kMaxBodyBytes) reject(new WireError("the form is too long"));
      else resolve(Buffer.concat(chunks).toString("utf8"));
    });
    req.on("error", reject);
  });
}

// The panel's two routes on the operator server: handle() answers those
// and returns true, or returns false for any other request.
export function attachCuaPanel(app) {
  async function answerOf(req, url) {
    const device = url.searchParams.get("device_id");
    if (!device) throw new WireError("the page names no device_id");
    if (url.pathname === "/operator/cua/room") {
      return openAiRoom(app.state, { device_id: device, grant: { room_id: kCuaRoomId }, wait_ms: kRoomWaitMs });
    }
    let form;
    try {
      form = JSON.parse(await readBody(req));
    } catch (e) {
      throw e instanceof WireError ? e : new WireError("the form is not JSON");
    }
    const request = panelRequest(form);
    const ran = await runCuaRequest(app.state, {
      device_id: device, request, wait_ms: request.timeout_ms + kRunMarginMs,
    });
    return {
      operation_id: ran.operation_id,
      request,
      operation_status: ran.result?.status ?? null,
      result: ran.result?.result ?? null,
      polled: ran.polled,
    };
  }

  function handle(req, res, url) {
    if (req.method !== "POST" || (url.pathname !== "/operator/cua/room" && url.pathname !== "/operator/cua/run")) {
      return false;
    }
    const send = (status, body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    answerOf(req, url).then((body) => send(200, body), (e) => {
      if (!(e instanceof WireError)) logLine("computer-use panel:", e.stack ?? e.message);
      send(e instanceof WireError ? 400 : 500, { error: e.message });
    });
    return true;
  }
  return { handle };
}

export const cuaPanelMarkup = String.raw`
<section id="cua" style="border-top: 1px solid #888; margin-top: 1em">
<h3>Computer use</h3>
<p><button id="cuaRoom">Open AI room</button> <span id="cuaRoomStatus">No AI room.</span></p>
<p><button id="cuaWindows" disabled>List windows</button> <span id="cuaStatus"></span></p>
<div id="cuaWindowList"></div>
<p>Window: <b id="cuaTarget">none picked</b>; context id: <code id="cuaContext">-</code></p>
<table id="cuaElements" style="border-collapse: collapse"><thead><tr><th align="left">Role</th><th align="left">Name</th><th></th></tr></thead><tbody></tbody></table>
<h4>Steps</h4>
<datalist id="cuaRoles"></datalist>
<table id="cuaSteps"><thead><tr><th>Action</th><th>Role</th><th>Name</th><th>Text or key</th><th>Expected text</th><th></th></tr></thead><tbody></tbody></table>
<p><button id="cuaAddStep">Add step</button>
Delivery: <select id="cuaDelivery"><option>background</option><option>foreground</option></select>
Timeout (ms): <input id="cuaTimeout" type="number" min="100" max="30000" value="10000" style="width: 6em">
<button id="cuaRun" disabled>Run steps</button></p>
<div id="cuaResult" style="display: none">
<p>Status: <b id="cuaResultStatus"></b> (operation <span id="cuaResultOperation"></span>);
error: <span id="cuaResultError"></span>; applied steps: <span id="cuaResultApplied"></span>;
effect may have committed: <span id="cuaResultEffect"></span>; fallback required: <span id="cuaResultFallback"></span></p>
<ol id="cuaResultSteps"></ol>
</div>
</section>`;

// The page's side: window.cua holds what the panel shows and has its
// operations, for people at the console and tests alike.
export const cuaPanelScript = String.raw`
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const roles = ${JSON.stringify(kCuaRoles)};
  const keys = ${JSON.stringify(kCuaKeys)};
  const c = window.cua = {
    device_id: params.get("device_id") || "", room: null, busy: false, status: "",
    windows: [], target: null, context_id: null, elements: [],
    steps: [{ action: "set_value", role: "Edit", name: "", value: "", key: "ENTER", expect: "" }],
    answer: null, runs: 0,
  };
  const say = (text) => { c.status = text; $("cuaStatus").textContent = text; };
  const el = (tag, text, attrs) => {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    return e;
  };
  for (const r of roles) $("cuaRoles").appendChild(el("option", undefined, { value: r }));
  function setButtons() {
    $("cuaRoom").disabled = c.busy;
    $("cuaWindows").disabled = c.busy || !c.room;
    $("cuaRun").disabled = c.busy || !c.room || !c.context_id || c.steps.length === 0;
    for (const b of document.querySelectorAll("#cuaWindowList button, #cuaElements button")) b.disabled = c.busy || !c.room;
  }

  async function post(path, body) {
    const r = await fetch(path + "?device_id=" + encodeURIComponent(c.device_id), {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body || {}),
    });
    const j = await r.json();
    if (r.status !== 200) throw new Error(j.error || ("answer " + r.status));
    return j;
  }
  async function busy(body) {
    if (!c.device_id) { say("Open this page with ?device_id=... to reach an agent."); return null; }
    c.busy = true; setButtons();
    try { return await body(); }
    catch (x) { say("Error: " + x.message); return null; }
    finally { c.busy = false; setButtons(); }
  }

  c.openRoom = () => busy(async () => {
    $("cuaRoomStatus").textContent = "Opening an AI room (the console user may be asked first)...";
    const room = await post("/operator/cua/room");
    const ack = room.ack;
    if (ack && ack.status === "accepted") {
      c.room = room;
      $("cuaRoomStatus").textContent = "AI room " + room.room_id + " open (epoch " + room.epoch + ", bridge " + room.bridge_id + ").";
    } else {
      c.room = null;
      $("cuaRoomStatus").textContent = !ack ? "The agent did not acknowledge the AI room in time."
        : ack.status === "denied" ? "The agent refused the AI room (the console user declined it, another support room is in force, or nobody is signed in)."
        : "The AI room was " + ack.status + ".";
    }
    return room;
  });

  // One request of the room's bridge; the answer is kept and shown.
  async function run(form, what) {
    say(what + "...");
    const answer = await post("/operator/cua/run", Object.assign({ bridge_id: c.room.bridge_id }, form));
    c.answer = answer; c.runs += 1;
    showResult(answer);
    const r = answer.result;
    if (!r) say("No answer from the agent in time.");
    else if (r.status === "completed") say(what + ": done.");
    else say(what + ": " + r.status + (r.error ? " (" + r.error + ")" : "") + ".");
    return answer;
  }

  c.listWindows = () => busy(async () => {
    const answer = await run({}, "Listing windows");
    if (answer.result && answer.result.status === "completed") {
      c.windows = answer.result.observation.windows;
      showWindows();
    }
    return answer;
  });

  c.pick = (pid, windowId) => busy(async () => {
    const target = { pid: Number(pid), window_id: Number(windowId) };
    const answer = await run({ target }, "Reading the window");
    const r = answer.result;
    if (r && r.status === "completed") {
      const w = c.windows.find((x) => x.pid === target.pid && x.window_id === target.window_id);
      c.target = Object.assign({ title: w ? w.title : "" }, target);
      c.context_id = r.context_id;
      c.elements = r.observation.elements;
      showTarget();
    }
    return answer;
  });

  c.runSteps = () => busy(async () => {
    readSteps();
    const answer = await run({
      target: { pid: c.target.pid, window_id: c.target.window_id }, context_id: c.context_id, steps: c.steps,
      delivery_mode: $("cuaDelivery").value, timeout_ms: $("cuaTimeout").value,
    }, "Running the steps");
    const r = answer.result;
    if (r && r.context_id) { c.context_id = r.context_id; }
    if (r && (r.status === "completed" || r.status === "failed")) { c.elements = r.observation.elements; }
    showTarget();
    return answer;
  });

  c.addStep = (step) => {
    readSteps();
    c.steps.push(Object.assign({ action: "click", role: "", name: "", value: "", key: "ENTER", expect: "" }, step || {}));
    showSteps();
  };
  c.setSteps = (steps) => { c.steps = steps.map((s) => Object.assign({ role: "", name: "", value: "", key: "ENTER", expect: "" }, s)); showSteps(); };

  function showWindows() {
    const list = $("cuaWindowList");
    list.textContent = "";
    if (c.windows.length === 0) list.appendChild(el("p", "No window of the console user to work on."));
    for (const w of c.windows) {
      const b = el("button", (w.title || "(untitled)") + " - pid " + w.pid + ", window " + w.window_id,
                   { "class": "cuaWindow", "data-pid": String(w.pid), "data-window-id": String(w.window_id) });
      b.onclick = () => c.pick(w.pid, w.window_id);
      list.appendChild(b);
      list.appendChild(document.createTextNode(" "));
    }
    setButtons();
  }
  function showTarget() {
    $("cuaTarget").textContent = c.target ? (c.target.title || "(untitled)") + " (pid " + c.target.pid + ", window " + c.target.window_id + ")" : "none picked";
    $("cuaContext").textContent = c.context_id || "-";
    const body = $("cuaElements").tBodies[0];
    body.textContent = "";
    for (const e of c.elements) {
      const tr = el("tr");
      tr.appendChild(el("td", e.role));
      tr.appendChild(el("td", e.name));
      const td = el("td");
      // Only the roles a step can name.
      if (roles.includes(e.role) && e.name) {
        const b = el("button", "Use in a step", { "class": "cuaUse", "data-role": e.role, "data-name": e.name });
        b.onclick = () => c.addStep({ action: e.role === "Edit" ? "set_value" : "click", role: e.role, name: e.name });
        td.appendChild(b);
      }
      tr.appendChild(td);
      body.appendChild(tr);
    }
    setButtons();
  }
  // The steps as the table shows them, back into c.steps.
  function readSteps() {
    const rows = $("cuaSteps").tBodies[0].rows;
    for (let i = 0; i < rows.length && i < c.steps.length; i += 1) {
      const s = c.steps[i], q = (name) => rows[i].querySelector("[data-field=" + name + "]");
      s.action = q("action").value; s.role = q("role").value; s.name = q("name").value;
      if (s.action === "press_key") s.key = q("key").value; else s.value = q("value").value;
      s.expect = q("expect").value;
    }
  }
  function showSteps() {
    const body = $("cuaSteps").tBodies[0];
    body.textContent = "";
    c.steps.forEach((s, i) => {
      const tr = el("tr", undefined, { "data-step": String(i) });
      const cell = (child) => { const td = el("td"); td.appendChild(child); tr.appendChild(td); return child; };
      const action = cell(el("select", undefined, { "data-field": "action" }));
      for (const a of ["click", "set_value", "press_key"]) action.appendChild(el("option", a));
      action.value = s.action;
      action.onchange = () => { readSteps(); showSteps(); };
      cell(el("input", undefined, { "data-field": "role", list: "cuaRoles", size: "9" })).value = s.role;
      cell(el("input", undefined, { "data-field": "name", size: "14" })).value = s.name;
      const td = el("td");
      if (s.action === "press_key") {
        const key = el("select", undefined, { "data-field": "key" });
        for (const k of keys) key.appendChild(el("option", k));
        key.value = s.key;
        td.appendChild(key);
      } else {
        const value = el("input", undefined, { "data-field": "value", size: "14",
                                                placeholder: s.action === "set_value" ? "text to type" : "" });
        value.value = s.value;
        value.disabled = s.action === "click";
        td.appendChild(value);
      }
      tr.appendChild(td);
      cell(el("input", undefined, { "data-field": "expect", size: "14", placeholder: "optional" })).value = s.expect;
      const remove = cell(el("button", "Remove", { "class": "cuaRemove" }));
      remove.onclick = () => { readSteps(); c.steps.splice(i, 1); showSteps(); };
      body.appendChild(tr);
    });
    setButtons();
  }
  function showResult(answer) {
    const r = answer.result;
    $("cuaResult").style.display = "block";
    $("cuaResultStatus").textContent = r ? r.status : "no answer";
    $("cuaResultOperation").textContent = answer.operation_status || "without a result";
    $("cuaResultError").textContent = r && r.error ? r.error : "none";
    $("cuaResultApplied").textContent = r ? String(r.applied_steps) : "-";
    $("cuaResultEffect").textContent = r ? (r.effect_may_have_committed ? "yes" : "no") : "-";
    $("cuaResultFallback").textContent = r ? (r.fallback_required ? "yes" : "no") : "-";
    const list = $("cuaResultSteps");
    list.textContent = "";
    for (const s of (r ? r.steps : [])) {
      list.appendChild(el("li", s.action + ": " + s.status + (s.effect_may_have_committed ? " (effect may have committed)" : ""),
                          { "data-status": s.status }));
    }
  }

  $("cuaRoom").onclick = () => c.openRoom();
  $("cuaWindows").onclick = () => c.listWindows();
  $("cuaRun").onclick = () => c.runSteps();
  $("cuaAddStep").onclick = () => c.addStep();
  showSteps();
})();
`;
