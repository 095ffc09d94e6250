import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerPerformance, { sampleProblem } from "../routes/performance.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerPerformance(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "device-1";
const kPath = `/api/v2/agents/${kDevice}/performance`;

const good = () => ({
  boot_id: "0f8fad5b-d9cb-469f-a165-70867728950e", cpu_percent: 12.5, current_user: "CORP\\ada",
  disks: [{ free_bytes: 10, mount: "C:", total_bytes: 20 }], memory_available_bytes: 1, memory_total_bytes: 2,
  sampled_at_ms: 1700000000000, sequence: 1, user_state: "InteractiveUser",
});

async function post({ behaviour = {}, payload = good(), path = kPath } = {}) {
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId: kDevice, method: "POST", path, payload,
  });
  const found = router.match("POST", path);
  const ctx = {
    method: "POST", path, params: found.params, headers: { "content-type": "application/json" },
    body: Buffer.from(JSON.stringify(sealed)), behaviour, state: { agent_public_key: agentKey.publicKeyB64 }, record: {},
  };
  return found.route.handler(ctx);
}

async function signedStatus(envelope, path = kPath) {
  const bytes = await agent.openResponse(agentKey, envelope, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  return JSON.parse(agent.verifySigned(JSON.parse(bytes.toString()), {
    signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id,
  }).toString()).body.status;
}

describe("performance route", () => {
  test("accepts a sample on both API routes and answers the switches", async () => {
    for (const path of [kPath, `/agents/${kDevice}/performance`]) {
      const reply = await post({ path });
      assert.equal(reply.status, 200);
      assert.equal(await signedStatus(reply.json, path), 200);
    }
    assert.deepEqual(await post({ behaviour: { mode: "no_content" } }), { status: 204, body: "" });
    assert.deepEqual(await post({ behaviour: { mode: "empty" } }), { status: 200, body: "" });
    assert.equal(await signedStatus((await post({ behaviour: { mode: "signed_status", signed_status: 403 } })).json), 403);
  });

  test("refuses samples outside the bounds", async () => {
    const cases = [
      [(s) => { s.sequence = 0; }, "sequence"],
      [(s) => { s.boot_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, "boot_id"],
      [(s) => { s.cpu_percent = 100.5; }, "cpu_percent"],
      [(s) => { s.memory_available_bytes = 3; }, "memory"],
      [(s) => { s.disks = Array.from({ length: 17 }, () => ({ free_bytes: 0, mount: "C:", total_bytes: 0 })); }, "disks"],
      [(s) => { s.disks[0].free_bytes = 21; }, "disk sizes"],
      [(s) => { s.user_state = "NoUserOrLogin"; }, "current_user"],
      [(s) => { s.current_user = "a\\b\\c"; }, "current_user"],
      [(s) => { delete s.disks; }, "keys"],
      [(s) => { s.user_state = "SecureDesktop"; s.current_user = null; }, "user_state"],
    ];
    for (const [change, word] of cases) {
      const sample = good();
      change(sample);
      assert.match(sampleProblem(sample) ?? "", new RegExp(word), JSON.stringify(sample));
      await assert.rejects(post({ payload: sample }), /performance sample refused/);
    }
    assert.equal(sampleProblem({ ...good(), cpu_percent: null, current_user: null, disks: null }), null);
  });
});
