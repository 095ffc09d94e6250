import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerRetirement from "../routes/retirement.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerRetirement(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kEntity = "0b6f3c1e-8d2a-4f5b-9c7d-1e2f3a4b5c6d";
const kPath = `/api/v2/agents/${kEntity}/retirement`;
let requestCounter = 0;

async function retirement({ state, behaviour = {}, payload = { action: "status" }, deviceId = kEntity, path = kPath } = {}) {
  requestCounter += 1;
  const requestId = requestCounter.toString(16).padStart(32, "0");
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId, method: "POST", path, payload, requestId,
  });
  const found = router.match("POST", path);
  const ctx = {
    method: "POST", path, params: found.params, headers: { "content-type": "application/json" },
    body: Buffer.from(JSON.stringify(sealed)), behaviour, state, record: {},
  };
  const reply = await found.route.handler(ctx);
  return { reply, requestId };
}

// The signed payload and the RetirementResponse inside a sealed reply.
async function opened(reply, path = kPath) {
  const bytes = await agent.openResponse(agentKey, reply.json, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  const signed = JSON.parse(bytes.toString());
  const p = JSON.parse(agent.verifySigned(signed, { signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id }).toString());
  return { payload: p, response: JSON.parse(Buffer.from(p.body.body_b64, "base64url").toString()) };
}

function ack(state, body, { behaviour = {}, contentType = "application/json" } = {}) {
  const found = router.match("POST", "/api/v2/retirements/ack");
  return found.route.handler({
    method: "POST", path: "/api/v2/retirements/ack", params: {}, headers: { "content-type": contentType },
    body: Buffer.from(typeof body === "string" ? body : JSON.stringify(body)), behaviour, state, record: {},
  });
}

const freshState = () => ({ agent_public_key: agentKey.publicKeyB64 });

describe("retirement request route", () => {
  test("an active entity is answered with its ids and the echoed request id", async () => {
    const state = { ...freshState(), retirement: { [kEntity]: { status: "active", agent_id: "agent-9" } } };
    const { reply, requestId } = await retirement({ state });
    assert.equal(reply.status, 200);
    const { payload, response } = await opened(reply);
    assert.equal(payload.device_id, kEntity);
    assert.equal(payload.body.status, 200);
    assert.deepEqual(response, { status: "active", request_id: requestId, entity_id: kEntity, agent_id: "agent-9" });
    assert.equal(state.last_retirement_request_id, requestId);
  });

  test("retire marks the entity retired; its operation stays until acknowledged", async () => {
    const state = freshState();
    const first = await opened((await retirement({ state, payload: { action: "retire" } })).reply);
    assert.equal(state.retirement[kEntity].status, "retired");
    const r = first.response;
    assert.deepEqual(Object.keys(r), ["status", "request_id", "entity_id", "wire_device_id", "operation_id", "ack_capability", "ack_expires_at_ms"]);
    assert.equal(r.wire_device_id, kEntity);
    assert.match(r.operation_id, /^[A-Za-z0-9._-]{1,128}$/);
    assert.match(r.ack_capability, /^[A-Za-z0-9._-]{32,512}$/);
    assert.ok(r.ack_expires_at_ms > Date.now() && r.ack_expires_at_ms <= Date.now() + 86_400_000);
    const again = (await opened((await retirement({ state })).reply)).response;
    assert.equal(again.operation_id, r.operation_id);
    assert.equal(again.ack_capability, r.ack_capability);

    const answer = await ack(state, { ack_capability: r.ack_capability, operation_id: r.operation_id });
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.json, { operation_id: r.operation_id, status: "acknowledged" });
    assert.equal(state.retirement_acks.length, 1);
    assert.equal(state.retirement_acks[0].entity_id, kEntity);
    // Repeated: confirmed again, recorded once.
    assert.equal((await ack(state, { ack_capability: r.ack_capability, operation_id: r.operation_id })).status, 200);
    assert.equal(state.retirement_acks.length, 1);
  });

  test("a legacy wire device id must seal the request", async () => {
    const state = { ...freshState(), retirement: { [kEntity]: { status: "retired", wire_device_id: "legacy-7" } } };
    const { response } = await opened((await retirement({ state, deviceId: "legacy-7" })).reply);
    assert.equal(response.wire_device_id, "legacy-7");
    await assert.rejects(retirement({ state }), /sealed for/);
  });

  test("payload faults are refused", async () => {
    for (const payload of [{ action: "Status" }, { action: "status", extra: 1 }, {}, ["status"]]) {
      await assert.rejects(retirement({ state: freshState(), payload }), admin.WireError, JSON.stringify(payload));
    }
  });

  test("switches shape the answer", async () => {
    const retired = () => ({ ...freshState(), retirement: { [kEntity]: { status: "retired" } } });
    const cases = [
      [{ disposition: "gone" }, (r) => assert.equal(r.status, "gone")],
      [{ request_id: "foreign" }, (r, id) => assert.notEqual(r.request_id, id)],
      [{ capability_length: 31 }, (r) => assert.equal(r.ack_capability.length, 31)],
      [{ capability_length: 512 }, (r) => assert.equal(r.ack_capability.length, 512)],
      [{ expires: "now" }, (r) => assert.ok(Math.abs(r.ack_expires_at_ms - Date.now()) < 5000)],
      [{ expires: "day" }, (r) => assert.ok(Math.abs(r.ack_expires_at_ms - Date.now() - 86_400_000) < 5000)],
      [{ expires: "beyond" }, (r) => assert.ok(r.ack_expires_at_ms - Date.now() > 86_400_000)],
      [{ response: { entity_id: "other", operation_id: null } }, (r) => {
        assert.equal(r.entity_id, "other");
        assert.equal("operation_id" in r, false);
      }],
    ];
    for (const [switches, check] of cases) {
      const { reply, requestId } = await retirement({ state: retired(), behaviour: { mode: "retirement", ...switches } });
      check((await opened(reply)).response, requestId);
    }

    const state = retired();
    const { requestId: earlier } = await retirement({ state });
    const stale = await retirement({ state, behaviour: { mode: "retirement", request_id: "stale" } });
    assert.equal((await opened(stale.reply)).response.request_id, earlier);

    const statuses = await retirement({ state, behaviour: { mode: "retirement", signed_status: 500, transport_status: 201 } });
    assert.equal(statuses.reply.status, 201);
    assert.equal((await opened(statuses.reply)).payload.body.status, 500);

    const first = await opened((await retirement({ state })).reply);
    const replayed = await opened((await retirement({ state, behaviour: { mode: "retirement", replay: true } })).reply);
    assert.equal(replayed.payload.message_id, first.payload.message_id);
  });
});

describe("retirement acknowledgement route", () => {
  const seeded = () => ({
    ...freshState(),
    retirement_operations: {
      "op-1": { entity_id: kEntity, ack_capability: "c".repeat(43), ack_expires_at_ms: Date.now() + 60_000, acknowledged_at_ms: null },
      "op-old": { entity_id: kEntity, ack_capability: "c".repeat(43), ack_expires_at_ms: Date.now() - 1, acknowledged_at_ms: null },
    },
  });
  const good = { ack_capability: "c".repeat(43), operation_id: "op-1" };

  test("unknown, wrong or expired capabilities are refused and not recorded", async () => {
    const cases = [
      [{ ...good, operation_id: "op-2" }, 404],
      [{ ...good, ack_capability: "d".repeat(43) }, 403],
      [{ ...good, operation_id: "op-old" }, 410],
    ];
    for (const [body, status] of cases) {
      const state = seeded();
      assert.equal((await ack(state, body)).status, status, JSON.stringify(body));
      assert.equal(state.retirement_acks, undefined);
    }
  });

  test("the body must be exactly the two strings in order, as JSON", async () => {
    const bodies = [
      { operation_id: "op-1", ack_capability: "c".repeat(43) },
      { ...good, extra: 1 },
      { ack_capability: "c".repeat(43), operation_id: 1 },
      "not json",
    ];
    for (const body of bodies) {
      assert.throws(() => ack(seeded(), body), admin.WireError, JSON.stringify(body));
    }
    assert.throws(() => ack(seeded(), good, { contentType: "text/plain" }), /Content-Type/);
  });

  test("switches shape the confirmation", async () => {
    let state = seeded();
    let answer = await ack(state, good, { behaviour: { mode: "ack", operation_id: "op-9", ack_status: "pending", transport_status: 202 } });
    assert.equal(answer.status, 202);
    assert.deepEqual(answer.json, { operation_id: "op-9", status: "pending" });
    state = seeded();
    answer = await ack(state, good, { behaviour: { mode: "ack", no_record: true } });
    assert.equal(answer.status, 200);
    assert.equal(state.retirement_acks, undefined);
  });
});
