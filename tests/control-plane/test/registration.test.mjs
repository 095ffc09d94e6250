import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerRegistration from "../routes/registration.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerRegistration(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "dev-legacy-1";
const enrollmentBody = (extra = {}) => ({
  id: kDevice, name: "pc-1", metadata: { agent: "ostrel-agent", os: { family: "Windows", major: 10, minor: 0, build: 1 } },
  enrollment_token: "Ek-abcdefA1!", e2e_public_key: agentKey.publicKeyB64, ...extra,
});

async function post(path, { behaviour = {}, state = {}, body, deviceId = kDevice } = {}) {
  const envelope = await agent.sealBase(keys.admin_hpke_public_key, keys.admin_hpke_key_id, deviceId, "enrollment",
    JSON.stringify(body ?? enrollmentBody()));
  const ctx = { method: "POST", path, headers: {}, body: Buffer.from(JSON.stringify(envelope)), behaviour, state, record: {} };
  const reply = await router.match("POST", path).route.handler(ctx);
  return { reply, ctx };
}

async function openAnswer(reply) {
  const signed = JSON.parse((await agent.openBase(agentKey, reply.json)).toString());
  return JSON.parse(agent.verifySigned(signed, { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id }).toString());
}

describe("registration route", () => {
  test("both routes answer with a signed agent token sealed to the agent key", async () => {
    for (const path of ["/api/v2/devices", "/devices"]) {
      const { reply, ctx } = await post(path);
      assert.equal(reply.status, 200);
      assert.deepEqual(ctx.record.opened, enrollmentBody());
      assert.deepEqual([reply.json.kind, reply.json.device_id, reply.json.key_id],
        ["enrollment_response", kDevice, admin.hpkeKeyId(agentKey.publicKeyB64)]);
      const p = await openAnswer(reply);
      assert.equal(p.kind, "enrollment");
      assert.equal(p.device_id, kDevice);
      assert.match(p.body.agent_token, /^[A-Za-z0-9._-]{32,512}$/);
      assert.equal(ctx.state.agent_token, p.body.agent_token);
      assert.equal(ctx.state.agent_public_key, agentKey.publicKeyB64);
      assert.equal(ctx.state.device_id, kDevice);
    }
  });

  test("body faults are refused", async () => {
    const cases = [
      [enrollmentBody({ id: "other" }), /differs from the envelope/],
      [{ ...enrollmentBody(), name: undefined }, /keys are|lacks/],
      [enrollmentBody({ metadata: { os: {}, agent: "ostrel-agent" } }), /metadata keys/],
      [enrollmentBody({ e2e_public_key: "short" }), /e2e_public_key/],
    ];
    for (const [body, error] of cases) await assert.rejects(post("/api/v2/devices", { body }), error);
  });

  test("refusals and reply switches", async () => {
    assert.equal((await post("/devices", { behaviour: { mode: "refuse" } })).reply.status, 403);
    assert.equal((await post("/devices", { state: { enrollment_token: "other" } })).reply.status, 403);
    let r = await post("/devices", { behaviour: { mode: "reply", agent_token: 7, payload_kind: "session_grant" } });
    let p = await openAnswer(r.reply);
    assert.deepEqual([p.kind, p.body.agent_token], ["session_grant", 7]);
    assert.equal(r.ctx.state.agent_token, undefined);
    r = await post("/devices", { behaviour: { mode: "reply", faults: { envelopeKind: "enrollment" } } });
    assert.equal(r.reply.json.kind, "enrollment");
    r = await post("/devices", { behaviour: { mode: "reply", raw_body: "" } });
    assert.equal(r.reply.body, "");
  });
});
