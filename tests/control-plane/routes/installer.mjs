// The installer's routes: the Admin identity bundle and the enrollment claim.
//
//   GET /installer/admin-identity?device_id=ID
//     Plain JSON: {admin_signing_key_id, admin_signing_public_key,
//     admin_hpke_key_id, admin_hpke_public_key, admin_hpke_descriptor}, the
//     descriptor a "key_descriptor" envelope signed for ID naming the HPKE key.
//
// Switches ({mode: "identity", ...}):
//   signing: "stranger"        every signing member from a key nobody pins
//                              (so another fingerprint), the descriptor signed by it
//   extra_member: true         a sixth member
//   omit: NAME                 that member left out
//   array_form: true           the five values as an array
//   descriptor_device: ID      the descriptor signed for another device
//   descriptor: "expired" | "tampered" | "not_yet_valid" | "other_kind"
//   hpke_key_bytes: N          an HPKE key of N bytes, which the descriptor names
//   key_id: "padded" | TEXT    the signing key id written with "=" padding, or TEXT
// Statuses (404, 500), bodies, drops and delays (delay_ms) go through the pipeline.
//
//   POST /api/v2/enrollment/prepare     envelope kind "enrollment_prepare"
//   POST /api/v2/installer/claims       envelope kind "installer_claim" (the fallback)
//     Body: an HpkeEnvelope, base mode to the Admin HPKE key, device_id
//     "claim-" + nonce, aad(device_id, kind), Content-Type application/json,
//     no Authorization header. Plaintext exactly {version: 1, claim_nonce,
//     agent_id, enrollment_token, device_public_key_b64} in that order, its
//     nonce the envelope's; it goes into record.opened. The answer: an
//     HpkeEnvelope, base mode to device_public_key_b64, device_id the claim
//     id, kind "enrollment_prepared" (prepare) or "installer_claim_response"
//     (claims), holding a SignedEnvelope signed for the claim id, kind the
//     request's, body {entity_id, agent_id, enrollment_ticket,
//     entity_descriptor, claim_nonce}; the descriptor a "key_descriptor"
//     signed for the entity id. A nonce keeps its entity and ticket across
//     retries (state.claims); enrollment of a claimed entity then takes only
//     its ticket (registration.mjs).
//
// State members:
//   claims: {NONCE: {entity_id, agent_id, enrollment_ticket, route}}   (written here)
//   claimed_entities: {ENTITY: TICKET}                                 (written here)
//   enrollment_token: TEXT      when set, a claim with another token is
//                               refused: 401 {"code": "enrollment-token-rejected"}
//
// Switches ({mode: "claim", ...}):
//   response_kind: TEXT         the answer envelope's kind
//   payload_kind: TEXT          the signed payload's kind
//   faults: {...}               sealBaseToAgent faults: envelopeKind,
//                               envelopeKeyId, envelopeDeviceId, tamperCiphertext
//   payload: {...}              buildPayload options, e.g. {expired: true}
//   signed_for_nonce: "other"   signed for the claim id of another nonce
//   agent_id: TEXT              the body's label
//   ticket_length: N            a ticket of N characters
//   descriptor_device: "claim" | ID   the descriptor signed for the claim id, or ID
//   body: {MEMBER: value|null}  body members set or (null) removed last
//   changed: true               a new entity and ticket even for a known nonce
//   drop_after_answer: true     the answer is made and recorded, the connection dropped
// 404, 401 with a body, an empty 2xx, drops and delays go through the pipeline
// ({status: 404}, {status: 401, json: {code: "enrollment-token-rejected"}},
// {status: 200, body: ""}).

import { randomBytes, randomUUID } from "node:crypto";
import {
  adminInfo, b64url, buildPayload, keyDescriptorB64, openBaseToAdmin, sealBaseToAgent, signEnvelope,
  strangerSigningInfo, WireError,
} from "../admin.mjs";
import { descriptorFor } from "../lib/provision.mjs";

const kClaimRequestKeys = ["version", "claim_nonce", "agent_id", "enrollment_token", "device_public_key_b64"];

function decode(b64) {
  return JSON.parse(Buffer.from(b64, "base64").toString("utf8"));
}

export async function adminIdentityBundle(deviceId, b = {}) {
  const admin = adminInfo();
  const identity = {
    admin_signing_key_id: admin.admin_signing_key_id,
    admin_signing_public_key: admin.admin_signing_public_key,
    admin_hpke_key_id: admin.admin_hpke_key_id,
    admin_hpke_public_key: admin.admin_hpke_public_key,
  };
  const descriptorOptions = {};
  if (b.hpke_key_bytes !== undefined) {
    identity.admin_hpke_public_key = b64url(randomBytes(Number(b.hpke_key_bytes)));
    descriptorOptions.adminHpkePublicKey = identity.admin_hpke_public_key;
  }
  const target = b.descriptor_device ?? deviceId;
  let descriptor;
  if (b.signing === "stranger") {
    const other = await strangerSigningInfo();
    Object.assign(identity, other);
    descriptor = decode(await keyDescriptorB64(target, {
      ...descriptorOptions, sign: { wrongKey: true, keyId: other.admin_signing_key_id } }));
  } else if (b.descriptor === "other_kind") {
    descriptor = decode(await keyDescriptorB64(target, { ...descriptorOptions, kind: "policy" }));
  } else if (b.descriptor !== undefined || Object.keys(descriptorOptions).length === 0) {
    descriptor = decode(await descriptorFor(target, {
      expired: b.descriptor === "expired",
      not_yet_valid: b.descriptor === "not_yet_valid",
      tamper: b.descriptor === "tampered",
    }));
  } else {
    descriptor = decode(await keyDescriptorB64(target, descriptorOptions));
  }
  identity.admin_hpke_descriptor = descriptor;
  if (b.key_id === "padded") identity.admin_signing_key_id += "=";
  else if (b.key_id !== undefined) identity.admin_signing_key_id = b.key_id;
  if (b.omit !== undefined) delete identity[b.omit];
  if (b.extra_member) identity.extra = true;
  return b.array_form ? Object.values(identity) : identity;
}

function parseClaim(ctx) {
  const headers = ctx.headers ?? {};
  if (headers.authorization !== undefined) throw new WireError("claim carries an Authorization header");
  if (!/^application\/json\b/i.test(headers["content-type"] ?? "")) {
    throw new WireError(`claim Content-Type is ${JSON.stringify(headers["content-type"] ?? null)}`);
  }
  let envelope;
  try {
    envelope = JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("claim is not JSON");
  }
  return envelope;
}

function checkClaim(plain, envelope) {
  if (plain === null || typeof plain !== "object" || Array.isArray(plain)) throw new WireError("claim plaintext is not an object");
  if (Object.keys(plain).join(",") !== kClaimRequestKeys.join(",")) {
    throw new WireError(`claim plaintext keys are ${Object.keys(plain).join(",")}`);
  }
  if (plain.version !== 1) throw new WireError("claim version is not 1");
  if (typeof plain.claim_nonce !== "string" || !/^[0-9a-f]{32}$/.test(plain.claim_nonce)) {
    throw new WireError("claim nonce is not 32 lower-case hex digits");
  }
  if (envelope.device_id !== `claim-${plain.claim_nonce}`) throw new WireError("claim envelope device_id is not the claim id");
  for (const key of ["agent_id", "enrollment_token", "device_public_key_b64"]) {
    if (typeof plain[key] !== "string" || plain[key] === "") throw new WireError(`claim ${key} is not a text`);
  }
  if (!/^[A-Za-z0-9_-]{43}$/.test(plain.device_public_key_b64)) {
    throw new WireError("claim device_public_key_b64 is not 43 URL-safe Base64 characters");
  }
}

// The entity and ticket of a nonce: kept across retries unless `changed`.
function assignment(state, plain, route, changed) {
  state.claims ??= {};
  state.claimed_entities ??= {};
  let claim = state.claims[plain.claim_nonce];
  if (!claim || changed) {
    claim = { entity_id: randomUUID(), agent_id: plain.agent_id, enrollment_ticket: b64url(randomBytes(32)), route };
    state.claims[plain.claim_nonce] = claim;
    state.claimed_entities[claim.entity_id] = claim.enrollment_ticket;
  }
  return claim;
}

function decodeDescriptor(b64) {
  return JSON.parse(Buffer.from(b64, "base64").toString("utf8"));
}

function claimRoute(kind, responseKind) {
  return async (ctx) => {
    const b = ctx.behaviour.mode === "claim" ? ctx.behaviour : {};
    const envelope = parseClaim(ctx);
    const bytes = await openBaseToAdmin(envelope, { kind });
    let plain;
    try {
      plain = JSON.parse(bytes.toString("utf8"));
    } catch {
      throw new WireError("claim plaintext is not JSON");
    }
    ctx.record.opened = plain;
    checkClaim(plain, envelope);
    const expectedToken = ctx.state.enrollment_token;
    if (expectedToken !== undefined && plain.enrollment_token !== expectedToken) {
      return { status: 401, json: { code: "enrollment-token-rejected" } };
    }

    const claim = assignment(ctx.state, plain, kind, b.changed === true);
    const claimId = `claim-${plain.claim_nonce}`;
    let descriptorDevice = claim.entity_id;
    if (b.descriptor_device === "claim") descriptorDevice = claimId;
    else if (b.descriptor_device !== undefined) descriptorDevice = b.descriptor_device;
    const body = {
      entity_id: claim.entity_id,
      agent_id: b.agent_id ?? plain.agent_id,
      enrollment_ticket: b.ticket_length !== undefined ? "T".repeat(Number(b.ticket_length)) : claim.enrollment_ticket,
      entity_descriptor: decodeDescriptor(await keyDescriptorB64(descriptorDevice)),
      claim_nonce: plain.claim_nonce,
    };
    for (const [key, value] of Object.entries(b.body ?? {})) {
      if (value === null) delete body[key];
      else body[key] = value;
    }
    const signedFor = b.signed_for_nonce === "other" ? `claim-${randomBytes(16).toString("hex")}` : claimId;
    const signed = await signEnvelope(
      buildPayload({ deviceId: signedFor, kind: b.payload_kind ?? kind, body, ...(b.payload ?? {}) }),
      b.sign ?? {},
    );
    const reply = await sealBaseToAgent({
      agentPublicKey: plain.device_public_key_b64,
      deviceId: claimId,
      kind: b.response_kind ?? responseKind,
      plaintext: signed,
      ...(b.faults ?? {}),
    });
    if (b.drop_after_answer) return { drop: true };
    return { status: 200, json: reply };
  };
}

export default function register(router) {
  router.get("/installer/admin-identity", async ({ query, behaviour }) => {
    if (query.device_id === undefined) return { status: 400, json: { error: "device_id is required" } };
    const switches = behaviour.mode === "identity" ? behaviour : {};
    return { status: 200, json: await adminIdentityBundle(query.device_id, switches) };
  });
  router.post("/api/v2/enrollment/prepare", claimRoute("enrollment_prepare", "enrollment_prepared"));
  router.post("/api/v2/installer/claims", claimRoute("installer_claim", "installer_claim_response"));
}
