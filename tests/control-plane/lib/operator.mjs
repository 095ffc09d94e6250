// The operator side of a media session, for browser tests: a plain HTTP
// server on 127.0.0.1 with the operator page (GET /operator) and its
// WebSocket (GET /operator/ws?device_id=ID[&observer=1][&support=1]).
//
// The page makes a receive-only video transceiver and the three data
// channels and speaks JSON on the WebSocket:
//   page -> here: {type:"offer", sdp}, {type:"ice", candidate, sdpMLineIndex},
//                 {type:"end"}, {type:"control", grant:{...}} (a grant spec of
//                 /__test/support/grant, minted and sent as a control message)
//   here -> page: {type:"answer", sdp}, {type:"ice", candidate, sdpMLineIndex},
//                 {type:"end"}, {type:"control_ack", ...}, {type:"sent", what}
// Each operator WebSocket is one operator connection (ids from 1). Its offer
// becomes an Admin-signed "session_grant" for the device: session id
// "media-session-{id}", the DTLS fingerprint taken from the offer's SDP,
// expiry `ttl_ms` (query, default 10 minutes) ahead, and with support=1 a
// support grant for that session and connection (room "room-{id}" unless
// the query names `room`). The agent's answers and candidates for that
// connection and route come back on it.
//
// Below them the file panel (lib/file_panel.mjs) browses the agent's
// drives, shares and folders and moves files over a file-transfer session
// of its own.
//
// Below that the computer-use panel (lib/cua_panel.mjs) opens an AI room,
// lists and reads the console user's windows and runs steps on one.
//
// At the bottom the console panel shows the console policy the control
// plane serves, the agent's last status report on it and the desktop audit
// events it delivered (GET /operator/console?device_id=ID, every 2 s).
//
// The page's "Take screenshot" button orders one still picture of the
// device's desktop (POST /operator/screenshot?device_id=ID, answered with
// the order's request id) and shows what the agent posts for it (GET
// /operator/screenshot/REQUEST: {state: "waiting"}, or the picture or the
// failure code the agent posted). The picture goes below the live desktop:
// above it, it would push the video down and stand where a person clicks,
// looking like a desktop that no longer takes input.

import { createServer } from "node:http";
import { WebSocketServer } from "ws";

import { consoleView } from "../routes/console_policy.mjs";
import { orderScreenshot, screenshotResult } from "../routes/screenshots.mjs";
import { attachCuaPanel, cuaPanelMarkup, cuaPanelScript } from "./cua_panel.mjs";
import { attachFilePanel, filePanelMarkup, filePanelScript, kSha256ScriptPath, sha256ScriptText } from "./file_panel.mjs";
import { mintSupportGrant } from "../routes/support_grants.mjs";
import { onAgentSignal, sendSessionGrant } from "../routes/webrtc_signaling.mjs";
import { logLine } from "./app.mjs";

const kDefaultTtlMs = 600_000;
// Long enough for the console user to be asked.
const kScreenshotTtlMs = 60_000;

// The sha-256 fingerprint of the first a=fingerprint line, as it stands.
export function offerFingerprint(sdp) {
  const m = /^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\s*$/m.exec(sdp);
  return m ? `sha-256 ${m[1]}` : null;
}

// window.consolePanel: the last answer shown.
const consolePanelMarkup = String.raw`
<section id="console" style="border-top: 1px solid #888; margin-top: 1em">
<h3>Console policy and desktop events</h3>
<p id="consolePolicy">No console policy is served.</p>
<p id="consoleReport">The agent has not reported on the console policy yet.</p>
<ol id="desktopEvents"></ol>
</section>`;

const consolePanelScript = String.raw`
"use strict";
(function () {
  const device = new URLSearchParams(location.search).get("device_id");
  if (!device) return;
  const allowed = (yes) => (yes ? "allowed" : "denied");
  const why = { admin_denied: "the Admin's policy denies it", local_consent_missing: "this machine has not consented",
                allowed: "allowed" };
  const at = (ms) => new Date(ms).toLocaleTimeString();
  const show = (v) => {
    window.consolePanel = v;
    const p = v.policy;
    document.getElementById("consolePolicy").textContent = p
      ? "Console policy revision " + p.revision + (v.source === "agent_policy" ? " (as the Agent policy says)" : "") +
        ": input on the login screen " + allowed(p.allow_login_input) + ", on the secure desktop " +
        allowed(p.allow_secure_desktop_input) + "."
      : "No console policy is served.";
    const r = v.last_status_report;
    if (r) {
      document.getElementById("consoleReport").textContent = "The agent accepted revision " + r.report.applied_revision +
        " at " + at(r.received_at_ms) + "; in effect: login screen input " + allowed(r.report.effective_login_input) +
        ", secure desktop input " + allowed(r.report.effective_secure_desktop_input) + " (" +
        (why[r.report.secure_desktop_reason] || r.report.secure_desktop_reason) + ").";
    }
    const list = document.getElementById("desktopEvents");
    list.replaceChildren(...v.events.map((e) => {
      const li = document.createElement("li");
      li.textContent = at(e.event.occurred_at_ms) + " " + e.event.state + ", remote input " +
        (e.event.input_available ? "available" : "not available") + " (session " + e.event.session_id +
        ", generation " + e.event.generation + ")";
      return li;
    }));
  };
  const poll = async () => {
    try {
      show(await (await fetch("/operator/console?device_id=" + encodeURIComponent(device))).json());
    } catch (x) {
      // The next poll tries again.
    }
    setTimeout(poll, 2000);
  };
  poll();
})();
`;

export const operatorPage = String.raw`<!doctype html>
<html><head><meta charset="utf-8"><title>Ostrel operator</title></head>
<body style="font-family: sans-serif">
<p><span id="status">Not connected.</span> <button id="end" disabled>End session</button></p>
<p><button id="shot">Take screenshot</button> <span id="shotStatus"></span></p>
<video id="v" autoplay muted playsinline width="1280" height="800"></video>
<img id="shotImage" alt="" style="display: none; max-width: 1280px; border: 1px solid #888">
<canvas id="c" width="1280" height="800"></canvas>
${filePanelMarkup}
${cuaPanelMarkup}
${consolePanelMarkup}
<script src="${kSha256ScriptPath}"></script>
<script>${filePanelScript}</script>
<script>${cuaPanelScript}</script>
<script>${consolePanelScript}</script>
<script>
"use strict";
// window.session: what the tests read; window.startSession(options) begins.
window.session = { state: "idle", messages: [], frames: [], answer: false, ended: false, errors: [],
                   controlOpen: false, candidatesSent: 0, candidatesReceived: 0, signals: [], status: "" };
// What the session is doing, in words for the person at the page. The first
// end or failure stays.
window.showStatus = function (text, final) {
  const s = window.session;
  if (s.statusFinal) return;
  s.status = text;
  s.statusFinal = Boolean(final);
  document.getElementById("status").textContent = text;
  document.getElementById("end").disabled = s.statusFinal;
};
window.endSession = function (why) {
  const s = window.session;
  if (s.statusFinal) return;
  if (s.ws && s.ws.readyState === 1) s.ws.send(JSON.stringify({ type: "end" }));
  if (s.pc) s.pc.close();
  s.ended = true;
  s.state = "ended";
  window.showStatus(why || "Ended: you ended the session.", true);
};
document.getElementById("end").onclick = () => window.endSession();
// One still picture of the desktop, whether or not a session runs: the order
// waits at the control plane until the agent polls for it, and its answer
// (the picture, or why there is none) comes back here.
window.takeScreenshot = async function () {
  const device = new URLSearchParams(location.search).get("device_id");
  const say = (text) => { document.getElementById("shotStatus").textContent = text; };
  const shot = window.session.screenshot = { state: "ordering" };
  if (!device) { shot.state = "failed"; say("Open this page with ?device_id=... to take a screenshot."); return shot; }
  document.getElementById("shot").disabled = true;
  try {
    const ordered = await (await fetch("/operator/screenshot?device_id=" + encodeURIComponent(device), { method: "POST" })).json();
    shot.request_id = ordered.request_id;
    shot.state = "waiting";
    say("Waiting for the agent (the console user may be asked first)...");
    const deadline = Date.now() + ordered.ttl_ms + 5000;
    while (Date.now() < deadline) {
      await new Promise((ok) => setTimeout(ok, 250));
      const r = await (await fetch("/operator/screenshot/" + encodeURIComponent(ordered.request_id))).json();
      if (r.state === "waiting") continue;
      if (r.error) {
        shot.state = "failed"; shot.error = r.error;
        say(r.error === "local_confirmation_denied" ? "The console user declined the screenshot."
            : r.error === "local_confirmation_expired" ? "The console user did not answer in time."
            : "No screenshot: " + r.error + ".");
        return shot;
      }
      const img = document.getElementById("shotImage");
      await new Promise((ok, bad) => { img.onload = ok; img.onerror = () => bad(new Error("the picture does not decode")); img.src = "data:image/jpeg;base64," + r.image_b64; });
      img.style.display = "block";
      Object.assign(shot, { state: "shown", width: r.width, height: r.height });
      say("Screenshot of " + r.width + "x" + r.height + " pixels, below the live desktop.");
      return shot;
    }
    shot.state = "failed"; shot.error = "timeout";
    say("No answer from the agent in time.");
  } catch (x) {
    shot.state = "failed"; shot.error = String(x);
    say("Error: " + String(x));
  } finally {
    document.getElementById("shot").disabled = false;
  }
  return shot;
};
// The pixel of the shown picture at (x, y) of its own size.
window.screenshotPixel = function (x, y) {
  const img = document.getElementById("shotImage"), c = document.createElement("canvas");
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const ctx = c.getContext("2d");
  ctx.drawImage(img, 0, 0);
  return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
};
document.getElementById("shot").onclick = () => window.takeScreenshot();
function counterOf(ctx) {
  // 32 blocks of 40x20 pixels along the top edge, most significant first.
  const row = ctx.getImageData(0, 0, 1280, 20).data;
  let value = 0;
  for (let i = 0; i < 32; i += 1) {
    const x = i * 40 + 20, y = 10, o = (y * 1280 + x) * 4;
    const lum = row[o] * 0.299 + row[o + 1] * 0.587 + row[o + 2] * 0.114;
    value = value * 2 + (lum > 128 ? 1 : 0);
  }
  return value;
}
window.samplePixels = function (points) {
  const v = document.getElementById("v"), c = document.getElementById("c");
  const ctx = c.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(v, 0, 0, 1280, 800);
  return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
};
window.send = function (label, value) {
  const dc = window.session.channels[label];
  dc.send(typeof value === "string" ? value : JSON.stringify(value));
};
window.startSession = async function (options) {
  const s = window.session;
  s.state = "starting";
  window.showStatus("Connecting to the agent...");
  const query = new URLSearchParams(options.query || {});
  const ws = new WebSocket("ws://" + location.host + "/operator/ws?" + query.toString());
  s.ws = ws;
  // options.transform: received frames pass a transform that replaces the
  // next window.session.corrupt delta frames with a slice the decoder refuses.
  const pc = new RTCPeerConnection({ iceServers: [], encodedInsertableStreams: Boolean(options.transform) });
  s.pc = pc;
  s.channels = {};
  for (const label of ["ostrel.control.v1", "ostrel.clipboard.v1", "ostrel.pointer.v1"]) {
    const init = label === "ostrel.pointer.v1" ? { ordered: false, maxRetransmits: 0 } : { ordered: true };
    const dc = pc.createDataChannel(label, init);
    dc.onmessage = (e) => { try { s.messages.push({ label, body: JSON.parse(e.data) }); } catch (x) { s.messages.push({ label, raw: e.data }); } };
    if (label === "ostrel.control.v1") { dc.onopen = () => { s.controlOpen = true; }; dc.onclose = () => { s.controlOpen = false; }; }
    s.channels[label] = dc;
  }
  pc.addTransceiver("video", { direction: "recvonly" });
  const video = document.getElementById("v");
  s.corrupt = 0;
  s.corrupted = 0;
  pc.ontrack = (e) => {
    if (options.transform) {
      const { readable, writable } = e.receiver.createEncodedStreams();
      readable.pipeThrough(new TransformStream({
        transform(frame, controller) {
          if (s.corrupt > 0 && frame.type === "delta") {
            s.corrupt -= 1;
            s.corrupted += 1;
            // A slice naming picture parameter set 200, which the stream never sent.
            frame.data = new Uint8Array([0, 0, 0, 1, 0x41, 0xC0, 0x64, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0x80]).buffer;
          }
          controller.enqueue(frame);
        },
      })).pipeTo(writable);
    }
    video.srcObject = new MediaStream([e.track]);
  };
  // The inbound video statistics the tests read.
  window.inboundVideo = async function () {
    const report = await pc.getStats();
    let found = null;
    report.forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") found = r; });
    return found && { pliCount: found.pliCount, firCount: found.firCount, keyFramesDecoded: found.keyFramesDecoded,
                      framesDecoded: found.framesDecoded, framesReceived: found.framesReceived,
                      framesDropped: found.framesDropped, nackCount: found.nackCount,
                      packetsReceived: found.packetsReceived, packetsLost: found.packetsLost,
                      freezeCount: found.freezeCount, totalFreezesDuration: found.totalFreezesDuration,
                      jitterBufferDelay: found.jitterBufferDelay, jitterBufferEmittedCount: found.jitterBufferEmittedCount };
  };
  const canvas = document.createElement("canvas");
  canvas.width = 1280; canvas.height = 20;
  const cctx = canvas.getContext("2d", { willReadFrequently: true });
  const onFrame = (now, meta) => {
    try {
      cctx.drawImage(video, 0, 0, meta.width, meta.height, 0, 0, 1280, 800 * 1);
      const counter = counterOf(cctx);
      // When the callback runs, on the wall clock (the callback's own time is
      // the rendering step's start, which can precede the frame's arrival).
      s.frames.push({ counter, at: Date.now(), width: meta.width, height: meta.height });
      if (s.frames.length === 1) window.showStatus("Streaming the desktop.");
      if (s.frames.length > 5000) s.frames.splice(0, 1000);
    } catch (x) { s.errors.push(String(x)); }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    s.candidatesSent += 1;
    ws.send(JSON.stringify({ type: "ice", candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex ?? 0 }));
  };
  pc.onconnectionstatechange = () => {
    s.connectionState = pc.connectionState;
    if (pc.connectionState === "failed") window.showStatus("Error: the connection to the agent failed.", true);
    else if (pc.connectionState === "disconnected") window.showStatus("The connection to the agent is interrupted...");
    else if (pc.connectionState === "connected" && s.frames.length === 0) window.showStatus("Connected; waiting for the first picture...");
    else if (pc.connectionState === "connected") window.showStatus("Streaming the desktop.");
  };
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    s.signals.push(m.type);
    try {
      if (m.type === "answer") {
        await pc.setRemoteDescription({ type: "answer", sdp: m.sdp });
        s.answer = true;
        s.state = "answered";
        window.showStatus("The agent answered; connecting the stream...");
      }
      else if (m.type === "ice") { s.candidatesReceived += 1; await pc.addIceCandidate({ candidate: m.candidate, sdpMLineIndex: m.sdpMLineIndex ?? 0 }); }
      else if (m.type === "end") { s.ended = true; s.state = "ended"; window.showStatus("Ended: the agent ended the session.", true); }
      else if (m.type === "error") { s.errors.push("agent: " + m.code); window.showStatus("Error: the agent refused the session (" + m.code + ").", true); }
      else if (m.type === "control_ack") {
        s.controlAcks = (s.controlAcks || []).concat([m]);
        if (m.status === "denied") window.showStatus("Ended: the console user declined the session.", true);
        else if (m.status === "stopped") window.showStatus("Ended: the session was stopped on the computer.", true);
      }
    } catch (x) { s.errors.push(String(x)); window.showStatus("Error: " + String(x), true); }
  };
  ws.onclose = () => { if (!s.ended) window.showStatus("Error: the connection to the control plane closed.", true); };
  await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = () => bad(new Error("operator socket failed")); })
    .catch((x) => { window.showStatus("Error: " + x.message + ".", true); throw x; });
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  ws.send(JSON.stringify({ type: "offer", sdp: pc.localDescription.sdp }));
  s.state = "offered";
  window.showStatus(query.get("support") === "1"
    ? "Waiting for the console user's approval..."
    : "Connecting to the agent...");
  return true;
};
// A person at the page (scripts/run): "?device_id=ID" starts a session at
// once, and the keys pressed on the page and the pointer over the video go
// to the desktop, with the stream's desktop generation and, when the URL
// names one, the support grant's "control_epoch".
window.forwardInput = function (epoch) {
  const s = window.session, video = document.getElementById("v");
  let seq = 0;
  const generation = () => {
    const reports = s.messages.filter((m) => m.body && m.body.type === "desktop_state");
    return reports.length ? reports[reports.length - 1].body.generation : 0;
  };
  const base = (type, id) => {
    const m = { v: 1, session_id: s.sessionId || "media-session-1", type, id, desktop_generation: generation() };
    if (epoch) m.control_epoch = Number(epoch);
    return m;
  };
  let next = 0;
  const say = (label, m) => { if (s.channels[label] && s.channels[label].readyState === "open") window.send(label, m); };
  const key = (pressed) => (e) => {
    e.preventDefault();
    say("ostrel.control.v1", { ...base("input", "key-" + (next += 1)), event: { type: "key", virtual_key: e.keyCode, pressed } });
  };
  document.addEventListener("keydown", key(true));
  document.addEventListener("keyup", key(false));
  const at = (e) => {
    const r = video.getBoundingClientRect();
    const clamp = (v) => Math.max(0, Math.min(65535, Math.round(v * 65535)));
    return { x: clamp((e.clientX - r.left) / r.width), y: clamp((e.clientY - r.top) / r.height) };
  };
  const buttons = ["left", "middle", "right"];
  video.addEventListener("mousemove", (e) => {
    say("ostrel.pointer.v1", { ...base("pointer", "p-" + (next += 1)), seq: (seq += 1), event: { type: "mouse_move", ...at(e) } });
  });
  for (const [name, pressed] of [["mousedown", true], ["mouseup", false]]) {
    video.addEventListener(name, (e) => {
      say("ostrel.control.v1", { ...base("input", "b-" + (next += 1)),
        event: { type: "mouse_button_at", button: buttons[e.button] || "left", pressed, ...at(e) } });
    });
  }
  video.addEventListener("contextmenu", (e) => e.preventDefault());
  const hello = () => say("ostrel.control.v1", { v: 1, session_id: s.sessionId || "media-session-1", type: "hello", id: "hello-page" });
  const wait = setInterval(() => { if (s.controlOpen) { clearInterval(wait); hello(); } }, 100);
};
(function () {
  const params = new URLSearchParams(location.search);
  if (!params.get("device_id")) return;
  const query = Object.fromEntries(params);
  // A session id of its own, so that a reloaded page is a new session.
  if (!query.session_id) query.session_id = "media-session-" + Math.random().toString(36).slice(2, 10);
  window.session.sessionId = query.session_id;
  window.startSession({ query }).then(() => window.forwardInput(params.get("control_epoch")));
})();
</script></body></html>`;

export async function startOperatorServer(app) {
  let nextConnection = 0;
  const operators = new Map();  // connection id -> {ws, device_id, observer}
  const wss = new WebSocketServer({ noServer: true });

  onAgentSignal((deviceId, plain) => {
    const id = plain.operator_connection_id;
    for (const [cid, op] of operators) {
      if (op.device_id !== deviceId || Boolean(plain.observer) !== op.observer) continue;
      // control_ack messages carry the route's current connection; others name theirs.
      if (id !== undefined && id !== 0 && id !== cid) continue;
      const { message_id, issued_at_ms, expires_at_ms, operator_connection_id, observer, ...rest } = plain;
      if (op.ws.readyState === 1) op.ws.send(JSON.stringify(rest));
    }
  });

  async function relay(op, m) {
    const base = { operator_connection_id: op.id, observer: op.observer };
    const payload = { session_id: op.session_id };
    if (m.type === "offer") {
      op.ttl_ms = Number(op.query.get("ttl_ms") ?? kDefaultTtlMs);
      const body = { ...base, type: "offer", sdp: m.sdp, dtls_fingerprint: offerFingerprint(m.sdp) };
      if (op.query.get("support") === "1") {
        const minted = await mintSupportGrant(app.state, {
          device_id: op.device_id,
          grant: {
            room_id: op.query.get("room") ?? `room-${op.id}`,
            media_session_id: op.session_id,
            operator_connection_id: op.id,
            epoch: "next",
            ...JSON.parse(op.query.get("grant") ?? "{}"),
          },
        });
        body.support = minted.envelope;
        op.room_id = minted.grant.room_id;
      }
      payload.expiresAtMs = Date.now() + op.ttl_ms;
      await sendSessionGrant(op.device_id, body, payload);
    } else if (m.type === "ice") {
      await sendSessionGrant(op.device_id, { ...base, type: "ice", candidate: m.candidate, sdpMLineIndex: m.sdpMLineIndex }, payload);
    } else if (m.type === "end") {
      await sendSessionGrant(op.device_id, { ...base, type: "end" }, payload);
    } else if (m.type === "control") {
      const minted = await mintSupportGrant(app.state, {
        device_id: op.device_id,
        grant: { room_id: op.room_id ?? `room-${op.id}`, media_session_id: op.session_id, operator_connection_id: op.id, ...(m.grant ?? {}) },
      });
      await sendSessionGrant(op.device_id, { ...base, type: "control", grant: minted.envelope }, payload);
    }
    if (op.ws.readyState === 1) op.ws.send(JSON.stringify({ type: "sent", what: m.type }));
  }

  const files = attachFilePanel();
  const cua = attachCuaPanel(app);
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname === "/operator") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(operatorPage);
      return;
    }
    if (req.method === "GET" && url.pathname === kSha256ScriptPath) {
      res.writeHead(200, { "content-type": "text/javascript; charset=utf-8" });
      res.end(sha256ScriptText());
      return;
    }
    if (cua.handle(req, res, url)) return;
    const answer = (status, body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.method === "POST" && url.pathname === "/operator/screenshot" && url.searchParams.get("device_id")) {
      const ttlMs = kScreenshotTtlMs;
      const requestId = orderScreenshot(app.state, { device_id: url.searchParams.get("device_id"), order: { ttl_ms: ttlMs } });
      answer(200, { request_id: requestId, ttl_ms: ttlMs });
      return;
    }
    if (req.method === "GET" && url.pathname === "/operator/console" && url.searchParams.get("device_id")) {
      answer(200, consoleView(app.state, url.searchParams.get("device_id")));
      return;
    }
    const shot = /^\/operator\/screenshot\/([^/]+)$/.exec(url.pathname);
    if (req.method === "GET" && shot) {
      const found = screenshotResult(app.state, decodeURIComponent(shot[1]));
      answer(200, found ?? { state: "waiting" });
      return;
    }
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found");
  });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/operator/files/ws" && url.searchParams.get("device_id")) {
      files.upgrade(req, socket, head, url);
      return;
    }
    if (url.pathname !== "/operator/ws" || !url.searchParams.get("device_id")) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const id = ++nextConnection;
      const op = {
        id,
        ws,
        query: url.searchParams,
        device_id: url.searchParams.get("device_id"),
        observer: url.searchParams.get("observer") === "1",
        session_id: url.searchParams.get("session_id") ?? `media-session-${id}`,
      };
      operators.set(id, op);
      let chain = Promise.resolve();
      ws.on("message", (data) => {
        chain = chain
          .then(() => relay(op, JSON.parse(data.toString("utf8"))))
          .catch((e) => logLine("operator relay failed:", e.message));
      });
      ws.on("close", () => operators.delete(id));
    });
  });
  await new Promise((ok, bad) => {
    server.once("error", bad);
    server.listen(0, "127.0.0.1", ok);
  });
  return server;
}
