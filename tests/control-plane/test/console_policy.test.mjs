import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerConsolePolicy, { consoleView } from "../routes/console_policy.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerConsolePolicy(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "device-1";
const kPath = `/api/v2/agents/${kDevice}/console-policy`;
const kStatusPath = `${kPath}/status`;
const kEventsPath = `/api/v2/agents/${kDevice}/desktop-events`;
const kAgentPolicy = admin.buildAgentPolicy({ revision: 6, console: { allow_login_input: true } });
const kReport = {
  schema_version: 1, desired_revision: 6, applied_revision: 6, allow_login_input: true,
  allow_secure_desktop_input: false, effective_login_input: true, effective_secure_desktop_input: false,
  secure_desktop_reason: "admin_denied", applied_at_ms: 1_700_000_000_000,
};
const kEvent = {
  event_id: "0f8fad5b-d9cb-469f-a165-70867728950e", session_id: "media-session-1", generation: 2,
  operator_connection_id: 1, state: "desktop", input_available: true, occurred_at_ms: 1_700_000_000_000,
};

async function post(path, { behaviour = {}, state = {}, payload = {}, deviceId = kDevice } = {}) {
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId, method: "POST", path, payload,
  });
  const found = router.match("POST", path);
  state.agent_public_key = agentKey.publicKeyB64;
  const ctx = {
    method: "POST", path, params: found.params, headers: { "content-type": "application/json" },
    body: Buffer.from(JSON.stringify(sealed)), behaviour, state, record: {},
  };
  return { reply: await found.route.handler(ctx), ctx };
}

function call(method, path, state, body) {
  const found = router.match(method, path.split("?")[0]);
  const query = Object.fromEntries(new URL(path, "http://x").searchParams);
  return found.route.handler({ method, path, query, params: found.params, body: Buffer.from(body ? JSON.stringify(body) : ""), behaviour: {}, state, record: {} });
}

const signing = () => ({ signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id });

async function openOuter(reply, path) {
  const bytes = await agent.openResponse(agentKey, reply.json, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  return JSON.parse(agent.verifySigned(JSON.parse(bytes.toString()), signing()).toString());
}

async function inner(reply, path = kPath) {
  const outer = await openOuter(reply, path);
  return { status: outer.body.status, payload: JSON.parse(agent.verifySigned(JSON.parse(Buffer.from(outer.body.body_b64, "base64url").toString()), signing()).toString()) };
}

describe("console policy route", () => {
  test("serves the test's policy, else the one the Agent policy implies, else 503; on both API routes", async () => {
    const fromAgent = await post(kPath, { state: { agent_policy: kAgentPolicy } });
    const { status, payload } = await inner(fromAgent.reply);
    assert.equal(status, 200);
    assert.equal(payload.kind, "console_policy");
    assert.equal(payload.device_id, kDevice);
    assert.equal(payload.session_id, undefined);
    assert.equal(payload.expires_at_ms - payload.issued_at_ms, 60_000);
    assert.deepEqual(payload.body, { schema_version: 1, revision: 6, allow_login_input: true, allow_secure_desktop_input: false });

    const state = { agent_policy: kAgentPolicy };
    call("POST", "/__test/console-policy", state, { revision: 9, allow_secure_desktop_input: true });
    for (const path of [kPath, `/agents/${kDevice}/console-policy`]) {
      const set = await post(path, { state });
      assert.deepEqual((await inner(set.reply, path)).payload.body,
        { schema_version: 1, revision: 9, allow_login_input: false, allow_secure_desktop_input: true });
    }
    assert.deepEqual(call("POST", "/__test/console-policy", state, { clear: true }).json.source, "agent_policy");

    assert.equal((await post(kPath)).reply.status, 503);
  });

  test("modes bend the inner document", async () => {
    const cases = [
      [{ mode: "lower" }, (i) => assert.equal(i.payload.body.revision, 5)],
      [{ mode: "conflicting" }, (i) => {
        assert.equal(i.payload.body.revision, 6);
        assert.equal(i.payload.body.allow_login_input, false);
      }],
      [{ mode: "lease_too_long" }, (i) => assert.equal(i.payload.expires_at_ms - i.payload.issued_at_ms, 120_001)],
      [{ mode: "expired" }, (i) => assert.ok(i.payload.expires_at_ms < Date.now())],
      [{ mode: "session_id" }, (i) => assert.equal(i.payload.session_id, "session-1")],
      [{ mode: "wrong_kind" }, (i) => assert.equal(i.payload.kind, "agent_policy")],
      [{ mode: "signed_status" }, (i) => assert.equal(i.status, 404)],
    ];
    for (const [behaviour, check] of cases) {
      const { reply } = await post(kPath, { behaviour, state: { agent_policy: kAgentPolicy } });
      check(await inner(reply));
    }
  });

  test("refusals: a payload other than {}, another device's path, a policy out of range", async () => {
    const state = { agent_policy: kAgentPolicy };
    await assert.rejects(post(kPath, { state, payload: { known_revision: 1 } }), /members/);
    await assert.rejects(post(kPath, { state, deviceId: "device-2" }), /path is for device-1/);
    assert.throws(() => call("POST", "/__test/console-policy", state, { revision: 0 }), /out of range/);
    assert.throws(() => call("POST", "/__test/console-policy", state, { revision: 2, allow_login_input: "yes" }), /not a boolean/);
  });
});

describe("console policy status and desktop event routes", () => {
  test("a well-formed report and event are recorded, answered with a sealed 200 or the scripted refusal", async () => {
    const state = {};
    const report = await post(kStatusPath, { state, payload: kReport });
    assert.equal((await openOuter(report.reply, kStatusPath)).body.status, 200);
    const event = await post(kEventsPath, { state, payload: kEvent });
    assert.equal((await openOuter(event.reply, kEventsPath)).body.status, 200);
    const refused = await post(kEventsPath, { state, payload: kEvent, behaviour: { mode: "signed_status" } });
    assert.equal((await openOuter(refused.reply, kEventsPath)).body.status, 409);
    const failed = await post(kStatusPath, { state, payload: kReport, behaviour: { mode: "signed_status" } });
    assert.equal((await openOuter(failed.reply, kStatusPath)).body.status, 500);

    const reports = call("GET", "/__test/console-policy", state).json.status_reports;
    assert.deepEqual(reports.map((r) => [r.device_id, r.report]), [[kDevice, kReport], [kDevice, kReport]]);
    assert.equal(call("GET", "/__test/desktop-events", state).json.events.length, 2);
    assert.equal(call("GET", "/__test/desktop-events?device_id=other", state).json.events.length, 0);

    const view = consoleView(state, kDevice);
    assert.deepEqual(view.last_status_report.report, kReport);
    assert.deepEqual(view.events.map((e) => e.event), [kEvent, kEvent]);
  });

  test("a report or an event that breaks the shape is refused and not recorded", async () => {
    const reports = [
      { ...kReport, extra: 1 },
      { ...kReport, schema_version: 2 },
      { ...kReport, applied_revision: 5 },
      { ...kReport, desired_revision: 0, applied_revision: 0 },
      { ...kReport, secure_desktop_reason: "maybe" },
      { ...kReport, effective_secure_desktop_input: true },
      { ...kReport, effective_login_input: 1 },
    ];
    const events = [
      { ...kEvent, event_id: "0F8FAD5B-D9CB-469F-A165-70867728950E" },
      { ...kEvent, event_id: "0f8fad5b-d9cb-169f-a165-70867728950e" },
      { ...kEvent, session_id: "" },
      { ...kEvent, generation: 0 },
      { ...kEvent, operator_connection_id: 2 ** 53 },
      { ...kEvent, input_available: "true" },
      { ...kEvent, occurred_at_ms: -1 },
      (({ state: _, ...rest }) => rest)(kEvent),
    ];
    const state = {};
    for (const payload of reports) await assert.rejects(post(kStatusPath, { state, payload }), /invalid|members/, JSON.stringify(payload));
    for (const payload of events) await assert.rejects(post(kEventsPath, { state, payload }), /invalid|members/, JSON.stringify(payload));
    assert.deepEqual(call("GET", "/__test/console-policy", state).json.status_reports, []);
    assert.deepEqual(call("GET", "/__test/desktop-events", state).json.events, []);
  });
});
