// The installer's Admin identity bundle.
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

import { randomBytes } from "node:crypto";
import { adminInfo, b64url, strangerSigningInfo } from "../admin.mjs";
import { descriptorFor } from "../lib/provision.mjs";
import { keyDescriptorB64 } from "../admin.mjs";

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

export default function register(router) {
  router.get("/installer/admin-identity", async ({ query, behaviour }) => {
    if (query.device_id === undefined) return { status: 400, json: { error: "device_id is required" } };
    const switches = behaviour.mode === "identity" ? behaviour : {};
    return { status: 200, json: await adminIdentityBundle(query.device_id, switches) };
  });
}
