import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerHeartbeat from "../routes/heartbeat.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerHeartbeat(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "0b6f3c1e-8d2a-4f5b-9c7d-1e2f3a4b5c6d";
const payload = (extra = {}) => ({
  device_id: kDevice, entity_id: kDevice, state: "online", inventory: { hostname: "pc-1" }, user_state: "Unknown", ...extra,
});

async function post(path, { behaviour = {}, state = {}, body, token = "tok-1" } = {}) {
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId: kDevice, token, method: "POST", path, payload: body ?? payload(),
  });
  const found = router.match("POST", path);
  const ctx = {
    method: "POST", path, headers: { "content-type": "application/json" }, body: Buffer.from(JSON.stringify(sealed)),
    behaviour, state: { agent_public_key: agentKey.publicKeyB64, ...state }, record: {},
  };
  const reply = await found.route.handler(ctx);
  return { reply, ctx };
}

// The signed document inside a sealed reply: {payload, body}.
async function openReply(reply, path) {
  const bytes = await agent.openResponse(agentKey, reply.json, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  const signed = JSON.parse(bytes.toString());
  const p = JSON.parse(agent.verifySigned(signed, { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id }).toString());
  return { payload: p, body: Buffer.from(p.body.body_b64, "base64url").toString() };
}

describe("heartbeat route", () => {
  test("both routes open the request, record it and answer with a sealed {}", async () => {
    for (const path of ["/api/v2/agents/heartbeat", "/agents/heartbeat"]) {
      const body = path.startsWith("/api/v2") ? payload() : payload({ entity_id: undefined });
      if (!path.startsWith("/api/v2")) delete body.entity_id;
      const { reply, ctx } = await post(path, { body });
      assert.equal(reply.status, 200, path);
      assert.deepEqual(ctx.record.opened.payload, body);
      const opened = await openReply(reply, path);
      assert.equal(opened.payload.kind, "http_response");
      assert.deepEqual([opened.payload.body.method, opened.payload.body.path, opened.payload.body.status], ["POST", path, 200]);
      assert.equal(opened.body, "{}");
    }
  });

  test("payload shape faults are refused", async () => {
    const cases = [
      ["/agents/heartbeat", payload(), /legacy heartbeat carries/],
      ["/api/v2/agents/heartbeat", { state: "online", device_id: kDevice, inventory: {}, user_state: "Unknown" }, /keys are/],
      ["/api/v2/agents/heartbeat", payload({ state: "offline" }), /not online/],
    ];
    for (const [path, body, error] of cases) {
      await assert.rejects(post(path, { body }), error);
    }
  });

  test("switches shape the answer", async () => {
    const path = "/api/v2/agents/heartbeat";
    const sync = { entity_id: kDevice, agent_id: "agent-7" };
    let r = await post(path, { behaviour: { mode: "reply", identity_sync: sync } });
    assert.deepEqual(JSON.parse((await openReply(r.reply, path)).body), { identity_sync: sync });
    r = await post(path, { state: { identity_sync: sync } });
    assert.deepEqual(JSON.parse((await openReply(r.reply, path)).body), { identity_sync: sync });
    r = await post(path, { behaviour: { mode: "reply", reply_body: "", signed_status: 500, transport_status: 201 } });
    assert.equal(r.reply.status, 201);
    const o = await openReply(r.reply, path);
    assert.equal(o.payload.body.status, 500);
    assert.equal(o.body, "");
    r = await post(path, { behaviour: { mode: "reply", faults: { signedPath: "/elsewhere" } } });
    assert.equal((await openReply(r.reply, path)).payload.body.path, "/elsewhere");
    r = await post(path, { behaviour: { mode: "empty" } });
    assert.deepEqual([r.reply.status, r.reply.body], [204, ""]);
    r = await post(path, { behaviour: { mode: "unauthorized" } });
    assert.equal(r.reply.status, 401);
  });

  test("a known agent token is enforced", async () => {
    const path = "/api/v2/agents/heartbeat";
    assert.equal((await post(path, { state: { agent_token: "tok-1" } })).reply.status, 200);
    assert.equal((await post(path, { state: { agent_token: "tok-2" } })).reply.status, 401);
  });
});
