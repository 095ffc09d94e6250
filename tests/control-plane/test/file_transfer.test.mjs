import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

describe("file transfer routes", () => {
  const device = "dev-ft-1";
  const next = `/api/v2/agents/${device}/file-transfers/next`;
  const ice = `/api/v2/agents/${device}/file-transfers/webrtc/config`;
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-ft-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => server.stop());

  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const signing = () => ({ signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id });
  // The signed status and the body text of a sealed answer.
  const opened = async (path, answer) => {
    const plain = await agent.openResponse(key, answer.json, { adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path });
    const body = JSON.parse(agent.verifySigned(JSON.parse(plain), signing()).toString()).body;
    return { status: body.status, text: agent.unb64(body.body_b64).toString() };
  };
  const poll = async () => call(server, "POST", next, await sealed(next, null));
  const script = (route, behaviours) => call(server, "POST", "/__control/script", { route, behaviours });
  const pollRoute = "POST /api/v2/agents/:device_id/file-transfers/next";

  test("queued grants come once each in order; idle is a bare 204 unless asked otherwise", async () => {
    assert.equal((await poll()).status, 204);
    const first = (await call(server, "POST", "/__test/file-transfer/grant", { device_id: device })).json;
    const second = (await call(server, "POST", "/__test/file-transfer/grant", { device_id: device, transfer_id: "t-2", ttl_ms: 5000 })).json;
    assert.match(first.transfer_id, /^ft-[0-9a-f]{16}$/);
    assert.equal(second.device_id, device);
    for (const want of [first, second]) {
      const answer = await poll();
      assert.equal(answer.status, 200);
      assert.deepEqual(JSON.parse((await opened(next, answer)).text), want);
    }
    assert.equal((await poll()).status, 204);
    await script(pollRoute, [{ mode: "null" }, { mode: "empty" }, { mode: "grant", grant: { device_id: "other" } }]);
    assert.equal((await opened(next, await poll())).text, "null");
    assert.equal((await opened(next, await poll())).text, "");
    assert.equal(JSON.parse((await opened(next, await poll())).text).device_id, "other");
  });

  test("a grant kept in place comes again; a poll with a payload is refused", async () => {
    const kept = (await call(server, "POST", "/__test/file-transfer/grant", { device_id: device })).json;
    await script(pollRoute, [{ mode: "grant", keep: true }]);
    assert.deepEqual(JSON.parse((await opened(next, await poll())).text), kept);
    assert.deepEqual(JSON.parse((await opened(next, await poll())).text), kept);
    assert.equal((await call(server, "POST", next, await sealed(next, { x: 1 }))).status, 400);
  });

  test("the ICE route wants {transfer_id} and answers the state's servers", async () => {
    await call(server, "POST", "/__control/state", { ice_servers: [{ urls: "stun:s:1" }] });
    const answer = await call(server, "POST", ice, await sealed(ice, { transfer_id: "t-1" }));
    assert.deepEqual(JSON.parse((await opened(ice, answer)).text), { ice_servers: [{ urls: "stun:s:1" }] });
    assert.equal((await call(server, "POST", ice, await sealed(ice, { session_id: "t-1" }))).status, 400);
  });

  test("a minted constraint names the transfer as its operation and takes bent members", async () => {
    const transfer = "0123456789abcdef0123456789abcdef";
    const { json } = await call(server, "POST", "/__test/file-transfer/constraint", {
      transfer_id: transfer, file_id: "0123456789abcdef0123456789abcdef", path: "D:\\a", size: 3, sha256: "ab".repeat(32),
      set: { overwrite: true },
    });
    assert.equal(json.operation_id, transfer);
    assert.match(json.session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(json.direction, "upload");
    assert.equal(json.overwrite, true);
    assert.ok(json.expires_at_ms > Date.now());
  });
});
