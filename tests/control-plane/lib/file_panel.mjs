// The operator page's file panel: browse the agent's roots and folders,
// download a file (saved by the browser once both digests check out),
// upload one from a file picker, cancel, and resume.
//
// Each panel connection has its own WebSocket (GET
// /operator/files/ws?device_id=ID[&constraint=JSON][&ttl_ms=N][&bend=JSON]),
// and each
// WebSocket asks for one file-transfer grant for the device. Once the
// agent's transfer connection for that grant is ready, the page's offer,
// candidates and end go to it as Admin-signed "file_transfer_grant"
// signals (the offer's DTLS fingerprint from its SDP; with `constraint`, an
// upload constraint for the transfer whose members the JSON gives or bends;
// `bend` {fingerprint} signs another fingerprint than the offer's, and the
// page's own `bend` {max_message_size} makes it read a larger limit into the
// agent's answer),
// and the agent's answer, candidates, end and upload results come back:
//   page -> here: {type:"offer", sdp}, {type:"ice", candidate, sdpMLineIndex,
//                 sdpMid}, {type:"end"}
//   here -> page: {type:"grant", transfer_id}, {type:"ready"},
//                 {type:"answer", sdp}, {type:"ice", ...}, {type:"end"},
//                 {type:"upload_result", ...}, {type:"failed", reason},
//                 {type:"agent_disconnected"} (its transfer connection closed)
// A panel WebSocket that closes ends the agent's session with an end signal.
// The page offers one data channel, "ostrel.file-transfer.v1", and speaks
// the transfer protocol on it; window.files holds what tests read.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { WebSocketServer } from "ws";

import {
  mintConstraint,
  operationTransferId,
  queueGrant,
  sendTransferSignal,
  transferConnections,
  transferSockets,
} from "../routes/file_transfer.mjs";
import { logLine } from "./app.mjs";
import { offerFingerprint } from "./operator.mjs";

const kReadyWaitMs = 120_000;
const require = createRequire(import.meta.url);

// The streaming SHA-256 the page hashes with (hash-wasm's, from npm).
export const kSha256ScriptPath = "/operator/vendor/sha256.js";
let sha256Script = null;
export function sha256ScriptText() {
  sha256Script ??= readFileSync(require.resolve("hash-wasm/dist/sha256.umd.min.js"), "utf8");
  return sha256Script;
}

export const filePanelMarkup = String.raw`
<section id="files" style="border-top: 1px solid #888; margin-top: 1em">
<h3>Files</h3>
<p><button id="filesConnect">Connect</button> <button id="filesDisconnect" disabled>Disconnect</button>
<span id="filesStatus">Not connected.</span></p>
<p id="filesRoots"></p>
<p>Folder: <b id="filesPath">-</b> <button id="filesUp" disabled>Up</button>
<button id="filesMore" disabled>Next page</button> <span id="filesCount"></span></p>
<table id="filesEntries" style="border-collapse: collapse"><tbody></tbody></table>
<p><input type="file" id="filesPick"> <button id="filesUpload" disabled>Upload to this folder</button></p>
<table id="filesTransfers"><tbody></tbody></table>
</section>`;

// The page's side: the grant connection, the data channel and the protocol.
export const filePanelScript = String.raw`
"use strict";
(function () {
  const kLabel = "ostrel.file-transfer.v1";
  const kChunk = 65455, kHeader = 81, kMaxInFlight = 16777216, kAckEvery = 1048576;
  const kPageLimit = 250, kReadBlock = 4194304;
  const enc = new TextEncoder(), dec = new TextDecoder();
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  // window.files: what the panel is doing, for people and tests alike.
  const f = window.files = {
    device_id: params.get("device_id") || params.get("files_device_id") || "",
    state: "idle", status: "Not connected.", transfer_id: null, connections: 0,
    roots: [], path: null, entries: [], next_cursor: null, pages: 0,
    downloads: {}, uploads: {}, errors: [], results: [], signals: [], closes: 0,
  };
  let conn = null;      // {ws, pc, dc}
  let nextId = 0;
  const pending = new Map();  // request id -> {resolve, reject}
  const say = (text) => { f.status = text; $("filesStatus").textContent = text; };
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const randomHex = (n) => hex(crypto.getRandomValues(new Uint8Array(n)));
  const sha256Hex = async (bytes) => { const h = await hashwasm.createSHA256(); h.init(); h.update(bytes); return h.digest("hex"); };

  function send(message) {
    if (!conn || !conn.dc || conn.dc.readyState !== "open") throw new Error("the file channel is not open");
    conn.dc.send(JSON.stringify(Object.assign({ v: 1 }, message)));
  }
  // A request and its one reply (or error reply).
  function request(message) {
    const id = message.id || ("r" + (nextId += 1));
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try { send(Object.assign({ id }, message)); } catch (x) { pending.delete(id); reject(x); }
    });
  }
  function setButtons() {
    const open = f.state === "connected";
    $("filesConnect").disabled = f.state === "connecting" || open;
    $("filesDisconnect").disabled = !conn;
    $("filesUp").disabled = !open || !f.path || f.roots.some((r) => r.path === f.path);
    $("filesMore").disabled = !open || !f.next_cursor;
    $("filesUpload").disabled = !open || !f.path;
  }

  // ---------------------------------------------------------------- connection

  f.connect = function (options) {
    options = options || {};
    if (conn) f.disconnect();
    if (!f.device_id) { say("Open this page with ?device_id=... to reach an agent's files."); return Promise.resolve(false); }
    f.state = "connecting"; f.connections += 1;
    say("Asking the agent for a file session...");
    const query = new URLSearchParams({ device_id: f.device_id });
    const constraint = options.constraint || params.get("files_constraint");
    if (constraint) query.set("constraint", typeof constraint === "string" ? constraint : JSON.stringify(constraint));
    if (options.bend) query.set("bend", JSON.stringify(options.bend));
    if (options.ttl_ms) query.set("ttl_ms", String(options.ttl_ms));
    const ws = new WebSocket("ws://" + location.host + "/operator/files/ws?" + query.toString());
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel(kLabel, { ordered: true });
    dc.binaryType = "arraybuffer";
    dc.bufferedAmountLowThreshold = 1048576;
    const c = conn = { ws, pc, dc };
    setButtons();
    const opened = new Promise((resolve) => { c.resolveOpen = resolve; });
    const lost = (why) => {
      if (conn !== c) return;
      conn = null;
      f.closes += 1;
      if (f.state !== "failed") f.state = "closed";
      for (const [, p] of pending) p.reject(new Error(why));
      pending.clear();
      for (const d of Object.values(f.downloads)) if (d.state === "receiving" || d.state === "requesting") setTransfer(d, "interrupted");
      for (const u of Object.values(f.uploads)) if (u.state === "sending" || u.state === "starting" || u.state === "finishing") setTransfer(u, "interrupted");
      try { pc.close(); } catch (x) {}
      try { ws.close(); } catch (x) {}
      say(why);
      setButtons();
      c.resolveOpen(false);
    };
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate && ws.readyState === 1) {
        ws.send(JSON.stringify({ type: "ice", candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex ?? 0, sdpMid: e.candidate.sdpMid }));
      }
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === "failed") lost("The connection to the agent failed.");
    };
    dc.onopen = async () => {
      f.state = "connected";
      say("Connected; listing the drives and shares...");
      setButtons();
      c.resolveOpen(true);
      try { await f.listRoots(); say("Connected."); } catch (x) { say("Error: " + x.message); }
    };
    dc.onclose = () => lost("The file session ended.");
    dc.onmessage = (e) => onMessage(e.data);
    dc.onbufferedamountlow = () => { for (const u of Object.values(f.uploads)) pumpUpload(u); };
    ws.onmessage = async (e) => {
      const m = JSON.parse(e.data);
      f.signals.push(m.type);
      try {
        if (m.type === "grant") { f.transfer_id = m.transfer_id; say("Waiting for the agent to pick up the session..."); }
        else if (m.type === "answer") {
          // A test's bend: told a larger limit than the answer states (none:
          // 64 KiB), the browser sends past the agent's message size.
          const sdp = options.bend && options.bend.max_message_size
            ? m.sdp.replace(/(a=sctp-port:[^\r\n]*\r?\n)/, "$1a=max-message-size:" + options.bend.max_message_size + "\r\n")
            : m.sdp;
          await pc.setRemoteDescription({ type: "answer", sdp });
        }
        else if (m.type === "ice") await pc.addIceCandidate({ candidate: m.candidate, sdpMLineIndex: m.sdpMLineIndex ?? 0 });
        else if (m.type === "upload_result") f.results.push(m);
        else if (m.type === "end") lost("The agent ended the file session.");
        else if (m.type === "agent_disconnected") lost("The agent's connection dropped.");
        else if (m.type === "failed") { f.state = "failed"; lost("Error: " + m.reason); }
      } catch (x) { f.errors.push(String(x)); }
    };
    ws.onclose = () => { if (f.state !== "connected") lost("The connection to the control plane closed."); };
    ws.onopen = async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      ws.send(JSON.stringify({ type: "offer", sdp: pc.localDescription.sdp }));
    };
    return opened;
  };
  // A message as it stands (text or bytes), for tests of the channel itself.
  f.sendRaw = function (data) {
    if (!conn || !conn.dc || conn.dc.readyState !== "open") throw new Error("the file channel is not open");
    conn.dc.send(data);
    return true;
  };
  f.disconnect = function () {
    const c = conn;
    if (!c) return;
    try { if (c.ws.readyState === 1) c.ws.send(JSON.stringify({ type: "end" })); } catch (x) {}
    try { c.dc.close(); } catch (x) {}
    f.state = "closed";
    c.pc.close();
    c.ws.close();
  };
  $("filesConnect").onclick = () => f.connect();
  $("filesDisconnect").onclick = () => f.disconnect();

  function onMessage(data) {
    if (typeof data !== "string") { onChunk(new Uint8Array(data)); return; }
    let m;
    try { m = JSON.parse(data); } catch (x) { f.errors.push("unreadable message"); return; }
    if (m.type === "chunk_ack") { const u = f.uploads[m.file_id]; if (u) onAck(u, m.next_offset); return; }
    if (m.type === "download_complete") { const d = f.downloads[m.file_id]; if (d) finishDownload(d, m); return; }
    if (m.type === "error") f.errors.push(m.code + (m.id ? " (" + m.id + ")" : ""));
    const p = pending.get(m.id);
    if (!p) { if (m.type === "error" && m.id === "") onChannelError(m.code); return; }
    pending.delete(m.id);
    if (m.type === "error") { const x = new Error(m.code); x.code = m.code; p.reject(x); } else p.resolve(m);
  }
  // An error reply without a request id: a chunk the agent refused.
  function onChannelError(code) {
    for (const u of Object.values(f.uploads)) if (u.state === "sending") { u.error = code; setTransfer(u, "failed"); }
  }

  // ---------------------------------------------------------------- browsing

  f.listRoots = async function () {
    const r = await request({ type: "list_roots" });
    f.roots = r.roots;
    const box = $("filesRoots");
    box.textContent = "";
    for (const root of r.roots) {
      const b = document.createElement("button");
      b.textContent = root.label;
      b.dataset.rootId = root.id;
      b.onclick = () => f.open(root.path).catch((x) => say("Error: " + x.message));
      box.appendChild(b);
      box.appendChild(document.createTextNode(" "));
    }
    return r.roots;
  };
  function addEntries(entries) {
    const body = $("filesEntries").tBodies[0];
    for (const e of entries) {
      const row = body.insertRow();
      const name = row.insertCell();
      if (e.is_dir) {
        const b = document.createElement("button");
        b.textContent = e.name + "\\";
        b.className = "filesDir";
        b.onclick = () => f.open(e.path).catch((x) => say("Error: " + x.message));
        name.appendChild(b);
      } else {
        name.textContent = e.name;
      }
      row.insertCell().textContent = e.is_dir ? "" : e.size + " bytes";
      const act = row.insertCell();
      if (!e.is_dir) {
        const b = document.createElement("button");
        b.textContent = "Download";
        b.className = "filesDownload";
        b.dataset.name = e.name;
        b.onclick = () => f.download(e.path, e.name);
        act.appendChild(b);
      }
    }
    $("filesCount").textContent = f.entries.length + " entries" + (f.next_cursor ? ", more to come" : "");
  }
  f.open = async function (path) {
    const r = await request({ type: "list_dir", path, limit: kPageLimit });
    f.path = r.path; f.entries = r.entries.slice(); f.next_cursor = r.next_cursor; f.pages = 1;
    $("filesPath").textContent = r.path;
    $("filesEntries").tBodies[0].textContent = "";
    addEntries(r.entries);
    setButtons();
    return r;
  };
  f.more = async function () {
    if (!f.next_cursor) return null;
    const r = await request({ type: "list_dir", path: f.path, cursor: f.next_cursor, limit: kPageLimit });
    f.entries = f.entries.concat(r.entries); f.next_cursor = r.next_cursor; f.pages += 1;
    addEntries(r.entries);
    setButtons();
    return r;
  };
  f.up = function () {
    const cut = f.path.replace(/\\+$/, "");
    const at = cut.lastIndexOf("\\");
    let parent = cut.slice(0, at + 1);
    if (!/^[A-Za-z]:\\$/.test(parent) && !/^\\\\[^\\]+\\[^\\]+\\$/.test(parent)) parent = parent.replace(/\\$/, "");
    return f.open(parent);
  };
  $("filesMore").onclick = () => f.more().catch((x) => say("Error: " + x.message));
  $("filesUp").onclick = () => f.up().catch((x) => say("Error: " + x.message));
  const childPath = (name) => f.path.endsWith("\\") ? f.path + name : f.path + "\\" + name;

  // ---------------------------------------------------------------- transfers

  function setTransfer(t, state) {
    t.state = state;
    let row = document.getElementById("filesT-" + t.file_id);
    if (!row) {
      row = $("filesTransfers").tBodies[0].insertRow();
      row.id = "filesT-" + t.file_id;
      row.insertCell().textContent = (t.kind === "download" ? "Download " : "Upload ") + t.name;
      row.insertCell();
      const act = row.insertCell();
      for (const [label, fn] of [["Cancel", () => f.cancel(t.file_id)], ["Resume", () => f.resume(t.file_id)]]) {
        const b = document.createElement("button");
        b.textContent = label;
        b.className = "files" + label;
        b.onclick = fn;
        act.appendChild(b);
      }
    }
    const done = t.kind === "download" ? t.received : t.acked;
    row.cells[1].textContent = state + (t.size != null ? " " + done + " of " + t.size + " bytes" : "") + (t.error ? " (" + t.error + ")" : "");
    row.querySelector(".filesCancel").disabled = !["requesting", "receiving", "starting", "sending", "finishing", "interrupted"].includes(state);
    row.querySelector(".filesResume").disabled = state !== "interrupted";
  }
  function fail(t, x) { t.error = x.code || x.message; setTransfer(t, "failed"); }

  // Downloads: the bytes held stay across connections, so a resumed
  // download asks for the rest only and hashes on.
  f.download = async function (path, name, options) {
    options = options || {};
    const d = { kind: "download", file_id: randomHex(16), path, name, size: null, sha256: null, received: 0,
                acked: 0, parts: [], save: options.save !== false };
    d.hasher = await hashwasm.createSHA256(); d.hasher.init();
    d.chunkHasher = await hashwasm.createSHA256();
    f.downloads[d.file_id] = d;
    return startDownload(d);
  };
  async function startDownload(d) {
    setTransfer(d, "requesting");
    d.requested_at = performance.now();
    try {
      const r = await request({ type: "download_start", file_id: d.file_id, path: d.path, offset: d.received });
      if (r.offset !== d.received) throw new Error("the agent resumes at " + r.offset + ", not " + d.received);
      if (d.sha256 && d.sha256 !== r.sha256) throw new Error("the file changed since the download began");
      d.size = r.size; d.sha256 = r.sha256;
      setTransfer(d, "receiving");
      d.done = new Promise((resolve) => { d.resolveDone = resolve; });
      return d.done;
    } catch (x) { fail(d, x); return d; }
  }
  function onChunk(bytes) {
    if (bytes.length < kHeader || dec.decode(bytes.subarray(0, 4)) !== "OFT1" || bytes[4] !== 1) { f.errors.push("bad chunk frame"); return; }
    const id = dec.decode(bytes.subarray(5, 37)).toLowerCase();
    const d = f.downloads[id];
    if (!d || d.state !== "receiving") return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    const offset = Number(view.getBigUint64(37, true)), length = view.getUint32(45, true);
    const payload = bytes.subarray(kHeader);
    if (offset !== d.received || length !== payload.length) { d.error = "chunk out of order"; setTransfer(d, "failed"); return; }
    d.chunkHasher.init(); d.chunkHasher.update(payload);
    if (hex(d.chunkHasher.digest("binary")) !== hex(bytes.subarray(49, 81))) { d.error = "chunk digest mismatch"; setTransfer(d, "failed"); return; }
    d.hasher.update(payload);
    if (d.save) d.parts.push(payload.slice());
    d.received += length;
    if (d.received - d.acked >= kAckEvery || d.received === d.size) {
      d.acked = d.received;
      try { send({ id: "a" + (nextId += 1), type: "chunk_ack", file_id: d.file_id, next_offset: d.received }); } catch (x) {}
    }
    if (d.received % kAckEvery < kChunk || d.received === d.size) setTransfer(d, "receiving");
  }
  async function finishDownload(d, m) {
    const digest = d.hasher.digest("hex");
    const ok = digest === d.sha256 && digest === m.sha256 && d.received === d.size;
    d.digest = digest;
    try {
      await request({ type: "download_complete_ack", file_id: d.file_id, ok, sha256: digest });
      d.seconds = (performance.now() - d.requested_at) / 1000;
      if (d.save) {
        const url = URL.createObjectURL(new Blob(d.parts, { type: "application/octet-stream" }));
        const a = document.createElement("a");
        a.href = url; a.download = d.name;
        document.body.appendChild(a); a.click(); a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        setTransfer(d, "saved");
      } else {
        setTransfer(d, "verified");
      }
      d.parts = [];
    } catch (x) { fail(d, x); }
    if (d.resolveDone) d.resolveDone(d);
  }

  // Uploads: the file id follows from where it goes and what it is, so the
  // same file picked again (after a reload too) resumes where the agent is.
  f.upload = async function (file, options) {
    options = options || {};
    const path = options.path || childPath(file.name);
    const u = { kind: "upload", name: file.name, path, size: file.size, file, sent: 0, acked: 0, sha256: null };
    const hasher = await hashwasm.createSHA256(); hasher.init();
    for (let at = 0; at < file.size; at += kReadBlock) hasher.update(new Uint8Array(await file.slice(at, at + kReadBlock).arrayBuffer()));
    u.sha256 = options.sha256 || hasher.digest("hex");
    u.file_id = options.file_id || (await sha256Hex(enc.encode(path + "\n" + file.size + "\n" + u.sha256))).slice(0, 32);
    u.chunkHasher = await hashwasm.createSHA256();
    f.uploads[u.file_id] = u;
    return startUpload(u);
  };
  async function startUpload(u) {
    setTransfer(u, "starting");
    u.requested_at = performance.now();
    try {
      const r = await request({ type: "upload_start", file_id: u.file_id, path: u.path, size: u.size, sha256: u.sha256, offset: 0 });
      u.sent = u.acked = u.offset = r.offset;
      u.chunk = r.chunk_bytes; u.window = r.max_in_flight_bytes;
      setTransfer(u, "sending");
      u.done = new Promise((resolve) => { u.resolveDone = resolve; });
      if (u.acked === u.size) finishUpload(u); else pumpUpload(u);
      return u.done;
    } catch (x) { fail(u, x); return u; }
  }
  async function pumpUpload(u) {
    if (u.pumping || u.state !== "sending" || !conn || !conn.dc) return;
    u.pumping = true;
    try {
      const dc = conn.dc;
      while (u.state === "sending" && u.sent < u.size && u.sent - u.acked + u.chunk <= u.window && dc.readyState === "open" && dc.bufferedAmount < 4194304) {
        if (!u.block || u.sent < u.block.start || u.sent >= u.block.start + u.block.bytes.length) {
          u.block = { start: u.sent, bytes: new Uint8Array(await u.file.slice(u.sent, u.sent + kReadBlock).arrayBuffer()) };
        }
        const at = u.sent - u.block.start;
        const payload = u.block.bytes.subarray(at, Math.min(at + u.chunk, u.block.bytes.length, at + (u.size - u.sent)));
        const frame = new Uint8Array(kHeader + payload.length);
        frame.set(enc.encode("OFT1"), 0); frame[4] = 1;
        frame.set(enc.encode(u.file_id), 5);
        const view = new DataView(frame.buffer);
        view.setBigUint64(37, BigInt(u.sent), true); view.setUint32(45, payload.length, true);
        u.chunkHasher.init(); u.chunkHasher.update(payload);
        frame.set(u.chunkHasher.digest("binary"), 49);
        frame.set(payload, kHeader);
        dc.send(frame);
        u.sent += payload.length;
      }
    } catch (x) { if (u.state === "sending") fail(u, x); }
    u.pumping = false;
  }
  function onAck(u, next) {
    if (next > u.acked) u.acked = next;
    if (u.acked % kAckEvery < u.chunk || u.acked === u.size) setTransfer(u, u.state);
    if (u.acked === u.size) finishUpload(u); else pumpUpload(u);
  }
  async function finishUpload(u) {
    if (u.state !== "sending") return;
    setTransfer(u, "finishing");
    try {
      const r = await request({ type: "upload_finish", file_id: u.file_id });
      u.result = r;
      u.seconds = (performance.now() - u.requested_at) / 1000;
      if (r.sha256 !== u.sha256 || r.size !== u.size) throw new Error("the agent stored other bytes");
      setTransfer(u, "done");
    } catch (x) { fail(u, x); }
    if (u.resolveDone) u.resolveDone(u);
  }
  $("filesUpload").onclick = () => {
    const file = $("filesPick").files[0];
    if (!file) { say("Pick a file first."); return; }
    f.upload(file).catch((x) => say("Error: " + x.message));
  };

  f.cancel = function (fileId) {
    const t = f.downloads[fileId] || f.uploads[fileId];
    if (!t) return;
    try { send({ id: "c" + (nextId += 1), type: "cancel", file_id: fileId }); } catch (x) {}
    setTransfer(t, "cancelled");
    if (t.resolveDone) t.resolveDone(t);
  };
  // Resumes an interrupted transfer, on a new connection when the old one went.
  f.resume = async function (fileId) {
    const t = f.downloads[fileId] || f.uploads[fileId];
    if (!t) return null;
    if (f.state !== "connected" && !(await f.connect())) return t;
    return t.kind === "download" ? startDownload(t) : startUpload(t);
  };

  setButtons();
  if (params.get("device_id")) f.connect();
})();
`;

// The server side: one grant per panel WebSocket, relayed both ways once
// the agent's transfer connection for it is ready.
export function attachFilePanel() {
  const wss = new WebSocketServer({ noServer: true });
  const panels = new Map();  // transfer id -> panel

  transferSockets().onClose((conn) => {
    const panel = panels.get(conn.transfer_id);
    if (panel && panel.ws.readyState === 1) panel.ws.send(JSON.stringify({ type: "agent_disconnected" }));
  });
  transferSockets().onSignal((conn, plain) => {
    const panel = panels.get(conn.transfer_id);
    if (!panel || panel.ws.readyState !== 1) return;
    const { message_id, issued_at_ms, expires_at_ms, ...rest } = plain;
    panel.ws.send(JSON.stringify(rest));
  });

  async function relay(panel, m) {
    await panel.ready;
    if (m.type === "offer") {
      const body = { type: "offer", sdp: m.sdp, dtls_fingerprint: panel.bend.fingerprint ?? offerFingerprint(m.sdp) };
      if (panel.constraint) body.upload_constraint = panel.constraint;
      await sendTransferSignal(panel.device_id, panel.transfer_id, body, { expiresAtMs: panel.grant.expires_at_ms });
    } else if (m.type === "ice") {
      const body = { type: "ice", candidate: m.candidate, sdpMLineIndex: m.sdpMLineIndex ?? 0 };
      if (typeof m.sdpMid === "string") body.sdpMid = m.sdpMid;
      await sendTransferSignal(panel.device_id, panel.transfer_id, body);
    } else if (m.type === "end") {
      await sendTransferSignal(panel.device_id, panel.transfer_id, { type: "end" });
    }
  }

  function waitReady(panel) {
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + kReadyWaitMs;
      const look = () => {
        if (panel.closed) return reject(new Error("the panel went"));
        if (transferConnections(panel.device_id, panel.transfer_id).some((c) => c.ready)) return resolve();
        if (Date.now() > deadline) return reject(new Error("the agent did not take the file session in time"));
        setTimeout(look, 20);
      };
      look();
    });
  }

  function upgrade(req, socket, head, url) {
    const deviceId = url.searchParams.get("device_id");
    wss.handleUpgrade(req, socket, head, (ws) => {
      const ttl = Number(url.searchParams.get("ttl_ms") ?? 600_000);
      const spec = url.searchParams.get("constraint");
      // A constrained grant's transfer id is its operation id.
      const grant = queueGrant(deviceId, { ttl_ms: ttl, ...(spec ? { transfer_id: operationTransferId() } : {}) });
      const panel = { ws, device_id: deviceId, transfer_id: grant.transfer_id, grant, closed: false, constraint: null,
                      bend: JSON.parse(url.searchParams.get("bend") ?? "{}") };
      if (spec) {
        const given = JSON.parse(spec);
        const { set = {}, ...members } = given;
        panel.constraint = mintConstraint({ transfer_id: grant.transfer_id, expires_at_ms: grant.expires_at_ms,
                                            ...members, set });
      }
      panels.set(grant.transfer_id, panel);
      ws.send(JSON.stringify({ type: "grant", transfer_id: grant.transfer_id }));
      panel.ready = waitReady(panel).then(
        () => { if (ws.readyState === 1) ws.send(JSON.stringify({ type: "ready" })); },
        (e) => {
          if (ws.readyState === 1) ws.send(JSON.stringify({ type: "failed", reason: e.message }));
          throw e;
        });
      panel.ready.catch(() => {});
      let chain = Promise.resolve();
      ws.on("message", (data) => {
        chain = chain
          .then(() => relay(panel, JSON.parse(data.toString("utf8"))))
          .catch((e) => logLine("file panel relay failed:", e.message));
      });
      ws.on("close", () => {
        panel.closed = true;
        if (transferConnections(panel.device_id, panel.transfer_id).length > 0) {
          sendTransferSignal(panel.device_id, panel.transfer_id, { type: "end" }).catch(() => {});
        }
        setTimeout(() => panels.delete(grant.transfer_id), 60_000);
      });
    });
  }
  return { upgrade };
}

