import { test, describe, before } from "node:test";
import assert from "node:assert/strict";
import { createPublicKey, verify } from "node:crypto";

import * as admin from "../admin.mjs";
import { openSealedRequest, sealedReply } from "../lib/sealed.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const hex = (b) => Buffer.from(b).toString("hex");

describe("associated data", () => {
  test("aad matches the golden bytes for dev-7 / enrollment", () => {
    const bytes = admin.aad("dev-7", "enrollment");
    assert.equal(bytes.length, 13 + 1 + 16);
    assert.equal(hex(bytes), "6f737472656c2f6532652f7631006465762d372f656e726f6c6c6d656e74");
  });

  test("http_aad matches the golden bytes for the heartbeat example", () => {
    const bytes = admin.httpAad("dev-7", "post", "/api/v2/agents/heartbeat?probe=1", "http_request");
    assert.equal(
      hex(bytes),
      "6f737472656c2f6532652f687474702f7632006465762d3700504f5354002f6170692f76322f6167656e74732f68656172746265617400687474705f72657175657374",
    );
  });

  test("http_aad normalises methods and paths as the agent does", () => {
    const cases = [
      // [a, b, equal?]
      [["d", "post", "/api/v2/x", "k"], ["d", "POST", "/api/v2/x", "k"], true],
      [["d", "Post", "/api/v2/x", "k"], ["d", "POST", "/api/v2/x", "k"], true],
      [["d", "POST", "/api/v2/x?a=1", "k"], ["d", "POST", "/api/v2/x", "k"], true],
      [["d", "POST", "/api/v2/x?a=1?b=2", "k"], ["d", "POST", "/api/v2/x", "k"], true],
      [["d", "POST", "/api/v2/x", "k"], ["d", "POST", "/api/v2/y", "k"], false],
      [["d", "POST", "/api/v2/x", "http_request"], ["d", "POST", "/api/v2/x", "http_response"], false],
    ];
    for (const [a, b, same] of cases) {
      assert.equal(admin.httpAad(...a).equals(admin.httpAad(...b)), same, `${a} vs ${b}`);
    }
  });

  test("http_aad upper-cases only ASCII letters", () => {
    const bytes = admin.httpAad("d", "pöst", "/p", "k");
    assert.ok(bytes.includes(Buffer.from("\0PöST\0", "utf8")));
  });

  test("a path starting with ? contributes no bytes", () => {
    const bytes = admin.httpAad("d", "GET", "?x=1", "k");
    assert.ok(bytes.includes(Buffer.from("\0GET\0\0k", "utf8")));
  });
});

describe("encoding and key ids", () => {
  test("strict URL-safe Base64 decoding", () => {
    assert.deepEqual([...admin.fromB64url("AQID")], [1, 2, 3]);
    assert.deepEqual([...admin.fromB64url("AQ")], [1]);
    for (const bad of ["AQ==", "AQ=", "+/8", "A Q", "AR", "A"]) {
      assert.throws(() => admin.fromB64url(bad), admin.WireError, bad);
    }
  });

  test("key ids and fingerprint have their fixed forms", () => {
    assert.match(keys.admin_hpke_key_id, /^hpke-[A-Za-z0-9_-]{16}$/);
    assert.match(keys.admin_signing_key_id, /^ed25519-[A-Za-z0-9_-]{16}$/);
    assert.match(keys.admin_signing_fingerprint, /^[0-9A-F]{64}$/);
    assert.equal(admin.fromB64url(keys.admin_hpke_public_key).length, 32);
    assert.equal(admin.fromB64url(keys.admin_signing_public_key).length, 32);
    assert.equal(admin.hpkeKeyId(agentKey.publicKeyB64), admin.hpkeKeyId(agentKey.publicKeyB64));
  });

  test("message ids are unique and within the verifier's alphabet", () => {
    const ids = new Set();
    for (let i = 0; i < 1000; i += 1) {
      const id = admin.freshMessageId();
      assert.match(id, /^[A-Za-z0-9._-]{1,128}$/);
      ids.add(id);
    }
    assert.equal(ids.size, 1000);
  });
});

describe("signed envelopes", () => {
  const signingKey = () => createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: keys.admin_signing_public_key }, format: "jwk" });

  test("the signature covers exactly the prefix, one zero byte and the payload", async () => {
    const env = await admin.signEnvelope({ a: 1 });
    const payload = agent.unb64(env.payload_b64);
    const sig = agent.unb64(env.signature_b64);
    assert.equal(sig.length, 64);
    assert.equal(payload.toString(), '{"a":1}');
    const prefix = Buffer.from([...Buffer.from("ostrel/admin/v2"), 0x00]);
    assert.equal(prefix.length, 16);
    assert.ok(verify(null, Buffer.concat([prefix, payload]), signingKey(), sig));
    assert.ok(!verify(null, payload, signingKey(), sig));
    assert.ok(!verify(null, Buffer.concat([Buffer.from("ostrel/admin/v2"), payload]), signingKey(), sig));
  });

  test("the envelope has the four members in order, Base64 without padding", async () => {
    const env = await admin.signEnvelope(admin.buildPayload({ deviceId: "dev-7", kind: "k", body: { x: 1 } }));
    assert.deepEqual(Object.keys(env), ["version", "key_id", "payload_b64", "signature_b64"]);
    assert.equal(env.version, 2);
    assert.equal(env.key_id, keys.admin_signing_key_id);
    assert.doesNotMatch(env.payload_b64 + env.signature_b64, /[=+/]/);
  });

  test("payload header members come first and compact", async () => {
    const p = admin.buildPayload({ deviceId: "dev-7", kind: "http_response", sessionId: "s-1", body: { x: 1 }, nowMs: 1000 });
    const env = await admin.signEnvelope(p);
    const text = agent.unb64(env.payload_b64).toString();
    assert.match(text, /^\{"device_id":"dev-7","message_id":"[^"]+","issued_at_ms":1000,"expires_at_ms":301000,"kind":"http_response","session_id":"s-1","body":\{"x":1\}\}$/);
  });

  test("raw payload bytes are signed unchanged", async () => {
    const env = await admin.signEnvelope(Buffer.from('{"a":1} trailing'));
    assert.equal(agent.unb64(env.payload_b64).toString(), '{"a":1} trailing');
  });

  test("fault options spoil exactly what they name", async () => {
    const pinned = { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id };
    const cases = [
      [{}, null],
      [{ keyId: "ed25519-other" }, /key id/],
      [{ version: 3 }, /version/],
      [{ wrongKey: true }, /signature/],
      [{ tamperSignature: true }, /signature/],
      [{ tamperPayload: true }, /signature/],
      [{ signedPrefix: "ostrel/admin/v1" }, /signature/],
    ];
    for (const [faults, expected] of cases) {
      const env = await admin.signEnvelope({ a: 1 }, faults);
      if (expected) assert.throws(() => agent.verifySigned(env, pinned), expected, JSON.stringify(faults));
      else agent.verifySigned(env, pinned);
    }
  });

  test("payload time and id options", () => {
    const now = 1_700_000_000_000;
    const expired = admin.buildPayload({ deviceId: "d", kind: "k", expired: true, nowMs: now });
    assert.ok(expired.expires_at_ms < now && expired.issued_at_ms < expired.expires_at_ms);
    const early = admin.buildPayload({ deviceId: "d", kind: "k", notYetValid: true, nowMs: now });
    assert.ok(early.issued_at_ms > now + 30_000);
    const first = admin.buildPayload({ deviceId: "d", kind: "k" });
    const again = admin.buildPayload({ deviceId: "d", kind: "k", reuseMessageId: true });
    assert.equal(again.message_id, first.message_id);
    assert.notEqual(admin.buildPayload({ deviceId: "d", kind: "k" }).message_id, first.message_id);
  });

  test("the key descriptor is padded standard Base64 of a key_descriptor envelope", async () => {
    const text = await admin.keyDescriptorB64("dev-7");
    assert.match(text, /^[A-Za-z0-9+/]*={0,2}$/);
    assert.equal(text.length % 4, 0);
    const env = JSON.parse(Buffer.from(text, "base64").toString());
    const payload = JSON.parse(admin.verifyEnvelope(env) && agent.unb64(env.payload_b64).toString());
    assert.equal(payload.kind, "key_descriptor");
    assert.equal(payload.device_id, "dev-7");
    assert.deepEqual(payload.body, { admin_hpke_key_id: keys.admin_hpke_key_id, admin_hpke_public_key: keys.admin_hpke_public_key });
    assert.ok(payload.expires_at_ms > Date.now() + 365 * 24 * 3600 * 1000);
  });
});

describe("sealed HTTP exchange", () => {
  const request = (over = {}) => ({
    adminHpkePublicKey: keys.admin_hpke_public_key,
    adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId: "dev-7",
    method: "POST",
    path: "/api/v2/agents/heartbeat",
    payload: { state: "online" },
    ...over,
  });

  test("opens the agent's sealed request", async () => {
    const env = await agent.sealRequest(agentKey, request());
    const plain = await admin.openAgentRequest(JSON.stringify(env), { agentPublicKey: agentKey.publicKeyB64, method: "post", path: "/api/v2/agents/heartbeat?x=1" });
    assert.deepEqual(Object.keys(plain), ["device_id", "token", "request_id", "issued_at_ms", "payload"]);
    assert.equal(plain.device_id, "dev-7");
    assert.deepEqual(plain.payload, { state: "online" });
  });

  test("refuses requests that are bound to something else", async () => {
    const other = await agent.makeAgentKey();
    const good = { agentPublicKey: agentKey.publicKeyB64, method: "POST", path: "/api/v2/agents/heartbeat" };
    const cases = [
      ["another path", await agent.sealRequest(agentKey, request()), { ...good, path: "/api/v2/agents/other" }],
      ["another method", await agent.sealRequest(agentKey, request()), { ...good, method: "PUT" }],
      ["another sender", await agent.sealRequest(other, request()), good],
      ["another key id", await agent.sealRequest(agentKey, request({ adminHpkeKeyId: "hpke-wrong" })), good],
      ["a bad request id", await agent.sealRequest(agentKey, request({ requestId: "ABC" })), good],
    ];
    const tampered = await agent.sealRequest(agentKey, request());
    cases.push(["a changed device id", { ...tampered, device_id: "dev-8" }, good]);
    cases.push(["kind http_response", { ...tampered, kind: "http_response" }, good]);
    cases.push(["version 2", { ...tampered, version: 2 }, good]);
    cases.push(["not JSON", "{", good]);
    for (const [name, env, opts] of cases) {
      await assert.rejects(admin.openAgentRequest(typeof env === "string" ? env : JSON.stringify(env), opts), admin.WireError, name);
    }
  });

  async function agentOpensReply(env, { method = "POST", path = "/api/v2/agents/heartbeat" } = {}) {
    const bytes = await agent.openResponse(agentKey, env, { adminHpkePublicKey: keys.admin_hpke_public_key, method, path });
    const signed = JSON.parse(bytes.toString());
    const payload = JSON.parse(agent.verifySigned(signed, { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id }).toString());
    return payload;
  }

  const reply = (over = {}) => ({
    agentPublicKey: agentKey.publicKeyB64,
    deviceId: "dev-7",
    method: "post",
    path: "/api/v2/agents/heartbeat?x=1",
    status: 200,
    bodyBytes: { identity_sync: { entity_id: "e" } },
    ...over,
  });

  test("the agent opens and verifies a sealed reply", async () => {
    const env = await admin.sealReply(reply());
    assert.deepEqual(Object.keys(env), ["version", "key_id", "device_id", "kind", "enc_b64", "ciphertext_b64"]);
    assert.equal(env.kind, "http_response");
    assert.equal(env.key_id, admin.hpkeKeyId(agentKey.publicKeyB64));
    assert.equal(env.device_id, "dev-7");
    const payload = await agentOpensReply(env);
    assert.equal(payload.kind, "http_response");
    assert.equal(payload.device_id, "dev-7");
    assert.ok(payload.expires_at_ms > Date.now());
    assert.deepEqual(Object.keys(payload.body), ["method", "path", "status", "body_b64"]);
    assert.equal(payload.body.method, "POST");
    assert.equal(payload.body.path, "/api/v2/agents/heartbeat");
    assert.equal(payload.body.status, 200);
    assert.equal(agent.unb64(payload.body.body_b64).toString(), '{"identity_sync":{"entity_id":"e"}}');
  });

  test("an empty body is carried as empty Base64", async () => {
    const payload = await agentOpensReply(await admin.sealReply(reply({ bodyBytes: undefined, status: 204 })));
    assert.equal(payload.body.body_b64, "");
    assert.equal(payload.body.status, 204);
  });

  test("fault options break the layer they name", async () => {
    const pinned = { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id };
    const open = (env) => agent.openResponse(agentKey, env, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path: "/api/v2/agents/heartbeat" });
    const openFails = [{ wrongSender: true }, { aadPath: "/other" }, { aadMethod: "GET" }, { aadDeviceId: "dev-8" }, { tamperCiphertext: true }, { wrongMode: "base" }];
    for (const faults of openFails) {
      await assert.rejects(open(await admin.sealReply(reply(faults))), undefined, JSON.stringify(faults));
    }
    const verifyFails = [{ sign: { wrongKey: true } }, { sign: { tamperSignature: true } }, { sign: { keyId: "x" } }];
    for (const faults of verifyFails) {
      const signed = JSON.parse((await open(await admin.sealReply(reply(faults)))).toString());
      assert.throws(() => agent.verifySigned(signed, pinned), undefined, JSON.stringify(faults));
    }
    assert.equal((await admin.sealReply(reply({ envelopeKeyId: "hpke-other" }))).key_id, "hpke-other");
    assert.equal((await admin.sealReply(reply({ envelopeKind: "HTTP_RESPONSE" }))).kind, "HTTP_RESPONSE");
    const expired = await agentOpensReply(await admin.sealReply(reply({ payload: { expired: true } })));
    assert.ok(expired.expires_at_ms < Date.now());
    const replayed = await agentOpensReply(await admin.sealReply(reply({ payload: { reuseMessageId: true } })));
    const previous = await agentOpensReply(await admin.sealReply(reply({ payload: { messageId: replayed.message_id } })));
    assert.equal(previous.message_id, replayed.message_id);
    const bound = await agentOpensReply(await admin.sealReply(reply({ signedPath: "/x", signedMethod: "GET", signedStatus: 500, payloadKind: "other" })));
    assert.deepEqual([bound.body.path, bound.body.method, bound.body.status, bound.kind], ["/x", "GET", 500, "other"]);
  });

  test("route helpers open with the shared agent key and answer sealed", async () => {
    const env = await agent.sealRequest(agentKey, request());
    const ctx = {
      method: "POST",
      path: "/api/v2/agents/heartbeat",
      headers: { "content-type": "application/json" },
      body: Buffer.from(JSON.stringify(env)),
      state: { agent_public_key: agentKey.publicKeyB64 },
      record: {},
      behaviour: { faults: { signedStatus: 201 } },
    };
    const plain = await openSealedRequest(ctx);
    assert.equal(ctx.record.opened, plain);
    const answer = await sealedReply(ctx, { body: "" });
    assert.equal(answer.status, 200);
    const payload = await agentOpensReply(answer.json);
    assert.equal(payload.body.status, 201);
    await assert.rejects(openSealedRequest({ ...ctx, state: {} }), /agent's public key/);
    await assert.rejects(openSealedRequest({ ...ctx, headers: { "content-type": "application/json", authorization: "Bearer x" } }), /Authorization/);
    await assert.rejects(openSealedRequest({ ...ctx, headers: { "content-type": "text/plain" } }), /Content-Type/);
  });
});

describe("base-mode envelopes", () => {
  test("the Admin opens the agent's base-mode enrollment request", async () => {
    const env = await agent.sealBase(keys.admin_hpke_public_key, keys.admin_hpke_key_id, "dev-7", "enrollment", '{"id":"dev-7"}');
    const bytes = await admin.openBaseToAdmin(env, { kind: "enrollment" });
    assert.equal(bytes.toString(), '{"id":"dev-7"}');
    await assert.rejects(admin.openBaseToAdmin({ ...env, device_id: "dev-8" }, { kind: "enrollment" }), admin.WireError);
    await assert.rejects(admin.openBaseToAdmin(env, { kind: "enrollment_response" }), admin.WireError);
  });

  test("the agent opens a base-mode reply sealed to it", async () => {
    const signed = await admin.signEnvelope(admin.buildPayload({ deviceId: "dev-7", kind: "enrollment", body: { agent_token: "t".repeat(32) } }));
    const env = await admin.sealBaseToAgent({ agentPublicKey: agentKey.publicKeyB64, deviceId: "dev-7", kind: "enrollment_response", plaintext: signed });
    assert.equal(env.kind, "enrollment_response");
    assert.equal(env.key_id, admin.hpkeKeyId(agentKey.publicKeyB64));
    const opened = JSON.parse((await agent.openBase(agentKey, env)).toString());
    assert.deepEqual(opened, signed);
    const wrongAad = await admin.sealBaseToAgent({ agentPublicKey: agentKey.publicKeyB64, deviceId: "dev-7", kind: "enrollment_response", plaintext: "x", aadKind: "enrollment" });
    await assert.rejects(agent.openBase(agentKey, wrongAad));
  });
});
