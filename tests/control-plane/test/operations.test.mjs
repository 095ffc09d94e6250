import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";

import { canonicalJson, canonicalPayload, payloadDigest } from "../routes/operations.mjs";
import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

const sha = (text) => createHash("sha256").update(Buffer.from(text, "utf8")).digest("hex");

// The same texts are golden in the agent's own tests.
describe("canonical payload", () => {
  const grant = (args) => ({ arguments: args, device_id: "dev-1", session_id: "s-1", tool: "registry.lookup" });
  const cases = [
    {
      name: "keys in byte order, also when given b then a",
      args: { b: 1, a: 2 },
      text: '{"arguments":{"a":2,"b":1},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}',
    },
    {
      name: "only required escapes, lowercase \\u00xx, raw slash, DEL and non-ASCII",
      args: { k: "é/\u007f\u0001\u001f\n\t\b\f\r\"\\😀" },
      text: '{"arguments":{"k":"é/\u007f\\u0001\\u001f\\n\\t\\b\\f\\r\\"\\\\😀"},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}',
    },
    {
      name: "numbers: shortest round trip in the ECMAScript layout",
      args: { f: [1.5, 0.000001, 1e-7, 1e21, 123456789012345680000, -0, 100, 2.5e-300, -12.25] },
      text: '{"arguments":{"f":[1.5,0.000001,1e-7,1e+21,123456789012345680000,0,100,2.5e-300,-12.25]},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}',
    },
    {
      name: "64-bit integers stay exact",
      args: { max: 18446744073709551615n, min: -9223372036854775808n },
      text: '{"arguments":{"max":18446744073709551615,"min":-9223372036854775808},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}',
    },
    {
      name: "non-BMP keys sort after U+FFFF by UTF-8 bytes, nested objects too",
      args: { "\u{10000}": 1, "\uffff": 2, z: { y: [{ b: null, a: true }], Z: false } },
      text: '{"arguments":{"z":{"Z":false,"y":[{"a":true,"b":null}]},"\uffff":2,"\u{10000}":1},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.equal(canonicalPayload(grant(c.args)), c.text);
      assert.equal(payloadDigest(grant(c.args)), sha(c.text));
    });
  }

  test("golden digest of the key-order case", () => {
    assert.equal(payloadDigest(grant({ b: 1, a: 2 })), "4224fbe6fef14fb604e0cf5f3ef20cb44a18941eae7762824bfebf869d07931f");
    assert.match(payloadDigest(grant({})), /^[0-9a-f]{64}$/);
  });

  test("unpaired surrogates and non-finite numbers cannot be written", () => {
    assert.throws(() => canonicalJson({ k: "\ud800" }));
    assert.throws(() => canonicalJson([Infinity]));
  });
});

// ---- Routes over HTTPS ------------------------------------------------------


const start = () => startServer("cp-ops-");

describe("operation routes", () => {
  const device = "dev-ops-1";
  let server;
  let key;
  before(async () => {
    server = await start();
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => {
    server.stop();
  });

  const sealed = (path, payload, requestId) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload, ...(requestId ? { requestId } : {}),
    });
  const opened = async (path, reply) =>
    JSON.parse(agent.unb64(JSON.parse(agent.verifySigned(JSON.parse(await agent.openResponse(key, reply, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path })), {
      signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id,
    })).body.body_b64).toString() || "null");

  test("an empty queue answers 204; a queued grant is bound to the poll and signed", async () => {
    const next = `/api/v2/agents/${device}/agent-operations/next`;
    const requestId = "00112233445566778899aabbccddeeff";
    const idle = await call(server, "POST", next, await sealed(next, { request_id: requestId }));
    assert.equal(idle.status, 204);

    const queued = await call(server, "POST", "/__test/operations/queue", {
      tool: "registry.lookup", arguments: { key: "SOFTWARE\\Ostrel", hive: "HKLM" }, authorize: [true, false],
      artifact: [500, 204],
    });
    assert.equal(queued.status, 200);
    const op = queued.json.operation_id;
    const polled = await call(server, "POST", next, await sealed(next, { request_id: requestId }));
    assert.equal(polled.status, 200);
    assert.equal(polled.json.kind, "agent_operation");
    const signed = JSON.parse(await agent.openBase(key, polled.json));
    const payload = JSON.parse(agent.verifySigned(signed, {
      signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id,
    }));
    assert.equal(payload.kind, "agent_operation");
    const grant = payload.body;
    assert.equal(grant.poll_request_id, requestId);
    assert.equal(grant.session_id, payload.session_id);
    assert.equal(grant.payload_digest, queued.json.payload_digest);
    assert.equal(grant.payload_digest, sha(
      `{"arguments":{"hive":"HKLM","key":"SOFTWARE\\\\Ostrel"},"device_id":"${device}","session_id":"${grant.session_id}","tool":"registry.lookup"}`));
    assert.ok(grant.expires_at_ms <= payload.expires_at_ms);

    // Scripted authorization answers, in order.
    const auth = `/api/v2/agents/${device}/agent-operations/${op}/authorize`;
    const body = { session_id: grant.session_id, payload_digest: grant.payload_digest };
    const first = await call(server, "POST", auth, await sealed(auth, body));
    assert.equal((await opened(auth, first.json)).authorized, true);
    const second = await call(server, "POST", auth, await sealed(auth, body));
    assert.equal((await opened(auth, second.json)).authorized, false);

    // Artifact chunks: the first attempt refused, the second accepted.
    const art = `/api/v2/agents/${device}/agent-operations/${op}/artifact`;
    const content = Buffer.from("artifact bytes");
    const chunk = { content_base64: content.toString("base64"), offset: 0, payload_digest: grant.payload_digest,
      session_id: grant.session_id, sha256: createHash("sha256").update(content).digest("hex"), size: content.length };
    await call(server, "POST", art, await sealed(art, chunk));
    await call(server, "POST", art, await sealed(art, chunk));
    const state = await call(server, "GET", `/__test/operations/${op}`);
    assert.equal(state.json.authorize_calls, 2);
    assert.deepEqual(state.json.chunks.map((c) => c.accepted), [false, true]);
    assert.equal(state.json.artifact.sha256, chunk.sha256);
    assert.equal(Buffer.from(state.json.artifact.bytes_b64, "base64").toString(), "artifact bytes");
  });
});
