import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

describe("support grant minter and Agent policies", () => {
  const device = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  let server;
  before(async () => {
    server = await startServer("cp-support-");
  });
  after(() => server.stop());

  const signing = () => ({ signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id });
  const mint = (body) => call(server, "POST", "/__test/support/grant", { device_id: device, ...body });
  const payloadOf = (envelope) => JSON.parse(agent.verifySigned(envelope, signing()).toString());

  test("an Agent policy with remote-support and console components", async () => {
    const set = await call(server, "POST", "/__test/agent-policy", {
      revision: 7,
      remote_support: { require_local_confirmation: true },
      console: { allow_login_input: true },
    });
    assert.equal(set.status, 200);
    assert.deepEqual(set.json.effective.remote_support, { require_local_confirmation: true, show_session_window_when_tray_active: false });
    assert.deepEqual(set.json.effective.console, { allow_login_input: true, allow_secure_desktop_input: false });
    assert.equal(set.json.effective.gateway, null);
    const state = await call(server, "GET", "/__control/state");
    assert.equal(state.json.agent_policy.revision, 7);
  });

  test("a grant is a signed support_control payload for the room and the policy in force", async () => {
    const r = await mint({ grant: { room_id: "room-a", media_session_id: "offer-9", operator_connection_id: 42 } });
    assert.equal(r.status, 200);
    const payload = payloadOf(r.json.envelope);
    assert.equal(payload.kind, "support_control");
    assert.equal(payload.device_id, device);
    assert.equal(payload.session_id, "room-a");
    assert.equal(payload.expires_at_ms, payload.body.expires_at_ms);
    assert.deepEqual(payload.body, r.json.grant);
    assert.equal(payload.body.controller_session_id, "offer-9");
    assert.equal(payload.body.controller_connection_id, "42");
    assert.equal(payload.body.policy_revision, 7);
    assert.equal(payload.body.require_local_confirmation, true);
    assert.deepEqual([payload.body.epoch, payload.body.grant_revision], [1, 1]);
  });

  test("epochs and revisions follow the room; replays are byte for byte", async () => {
    const second = await mint({ grant: { room_id: "room-a", grant_revision: "next" } });
    assert.deepEqual([second.json.grant.epoch, second.json.grant.grant_revision], [1, 2]);
    const third = await mint({ grant: { room_id: "room-a", epoch: "next", grant_revision: 1, controller_kind: "ai" } });
    assert.deepEqual([third.json.grant.epoch, third.json.grant.grant_revision], [2, 1]);
    assert.match(third.json.grant.ai_bridge_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const replay = await mint({ replay: true });
    assert.deepEqual(replay.json.envelope, third.json.envelope);
    const fourth = await mint({ grant: { room_id: "room-a", grant_revision: "next", controller_kind: "ai" } });
    assert.equal(fourth.json.grant.ai_bridge_id, third.json.grant.ai_bridge_id, "the room keeps its bridge");
    const other = await mint({ grant: { room_id: "room-b", controller_kind: "ai" } });
    assert.notEqual(other.json.grant.ai_bridge_id, third.json.grant.ai_bridge_id);
    const none = await mint({ grant: { room_id: "room-a", controller_kind: "none", grant_revision: "next" } });
    assert.equal(none.json.grant.controller_session_id, null);
    assert.equal(none.json.grant.controller_connection_id, null);
    const listed = await call(server, "GET", "/__test/support/grants");
    assert.deepEqual(listed.json.minted.filter((m) => m.room_id === "room-a").map((m) => [m.epoch, m.grant_revision]),
                     [[1, 1], [1, 2], [2, 1], [2, 2], [2, 3]]);
  });

  test("faults of the payload around the grant", async () => {
    const kind = payloadOf((await mint({ faults: { kind: "support_control " } })).json.envelope);
    assert.equal(kind.kind, "support_control ");
    const noSession = payloadOf((await mint({ faults: { omit_session_id: true } })).json.envelope);
    assert.equal("session_id" in noSession, false);
    const noBody = payloadOf((await mint({ faults: { omit_body: true } })).json.envelope);
    assert.equal("body" in noBody, false);
    const raw = await mint({ faults: { body: '{"epoch":1,"epoch":2}' } });
    assert.match(agent.verifySigned(raw.json.envelope, signing()).toString(), /"body":\{"epoch":1,"epoch":2\}\}$/);
    const longer = payloadOf((await mint({ payload: { expiresAtMs: Date.now() + 700_000 } })).json.envelope);
    assert.ok(longer.expires_at_ms > longer.body.expires_at_ms);
    assert.equal((await mint({ grant: { epoch: "later" } })).status >= 400, true);
  });
});
