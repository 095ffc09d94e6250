import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";


const start = () => startServer("cp-input-");

describe("input command routes", () => {
  const device = "dev-input-1";
  const next = `/api/v2/agents/${device}/commands/next`;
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

  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const signing = () => ({ signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id });
  const payloadOf = async (envelope) => JSON.parse(agent.verifySigned(JSON.parse(await agent.openBase(key, envelope)), signing()));
  const queue = (entry) => call(server, "POST", "/__test/input-commands/queue", { device_id: device, ...entry });
  const input = { type: "key", virtual_key: 65, pressed: true };

  test("a device's commands come one per poll, then 204; a redelivery is the same envelope", async () => {
    assert.equal((await call(server, "POST", next, await sealed(next, null))).status, 204);
    await queue({ command: { id: "cmd-1", input } });
    await queue({ redeliver: true });
    const first = await call(server, "POST", next, await sealed(next, null));
    assert.equal(first.status, 200);
    assert.equal(first.json.kind, "command");
    assert.equal(first.json.device_id, device);
    const payload = await payloadOf(first.json);
    assert.equal(payload.kind, "command");
    assert.equal(payload.session_id, "session-1");
    assert.deepEqual(Object.keys(payload.body), ["id", "session_id", "device_id", "expires_at_ms", "input"]);
    assert.equal(payload.body.expires_at_ms, payload.expires_at_ms);
    assert.deepEqual(payload.body.input, input);
    const again = await call(server, "POST", next, await sealed(next, null));
    assert.deepEqual(again.json, first.json);
    assert.equal((await call(server, "POST", next, await sealed(next, null))).status, 204);
    const other = `/api/v2/agents/dev-other/commands/next`;
    const wrong = await call(server, "POST", other, await sealed(other, null));
    assert.equal(wrong.status, 400, "the path must name the sealed device");
  });

  test("faults shape the envelope and the payload", async () => {
    await queue({ command: { id: "cmd-2", input }, faults: { envelope_kind: "session_grant", omit_session_id: true } });
    const grant = await call(server, "POST", next, await sealed(next, null));
    assert.equal(grant.json.kind, "session_grant");
    await queue({ command: { id: "cmd-3", input, expires_at_ms: Date.now() + 5000 }, faults: { payload_expires_delta_ms: 7 } });
    const skewed = await payloadOf((await call(server, "POST", next, await sealed(next, null))).json);
    assert.equal(skewed.expires_at_ms, skewed.body.expires_at_ms + 7);
    await queue({ command: { id: "cmd-4", input }, faults: { body: '{"id":"a","id":"b"}' } });
    const raw = (await call(server, "POST", next, await sealed(next, null))).json;
    const text = Buffer.from(JSON.parse(await agent.openBase(key, raw)).payload_b64, "base64url").toString();
    assert.match(text, /"body":\{"id":"a","id":"b"\}\}$/);
  });

  test("acknowledgements are recorded and answered sealed, or as scripted", async () => {
    const path = `/api/v2/agents/${device}/sessions/session-1/commands/cmd-1/ack`;
    const ack = { command_id: "cmd-1", session_id: "session-1", result: "injected", reason: null };
    const reply = await call(server, "POST", path, await sealed(path, ack));
    assert.equal(reply.status, 200);
    const opened = JSON.parse(agent.verifySigned(JSON.parse(await agent.openResponse(key, reply.json, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path })), signing()));
    assert.equal(opened.body.status, 200);
    await call(server, "POST", "/__control/script", {
      route: "POST /api/v2/agents/:device/sessions/:session/commands/:command/ack",
      behaviours: [{ mode: "signed_status", signed_status: 409 }, { mode: "raw_204" }, { status: 500 }],
    });
    const conflict = await call(server, "POST", path, await sealed(path, ack));
    const inner = JSON.parse(agent.verifySigned(JSON.parse(await agent.openResponse(key, conflict.json, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path })), signing()));
    assert.equal(inner.body.status, 409);
    assert.equal((await call(server, "POST", path, await sealed(path, ack))).status, 204);
    assert.equal((await call(server, "POST", path, await sealed(path, ack))).status, 500);
    const state = await call(server, "GET", "/__test/input-commands");
    assert.equal(state.json.acks.length, 3, "the pipeline's 500 never reached the route");
    assert.deepEqual(state.json.acks[0], { device_id: device, session_id: "session-1", command_id: "cmd-1", payload: ack });
    assert.ok(state.json.polls[device] >= 1);
  });
});
