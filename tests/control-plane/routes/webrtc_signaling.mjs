// WebRTC signaling: the Control signaling WebSocket and the ICE route.
//
// WebSocket GET /agents/:device_id/webrtc/ws (also under /api/v2). Every
// agent frame is a text message holding an HpkeEnvelope sealed to the Admin
// HPKE key (auth mode, the agent's key as sender) with
// http_aad(device, "WS", path, kind); the kind is "session_signal" unless
// the behaviour says `agent_kind`. The first frame must be the "auth" frame
// with capabilities ["signal_liveness_v1"]. Each "control_ready" probe is
// answered with a sealed ("control_ready_ack", auth mode, route-bound),
// Admin-signed acknowledgement whose body is {type, nonce, connection_id}.
//
// Switches (the scripted behaviour of the upgrade; later changes through
// POST /__test/webrtc/connection):
//   {status: 403} / {drop: true} / {delay_ms: N}   handled by the pipeline
//   ack: how each probe is answered (default "verified"):
//     "verified"       a good acknowledgement
//     "none"           no answer
//     "stale"          for the nonce of the probe before this one
//     "replay"         a good one that reuses the last acknowledgement's
//                      message id (the agent's replay ledger refuses it)
//     "oversized"      a good one padded with blanks to `pad_to` (4097) bytes
//     "fourth_member"  the body has a fourth member
//     "second_member"  the payload has a kind-specific member besides body
//     "session_id"     the payload carries a session_id
//     "wrong_connection"  the body names another connection id
//   acks: [...]        one-shot answers for the next probes, before `ack`;
//                      an entry may be an array: several answers in order;
//                      an answer may be {ack, window_ms} for one window
//   window_ms: N       expires_at_ms - issued_at_ms of the acknowledgement
//                      (30000)
//   ack_delay_ms: N    answers wait this long
//   text_before_ready  a plain text frame right after the auth frame
//   close_after_auth   close (1000) right after the auth frame
//   agent_kind         the envelope kind of the agent's frames
//
// Test routes (plain JSON):
//   GET  /__test/webrtc/connections?device_id=ID  {connections: [...]}: per
//        connection its id, path, open flag, frames (opened plaintexts in
//        order, or {error}), the nonces answered and the close code
//   POST /__test/webrtc/connection {device_id, set: {...}}  merges switches
//        into every open connection of the device
//   POST /__test/webrtc/send {device_id, body?, payload?, faults?, sign?,
//        plaintext?, text?, replay?}  seals a "session_grant" to each open
//        connection of the device: payload options of buildPayload
//        (session_id defaults to "session-1"; kind to "session_grant"),
//        sign faults of signEnvelope, sealer faults; `plaintext` replaces
//        the signed document, `text` the whole frame; replay: the last frame
//        sent to the device, byte for byte. -> {sent, text}
//   POST /__test/webrtc/close {device_id, code?}  closes every open one
//
// ICE: POST /agents/:device_id/webrtc/config (also under /api/v2), a sealed
// request whose payload is {session_id}. Default answer: transport 200, a
// sealed reply with signed status 200 and body {"ice_servers": state.ice_servers}
// (one STUN server by default). Switches:
//   {status: 502} / {drop: true} / {delay_ms: N}   handled by the pipeline
//   {mode: "servers", servers: [...]}  this list
//   {mode: "raw_payload", payload: TEXT}  this text as the signed body
//   {mode: "signed_status", signed_status: N}

import { WebSocketServer } from "ws";

import {
  buildPayload,
  openRouteFromAgent,
  sealRouteToAgent,
  signEnvelope,
  WireError,
} from "../admin.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kAuthCapability = "signal_liveness_v1";
const wss = new WebSocketServer({ noServer: true });
const connections = [];
const lastSent = new Map();  // device id -> last frame text sent by /send
let nextConnectionId = 0;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function openOf(deviceId) {
  return connections.filter((c) => c.device_id === deviceId && c.open);
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

async function sealedAck(conn, spec, nonce) {
  const opts = { ...conn.options, ...(typeof spec === "object" ? spec : {}) };
  const action = typeof spec === "object" ? spec.ack ?? "verified" : spec;
  const body = { type: "control_ready_ack", nonce, connection_id: conn.agent_connection_id };
  if (action === "fourth_member") body.extra = true;
  if (action === "wrong_connection") body.connection_id = "another-connection";
  const issued = Date.now();
  const extra = action === "second_member" ? { note: "x" } : {};
  const payload = buildPayload({
    deviceId: conn.device_id,
    kind: "control_ready_ack",
    body,
    extra,
    issuedAtMs: issued,
    expiresAtMs: issued + (opts.window_ms ?? 30_000),
    ...(action === "session_id" ? { sessionId: "session-1" } : {}),
    ...(action === "replay" && conn.last_ack_message_id ? { messageId: conn.last_ack_message_id } : {}),
  });
  conn.last_ack_message_id = payload.message_id;
  const signed = await signEnvelope(payload);
  const envelope = await sealRouteToAgent({
    agentPublicKey: conn.agent_public_key,
    agentKeyId: conn.agent_key_id,
    deviceId: conn.device_id,
    kind: "control_ready_ack",
    method: "WS",
    path: conn.path,
    plaintext: signed,
  });
  let text = JSON.stringify(envelope);
  if (action === "oversized") {
    const size = opts.pad_to ?? 4097;
    if (text.length > size) throw new Error(`an acknowledgement already has ${text.length} bytes`);
    text += " ".repeat(size - text.length);
  }
  return text;
}

async function answerProbe(conn, probe) {
  conn.probes.push(probe.nonce);
  let actions = conn.options.acks?.length ? conn.options.acks.shift() : conn.options.ack ?? "verified";
  if (!Array.isArray(actions)) actions = [actions];
  for (const spec of actions) {
    const action = typeof spec === "object" ? spec.ack ?? "verified" : spec;
    if (action === "none") continue;
    const nonce = action === "stale" ? conn.probes.at(-2) ?? "never-sent" : probe.nonce;
    const text = await sealedAck(conn, spec, nonce);
    if (conn.options.ack_delay_ms) await sleep(conn.options.ack_delay_ms);
    if (!conn.open) return;
    conn.ws.send(text);
    conn.acks.push({ action, nonce });
  }
}

// Who hears the agent's opened signaling frames (the operator relay).
const agentSignalListeners = [];

// fn(deviceId, plaintext object) for every opened frame after the auth
// frame that is not a readiness probe.
export function onAgentSignal(fn) {
  agentSignalListeners.push(fn);
}

// Seals an Admin-signed "session_grant" with `body` to every open
// connection of the device; payload options of buildPayload. The count.
export async function sendSessionGrant(deviceId, body, payloadOptions = {}) {
  const targets = openOf(deviceId);
  const { session_id, ...options } = payloadOptions;
  const payload = buildPayload({
    deviceId,
    kind: "session_grant",
    body,
    sessionId: session_id ?? "session-1",
    ...options,
  });
  const plaintext = await signEnvelope(payload, {});
  for (const conn of targets) {
    const envelope = await sealRouteToAgent({
      agentPublicKey: conn.agent_public_key,
      agentKeyId: conn.agent_key_id,
      deviceId,
      kind: "session_grant",
      method: "WS",
      path: conn.path,
      plaintext,
    });
    conn.ws.send(JSON.stringify(envelope));
  }
  return targets.length;
}

async function onFrame(conn, data, isBinary) {
  if (isBinary) {
    conn.frames.push({ error: "binary frame" });
    return;
  }
  let plain;
  try {
    const bytes = await openRouteFromAgent(data.toString("utf8"), {
      kind: conn.options.agent_kind ?? "session_signal",
      method: "WS",
      path: conn.path,
      agentPublicKey: conn.agent_public_key,
    });
    plain = JSON.parse(bytes.toString("utf8"));
  } catch (e) {
    conn.frames.push({ error: e.message });
    return;
  }
  conn.frames.push(plain);
  if (conn.frames.length === 1) {
    const caps = plain.capabilities;
    if (plain.type !== "auth" || !Array.isArray(caps) || caps.length !== 1 || caps[0] !== kAuthCapability) {
      conn.errors.push("the first frame is not the auth frame");
      conn.ws.close(1008, "auth expected");
      return;
    }
    if (conn.options.text_before_ready) conn.ws.send(JSON.stringify({ kind: "session_grant", note: "early" }));
    if (conn.options.close_after_auth) conn.ws.close(1000, "bye");
    return;
  }
  if (plain.type !== "control_ready") {
    for (const fn of agentSignalListeners) fn(conn.device_id, plain);
  }
  if (plain.type === "control_ready") {
    conn.agent_connection_id ??= plain.connection_id;
    if (plain.connection_id !== conn.agent_connection_id) conn.errors.push("probe of another connection id");
    await answerProbe(conn, plain);
  }
}

async function upgrade(ctx) {
  const { req, socket, head, params, behaviour, state, path } = ctx;
  const conn = {
    id: ++nextConnectionId,
    device_id: params.device_id,
    path,
    open: true,
    options: { ...behaviour, acks: [...(behaviour.acks ?? [])] },
    agent_public_key: agentPublicKey({ state }),
    agent_key_id: state.agent_key_id,
    agent_connection_id: null,
    frames: [],
    probes: [],
    acks: [],
    errors: [],
    close_code: null,
    ws: null,
  };
  wss.handleUpgrade(req, socket, head, (ws) => {
    conn.ws = ws;
    connections.push(conn);
    // Frames are handled one after the other, in arrival order.
    let chain = Promise.resolve();
    ws.on("message", (data, isBinary) => {
      chain = chain.then(() => onFrame(conn, data, isBinary)).catch((e) => conn.errors.push(e.message));
    });
    ws.on("close", (code) => {
      conn.open = false;
      conn.close_code = code;
    });
    ws.on("error", (e) => conn.errors.push(e.message));
  });
}

function describe(conn) {
  const { ws, agent_public_key, options, last_ack_message_id, ...rest } = conn;
  return rest;
}

async function sendSignal(ctx) {
  const j = jsonBody(ctx);
  const targets = openOf(j.device_id);
  let text;
  for (const conn of targets) {
    if (j.replay) {
      text = lastSent.get(j.device_id);
      if (text === undefined) throw new WireError("nothing sent to replay");
    } else if (j.text !== undefined) {
      text = j.text;
    } else {
      const p = j.payload ?? {};
      const { session_id, kind, omit_session_id, ...options } = p;
      const payload = buildPayload({
        deviceId: j.device_id,
        kind: kind ?? "session_grant",
        body: j.body,
        ...(omit_session_id ? {} : { sessionId: session_id ?? "session-1" }),
        ...options,
      });
      const plaintext = j.plaintext ?? (await signEnvelope(payload, j.sign ?? {}));
      const envelope = await sealRouteToAgent({
        agentPublicKey: conn.agent_public_key,
        agentKeyId: conn.agent_key_id,
        deviceId: j.device_id,
        kind: "session_grant",
        method: "WS",
        path: conn.path,
        plaintext,
        ...(j.faults ?? {}),
      });
      text = JSON.stringify(envelope);
    }
    conn.ws.send(text);
  }
  if (text !== undefined && !j.replay && j.text === undefined) lastSent.set(j.device_id, text);
  return { status: 200, json: { sent: targets.length, text: text ?? null } };
}

async function iceConfig(ctx) {
  const plain = await openSealedRequest(ctx);
  if (plain.device_id !== ctx.params.device_id) {
    throw new WireError(`ICE config path is for ${ctx.params.device_id}, the request for ${plain.device_id}`);
  }
  const payload = plain.payload;
  if (payload === null || typeof payload !== "object" || typeof payload.session_id !== "string" ||
      Object.keys(payload).length !== 1) {
    throw new WireError(`ICE config payload is ${JSON.stringify(payload)}, not {session_id}`);
  }
  const b = ctx.behaviour;
  const servers = ctx.state.ice_servers ?? [{ urls: "stun:stun.test.invalid:3478" }];
  switch (b.mode) {
    case "servers":
      return sealedReply(ctx, { body: JSON.stringify({ ice_servers: b.servers }) });
    case "raw_payload":
      return sealedReply(ctx, { body: b.payload });
    case "signed_status":
      return sealedReply(ctx, { status: b.signed_status, body: JSON.stringify({ ice_servers: servers }) });
    default:
      return sealedReply(ctx, { body: JSON.stringify({ ice_servers: servers }) });
  }
}

export default function register(router) {
  router.websocket("/agents/:device_id/webrtc/ws", upgrade);
  router.websocket("/api/v2/agents/:device_id/webrtc/ws", upgrade);
  router.post("/agents/:device_id/webrtc/config", iceConfig);
  router.post("/api/v2/agents/:device_id/webrtc/config", iceConfig);

  router.get("/__test/webrtc/connections", (ctx) => ({
    status: 200,
    json: { connections: connections.filter((c) => c.device_id === ctx.query.device_id).map(describe) },
  }));
  router.post("/__test/webrtc/connection", (ctx) => {
    const j = jsonBody(ctx);
    const targets = openOf(j.device_id);
    for (const conn of targets) {
      const { acks, ...rest } = j.set ?? {};
      Object.assign(conn.options, rest);
      if (acks) conn.options.acks.push(...acks);
    }
    return { status: 200, json: { changed: targets.length } };
  });
  router.post("/__test/webrtc/send", sendSignal);
  router.post("/__test/webrtc/close", (ctx) => {
    const j = jsonBody(ctx);
    const targets = openOf(j.device_id);
    for (const conn of targets) conn.ws.close(j.code ?? 1000, "closed by the test");
    return { status: 200, json: { closed: targets.length } };
  });
}
