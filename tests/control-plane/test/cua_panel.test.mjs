import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";

import { cuaPanelScript, panelRequest } from "../lib/cua_panel.mjs";
import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

const bridge = "0f8fad5b-d9cb-469f-a165-70867728950e";
const context = "ab".repeat(32);
const target = { pid: 4242, window_id: 77 };
const base = { bridge_id: bridge, target: null, context_id: null, steps: [], delivery_mode: "background", max_elements: 128, timeout_ms: 10000 };

describe("the computer-use panel's form", () => {
  test("becomes the request the agent reads", () => {
    const cases = [
      ["a window list", { bridge_id: bridge }, base],
      ["a window's elements (numbers as the page's inputs hold them)", { bridge_id: bridge, target: { pid: "4242", window_id: "77" } },
        { ...base, target }],
      ["steps of each kind", {
        bridge_id: bridge, target, context_id: context, delivery_mode: "foreground", timeout_ms: "15000",
        steps: [
          { action: "set_value", role: "Edit", name: "Name:", value: "Ada", key: "ENTER", expect: "" },
          { action: "click", role: "Button", name: "Greet", value: "ignored", expect: "Hello, Ada" },
          { action: "press_key", role: "", name: "", key: "TAB", expect: null },
          { action: "press_key", role: "Edit", name: "Name:", key: "ENTER", expect: "Hello" },
          { action: "set_value", role: "Edit", name: "Name:", value: "", expect: "" },
        ],
      }, {
        ...base, target, context_id: context, delivery_mode: "foreground", timeout_ms: 15000,
        steps: [
          { action: "set_value", selector: { role: "Edit", name: "Name:" }, value: "Ada", expect: null },
          { action: "click", selector: { role: "Button", name: "Greet" }, expect: { text: "Hello, Ada" } },
          { action: "press_key", selector: null, key: "TAB", expect: null },
          { action: "press_key", selector: { role: "Edit", name: "Name:" }, key: "ENTER", expect: { text: "Hello" } },
          { action: "set_value", selector: { role: "Edit", name: "Name:" }, value: "", expect: null },
        ],
      }],
      ["an empty context id and timeout as none", { bridge_id: bridge, target, context_id: "", timeout_ms: "" }, { ...base, target }],
      ["a context id in capitals", { bridge_id: bridge, target, context_id: context.toUpperCase() },
        { ...base, target, context_id: context.toUpperCase() }],
    ];
    for (const [what, form, request] of cases) {
      const built = panelRequest(form);
      assert.deepEqual(built, request, what);
      assert.deepEqual(Object.keys(built), Object.keys(base), `${what}: the agent's key order`);
    }
  });

  test("that the agent would drop says why instead", () => {
    const step = (s) => ({ bridge_id: bridge, target, context_id: context, steps: [s] });
    const click = { action: "click", role: "Button", name: "Greet" };
    const cases = [
      [{}, /no AI room/],
      [{ bridge_id: bridge.toUpperCase() }, /no AI room/],
      [{ bridge_id: "0f8fad5b-d9cb-169f-a165-70867728950e" }, /no AI room/],
      [{ bridge_id: bridge, steps: [click] }, /picked window and its context id/],
      [{ bridge_id: bridge, target, steps: [click] }, /picked window and its context id/],
      [{ bridge_id: bridge, target, context_id: `${context.slice(1)}g` }, /context id/],
      [{ bridge_id: bridge, target, context_id: context.slice(2) }, /context id/],
      [{ bridge_id: bridge, target: { pid: 0, window_id: 1 } }, /pid/],
      [{ bridge_id: bridge, target: { pid: 2 ** 32, window_id: 1 } }, /pid/],
      [{ bridge_id: bridge, target: { pid: 1, window_id: 2 ** 53 } }, /window id/],
      [{ bridge_id: bridge, target: { pid: "12abc", window_id: 1 } }, /pid/],
      [{ bridge_id: bridge, timeout_ms: 99 }, /timeout/],
      [{ bridge_id: bridge, timeout_ms: "30001" }, /timeout/],
      [{ bridge_id: bridge, timeout_ms: 1000.5 }, /timeout/],
      [{ bridge_id: bridge, delivery_mode: "Foreground" }, /delivery mode/],
      [{ ...step(click), steps: Array(17).fill(click) }, /more than 16 steps/],
      [step({ action: "double_click", role: "Button", name: "Greet" }), /step 1: the action/],
      [step({ action: "set_value", role: "Button", name: "Greet", value: "x" }), /set_value needs the role Edit/],
      [step({ action: "set_value", role: "edit", name: "Name:", value: "x" }), /step 1: the role "edit"/],
      [step({ action: "click", role: "Text", name: "Hello" }), /the role "Text" is none of/],
      [step({ action: "click", role: "Button", name: "" }), /the name is empty/],
      [step({ action: "click", role: "Button", name: "x".repeat(129) }), /the name is longer than 128 bytes/],
      [step({ action: "click", role: "Button", name: "é".repeat(65) }), /the name is longer than 128 bytes/],
      [step({ action: "click", role: "Button", name: "Gr\u0085eet" }), /control character/],
      [step({ action: "set_value", role: "Edit", name: "Name:", value: "a\tb" }), /the value holds a control character/],
      [step({ action: "press_key", key: "RETURN" }), /the key is none of/],
      [step({ action: "press_key", role: "Edit", name: "", key: "ENTER" }), /the name is empty/],
      [step({ ...click, expect: "x".repeat(129) }), /expected text is longer/],
    ];
    for (const [form, why] of cases) {
      assert.throws(() => panelRequest(form), why, JSON.stringify(form).slice(0, 120));
    }
  });

  test("script compiles", () => {
    assert.doesNotThrow(() => new Function(cuaPanelScript));
  });
});

describe("the computer-use panel's routes", () => {
  const device = "dev-cua-panel-1";
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-cua-panel-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => {
    server.stop();
  });

  const panel = async (route, body) => {
    const r = await fetch(`${server.info.operator_origin}/operator/cua/${route}?device_id=${device}`, {
      method: "POST", headers: { "content-type": "application/json" }, body: typeof body === "string" ? body : JSON.stringify(body ?? {}),
    });
    return { status: r.status, json: await r.json() };
  };
  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const queued = async () => (await call(server, "GET", "/__test/operations")).json.operations;

  test("the page carries the panel", async () => {
    const page = await (await fetch(`${server.info.operator_origin}/operator`)).text();
    assert.match(page, /<section id="cua"/);
    assert.match(page, /window\.cua = /);
  });

  test("a run queues the form's request as cua.run and answers with the agent's result", async () => {
    const form = { bridge_id: bridge, target, context_id: context,
      steps: [{ action: "set_value", role: "Edit", name: "Name:", value: "Ada" },
              { action: "click", role: "Button", name: "Greet", expect: "Hello, Ada" }] };
    const running = panel("run", form);

    // The agent's side: poll, authorize, post the result.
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
    assert.deepEqual(grant.arguments, panelRequest(form));
    const binding = { session_id: grant.session_id, payload_digest: grant.payload_digest };
    const auth = `/api/v2/agents/${grant.device_id}/agent-operations/${grant.operation_id}/authorize`;
    await call(server, "POST", auth, await sealed(auth, binding));
    const result = { backend: "cua", status: "completed", context_id: context,
      observation: { windows: [], elements: [{ role: "Text", name: "Hello, Ada" }], truncated: false },
      steps: [{ status: "completed", action: "set_value", effect_may_have_committed: true },
              { status: "verified", action: "click", effect_may_have_committed: true }],
      applied_steps: 2, fallback_required: false, effect_may_have_committed: true, error: null };
    const posted = `/api/v2/agents/${grant.device_id}/agent-operations/${grant.operation_id}/result`;
    await call(server, "POST", posted, await sealed(posted, { ...binding, status: "completed", result }));

    const answer = await running;
    assert.equal(answer.status, 200);
    assert.equal(answer.json.operation_id, grant.operation_id);
    assert.equal(answer.json.operation_status, "completed");
    assert.deepEqual(answer.json.result, result);
    assert.deepEqual(answer.json.request, grant.arguments);
    assert.equal(answer.json.polled, true);
  });

  test("a form the agent would drop, or no form at all, queues nothing", async () => {
    const before = (await queued()).length;
    for (const body of [{ bridge_id: bridge, steps: [{ action: "click", role: "Button", name: "Greet" }] }, "{not json", "x".repeat(70000)]) {
      const answer = await panel("run", body);
      assert.equal(answer.status, 400, JSON.stringify(answer.json));
      assert.equal(typeof answer.json.error, "string");
    }
    assert.equal((await queued()).length, before);
  });

  test("a room needs the device's media signaling connection", async () => {
    const answer = await panel("room");
    assert.equal(answer.status, 400);
    assert.match(answer.json.error, /no open media signaling connection/);
  });
});
