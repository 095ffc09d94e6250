// Gateway policy: POST {api}/agents/:device_id/gateway-policy, for the current
// ("/api/v2") and the legacy ("") API route. The request is a sealed HTTP
// request whose payload is exactly {"known_revision": N} (N an unsigned
// integer, 0 when the agent holds no policy; null is tolerated); it is kept in
// record.opened. A device id in the path that differs from the sealed one is
// refused (400).
//
// Default answer: transport 200 with a sealed reply, signed status 200, whose
// body is the compact JSON of a SECOND SignedEnvelope, kind "gateway_policy",
// body state.gateway_policy (a GatewayPolicy object the test sets). Both
// envelopes get fresh message ids on every answer. Without
// state.gateway_policy the route answers 503 (the request log says why).
//
// Switches (scripted behaviours; one-shots run in arrival order, which the
// agent's walk makes deterministic):
//   {status: 503} / {delay_ms: N} / {drop: true}   handled by the pipeline
//   {mode: "equal"}        the state's policy (same as no behaviour)
//   {mode: "lower"}        the state's policy with revision - 1
//   {mode: "higher"}       the state's policy with revision + 1
//   {mode: "newer_than_known"}  the state's candidates under known_revision + 1
//   {mode: "conflicting"}  the state's revision, first candidate's priority
//                          changed to an unused value
//   {mode: "policy", policy: {...}}   this object as the policy
//   {mode: "replay"}       the inner envelope of the previous answer again
//                          (the outer reply is still fresh)
//   {mode: "no_content"}   204 with an empty body
//   {mode: "signed_status", signed_status: N}   signed status N (≠ 200)
//   {mode: "expired"}      the inner envelope has expired
//   {mode: "wrong_device", device_id?: ID}     the inner envelope is for
//                          another device ("other-device" by default)
//   {mode: "wrong_kind", kind?: K}             inner kind K ("agent_policy")
// Any mode may add inner_payload (buildPayload options of admin.mjs for the
// inner envelope), inner_sign (signEnvelope faults) and faults (sealReply
// faults for the outer reply).
//
// Test route (not sealed, JSON): POST /__test/gateway-policy {revision?,
// gateways?} sets state.gateway_policy to {schema_version: 1, revision
// (default 1), gateways} and answers it. Without gateways the one candidate
// is this control plane itself, as the request reached it: id
// "test-control-plane", public_url "https://" and the request's Host,
// priority 100, enabled; so an agent whose bootstrap Gateway is this origin
// selects it from the signed policy. Given candidates are taken as they are.

import { buildPayload, signEnvelope, WireError } from "../admin.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

// The inner envelope of the last answer, for "replay".
let lastInner = null;

const kNoPolicyNote = "the test control plane serves no Gateway policy until one is set: " +
  "the agent stays on its bootstrap Gateway";
const kSelfCandidateId = "test-control-plane";
const kSelfCandidatePriority = 100;

function knownRevision(payload) {
  const keys = Object.keys(payload ?? {});
  if (payload === null || typeof payload !== "object" || Array.isArray(payload) || keys.join(",") !== "known_revision") {
    throw new WireError(`gateway policy payload keys are ${keys.join(",")}`);
  }
  const known = payload.known_revision;
  if (known === null) return 0;
  if (!Number.isSafeInteger(known) || known < 0) throw new WireError("known_revision is not an unsigned integer");
  return known;
}

function unusedPriority(gateways) {
  const used = new Set(gateways.map((g) => g.priority));
  for (let p = 65535; p >= 0; p -= 1) if (!used.has(p)) return p;
  throw new Error("no unused priority");
}

// The policy this answer carries.
function policyFor(behaviour, state, known) {
  if (behaviour.mode === "policy") return behaviour.policy;
  const base = state.gateway_policy;
  const policy = structuredClone(base);
  switch (behaviour.mode) {
    case "lower":
      policy.revision = base.revision - 1;
      break;
    case "higher":
      policy.revision = base.revision + 1;
      break;
    case "newer_than_known":
      policy.revision = known + 1;
      break;
    case "conflicting":
      policy.gateways[0].priority = unusedPriority(base.gateways);
      break;
    default:
      break;
  }
  return policy;
}

async function answer(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "gateway policy");
  const known = knownRevision(plain.payload);
  const b = ctx.behaviour;
  if (b.mode === "no_content") return { status: 204, body: "" };
  if (b.mode !== "policy" && !ctx.state.gateway_policy) {
    ctx.record.note = kNoPolicyNote;
    return { status: 503, json: { error: "state.gateway_policy is not set" } };
  }

  let inner;
  if (b.mode === "replay") {
    if (!lastInner) throw new Error("no gateway policy answer to replay yet");
    inner = lastInner;
  } else {
    const payload = buildPayload({
      deviceId: b.mode === "wrong_device" ? (b.device_id ?? "other-device") : plain.device_id,
      kind: b.mode === "wrong_kind" ? (b.kind ?? "agent_policy") : "gateway_policy",
      body: policyFor(b, ctx.state, known),
      ...(b.mode === "expired" ? { expired: true } : {}),
      ...(b.inner_payload ?? {}),
    });
    inner = await signEnvelope(payload, b.inner_sign ?? {});
    lastInner = inner;
  }
  const status = b.mode === "signed_status" ? (b.signed_status ?? 500) : 200;
  return sealedReply(ctx, { status, body: JSON.stringify(inner) });
}

function jsonObject(ctx) {
  let json;
  try {
    json = JSON.parse(ctx.body.length ? ctx.body.toString("utf8") : "{}");
  } catch {
    throw new WireError("request body is not JSON");
  }
  if (json === null || typeof json !== "object" || Array.isArray(json)) throw new WireError("request body is not an object");
  return json;
}

// POST /__test/gateway-policy: the policy the route serves from now on.
function setPolicy(ctx) {
  const { revision = 1, gateways, ...rest } = jsonObject(ctx);
  if (Object.keys(rest).length) throw new WireError(`unknown members ${Object.keys(rest).join(", ")}`);
  if (!Number.isSafeInteger(revision) || revision < 1) throw new WireError("revision is not a positive integer");
  if (gateways !== undefined && !Array.isArray(gateways)) throw new WireError("gateways is not an array");
  let candidates = gateways;
  if (candidates === undefined) {
    if (!ctx.headers.host) throw new WireError("the request names no Host: give the gateways");
    candidates = [{ id: kSelfCandidateId, public_url: `https://${ctx.headers.host}`, priority: kSelfCandidatePriority, enabled: true }];
  }
  ctx.state.gateway_policy = { schema_version: 1, revision, gateways: candidates };
  return { status: 200, json: ctx.state.gateway_policy };
}

export default function register(router) {
  router.post("/api/v2/agents/:device_id/gateway-policy", answer);
  router.post("/agents/:device_id/gateway-policy", answer);
  router.post("/__test/gateway-policy", setPolicy);
}
