import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import { resultProblems } from "../routes/remote_commands.mjs";
import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

describe("result documents", () => {
  const good = { status: "completed", exit_code: 0, stdout: "", stderr: "", output_truncated: false };
  const cases = [
    ["a completed result", good, []],
    ["a null exit code", { ...good, status: "cancelled", exit_code: null }, []],
    ["a sixth member", { ...good, extra: 1 }, ["unexpected member extra"]],
    ["a missing member", { status: "failed", exit_code: 1, stdout: "", stderr: "" }, ["missing member output_truncated", "output_truncated"]],
    ["an unknown status", { ...good, status: "done" }, ["status"]],
    ["an exit code beyond 32 bits", { ...good, exit_code: 2 ** 31 }, ["exit_code"]],
    ["output over the limit", { ...good, stdout: "é".repeat(32769) }, ["stdout over 65536 bytes"]],
  ];
  for (const [name, doc, problems] of cases) test(name, () => assert.deepEqual(resultProblems(doc), problems));
});

describe("remote command routes", () => {
  const device = "dev-cmd-1";
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-cmd-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => server.stop());

  const next = `/api/v2/agents/${device}/remote-commands/next`;
  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const pollWith = async (requestId) => call(server, "POST", next, await sealed(next, { request_id: requestId }));
  // The payload text as the agent decrypts and verifies it.
  const payloadOf = async (envelope) =>
    agent.verifySigned(JSON.parse(await agent.openBase(key, envelope)), {
      signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id,
    }).toString();

  test("idle, then a grant bound to the poll with its result attempts recorded", async () => {
    assert.equal((await pollWith("00".repeat(16))).status, 204);
    const queued = await call(server, "POST", "/__test/remote-commands/queue", { command: "Get-Date", timeout_seconds: 5, result: [500, 500, 200] });
    const id = queued.json.id;
    const requestId = "0123456789abcdef0123456789abcdef";
    const polled = await pollWith(requestId);
    assert.equal(polled.status, 200);
    assert.equal(polled.json.kind, "remote_command");
    assert.equal(polled.json.device_id, device);
    const payload = JSON.parse(await payloadOf(polled.json));
    assert.equal(payload.kind, "remote_command");
    assert.equal("session_id" in payload, false);
    assert.deepEqual(Object.keys(payload.body), ["id", "device_id", "command", "timeout_seconds", "issued_at_ms", "expires_at_ms", "poll_request_id"]);
    assert.equal(payload.body.poll_request_id, requestId);
    assert.equal(payload.body.expires_at_ms, payload.body.issued_at_ms + 5000 + 60000);
    assert.ok(payload.body.expires_at_ms <= payload.expires_at_ms);

    const path = `/api/v2/agents/${device}/remote-commands/${id}/result`;
    const doc = { status: "completed", exit_code: 0, stdout: "ok", stderr: "", output_truncated: false };
    const statuses = [];
    for (let i = 0; i < 3; i += 1) {
      const reply = await call(server, "POST", path, await sealed(path, doc));
      const opened = JSON.parse(await agent.openResponse(key, reply.json, { adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path }));
      statuses.push(JSON.parse(agent.verifySigned(opened, { signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id })).body.status);
    }
    assert.deepEqual(statuses, [500, 500, 200]);
    const state = await call(server, "GET", `/__test/remote-commands/${id}`);
    assert.deepEqual(state.json.results.map((r) => r.accepted), [false, false, true]);
    assert.deepEqual(state.json.results[2].document, doc);
    assert.deepEqual(state.json.results[2].problems, []);
  });

  test("faults: a stale echo, a session id, an outliving grant, a repeated member", async () => {
    const plans = [
      { command: "a", faults: { stale_poll_id: true } },
      { command: "b", faults: { payload_session_id: "s-1" } },
      { command: "c", faults: { grant_outlives_payload: true, hpke_kind: "agent_operation" } },
      { command: "d", faults: { duplicate_member: { name: "command", value: "Remove-Item" } } },
    ];
    for (const plan of plans) await call(server, "POST", "/__test/remote-commands/queue", plan);
    const first = await pollWith("11".repeat(16));
    assert.equal(JSON.parse(await payloadOf(first.json)).body.poll_request_id, "0123456789abcdef0123456789abcdef");
    const second = JSON.parse(await payloadOf((await pollWith("22".repeat(16))).json));
    assert.equal(second.session_id, "s-1");
    const third = (await pollWith("33".repeat(16))).json;
    assert.equal(third.kind, "agent_operation");
    const outliving = JSON.parse(await payloadOf(third));
    assert.equal(outliving.expires_at_ms, outliving.body.expires_at_ms - 1);
    const text = await payloadOf((await pollWith("44".repeat(16))).json);
    assert.match(text, /"body":\{"command":"Remove-Item","id":/);
    assert.equal(JSON.parse(text).body.command, "d", "a JavaScript reader keeps the last one");
  });
});
