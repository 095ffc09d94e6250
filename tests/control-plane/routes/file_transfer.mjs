// File transfer: the grant poll, the ICE route and the transfer's
// signaling WebSocket.
//
// Grant poll: POST /agents/:device_id/file-transfers/next (also under
// /api/v2), a sealed request whose payload is null. Grants are queued per
// device by POST /__test/file-transfer/grant (or by the operator page's file
// panel) and handed out one per poll, first in first out, as a sealed 2xx
// whose body is the grant {transfer_id, device_id, expires_at_ms}. With no
// grant queued the answer is `state.file_transfer_idle` (default
// "bare_204"). Switches:
//   {status: 404} / {drop: true} / {delay_ms: N}   handled by the pipeline
//   {mode: "bare_204"}   transport 204, no body, nothing opened
//   {mode: "null"}       sealed 200 with the body null
//   {mode: "empty"}      sealed 200 with an empty body
//   {mode: "grant", grant: {...}, keep?}  this grant, its members over the
//                        next queued one's (or a fresh one's); `keep` leaves
//                        the queued one in place, so it comes again
//   {mode: "raw_payload", payload: TEXT}   this text as the signed body
//   {mode: "signed_status", signed_status: N}  the next grant under this status
//
// ICE: POST /agents/:device_id/file-transfers/webrtc/config (also under
// /api/v2), a sealed request whose payload is {transfer_id}. Answer: sealed
// 200 with {"ice_servers": state.ice_servers} (one STUN server by default).
// Switches as the media route's: {mode: "servers", servers}, {mode:
// "raw_payload", payload}, {mode: "signed_status", signed_status}, and the
// pipeline's statuses, drops and delays.
//
// WebSocket GET /agents/:device_id/file-transfers/:transfer_id/ws (also
// under /api/v2): the agent socket of lib/agent_socket.mjs with the agent's
// frames of kind "file_transfer_signal" and the signed frames to it of kind
// "file_transfer_grant" (session id the transfer id). Its switches are set
// by the upgrade's scripted behaviour or POST /__test/file-transfer/connection.
// Every "upload_result" the agent sends is recorded.
//
// Test routes (plain JSON; `transfer_id` picks one transfer, else every
// open connection of the device):
//   POST /__test/file-transfer/grant {device_id, transfer_id?, ttl_ms?,
//        expires_at_ms?, grant_device_id?}  queues a grant -> the grant
//   GET  /__test/file-transfer/connections?device_id=ID  {connections}
//   POST /__test/file-transfer/connection {device_id, transfer_id?, set}
//   POST /__test/file-transfer/send {device_id, transfer_id?, body?,
//        payload?, sign?, faults?, plaintext?, payload_text?, text?, replay?}
//        a signed frame (payload options of buildPayload, session_id the
//        transfer id unless given); `payload_text` is signed as it stands;
//        `text` replaces the frame; `replay` sends the last frame again
//        byte for byte. -> {sent, text}
//   POST /__test/file-transfer/frame {device_id, transfer_id?, kind: "ping"
//        | "pong" | "binary", size?}   a frame that is not text
//   POST /__test/file-transfer/close {device_id, transfer_id?, code?}
//   POST /__test/file-transfer/constraint {transfer_id, file_id, path, size,
//        sha256, ttl_ms?, set?}  an upload constraint for the transfer (its
//        operation id the transfer id, as a constrained grant's is), with
//        `set` members put over it (any member can be made wrong)
//   GET  /__test/file-transfer/results?device_id=ID  {results: [...]}
//        recorded upload_results, each with transfer_id and at

import { randomBytes, randomUUID } from "node:crypto";

import { WireError } from "../admin.mjs";
import { AgentSockets, jsonBody } from "../lib/agent_socket.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const kDefaultGrantTtlMs = 600_000;
const sockets = new AgentSockets({ agentKind: "file_transfer_signal", grantKind: "file_transfer_grant" });
const queued = new Map();  // device id -> [grant]
const results = [];  // {device_id, transfer_id, at, ...upload_result}
const lastSent = new Map();  // device id -> last frame text

sockets.onSignal((conn, plain) => {
  if (plain.type === "upload_result") {
    const { message_id, issued_at_ms, expires_at_ms, ...rest } = plain;
    results.push({ device_id: conn.device_id, transfer_id: conn.transfer_id, at: Date.now(), ...rest });
  }
});

export function transferSockets() {
  return sockets;
}

function freshTransferId() {
  return `ft-${randomBytes(8).toString("hex")}`;
}

// Queues a grant for the device's next poll; the grant.
// A transfer id that can also be an operation id (a constrained grant's).
export function operationTransferId() {
  return randomBytes(16).toString("hex");
}

export function queueGrant(deviceId, { transfer_id, ttl_ms, expires_at_ms, grant_device_id } = {}) {
  const grant = {
    transfer_id: transfer_id ?? freshTransferId(),
    device_id: grant_device_id ?? deviceId,
    expires_at_ms: expires_at_ms ?? Date.now() + (ttl_ms ?? kDefaultGrantTtlMs),
  };
  if (!queued.has(deviceId)) queued.set(deviceId, []);
  queued.get(deviceId).push(grant);
  return grant;
}

// The open connections of a device, of one transfer when given.
export function transferConnections(deviceId, transferId) {
  return sockets.open((c) => c.device_id === deviceId && (transferId === undefined || c.transfer_id === transferId));
}

// Seals a signed "file_transfer_grant" frame with `body` to the transfer's
// open connections; the count.
export async function sendTransferSignal(deviceId, transferId, body, payload = {}) {
  const targets = transferConnections(deviceId, transferId);
  for (const conn of targets) {
    conn.ws.send(await sockets.sealedFrame(conn, { body, payload, defaultSessionId: conn.transfer_id }));
  }
  return targets.length;
}

// A well-formed upload constraint for the transfer, `set` members put over it.
export function mintConstraint({ transfer_id, file_id, path, size, sha256, ttl_ms, expires_at_ms, set = {} }) {
  return {
    // The grant's transfer id is the operation's (32 lower-case hex digits);
    // the upload session is the server's own, a UUID.
    operation_id: transfer_id,
    session_id: randomUUID(),
    file_id,
    path,
    size,
    sha256,
    expires_at_ms: expires_at_ms ?? Date.now() + (ttl_ms ?? kDefaultGrantTtlMs),
    overwrite: false,
    direction: "upload",
    ...set,
  };
}

async function pollGrant(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "grant poll");
  if (plain.payload !== null) throw new WireError(`grant poll payload is ${JSON.stringify(plain.payload)}, not null`);
  const b = ctx.behaviour;
  const list = queued.get(ctx.params.device_id) ?? [];
  const idle = (mode) => {
    if (mode === "null") return sealedReply(ctx, { body: "null" });
    if (mode === "empty") return sealedReply(ctx, { body: "" });
    return { status: 204, body: "" };
  };
  switch (b.mode) {
    case "bare_204":
    case "null":
    case "empty":
      return idle(b.mode);
    case "raw_payload":
      return sealedReply(ctx, { body: b.payload });
    case "grant": {
      const base = (b.keep ? list[0] : list.shift()) ?? {
        transfer_id: freshTransferId(),
        device_id: ctx.params.device_id,
        expires_at_ms: Date.now() + kDefaultGrantTtlMs,
      };
      return sealedReply(ctx, { body: JSON.stringify({ ...base, ...(b.grant ?? {}) }) });
    }
    case "signed_status": {
      const grant = list.shift();
      return sealedReply(ctx, { status: b.signed_status, body: grant ? JSON.stringify(grant) : "null" });
    }
    default: {
      const grant = list.shift();
      if (!grant) return idle(ctx.state.file_transfer_idle ?? "bare_204");
      return sealedReply(ctx, { body: JSON.stringify(grant) });
    }
  }
}

async function iceConfig(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "ICE config");
  const payload = plain.payload;
  if (payload === null || typeof payload !== "object" || typeof payload.transfer_id !== "string" ||
      Object.keys(payload).length !== 1) {
    throw new WireError(`ICE config payload is ${JSON.stringify(payload)}, not {transfer_id}`);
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

function targetsOf(j) {
  return transferConnections(j.device_id, j.transfer_id);
}

async function sendFrame(ctx) {
  const j = jsonBody(ctx);
  const targets = targetsOf(j);
  let text;
  for (const conn of targets) {
    if (j.replay) {
      text = lastSent.get(j.device_id);
      if (text === undefined) throw new WireError("nothing sent to replay");
    } else if (j.text !== undefined) {
      text = j.text;
    } else {
      text = await sockets.sealedFrame(conn, {
        body: j.body,
        payload: j.payload ?? {},
        sign: j.sign ?? {},
        faults: j.faults ?? {},
        plaintext: j.plaintext,
        payload_text: j.payload_text,
        defaultSessionId: conn.transfer_id,
      });
    }
    conn.ws.send(text);
  }
  if (text !== undefined && !j.replay && j.text === undefined) lastSent.set(j.device_id, text);
  return { status: 200, json: { sent: targets.length, text: text ?? null } };
}

export default function register(router) {
  for (const api of ["", "/api/v2"]) {
    router.post(`${api}/agents/:device_id/file-transfers/next`, pollGrant);
    router.post(`${api}/agents/:device_id/file-transfers/webrtc/config`, iceConfig);
    router.websocket(`${api}/agents/:device_id/file-transfers/:transfer_id/ws`, (ctx) =>
      sockets.upgrade(ctx, { transfer_id: ctx.params.transfer_id }));
  }

  router.post("/__test/file-transfer/grant", (ctx) => {
    const j = jsonBody(ctx);
    return { status: 200, json: queueGrant(j.device_id, j) };
  });
  router.get("/__test/file-transfer/connections", (ctx) => ({
    status: 200,
    json: {
      connections: sockets.connections
        .filter((c) => c.device_id === ctx.query.device_id)
        .map((c) => sockets.describe(c)),
    },
  }));
  router.post("/__test/file-transfer/connection", (ctx) => {
    const j = jsonBody(ctx);
    const targets = targetsOf(j);
    for (const conn of targets) sockets.set(conn, j.set);
    return { status: 200, json: { changed: targets.length } };
  });
  router.post("/__test/file-transfer/send", sendFrame);
  router.post("/__test/file-transfer/frame", (ctx) => {
    const j = jsonBody(ctx);
    const targets = targetsOf(j);
    for (const conn of targets) {
      if (j.kind === "ping") conn.ws.ping();
      else if (j.kind === "pong") conn.ws.pong();
      else conn.ws.send(Buffer.alloc(j.size ?? 8), { binary: true });
    }
    return { status: 200, json: { sent: targets.length } };
  });
  router.post("/__test/file-transfer/close", (ctx) => {
    const j = jsonBody(ctx);
    const targets = targetsOf(j);
    for (const conn of targets) conn.ws.close(j.code ?? 1000, "closed by the test");
    return { status: 200, json: { closed: targets.length } };
  });
  router.post("/__test/file-transfer/constraint", (ctx) => ({ status: 200, json: mintConstraint(jsonBody(ctx)) }));
  router.get("/__test/file-transfer/results", (ctx) => ({
    status: 200,
    json: { results: results.filter((r) => r.device_id === ctx.query.device_id) },
  }));
}
