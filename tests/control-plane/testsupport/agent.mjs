// The agent's side of the wire, written separately from admin.mjs (own
// associated-data code) so the JS tests check admin.mjs against a second
// reading rather than against itself.

import { createPublicKey, verify } from "node:crypto";
import { suite } from "../admin.mjs";

const info = Buffer.from("ostrel/e2e/v1");

export const b64 = (bytes) => Buffer.from(bytes).toString("base64url");
export const unb64 = (text) => Buffer.from(text, "base64url");

export function agentHttpAad(device, method, path, kind) {
  const upper = method.replace(/[a-z]/g, (c) => c.toUpperCase());
  return Buffer.from(`ostrel/e2e/http/v2\0${device}\0${upper}\0${path.split("?")[0]}\0${kind}`, "utf8");
}

export function agentAad(device, kind) {
  return Buffer.from(`ostrel/e2e/v1\0${device}/${kind}`, "utf8");
}

export async function makeAgentKey() {
  const pair = await suite.kem.generateKeyPair();
  return { pair, publicKeyB64: b64(await suite.kem.serializePublicKey(pair.publicKey)) };
}

// seal_http_request: auth mode, the agent's key as sender.
export async function sealRequest(agent, { adminHpkePublicKey, adminHpkeKeyId, deviceId, token = "tok-1", method, path, payload, requestId = "0123456789abcdef0123456789abcdef" }) {
  const plain = JSON.stringify({ device_id: deviceId, token, request_id: requestId, issued_at_ms: Date.now(), payload });
  const recipient = await suite.kem.deserializePublicKey(unb64(adminHpkePublicKey));
  const { enc, ct: ciphertext } = await suite.seal(
    { recipientPublicKey: recipient, senderKey: agent.pair, info },
    Buffer.from(plain),
    agentHttpAad(deviceId, method, path, "http_request"),
  );
  return { version: 1, key_id: adminHpkeKeyId, device_id: deviceId, kind: "http_request", enc_b64: b64(enc), ciphertext_b64: b64(ciphertext) };
}

// seal_to: base mode, anonymous sender.
export async function sealBase(adminHpkePublicKey, adminHpkeKeyId, deviceId, kind, plaintext) {
  const recipient = await suite.kem.deserializePublicKey(unb64(adminHpkePublicKey));
  const { enc, ct: ciphertext } = await suite.seal({ recipientPublicKey: recipient, info }, Buffer.from(plaintext), agentAad(deviceId, kind));
  return { version: 1, key_id: adminHpkeKeyId, device_id: deviceId, kind, enc_b64: b64(enc), ciphertext_b64: b64(ciphertext) };
}

// open_http_response: auth mode with the Admin key as sender. Returns bytes.
export async function openResponse(agent, envelope, { adminHpkePublicKey, method, path }) {
  const sender = await suite.kem.deserializePublicKey(unb64(adminHpkePublicKey));
  const pt = await suite.open(
    { recipientKey: agent.pair, enc: unb64(envelope.enc_b64), senderPublicKey: sender, info },
    unb64(envelope.ciphertext_b64),
    agentHttpAad(envelope.device_id, method, path, "http_response"),
  );
  return Buffer.from(pt);
}

// open_message: base mode with aad of the envelope's own device and kind.
export async function openBase(agent, envelope) {
  const pt = await suite.open(
    { recipientKey: agent.pair, enc: unb64(envelope.enc_b64), info },
    unb64(envelope.ciphertext_b64),
    agentAad(envelope.device_id, envelope.kind),
  );
  return Buffer.from(pt);
}

// Ed25519 over "ostrel/admin/v2" 0x00 payload with the pinned key; returns
// the payload bytes or throws.
export function verifySigned(envelope, { signingPublicKey, signingKeyId }) {
  if (envelope.version !== 2) throw new Error("version");
  if (envelope.key_id !== signingKeyId) throw new Error("key id");
  const payload = unb64(envelope.payload_b64);
  const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: signingPublicKey }, format: "jwk" });
  const signed = Buffer.concat([Buffer.from("ostrel/admin/v2\0"), payload]);
  if (!verify(null, signed, key, unb64(envelope.signature_b64))) throw new Error("signature");
  return payload;
}
