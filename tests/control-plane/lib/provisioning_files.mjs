// Provisioning files as the Admin hands them to installers: plain setup
// records (version 1 or 2) and signed provisioning configurations, signed
// with the build-pinned provisioning key the server was started with
// (--provisioning-key FILE, a PEM Ed25519 private key), with faults on
// request.
//
// POST /__control/provisioning-file, body (all optional):
//   form: "plain" | "signed"          default "plain"
//   version: 1 | 2                    default 1
//   device_id, agent_id (null: none), claim_nonce (null: none; version 2
//   defaults to a fresh one), address (default the origin), token (default
//   a fresh one), fingerprint (plain only; default the Admin's), defaults
//   {member: value} merged into the defaults record
//   members: {name: value | null}    top-level members set or (null) removed
//                                    before signing
//   descriptor: {...}                 options of descriptorFor (provision.mjs)
//   faults: {
//     reorder: true                  every object's members in reverse order
//     indent: N                      the whole file indented by N blanks
//     change_value: true             heartbeat interval changed after signing
//     add_member: true               a member added to "defaults" after signing
//     repeated_member: true          the payload repeats "expected_admin_fingerprint",
//                                    the first occurrence a decoy (signed as last wins)
//     repeated_wrapper: true         the file repeats its "signature" member
//     padded_signature: true         "=" padding on signature_b64
//     other_key_id: true             signed and named by a key nobody pins
//   }
// Answer: {text, payload, canonical, key_id, device_id, claim_nonce, token}.
//
// POST /__control/canonical-payload {text}: {canonical} of the JSON text
// as the signer computes it, or 400 {error}.

import { createPrivateKey, randomBytes, sign } from "node:crypto";
import { readFileSync } from "node:fs";

import { adminInfo, ed25519PublicKeyB64, newEd25519PrivateKey, signingKeyId } from "../admin.mjs";
import { canonical, fromValue, JsonSyntaxError, parseJson, writeJson } from "./canonical.mjs";
import { descriptorFor, freshEnrollmentToken } from "./provision.mjs";

export const kProvisioningSignaturePrefix = "ostrel-agent-provisioning-config-v1\n";

function keyFromPrivate(privateKey) {
  const publicKeyB64 = ed25519PublicKeyB64(privateKey);
  return { privateKey, publicKeyB64, keyId: signingKeyId(publicKeyB64) };
}

export function loadProvisioningKey(file) {
  return keyFromPrivate(createPrivateKey(readFileSync(file)));
}

let stranger = null;
function strangerKey() {
  stranger ??= keyFromPrivate(newEd25519PrivateKey());
  return stranger;
}

export function signPayload(key, canonicalText) {
  return sign(null, Buffer.concat([Buffer.from(kProvisioningSignaturePrefix, "utf8"), Buffer.from(canonicalText, "utf8")]),
    key.privateKey).toString("base64url");
}

function objectNode(node, key) {
  return node.v.find(([k]) => k === key)?.[1];
}

export async function mintProvisioningFile(info, signingKey, o = {}) {
  const admin = adminInfo();
  const version = o.version ?? 1;
  const deviceId = o.device_id ?? (version === 2 ? "" : "device-1");
  const claimNonce = o.claim_nonce !== undefined ? o.claim_nonce : version === 2 ? randomBytes(16).toString("hex") : null;
  const token = o.token ?? freshEnrollmentToken();
  const device = { id: deviceId };
  const agentId = o.agent_id !== undefined ? o.agent_id : "ostrel-test-agent";
  if (agentId !== null) device.agent_id = agentId;
  const record = {
    provisioning_version: version,
    claim_nonce: claimNonce,
    server: { address: o.address ?? info.origin },
    device,
    enrollment: { token },
    defaults: { heartbeat_interval_seconds: 30, capture_backend: "auto", media_transport: "webrtc_only",
      frame_relay_enabled: false, ...(o.defaults ?? {}) },
  };
  const form = o.form ?? "plain";
  const faults = o.faults ?? {};
  if (form === "plain") {
    record.expected_admin_fingerprint = o.fingerprint ?? admin.admin_signing_fingerprint;
  } else {
    const descriptorB64 = await descriptorFor(deviceId, o.descriptor ?? {});
    record.security = {
      admin_signing_key_id: admin.admin_signing_key_id,
      admin_signing_public_key: admin.admin_signing_public_key,
      admin_hpke_key_id: admin.admin_hpke_key_id,
      admin_hpke_public_key: admin.admin_hpke_public_key,
      admin_hpke_descriptor: JSON.parse(Buffer.from(descriptorB64, "base64").toString("utf8")),
      minimum_protocol_version: 2,
    };
  }
  for (const [name, value] of Object.entries(o.members ?? {})) {
    if (value === null) delete record[name];
    else record[name] = value;
  }
  const payload = fromValue(record);
  const answer = { device_id: deviceId, claim_nonce: claimNonce, token, payload: record };
  const layout = { indent: faults.indent ?? 0, reverse: faults.reorder === true };
  if (form === "plain") return { ...answer, text: writeJson(payload, layout) };

  if (!signingKey && !faults.other_key_id) throw new Error("the server was started without --provisioning-key");
  const key = faults.other_key_id ? strangerKey() : signingKey;
  if (faults.repeated_member) {
    // A decoy first: the signer, like every reader, keeps the last occurrence.
    payload.v.unshift(["expected_admin_fingerprint", { t: "str", v: "decoy" }]);
  }
  const signedText = canonical(payload);
  let signature = signPayload(key, signedText);
  if (faults.padded_signature) signature += "==";
  if (faults.change_value) objectNode(payload, "defaults").v[0][1] = { t: "int", v: 31n };
  if (faults.add_member) objectNode(payload, "defaults").v.push(["extra", { t: "bool", v: true }]);
  const signatureNode = fromValue({ key_id: key.keyId, signature_b64: signature });
  const file = { t: "obj", v: [["payload", payload], ["signature", signatureNode]] };
  if (faults.repeated_wrapper) file.v.push(["signature", signatureNode]);
  return { ...answer, text: writeJson(file, layout), canonical: signedText, key_id: key.keyId };
}

export function registerProvisioningFiles(app) {
  app.control.post("/__control/provisioning-file", async ({ json }) => {
    if (json !== undefined && json !== null && (typeof json !== "object" || Array.isArray(json))) {
      return { status: 400, json: { error: "options must be an object" } };
    }
    try {
      return { status: 200, json: await mintProvisioningFile(app.info, app.provisioningKey, json ?? {}) };
    } catch (err) {
      return { status: 400, json: { error: err.message } };
    }
  });

  app.control.post("/__control/canonical-payload", ({ json }) => {
    if (typeof json?.text !== "string") return { status: 400, json: { error: "text must be a string" } };
    try {
      return { status: 200, json: { canonical: canonical(parseJson(json.text)) } };
    } catch (err) {
      if (err instanceof JsonSyntaxError) return { status: 400, json: { error: err.message } };
      throw err;
    }
  });
}
