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
// The connection's switches (acknowledgements and their faults, early
// texts) are those of lib/agent_socket.mjs; the scripted behaviour of the
// upgrade sets them, POST /__test/webrtc/connection changes them later, and
// {status: 403} / {drop: true} / {delay_ms: N} are handled by the pipeline.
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

import { buildPayload, signEnvelope, WireError } from "../admin.mjs";
import { AgentSockets, jsonBody } from "../lib/agent_socket.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const sockets = new AgentSockets({ agentKind: "session_signal", grantKind: "session_grant" });
const lastSent = new Map();  // device id -> last frame text sent by /send

function openOf(deviceId) {
  return sockets.open((c) => c.device_id === deviceId);
}

// fn(deviceId, plaintext object) for every opened frame after the auth
// frame that is not a readiness probe.
export function onAgentSignal(fn) {
  sockets.onSignal((conn, plain) => fn(conn.device_id, plain));
}

// Seals an Admin-signed "session_grant" with `body` to every open
// connection of the device; payload options of buildPayload. The count.
export async function sendSessionGrant(deviceId, body, payloadOptions = {}) {
  const targets = openOf(deviceId);
  const { session_id, ...options } = payloadOptions;
  // One signed document for every connection, as the Admin signs once.
  let plaintext;
  for (const conn of targets) {
    if (plaintext === undefined) {
      plaintext = await signEnvelope(buildPayload({ deviceId, kind: "session_grant", body,
                                                    sessionId: session_id ?? "session-1", ...options }), {});
    }
    conn.ws.send(await sockets.sealedFrame(conn, { plaintext }));
  }
  return targets.length;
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
      text = await sockets.sealedFrame(conn, { body: j.body, payload: j.payload ?? {}, sign: j.sign ?? {},
                                              faults: j.faults ?? {}, plaintext: j.plaintext,
                                              defaultSessionId: "session-1" });
    }
    conn.ws.send(text);
  }
  if (text !== undefined && !j.replay && j.text === undefined) lastSent.set(j.device_id, text);
  return { status: 200, json: { sent: targets.length, text: text ?? null } };
}

async function iceConfig(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "ICE config");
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
  const upgrade = (ctx) => sockets.upgrade(ctx);
  router.websocket("/agents/:device_id/webrtc/ws", upgrade);
  router.websocket("/api/v2/agents/:device_id/webrtc/ws", upgrade);
  router.post("/agents/:device_id/webrtc/config", iceConfig);
  router.post("/api/v2/agents/:device_id/webrtc/config", iceConfig);

  router.get("/__test/webrtc/connections", (ctx) => ({
    status: 200,
    json: { connections: sockets.connections.filter((c) => c.device_id === ctx.query.device_id).map((c) => sockets.describe(c)) },
  }));
  router.post("/__test/webrtc/connection", (ctx) => {
    const j = jsonBody(ctx);
    const targets = openOf(j.device_id);
    for (const conn of targets) sockets.set(conn, j.set);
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
