// Support grants: the Admin side of "support_control" envelopes. The agent
// receives them over the signaling WebSocket (not built here); tests take
// the envelope from this route and hand it to the support runtime.
//
// Test routes (not sealed, JSON):
//   POST /__test/support/grant  {device_id, grant: {...}, payload?: {...}, faults?: {...}}
//       or {device_id, replay: true}: the envelope last minted for that
//       device, byte for byte.
//     -> {envelope, grant, payload}
//   GET  /__test/support/grants  {minted: [{device_id, room_id, epoch, grant_revision, message_id}]}
//
// grant members (any SupportGrant member may be given as is; these help):
//   room_id (default "room-1"); the payload's session_id is the room id.
//   epoch / grant_revision: a number, "next" (one above the last grant
//     minted for the room; 1 for a new room) or "same" (the last; default
//     "same" for an existing room, 1 for a new one).
//   controller_kind "human" (default), "ai" or "none". For "human" and "ai"
//     media_session_id (default "media-session-1") becomes
//     controller_session_id and operator_connection_id (a number, default 1)
//     controller_connection_id in decimal: the media session of the signed
//     offer and the operator connection the WebRTC session compares;
//     ai_bridge_id defaults for "ai" to the room's bridge (a fresh canonical
//     version-4 UUID for the first "ai" grant of the room), which a
//     computer-use request's bridge_id can name.
//   ttl_ms (default 600000) sets expires_at_ms from now.
//   policy_revision, require_local_confirmation,
//     show_session_window_when_tray_active: default from state.agent_policy.
//   participants: default [].
// payload: buildPayload options of admin.mjs for the envelope (ttlMs,
//   expiresAtMs, issuedAtMs, messageId, reuseMessageId); its expiry defaults
//   to the grant's.
// faults: kind (another payload kind), omit_session_id, session_id (another
//   one), omit_body, body (a JSON text as the body instead of the grant).
//
// State: state.__support_grants, so /__control/reset forgets it.

import { randomUUID } from "node:crypto";

import { buildPayload, signEnvelope, WireError } from "../admin.mjs";

const kDefaultTtlMs = 600_000;

function store(state) {
  state.__support_grants ??= { rooms: {}, last: {}, minted: [] };
  return state.__support_grants;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function counter(value, last) {
  if (typeof value === "number") return value;
  if (value === "next") return (last ?? 0) + 1;
  if (value === undefined || value === "same") return last ?? 1;
  throw new WireError(`counter ${JSON.stringify(value)} is neither a number, "next" nor "same"`);
}

function grantOf(spec, state, rooms) {
  const { media_session_id, operator_connection_id, ttl_ms, epoch, grant_revision, ...rest } = spec;
  const room_id = spec.room_id ?? "room-1";
  const last = rooms[room_id];
  const policy = state.agent_policy;
  const kind = spec.controller_kind ?? "human";
  const controlled = kind !== "none";
  return {
    schema_version: 1,
    room_id,
    epoch: counter(epoch, last?.epoch),
    grant_revision: counter(grant_revision, last?.grant_revision),
    controller_kind: kind,
    controller_session_id: controlled ? (media_session_id ?? "media-session-1") : null,
    controller_connection_id: controlled ? String(operator_connection_id ?? 1) : null,
    ai_bridge_id: kind === "ai" ? (last?.ai_bridge_id ?? randomUUID()) : null,
    expires_at_ms: Date.now() + (ttl_ms ?? kDefaultTtlMs),
    policy_revision: policy?.revision ?? 1,
    require_local_confirmation: policy?.effective?.remote_support?.require_local_confirmation ?? false,
    show_session_window_when_tray_active:
      policy?.effective?.remote_support?.show_session_window_when_tray_active ?? false,
    participants: [],
    ...rest,
  };
}

// The payload as text: a raw body (a fault) that no object could hold.
function payloadText(payload, rawBody) {
  if (rawBody === undefined) return JSON.stringify(payload);
  const head = JSON.stringify(payload);
  return `${head.slice(0, -1)}${head.length > 2 ? "," : ""}"body":${rawBody}}`;
}

async function mint(ctx) {
  return { status: 200, json: await mintSupportGrant(ctx.state, jsonBody(ctx)) };
}

// The minting of POST /__test/support/grant: {envelope, grant, payload}.
export async function mintSupportGrant(state, plan) {
  if (typeof plan.device_id !== "string") throw new WireError("grant request lacks device_id");
  const s = store(state);
  if (plan.replay) {
    const last = s.last[plan.device_id];
    if (!last) throw new WireError("no grant to replay for this device yet");
    return last;
  }
  const faults = plan.faults ?? {};
  const grant = grantOf(plan.grant ?? {}, state, s.rooms);
  const payload = buildPayload({
    deviceId: plan.device_id,
    kind: faults.kind ?? "support_control",
    sessionId: faults.omit_session_id ? undefined : (faults.session_id ?? grant.room_id),
    body: faults.omit_body || faults.body !== undefined ? undefined : grant,
    expiresAtMs: grant.expires_at_ms,
    ...(plan.payload ?? {}),
  });
  const envelope = await signEnvelope(Buffer.from(payloadText(payload, faults.body), "utf8"));
  s.rooms[grant.room_id] = {
    epoch: grant.epoch,
    grant_revision: grant.grant_revision,
    ai_bridge_id: grant.ai_bridge_id ?? s.rooms[grant.room_id]?.ai_bridge_id,
  };
  const answer = { envelope, grant, payload };
  s.last[plan.device_id] = answer;
  s.minted.push({
    device_id: plan.device_id,
    room_id: grant.room_id,
    epoch: grant.epoch,
    grant_revision: grant.grant_revision,
    message_id: payload.message_id,
  });
  return answer;
}

export default function register(router) {
  router.post("/__test/support/grant", mint);
  router.get("/__test/support/grants", (ctx) => ({ status: 200, json: { minted: store(ctx.state).minted } }));
}
