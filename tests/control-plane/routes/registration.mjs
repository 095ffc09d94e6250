// Enrollment: POST /api/v2/devices (current) and POST /devices (legacy).
//
// The request is an HpkeEnvelope, base mode to the Admin HPKE key, kind
// "enrollment", aad(device, "enrollment"). Its opened body
// {id, name, metadata{agent, os, agent_id?}, enrollment_token,
// e2e_public_key, initial_console_policy?} goes into record.opened.
//
// On success the route remembers in the shared state: agent_public_key (so
// later sealed routes open the agent's requests), device_id and agent_token
// (the heartbeat route then refuses other tokens with 401). The answer is an
// HpkeEnvelope, base mode to the agent's key, kind "enrollment_response",
// holding a SignedEnvelope of kind "enrollment" with body {agent_token}.
// When state.enrollment_token is set, another token is refused with 403; an
// entity that a claim assigned (state.claimed_entities, installer.mjs)
// enrolls only with its ticket, whatever that setting.
//
// Switches (scripted behaviours):
//   {status: 403} / {delay_ms: N} / {drop: true}   the pipeline's own
//   {mode: "refuse", status?: N}    opened and checked, then refused (403)
//   {mode: "reply", ...}            the answer shaped by:
//     agent_token: any JSON         the issued token (a number, "" ...)
//     omit_token: true              body without agent_token
//     payload_kind: "session_grant" the signed payload's kind
//     payload: {...}                buildPayload options, e.g. {expired: true},
//                                   {reuseMessageId: true}
//     sign: {...}                   signEnvelope faults, e.g. {wrongKey: true}
//     faults: {...}                 sealBaseToAgent faults: envelopeKind,
//                                   envelopeKeyId, envelopeDeviceId,
//                                   tamperCiphertext, aadKind
//     plaintext: text               sealed instead of a signed envelope
//     raw_body: text                the HTTP body as given, nothing sealed

import { randomBytes } from "node:crypto";

import { buildPayload, openBaseToAdmin, sealBaseToAgent, signEnvelope, WireError } from "../admin.mjs";

const kBodyKeys = ["id", "name", "metadata", "enrollment_token", "e2e_public_key", "initial_console_policy"];

function checkBody(body, envelopeDeviceId) {
  if (body === null || typeof body !== "object" || Array.isArray(body)) throw new WireError("enrollment body is not an object");
  const keys = Object.keys(body);
  const expected = kBodyKeys.filter((k) => keys.includes(k));
  if (keys.join(",") !== expected.join(",")) throw new WireError(`enrollment body keys are ${keys.join(",")}`);
  for (const k of kBodyKeys.slice(0, 5)) {
    if (!keys.includes(k)) throw new WireError(`enrollment body lacks ${k}`);
  }
  if (body.id !== envelopeDeviceId) throw new WireError("enrollment body id differs from the envelope's device_id");
  const meta = body.metadata;
  const metaKeys = Object.keys(meta ?? {});
  if (metaKeys.join(",") !== "agent,os" && metaKeys.join(",") !== "agent,os,agent_id") {
    throw new WireError(`enrollment metadata keys are ${metaKeys.join(",")}`);
  }
  if (meta.agent !== "ostrel-agent") throw new WireError("enrollment metadata agent is not ostrel-agent");
  if (typeof body.e2e_public_key !== "string" || !/^[A-Za-z0-9_-]{43}$/.test(body.e2e_public_key)) {
    throw new WireError("enrollment e2e_public_key is not 43 URL-safe Base64 characters");
  }
}

function freshAgentToken() {
  return `at-${randomBytes(30).toString("base64url")}`;
}

async function enroll(ctx) {
  const b = ctx.behaviour;
  let envelope;
  try {
    envelope = JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("enrollment request is not JSON");
  }
  const bytes = await openBaseToAdmin(envelope, { kind: "enrollment" });
  let body;
  try {
    body = JSON.parse(bytes.toString("utf8"));
  } catch {
    throw new WireError("enrollment plaintext is not JSON");
  }
  ctx.record.opened = body;
  checkBody(body, envelope.device_id);

  if (b.mode === "refuse") return { status: b.status ?? 403, json: { error: "enrollment refused" } };
  const ticket = ctx.state.claimed_entities?.[body.id];
  const expectedToken = ticket ?? ctx.state.enrollment_token;
  if (expectedToken !== undefined && body.enrollment_token !== expectedToken) {
    return { status: 403, json: { error: "unknown enrollment token" } };
  }
  if (b.mode === "reply" && "raw_body" in b) return { status: 200, body: b.raw_body };

  const agentToken = b.mode === "reply" && "agent_token" in b ? b.agent_token : freshAgentToken();
  const signedBody = b.omit_token ? {} : { agent_token: agentToken };
  const signed = await signEnvelope(
    buildPayload({ deviceId: body.id, kind: b.payload_kind ?? "enrollment", body: signedBody, ...(b.payload ?? {}) }),
    b.sign ?? {},
  );
  ctx.state.agent_public_key = body.e2e_public_key;
  ctx.state.device_id = body.id;
  if (typeof agentToken === "string") ctx.state.agent_token = agentToken;
  const reply = await sealBaseToAgent({
    agentPublicKey: body.e2e_public_key,
    deviceId: body.id,
    kind: "enrollment_response",
    plaintext: b.plaintext ?? signed,
    ...(b.faults ?? {}),
  });
  return { status: 200, json: reply };
}

export default function register(router) {
  router.post("/api/v2/devices", enroll);
  router.post("/devices", enroll);
}
