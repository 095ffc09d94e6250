import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerAgentPolicy from "../routes/agent_policy.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerAgentPolicy(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "device-1";
const kPath = `/api/v2/agents/${kDevice}/policy`;
const kStatusPath = `${kPath}/status`;
const kPolicy = {
  schema_version: 1,
  defaults_version: 1,
  revision: 4,
  effective: {
    gateway: null,
    tray: { mode: "enabled" },
    console: { allow_login_input: false, allow_secure_desktop_input: false },
    remote_support: { require_local_confirmation: true, show_session_window_when_tray_active: false },
    ai_sessions: { max_session_ttl_seconds: 3600 },
  },
};

async function post(path, { behaviour = {}, state = { agent_policy: kPolicy }, payload = {}, deviceId = kDevice } = {}) {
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

async function openOuter(reply, path = kPath) {
  const bytes = await agent.openResponse(agentKey, reply.json, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  return JSON.parse(agent.verifySigned(JSON.parse(bytes.toString()), signing()).toString());
}

async function open(reply, path = kPath) {
  const outer = await openOuter(reply, path);
  const inner = JSON.parse(agent.verifySigned(JSON.parse(Buffer.from(outer.body.body_b64, "base64url").toString()), signing()).toString());
  return { outer, inner };
}

describe("agent policy route", () => {
  test("both API routes answer the state's policy in an inner agent_policy envelope", async () => {
    for (const path of [kPath, `/agents/${kDevice}/policy`]) {
      const { reply, ctx } = await post(path);
      assert.equal(reply.status, 200, path);
      assert.deepEqual(ctx.record.opened.payload, {});
      const { outer, inner } = await open(reply, path);
      assert.equal(outer.body.status, 200);
      assert.equal(inner.kind, "agent_policy");
      assert.equal(inner.device_id, kDevice);
      assert.equal(inner.session_id, undefined);
      assert.equal(inner.expires_at_ms - inner.issued_at_ms, 60_000);
      assert.deepEqual(inner.body, kPolicy);
    }
  });

  test("modes change the inner document", async () => {
    const cases = [
      [{ mode: "lower" }, (i) => assert.equal(i.body.revision, 3)],
      [{ mode: "higher" }, (i) => assert.equal(i.body.revision, 5)],
      [{ mode: "conflicting" }, (i) => {
        assert.equal(i.body.revision, 4);
        assert.equal(i.body.effective.console.allow_login_input, true);
      }],
      [{ mode: "policy", policy: { ...kPolicy, revision: 9 } }, (i) => assert.equal(i.body.revision, 9)],
      [{ mode: "lease_too_long" }, (i) => assert.equal(i.expires_at_ms - i.issued_at_ms, 120_001)],
      [{ mode: "expired" }, (i) => assert.ok(i.expires_at_ms < Date.now())],
      [{ mode: "session_id" }, (i) => assert.equal(i.session_id, "session-1")],
      [{ mode: "wrong_device" }, (i) => assert.equal(i.device_id, "other-device")],
      [{ mode: "wrong_kind" }, (i) => assert.equal(i.kind, "gateway_policy")],
    ];
    for (const [behaviour, check] of cases) {
      const { reply } = await post(kPath, { behaviour });
      check((await open(reply)).inner);
    }
    assert.deepEqual(kPolicy.revision, 4, "the state's policy is not changed");
  });

  test("signed status, empty body and a replayed outer message id", async () => {
    const signedStatus = await post(kPath, { behaviour: { mode: "signed_status" } });
    assert.equal((await openOuter(signedStatus.reply)).body.status, 201);

    const empty = await post(kPath, { behaviour: { mode: "empty_body" } });
    assert.deepEqual(empty.reply, { status: 204, body: "" });

    const first = await openOuter((await post(kPath)).reply);
    const replayed = await openOuter((await post(kPath, { behaviour: { mode: "replay_outer" } })).reply);
    assert.equal(replayed.message_id, first.message_id);
    const fresh = await openOuter((await post(kPath)).reply);
    assert.notEqual(fresh.message_id, first.message_id);
  });

  test("refusals: no policy in the state, a payload other than {}, another device's path", async () => {
    assert.equal((await post(kPath, { state: {} })).reply.status, 503);
    await assert.rejects(post(kPath, { payload: { known_revision: 0 } }), /payload is not \{\}/);
    await assert.rejects(post(kPath, { deviceId: "device-2" }), /path is for device-1/);
  });
});

describe("agent policy status route", () => {
  test("the opened report is recorded and answered with a sealed 2xx", async () => {
    const report = { schema_version: 1, desired_revision: 4, status: "pending" };
    const { reply, ctx } = await post(kStatusPath, { payload: report });
    assert.deepEqual(ctx.record.opened.payload, report);
    assert.equal((await openOuter(reply, kStatusPath)).body.status, 200);
    const refused = await post(kStatusPath, { payload: report, behaviour: { mode: "signed_status" } });
    assert.equal((await openOuter(refused.reply, kStatusPath)).body.status, 500);
  });
});
