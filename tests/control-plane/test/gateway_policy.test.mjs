import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerGatewayPolicy from "../routes/gateway_policy.mjs";
import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

let keys;
let agentKey;
const router = new Router();
registerGatewayPolicy(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "device-1";
const kPath = `/api/v2/agents/${kDevice}/gateway-policy`;
const kPolicy = {
  schema_version: 1,
  revision: 3,
  gateways: [
    { id: "gw-a", public_url: "https://a.example", priority: 10, enabled: true },
    { id: "gw-b", public_url: "https://b.example", priority: 20, enabled: true, turn_profile_id: "turn-1" },
  ],
};

async function post(path, { behaviour = {}, state = { gateway_policy: kPolicy }, payload = { known_revision: 0 }, deviceId = kDevice } = {}) {
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId, method: "POST", path, payload,
  });
  const found = router.match("POST", path);
  const ctx = {
    method: "POST", path, params: found.params, headers: { "content-type": "application/json" },
    body: Buffer.from(JSON.stringify(sealed)), behaviour, state: { agent_public_key: agentKey.publicKeyB64, ...state }, record: {},
  };
  return { reply: await found.route.handler(ctx), ctx };
}

const signing = () => ({ signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id });

// Both layers opened and verified as the agent does: {outer, inner, innerEnvelope}.
async function open(reply, path = kPath) {
  const bytes = await agent.openResponse(agentKey, reply.json, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  const outer = JSON.parse(agent.verifySigned(JSON.parse(bytes.toString()), signing()).toString());
  const innerEnvelope = JSON.parse(Buffer.from(outer.body.body_b64, "base64url").toString());
  const inner = JSON.parse(agent.verifySigned(innerEnvelope, signing()).toString());
  return { outer, inner, innerEnvelope };
}

describe("gateway policy route", () => {
  test("both API routes answer the state's policy inside a second signed envelope", async () => {
    for (const path of [kPath, `/agents/${kDevice}/gateway-policy`]) {
      const { reply, ctx } = await post(path);
      assert.equal(reply.status, 200, path);
      assert.deepEqual(ctx.record.opened.payload, { known_revision: 0 });
      const { outer, inner } = await open(reply, path);
      assert.deepEqual([outer.kind, outer.body.method, outer.body.path, outer.body.status], ["http_response", "POST", path, 200]);
      assert.deepEqual([inner.kind, inner.device_id], ["gateway_policy", kDevice]);
      assert.deepEqual(inner.body, kPolicy);
    }
  });

  test("every answer carries fresh message ids on both layers; replay repeats only the inner one", async () => {
    const first = await open((await post(kPath)).reply);
    const second = await open((await post(kPath)).reply);
    const replay = await open((await post(kPath, { behaviour: { mode: "replay" } })).reply);
    const ids = [first.outer.message_id, first.inner.message_id, second.outer.message_id, second.inner.message_id, replay.outer.message_id];
    assert.equal(new Set(ids).size, ids.length);
    assert.deepEqual(replay.innerEnvelope, second.innerEnvelope);
  });

  test("revision switches", async () => {
    const cases = [
      [{ mode: "equal" }, { known_revision: 3 }, (p) => assert.deepEqual(p, kPolicy)],
      [{ mode: "lower" }, { known_revision: 3 }, (p) => assert.equal(p.revision, 2)],
      [{ mode: "higher" }, { known_revision: 3 }, (p) => assert.equal(p.revision, 4)],
      [{ mode: "newer_than_known" }, { known_revision: 7 }, (p) => assert.equal(p.revision, 8)],
      [{ mode: "newer_than_known" }, { known_revision: null }, (p) => assert.equal(p.revision, 1)],
      [{ mode: "conflicting" }, { known_revision: 3 }, (p) => {
        assert.equal(p.revision, 3);
        assert.notEqual(p.gateways[0].priority, 10);
        assert.notEqual(p.gateways[0].priority, 20);
        assert.deepEqual(p.gateways[1], kPolicy.gateways[1]);
      }],
      [{ mode: "policy", policy: { schema_version: 1, revision: 9, gateways: [] } }, { known_revision: 0 }, (p) => assert.equal(p.revision, 9)],
    ];
    for (const [behaviour, payload, check] of cases) {
      const { inner } = await open((await post(kPath, { behaviour, payload })).reply);
      check(inner.body);
    }
    assert.equal(kPolicy.revision, 3, "the state's policy is not modified");
  });

  test("failure switches", async () => {
    let r = await post(kPath, { behaviour: { mode: "no_content" } });
    assert.deepEqual([r.reply.status, r.reply.body], [204, ""]);

    const o = await open((await post(kPath, { behaviour: { mode: "signed_status", signed_status: 404 } })).reply);
    assert.equal(o.outer.body.status, 404);

    const expired = await open((await post(kPath, { behaviour: { mode: "expired" } })).reply);
    assert.ok(expired.inner.expires_at_ms < Date.now());
    assert.ok(expired.outer.expires_at_ms > Date.now());

    const other = await open((await post(kPath, { behaviour: { mode: "wrong_device" } })).reply);
    assert.deepEqual([other.inner.device_id, other.outer.device_id], ["other-device", kDevice]);

    const kind = await open((await post(kPath, { behaviour: { mode: "wrong_kind" } })).reply);
    assert.equal(kind.inner.kind, "agent_policy");

    r = await post(kPath, { state: {} });
    assert.equal(r.reply.status, 503);
    assert.match(r.ctx.record.note, /serves no Gateway policy until one is set: the agent stays on its bootstrap Gateway/);
  });

  test("request faults are refused", async () => {
    const cases = [
      [{ payload: { known_revision: -1 } }, /unsigned integer/],
      [{ payload: { known_revision: 1.5 } }, /unsigned integer/],
      [{ payload: { known_revision: 0, extra: 1 } }, /payload keys/],
      [{ payload: {} }, /payload keys/],
      [{ deviceId: "device-2" }, /path is for device-1/],
    ];
    for (const [options, error] of cases) {
      await assert.rejects(post(kPath, options), error);
    }
  });
});

describe("the test route that sets the served policy", () => {
  // The test route's handler on a context of its own: {reply, state}.
  function setPolicy(body, { host = "127.0.0.1:8443", state = {} } = {}) {
    const path = "/__test/gateway-policy";
    const found = router.match("POST", path);
    const headers = host === null ? {} : { host };
    const ctx = { method: "POST", path, params: {}, headers, body: Buffer.from(body), behaviour: {}, state, record: {} };
    return { reply: found.route.handler(ctx), state };
  }

  test("without candidates it names the control plane as the request reached it, and the route then serves that", async () => {
    const { reply, state } = setPolicy("");
    const want = {
      schema_version: 1, revision: 1,
      gateways: [{ id: "test-control-plane", public_url: "https://127.0.0.1:8443", priority: 100, enabled: true }],
    };
    assert.deepEqual([reply.status, reply.json], [200, want]);
    const { inner } = await open((await post(kPath, { state })).reply);
    assert.deepEqual(inner.body, want);
  });

  test("a revision and candidates of the caller's are taken as they are; bad bodies are refused", () => {
    const given = [{ id: "x", public_url: "https://x.example", priority: 1, enabled: false }];
    assert.deepEqual(setPolicy(JSON.stringify({ revision: 7, gateways: given })).reply.json,
      { schema_version: 1, revision: 7, gateways: given });
    const state = { gateway_policy: kPolicy };
    const cases = [
      ["[]", /not an object/],
      ["{", /not JSON/],
      ['{"revision":0}', /positive integer/],
      ['{"revision":"2"}', /positive integer/],
      ['{"gateways":{}}', /not an array/],
      ['{"gateway":[]}', /unknown members gateway/],
    ];
    for (const [body, error] of cases) {
      assert.throws(() => setPolicy(body, { state }), error, body);
      assert.equal(state.gateway_policy, kPolicy, `${body} leaves the served policy`);
    }
    assert.throws(() => setPolicy("{}", { host: null }), /names no Host/);
  });

  describe("on the running control plane", () => {
    let server;
    before(async () => {
      server = await startServer("cp-gateway-policy-");
    });
    after(() => server.stop());

    test("the candidate is the origin the ready line announces", async () => {
      const res = await call(server, "POST", "/__test/gateway-policy", {});
      assert.equal(res.status, 200);
      assert.deepEqual(res.json.gateways.map((g) => g.public_url), [server.info.origin]);
      const state = await call(server, "GET", "/__control/state");
      assert.deepEqual(state.json.gateway_policy, res.json);
    });
  });
});
