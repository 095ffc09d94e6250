// Agent policy: POST {api}/agents/:device_id/policy and its status report
// POST {api}/agents/:device_id/policy/status, for the current ("/api/v2") and
// the legacy ("") API route. Both requests are sealed HTTP requests (the
// opened plaintext is kept in record.opened); a device id in the path that
// differs from the sealed one is refused (400).
//
// policy: the payload must be exactly {}. Default answer: transport 200 with
// a sealed reply, signed status 200, whose body is the compact JSON of an
// inner SignedEnvelope, kind "agent_policy", no session_id, valid for 60 s,
// body state.agent_policy (a ResolvedAgentPolicy object the test sets).
// Without state.agent_policy the route answers 503. The outer reply always
// gets a fresh message id (unless "replay_outer"); the inner one does too,
// which the agent does not need (it checks the inner envelope without a
// replay ledger).
//
// Switches (scripted behaviours on "POST /api/v2/agents/:device_id/policy"):
//   {status: 503} / {delay_ms: N} / {drop: true}   handled by the pipeline
//   {mode: "equal"}          the state's policy (same as no behaviour)
//   {mode: "lower"}          the state's policy with revision - 1
//   {mode: "higher"}         the state's policy with revision + 1
//   {mode: "conflicting"}    the state's revision, console.allow_login_input flipped
//   {mode: "policy", policy: {...}}   this object as the policy
//   {mode: "lease_too_long"} inner expires_at_ms = issued_at_ms + 120001
//   {mode: "expired"}        the inner envelope has expired
//   {mode: "session_id"}     the inner payload carries a session_id
//   {mode: "wrong_device", device_id?: ID}  inner envelope for another device
//   {mode: "wrong_kind", kind?: K}          inner kind K ("gateway_policy")
//   {mode: "signed_status", signed_status: N}   signed status N (default 201)
//   {mode: "empty_body"}     transport 204 with an empty body
//   {mode: "replay_outer"}   the outer reply reuses the previous outer message id
// Any mode may add inner_payload (buildPayload options of admin.mjs for the
// inner envelope, e.g. {ttlMs: 120000}), inner_sign (signEnvelope faults)
// and faults (sealReply faults for the outer reply).
//
// Test route (not sealed, JSON): POST /__test/agent-policy with the options
// of admin.mjs buildAgentPolicy ({revision, tray, console, remote_support,
// ai_sessions, gateway}) sets state.agent_policy to that policy and answers
// it. The support grant minter (support_grants.mjs) takes its revision and
// remote-support flags from there.
//
// policy/status: the opened report stays in record.opened.payload (read it
// with GET /__control/requests?route=POST%20/api/v2/agents/:device_id/policy/status).
// Default answer: sealed reply, signed status 200, body {}. Switch:
//   {mode: "signed_status", signed_status: N}   signed status N (default 500)

import { buildAgentPolicy, buildPayload, freshMessageId, signEnvelope, WireError } from "../admin.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const kInnerTtlMs = 60_000;
let lastOuterMessageId = null;

function policyFor(behaviour, state) {
  if (behaviour.mode === "policy") return behaviour.policy;
  const policy = structuredClone(state.agent_policy);
  switch (behaviour.mode) {
    case "lower":
      policy.revision -= 1;
      break;
    case "higher":
      policy.revision += 1;
      break;
    case "conflicting":
      policy.effective.console.allow_login_input = !policy.effective.console.allow_login_input;
      break;
    default:
      break;
  }
  return policy;
}

function innerOptions(b) {
  const now = Date.now();
  switch (b.mode) {
    case "lease_too_long":
      return { issuedAtMs: now, expiresAtMs: now + 120_001 };
    case "expired":
      return { expired: true };
    case "session_id":
      return { ttlMs: kInnerTtlMs, sessionId: "session-1" };
    default:
      return { ttlMs: kInnerTtlMs };
  }
}

function outerMessageId(b) {
  if (b.mode === "replay_outer") {
    if (!lastOuterMessageId) throw new Error("no agent policy answer to replay yet");
    return lastOuterMessageId;
  }
  lastOuterMessageId = freshMessageId();
  return lastOuterMessageId;
}

async function policy(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "agent policy");
  const keys = Object.keys(plain.payload ?? {});
  if (plain.payload === null || typeof plain.payload !== "object" || Array.isArray(plain.payload) || keys.length !== 0) {
    throw new WireError(`agent policy payload is not {} but ${JSON.stringify(plain.payload)}`);
  }
  const b = ctx.behaviour;
  if (b.mode === "empty_body") return { status: 204, body: "" };
  if (b.mode !== "policy" && !ctx.state.agent_policy) {
    return { status: 503, json: { error: "state.agent_policy is not set" } };
  }
  const payload = buildPayload({
    deviceId: b.mode === "wrong_device" ? (b.device_id ?? "other-device") : plain.device_id,
    kind: b.mode === "wrong_kind" ? (b.kind ?? "gateway_policy") : "agent_policy",
    body: policyFor(b, ctx.state),
    ...innerOptions(b),
    ...(b.inner_payload ?? {}),
  });
  const inner = await signEnvelope(payload, b.inner_sign ?? {});
  const status = b.mode === "signed_status" ? (b.signed_status ?? 201) : 200;
  return sealedReply(ctx, { status, body: JSON.stringify(inner), payload: { messageId: outerMessageId(b) } });
}

async function status(ctx) {
  await openSealedDeviceRequest(ctx, "agent policy");
  const b = ctx.behaviour;
  const signed = b.mode === "signed_status" ? (b.signed_status ?? 500) : 200;
  return sealedReply(ctx, { status: signed, body: "{}" });
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.length ? ctx.body.toString("utf8") : "{}");
  } catch {
    throw new WireError("request body is not JSON");
  }
}

export default function register(router) {
  for (const api of ["/api/v2", ""]) {
    router.post(`${api}/agents/:device_id/policy`, policy);
    router.post(`${api}/agents/:device_id/policy/status`, status);
  }
  router.post("/__test/agent-policy", (ctx) => {
    ctx.state.agent_policy = buildAgentPolicy(jsonBody(ctx));
    return { status: 200, json: ctx.state.agent_policy };
  });
}
