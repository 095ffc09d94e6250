// Admin side of the wire: keys, signed envelopes and HPKE envelopes as the
// real Admin produces and consumes them. Shares no code with the agent, so a
// byte that differs on either side shows up as a failed open or verify.
//
// One Admin per process: `initAdmin()` makes fresh keys (the server calls it
// once at start; tests may call it again). Every producer takes a `faults`
// style option set so tests can ask for deliberately wrong output.

import { createCipheriv, createDecipheriv, createHash, createPrivateKey, createPublicKey, randomBytes, sign, verify } from "node:crypto";
import { CipherSuite, HkdfSha256, DhkemX25519HkdfSha256 } from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

export const kE2eInfo = "ostrel/e2e/v1";
export const kHttpAadPrefix = "ostrel/e2e/http/v2";
export const kSignedPrefix = "ostrel/admin/v2";
export const kSignedEnvelopeVersion = 2;
export const kHpkeEnvelopeVersion = 1;

const kDefaultTtlMs = 5 * 60 * 1000;
const kDescriptorTtlMs = 10 * 365 * 24 * 60 * 60 * 1000;

// The AEAD of the suite through Node's own ChaCha20-Poly1305: the package's
// script one takes tens of milliseconds for a screenshot's picture, which
// made the double the slowest part of a round the benchmarks time. Same
// algorithm and identity, so the package still describes it.
const kTagBytes = 16;
function aeadView(bytes) {
  return bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}
function asArrayBuffer(buffer) {
  return buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
}
class NativeChacha20Poly1305 extends Chacha20Poly1305 {
  createEncryptionContext(key) {
    const k = Buffer.from(aeadView(key));
    return {
      async seal(iv, data, aad) {
        const c = createCipheriv("chacha20-poly1305", k, aeadView(iv), { authTagLength: kTagBytes });
        c.setAAD(aeadView(aad), { plaintextLength: data.byteLength });
        return asArrayBuffer(Buffer.concat([c.update(aeadView(data)), c.final(), c.getAuthTag()]));
      },
      async open(iv, data, aad) {
        const all = aeadView(data);
        if (all.byteLength < kTagBytes) throw new Error("ciphertext is shorter than its tag");
        const d = createDecipheriv("chacha20-poly1305", k, aeadView(iv), { authTagLength: kTagBytes });
        d.setAAD(aeadView(aad), { plaintextLength: all.byteLength - kTagBytes });
        d.setAuthTag(all.subarray(all.byteLength - kTagBytes));
        return asArrayBuffer(Buffer.concat([d.update(all.subarray(0, all.byteLength - kTagBytes)), d.final()]));
      },
    };
  }
}

export const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new NativeChacha20Poly1305(),
});

const kInfoBytes = new TextEncoder().encode(kE2eInfo);

// A wire check that failed; routes answer it with 400 and record the text.
export class WireError extends Error {
  constructor(message) {
    super(message);
    this.name = "WireError";
  }
}

// ---- Encoding ---------------------------------------------------------------

export function b64url(bytes) {
  return Buffer.from(toBytes(bytes)).toString("base64url");
}

// Strict URL-safe Base64 without padding, as the agent decodes it.
export function fromB64url(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new WireError(`not URL-safe Base64 without padding: ${JSON.stringify(text)}`);
  }
  const bytes = Buffer.from(text, "base64url");
  if (bytes.toString("base64url") !== text) {
    throw new WireError(`non-canonical URL-safe Base64: ${JSON.stringify(text)}`);
  }
  return bytes;
}

export function toBytes(value) {
  if (typeof value === "string") return Buffer.from(value, "utf8");
  if (Buffer.isBuffer(value)) return value;
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return Buffer.from(value);
  if (value === undefined || value === null) return Buffer.alloc(0);
  throw new TypeError("expected bytes or text");
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest();
}

// "hpke-" + b64url(SHA-256(pub)[0..12]): 21 characters.
export function hpkeKeyId(publicKeyB64) {
  return "hpke-" + b64url(sha256(fromB64url(publicKeyB64)).subarray(0, 12));
}

// "ed25519-" + b64url(SHA-256(pub)[0..12]).
export function signingKeyId(publicKeyB64) {
  return "ed25519-" + b64url(sha256(fromB64url(publicKeyB64)).subarray(0, 12));
}

// 64 uppercase hex digits of SHA-256 of the raw signing key.
export function signingFingerprint(publicKeyB64) {
  return sha256(fromB64url(publicKeyB64)).toString("hex").toUpperCase();
}

// ---- Associated data --------------------------------------------------------

// "ostrel/e2e/v1" 0x00 device "/" kind
export function aad(deviceId, kind) {
  return Buffer.concat([
    Buffer.from(kE2eInfo, "utf8"),
    Buffer.from([0]),
    Buffer.from(deviceId, "utf8"),
    Buffer.from("/", "utf8"),
    Buffer.from(kind, "utf8"),
  ]);
}

// Only ASCII a-z are upper-cased; every other character stays.
export function asciiUpper(text) {
  return text.replace(/[a-z]+/g, (run) => run.toUpperCase());
}

// "ostrel/e2e/http/v2" 0x00 device 0x00 METHOD 0x00 path-before-"?" 0x00 kind.
export function httpAad(deviceId, method, path, kind) {
  const q = path.indexOf("?");
  const bare = q < 0 ? path : path.slice(0, q);
  const zero = Buffer.from([0]);
  return Buffer.concat([
    Buffer.from(kHttpAadPrefix, "utf8"), zero,
    Buffer.from(deviceId, "utf8"), zero,
    Buffer.from(asciiUpper(method), "utf8"), zero,
    Buffer.from(bare, "utf8"), zero,
    Buffer.from(kind, "utf8"),
  ]);
}

// ---- Keys -------------------------------------------------------------------

let admin = null;

async function makeHpkeKeyPair() {
  const pair = await suite.kem.generateKeyPair();
  const pub = b64url(await suite.kem.serializePublicKey(pair.publicKey));
  return { pair, publicKeyB64: pub, keyId: hpkeKeyId(pub) };
}

// Ed25519 keys are made from a random seed, and their public halves read as
// SPKI: generateKeyPairSync followed by a JWK export can deadlock this Node
// (a collection inside the export destroys the key job, which takes the key's
// lock the export holds).
const kEd25519Pkcs8Prefix = Buffer.from("302e020100300506032b657004220420", "hex");

export function newEd25519PrivateKey() {
  return createPrivateKey({ key: Buffer.concat([kEd25519Pkcs8Prefix, randomBytes(32)]), format: "der", type: "pkcs8" });
}

// The raw 32-byte public key, base64url.
export function ed25519PublicKeyB64(privateKey) {
  return b64url(createPublicKey(privateKey).export({ format: "der", type: "spki" }).subarray(12));
}

function makeSigningKey() {
  const privateKey = newEd25519PrivateKey();
  const pub = ed25519PublicKeyB64(privateKey);
  return { privateKey, publicKeyB64: pub, keyId: signingKeyId(pub) };
}

// Fresh Admin keys for this process. Returns the public description.
export async function initAdmin() {
  admin = {
    signing: makeSigningKey(),
    hpke: await makeHpkeKeyPair(),
    lastMessageId: null,
  };
  return adminInfo();
}

function current() {
  if (!admin) throw new Error("initAdmin() has not run");
  return admin;
}

export function adminInfo() {
  const a = current();
  return {
    admin_signing_key_id: a.signing.keyId,
    admin_signing_public_key: a.signing.publicKeyB64,
    admin_signing_fingerprint: signingFingerprint(a.signing.publicKeyB64),
    admin_hpke_key_id: a.hpke.keyId,
    admin_hpke_public_key: a.hpke.publicKeyB64,
  };
}

// A key pair of the same kind that nobody pins: for "signed or sealed by
// someone else" faults.
let strangerSigning = null;
let strangerHpke = null;
async function stranger() {
  strangerSigning ??= makeSigningKey();
  strangerHpke ??= await makeHpkeKeyPair();
  return { signing: strangerSigning, hpke: strangerHpke };
}

// The unpinned signing key of the "signed by someone else" faults.
export async function strangerSigningInfo() {
  const { signing } = await stranger();
  return { admin_signing_key_id: signing.keyId, admin_signing_public_key: signing.publicKeyB64 };
}

export async function importPublicKey(publicKeyB64) {
  const raw = fromB64url(publicKeyB64);
  if (raw.length !== 32) throw new WireError("X25519 public key is not 32 bytes");
  return suite.kem.deserializePublicKey(raw);
}

// ---- Signed envelopes -------------------------------------------------------

// Unique message ids from the verifier's alphabet [A-Za-z0-9._-].
let messageCounter = 0;
export function freshMessageId() {
  messageCounter += 1;
  const id = `msg-${Date.now().toString(36)}-${messageCounter}-${randomBytes(6).toString("hex")}`;
  if (admin) admin.lastMessageId = id;
  return id;
}

// The AdminPayload header followed by the kind's own members, in the order the
// Admin writes them. Options:
//   messageId, reuseMessageId (the previous id again), issuedAtMs,
//   expiresAtMs, ttlMs, expired, notYetValid, sessionId, nowMs.
export function buildPayload({ deviceId, kind, body, extra = {}, ...opt }) {
  const now = opt.nowMs ?? Date.now();
  let messageId = opt.messageId;
  if (messageId === undefined && opt.reuseMessageId) {
    messageId = current().lastMessageId;
    if (!messageId) throw new Error("no message id to reuse yet");
  }
  messageId ??= freshMessageId();
  let issued = opt.issuedAtMs ?? now;
  let expires = opt.expiresAtMs ?? issued + (opt.ttlMs ?? kDefaultTtlMs);
  if (opt.expired) {
    issued = now - 120_000;
    expires = now - 60_000;
  }
  if (opt.notYetValid) {
    issued = now + 10 * 60_000;
    expires = issued + kDefaultTtlMs;
  }
  const payload = {
    device_id: deviceId,
    message_id: messageId,
    issued_at_ms: issued,
    expires_at_ms: expires,
    kind,
  };
  if (opt.sessionId !== undefined) payload.session_id = opt.sessionId;
  if (body !== undefined) payload.body = body;
  return Object.assign(payload, extra);
}

// A ResolvedAgentPolicy as the Admin issues it in an "agent_policy" body.
// Every component has its closed default unless given: no Gateway component,
// tray "inherit_local", console and remote support all false, AI sessions of
// an hour. Components given are merged over the defaults member by member.
export function buildAgentPolicy({ revision = 1, gateway = null, tray = {}, console = {}, remote_support = {}, ai_sessions = {} } = {}) {
  return {
    schema_version: 1,
    defaults_version: 1,
    revision,
    effective: {
      gateway,
      tray: { mode: "inherit_local", ...tray },
      console: { allow_login_input: false, allow_secure_desktop_input: false, ...console },
      remote_support: { require_local_confirmation: false, show_session_window_when_tray_active: false, ...remote_support },
      ai_sessions: { max_session_ttl_seconds: 3600, ...ai_sessions },
    },
  };
}

// SignedEnvelope over `payload` (an object, written compact; or raw bytes or
// text, taken as they are). Fault options: keyId, version, wrongKey (sign with
// an unpinned key), tamperSignature, tamperPayload (flip a payload byte after
// signing), signedPrefix (sign over another prefix).
export async function signEnvelope(payload, faults = {}) {
  const a = current();
  const payloadBytes =
    typeof payload === "object" && !(payload instanceof Uint8Array) && !Buffer.isBuffer(payload)
      ? Buffer.from(JSON.stringify(payload), "utf8")
      : toBytes(payload);
  const key = faults.wrongKey ? (await stranger()).signing : a.signing;
  const prefix = Buffer.from(faults.signedPrefix ?? kSignedPrefix, "utf8");
  const signature = sign(null, Buffer.concat([prefix, Buffer.from([0]), payloadBytes]), key.privateKey);
  if (faults.tamperSignature) signature[0] ^= 0x01;
  let carried = payloadBytes;
  if (faults.tamperPayload) {
    carried = Buffer.from(payloadBytes);
    carried[carried.length - 1] ^= 0x01;
  }
  return {
    version: faults.version ?? kSignedEnvelopeVersion,
    key_id: faults.keyId ?? a.signing.keyId,
    payload_b64: b64url(carried),
    signature_b64: b64url(signature),
  };
}

// Checks a SignedEnvelope as the agent would, for round-trip tests and for
// routes that receive Admin documents back. Returns the parsed payload.
export function verifyEnvelope(envelope, { publicKeyB64 } = {}) {
  const pub = publicKeyB64 ?? current().signing.publicKeyB64;
  if (envelope?.version !== kSignedEnvelopeVersion) throw new WireError("signed envelope version is not 2");
  const payloadBytes = fromB64url(envelope.payload_b64);
  const signature = fromB64url(envelope.signature_b64);
  const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: pub }, format: "jwk" });
  const signed = Buffer.concat([Buffer.from(kSignedPrefix, "utf8"), Buffer.from([0]), payloadBytes]);
  if (!verify(null, signed, key, signature)) throw new WireError("signed envelope signature is invalid");
  return JSON.parse(payloadBytes.toString("utf8"));
}

// Standard padded Base64 of a "key_descriptor" envelope for
// OSTREL_ADMIN_HPKE_DESCRIPTOR_B64; long-lived so every service start accepts it.
export async function keyDescriptorB64(deviceId, options = {}) {
  const info = adminInfo();
  const payload = buildPayload({
    deviceId,
    kind: options.kind ?? "key_descriptor",
    ttlMs: kDescriptorTtlMs,
    body: {
      admin_hpke_key_id: options.adminHpkeKeyId ?? info.admin_hpke_key_id,
      admin_hpke_public_key: options.adminHpkePublicKey ?? info.admin_hpke_public_key,
    },
    ...options.payload,
  });
  const envelope = await signEnvelope(payload, options.sign);
  return Buffer.from(JSON.stringify(envelope), "utf8").toString("base64");
}

// ---- HPKE envelopes ---------------------------------------------------------

// Seals `plaintext` into an HpkeEnvelope. mode "auth" uses `senderPair` as
// the authenticated sender.
export async function hpkeSeal({ mode, recipientPublicKeyB64, senderPair, keyId, deviceId, kind, aadBytes, plaintext }) {
  const params = { recipientPublicKey: await importPublicKey(recipientPublicKeyB64), info: kInfoBytes };
  if (mode === "auth") params.senderKey = senderPair;
  const { enc, ct } = await suite.seal(params, toBytes(plaintext), aadBytes);
  return {
    version: kHpkeEnvelopeVersion,
    key_id: keyId,
    device_id: deviceId,
    kind,
    enc_b64: b64url(enc),
    ciphertext_b64: b64url(ct),
  };
}

// Opens an HpkeEnvelope addressed to the Admin HPKE key. Returns the bytes.
export async function hpkeOpenAsAdmin(envelope, { mode, senderPublicKeyB64, aadBytes }) {
  const a = current();
  const params = { recipientKey: a.hpke.pair, enc: fromB64url(envelope.enc_b64), info: kInfoBytes };
  if (mode === "auth") params.senderPublicKey = await importPublicKey(senderPublicKeyB64);
  try {
    return Buffer.from(await suite.open(params, fromB64url(envelope.ciphertext_b64), aadBytes));
  } catch (e) {
    throw new WireError(`HPKE open failed: ${e.message}`);
  }
}

function parseEnvelope(envelopeJson) {
  let env = envelopeJson;
  if (typeof env === "string" || Buffer.isBuffer(env)) {
    try {
      env = JSON.parse(toBytes(env).toString("utf8"));
    } catch {
      throw new WireError("HPKE envelope is not JSON");
    }
  }
  if (env === null || typeof env !== "object" || Array.isArray(env)) throw new WireError("HPKE envelope is not an object");
  for (const key of ["version", "key_id", "device_id", "kind", "enc_b64", "ciphertext_b64"]) {
    if (!(key in env)) throw new WireError(`HPKE envelope lacks ${key}`);
  }
  if (env.version !== kHpkeEnvelopeVersion) throw new WireError("HPKE envelope version is not 1");
  return env;
}

function checkAddressedToAdmin(env, kind) {
  if (env.kind !== kind) throw new WireError(`HPKE envelope kind is ${JSON.stringify(env.kind)}, expected ${JSON.stringify(kind)}`);
  if (env.key_id !== current().hpke.keyId) throw new WireError(`HPKE envelope key_id ${JSON.stringify(env.key_id)} is not the Admin HPKE key id`);
}

// Opens the agent's sealed HTTP request (kind "http_request", auth mode, the
// agent's static key as sender, http_aad). Returns
// {device_id, token, request_id, issued_at_ms, payload}.
export async function openAgentRequest(envelopeJson, { agentPublicKey, method, path }) {
  const env = parseEnvelope(envelopeJson);
  checkAddressedToAdmin(env, "http_request");
  const bytes = await hpkeOpenAsAdmin(env, {
    mode: "auth",
    senderPublicKeyB64: agentPublicKey,
    aadBytes: httpAad(env.device_id, method, path, "http_request"),
  });
  let plain;
  try {
    plain = JSON.parse(bytes.toString("utf8"));
  } catch {
    throw new WireError("sealed request plaintext is not JSON");
  }
  const keys = Object.keys(plain ?? {});
  const want = ["device_id", "token", "request_id", "issued_at_ms", "payload"];
  if (keys.join(",") !== want.join(",")) throw new WireError(`sealed request plaintext keys are ${keys.join(",")}`);
  if (plain.device_id !== env.device_id) throw new WireError("sealed request device_id differs from the envelope's");
  if (!/^[0-9a-f]{32}$/.test(plain.request_id)) throw new WireError("sealed request request_id is not 32 lowercase hex digits");
  return plain;
}

// Opens a base-mode envelope sealed to the Admin with aad(device, kind), such
// as the enrollment request. Returns the plaintext bytes.
export async function openBaseToAdmin(envelopeJson, { kind }) {
  const env = parseEnvelope(envelopeJson);
  checkAddressedToAdmin(env, kind);
  return hpkeOpenAsAdmin(env, { mode: "base", aadBytes: aad(env.device_id, env.kind) });
}

// Opens an auth-mode envelope from the agent with aad(device, kind).
export async function openAuthFromAgent(envelopeJson, { kind, agentPublicKey }) {
  const env = parseEnvelope(envelopeJson);
  checkAddressedToAdmin(env, kind);
  return hpkeOpenAsAdmin(env, { mode: "auth", senderPublicKeyB64: agentPublicKey, aadBytes: aad(env.device_id, env.kind) });
}

// Common fault options of the Admin-to-agent sealers:
//   envelopeKeyId, envelopeDeviceId, envelopeKind (what the envelope says),
//   aadOverride (bytes), wrongSender (seal with an unpinned Admin key),
//   wrongMode ("base" instead of "auth" or the reverse), tamperCiphertext.
async function sealToAgent({ mode, agentPublicKey, agentKeyId, deviceId, kind, aadBytes, plaintext, faults = {} }) {
  const a = current();
  const sender = faults.wrongSender ? (await stranger()).hpke.pair : a.hpke.pair;
  const env = await hpkeSeal({
    mode: faults.wrongMode ?? mode,
    recipientPublicKeyB64: agentPublicKey,
    senderPair: sender,
    keyId: faults.envelopeKeyId ?? agentKeyId ?? hpkeKeyId(agentPublicKey),
    deviceId: faults.envelopeDeviceId ?? deviceId,
    kind: faults.envelopeKind ?? kind,
    aadBytes: faults.aadOverride ?? aadBytes,
    plaintext,
  });
  if (faults.tamperCiphertext) {
    const ct = fromB64url(env.ciphertext_b64);
    ct[0] ^= 0x01;
    env.ciphertext_b64 = b64url(ct);
  }
  return env;
}

// The sealed reply to a sealed HTTP request: an "http_response" HpkeEnvelope
// (auth mode, Admin HPKE key as sender, http_aad) holding a SignedEnvelope
// whose body is {method, path, status, body_b64}.
//
// bodyBytes: bytes, text, or an object (written as compact JSON).
// Options beyond the binding: payload (buildPayload options such as expired,
// reuseMessageId, messageId), sign (signEnvelope faults), signedMethod,
// signedPath, signedStatus, payloadKind, payloadDeviceId, plus the sealer
// faults above (envelopeKeyId, wrongSender, aadMethod, aadPath, ...).
export async function sealReply({ agentPublicKey, deviceId, agentKeyId, method, path, status = 200, bodyBytes, ...opt }) {
  const bare = path.split("?")[0];
  const body =
    bodyBytes !== undefined && bodyBytes !== null && typeof bodyBytes === "object" &&
    !Buffer.isBuffer(bodyBytes) && !(bodyBytes instanceof Uint8Array)
      ? Buffer.from(JSON.stringify(bodyBytes), "utf8")
      : toBytes(bodyBytes);
  const payload = buildPayload({
    deviceId: opt.payloadDeviceId ?? deviceId,
    kind: opt.payloadKind ?? "http_response",
    body: {
      method: opt.signedMethod ?? asciiUpper(method),
      path: opt.signedPath ?? bare,
      status: opt.signedStatus ?? status,
      body_b64: b64url(body),
    },
    ...opt.payload,
  });
  const signed = await signEnvelope(payload, opt.sign);
  return sealToAgent({
    mode: "auth",
    agentPublicKey,
    agentKeyId,
    deviceId,
    kind: "http_response",
    aadBytes: httpAad(opt.aadDeviceId ?? deviceId, opt.aadMethod ?? method, opt.aadPath ?? path, "http_response"),
    plaintext: JSON.stringify(signed),
    faults: opt,
  });
}

// A base-mode envelope to the agent with aad(device, kind): the enrollment
// reply and the orders that the agent opens with its own key alone.
// `plaintext` is bytes, text or an object (compact JSON, typically a
// SignedEnvelope).
// An object (not bytes) as compact JSON text; bytes and text as they are.
function objectAsJson(plaintext) {
  return plaintext !== null && typeof plaintext === "object" && !Buffer.isBuffer(plaintext) && !(plaintext instanceof Uint8Array)
    ? JSON.stringify(plaintext)
    : plaintext;
}

export async function sealBaseToAgent({ agentPublicKey, agentKeyId, deviceId, kind, plaintext, ...faults }) {
  const bytes = objectAsJson(plaintext);
  return sealToAgent({
    mode: "base",
    agentPublicKey,
    agentKeyId,
    deviceId,
    kind,
    aadBytes: aad(faults.aadDeviceId ?? deviceId, faults.aadKind ?? kind),
    plaintext: bytes,
    faults,
  });
}

// ---- Route-bound messages (the signaling WebSocket) --------------------------

// An auth-mode envelope to the agent bound to a route: http_aad(device,
// method, path, kind), the Admin HPKE key as sender. `plaintext` is bytes,
// text or an object (compact JSON). Sealer faults as above.
export async function sealRouteToAgent({ agentPublicKey, agentKeyId, deviceId, kind, method, path, plaintext, ...faults }) {
  const bytes = objectAsJson(plaintext);
  return sealToAgent({
    mode: "auth",
    agentPublicKey,
    agentKeyId,
    deviceId,
    kind,
    aadBytes: httpAad(faults.aadDeviceId ?? deviceId, faults.aadMethod ?? method, faults.aadPath ?? path, faults.aadKind ?? kind),
    plaintext: bytes,
    faults,
  });
}

// Opens an auth-mode envelope the agent sealed to the Admin for a route.
// Returns the plaintext bytes.
export async function openRouteFromAgent(envelopeJson, { kind, method, path, agentPublicKey }) {
  const env = parseEnvelope(envelopeJson);
  checkAddressedToAdmin(env, kind);
  return hpkeOpenAsAdmin(env, {
    mode: "auth",
    senderPublicKeyB64: agentPublicKey,
    aadBytes: httpAad(env.device_id, method, path, kind),
  });
}
