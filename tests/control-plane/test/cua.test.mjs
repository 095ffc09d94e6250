import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

describe("computer-use routes", () => {
  const device = "dev-cua-1";
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-cua-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => {
    server.stop();
  });

  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });

  test("a run is a device-mode cua.run grant answered with its result and the authorize calls", async () => {
    const request = { bridge_id: "0f8fad5b-d9cb-469f-a165-70867728950e", max_elements: 8 };
    const running = call(server, "POST", "/__test/cua/run", { device_id: device, request, authorize: [true, false] });

    // The agent's side: poll, authorize twice, post the result.
    const next = `/api/v2/agents/${device}/agent-operations/next`;
    let polled;
    for (let i = 0; i < 50 && polled?.status !== 200; i += 1) {
      polled = await call(server, "POST", next, await sealed(next, { request_id: "00112233445566778899aabbccddeeff" }));
    }
    assert.equal(polled.status, 200);
    const payload = JSON.parse(agent.verifySigned(JSON.parse(await agent.openBase(key, polled.json)), {
      signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id,
    }));
    const grant = payload.body;
    assert.equal(grant.tool, "cua.run");
    assert.equal(grant.access_mode, "device");
    assert.deepEqual(grant.arguments, request);
    const op = grant.operation_id;
    const binding = { session_id: grant.session_id, payload_digest: grant.payload_digest };
    const auth = `/api/v2/agents/${device}/agent-operations/${op}/authorize`;
    await call(server, "POST", auth, await sealed(auth, binding));
    await call(server, "POST", auth, await sealed(auth, binding));
    const posted = `/api/v2/agents/${device}/agent-operations/${op}/result`;
    const document = { ...binding, status: "failed", result: { error: "driver_unavailable" } };
    await call(server, "POST", posted, await sealed(posted, document));

    const answer = await running;
    assert.equal(answer.status, 200);
    assert.equal(answer.json.operation_id, op);
    assert.equal(answer.json.polled, true);
    assert.equal(answer.json.authorize_calls, 2);
    assert.deepEqual(answer.json.result, document);
  });

  test("a run nobody polls answers without a result when its wait is over", async () => {
    const answer = await call(server, "POST", "/__test/cua/run", {
      device_id: device, request: { bridge_id: "0f8fad5b-d9cb-469f-a165-70867728950e" }, wait_ms: 100,
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.json.result, null);
    assert.equal(answer.json.polled, false);
  });

  test("a room needs the device's media signaling connection", async () => {
    const answer = await call(server, "POST", "/__test/cua/room", { device_id: device, wait_ms: 100 });
    assert.notEqual(answer.status, 200);
  });
});
