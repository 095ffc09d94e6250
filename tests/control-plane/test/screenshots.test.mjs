import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

describe("screenshot routes", () => {
  const device = "dev-shot-1";
  const next = `/api/v2/agents/${device}/screenshots/next`;
  const pollId = "0123456789abcdef0123456789abcdef";
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-shot-");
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
  const order = (entry) => call(server, "POST", "/__test/screenshots/order", { device_id: device, ...entry });
  const polled = async () => call(server, "POST", next, await sealed(next, { request_id: pollId }));

  test("an order comes once, sealed to the agent and signed, echoing the poll id; then 204", async () => {
    assert.equal((await polled()).status, 204);
    const { json: { request_id } } = await order({ order: { max_width: 800, max_height: 600 } });
    const first = await polled();
    assert.equal(first.status, 200);
    assert.equal(first.json.kind, "screenshot_request");
    const payload = await payloadOf(first.json);
    assert.equal(payload.kind, "screenshot_request");
    assert.equal(payload.session_id, undefined);
    assert.deepEqual(Object.keys(payload.body),
      ["request_id", "device_id", "issued_at_ms", "expires_at_ms", "max_width", "max_height", "poll_request_id"]);
    assert.equal(payload.body.request_id, request_id);
    assert.equal(payload.body.poll_request_id, pollId);
    assert.equal(payload.body.max_width, 800);
    assert.ok(payload.body.expires_at_ms > Date.now());
    assert.equal((await polled()).status, 204);
    const stale = await call(server, "POST", next, await sealed(next, { request_id: "not-hex" }));
    assert.equal(stale.status, 400, "a poll must carry a fresh 32-hex id");
  });

  test("an order whose answer the agent hung up on is offered again, ahead of later ones", async () => {
    const route = "POST /api/v2/agents/:device/screenshots/next";
    const { json: { request_id: first } } = await order({});
    const { json: { request_id: second } } = await order({});
    await call(server, "POST", "/__control/script", { route, behaviours: [{ delay_ms: 500 }] });
    const seen = (await call(server, "GET", `/__control/requests?route=${encodeURIComponent(route)}`)).json.requests.length;
    const log = async () =>
      (await call(server, "GET", `/__control/requests?route=${encodeURIComponent(route)}`)).json.requests.slice(seen);
    // The poll that gives up: it hangs up once the server has its request,
    // while the route is still at work.
    const body = JSON.stringify(await sealed(next, { request_id: pollId }));
    const gone = request({ host: "127.0.0.1", port: server.info.port, method: "POST", path: next, ca: server.ca,
      agent: false, headers: { "content-type": "application/json" } });
    gone.on("error", () => {});
    gone.end(body);
    const until = async (check) => {
      for (let i = 0; i < 600 && !check(await log()); i++) await new Promise((r) => setTimeout(r, 50));
    };
    await until((entries) => entries.length > 0);
    gone.destroy();
    await until((entries) => entries[0]?.status === "undelivered");
    assert.equal((await log())[0].status, "undelivered");

    for (const expected of [first, second]) {
      const again = await polled();
      assert.equal(again.status, 200);
      assert.equal((await payloadOf(again.json)).body.request_id, expected);
    }
    assert.equal((await polled()).status, 204);
  });

  test("faults bend the body the agent must refuse", async () => {
    const cases = [
      [{ wrong_poll_id: true }, (b) => assert.notEqual(b.poll_request_id, pollId)],
      [{ omit_poll_request_id: true }, (b) => assert.equal(b.poll_request_id, undefined)],
      [{ device_id: "dev-other" }, (b) => assert.equal(b.device_id, "dev-other")],
      [{ expired: true }, (b) => assert.ok(b.expires_at_ms < Date.now())],
      [{ array_form: true }, (b) => assert.ok(Array.isArray(b) && b.length === 7 && b[6] === pollId)],
    ];
    for (const [faults, check] of cases) {
      await order({ faults });
      const reply = await polled();
      check((await payloadOf(reply.json)).body);
    }
    await order({ order: { request_id: "a/b" } });
    assert.equal((await payloadOf((await polled()).json)).body.request_id, "a/b");
  });

  test("results are kept by request id, pictures checked as JPEG, answered sealed or as scripted", async () => {
    const path = (id) => `/api/v2/agents/${device}/screenshots/${id}/result`;
    const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3]).toString("base64");
    const picture = { request_id: "shot-1", mime_type: "image/jpeg", width: 4, height: 2, image_b64: jpeg };
    const reply = await call(server, "POST", path("shot-1"), await sealed(path("shot-1"), picture));
    assert.equal(reply.status, 200);
    const opened = JSON.parse(agent.verifySigned(JSON.parse(await agent.openResponse(key, reply.json, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path: path("shot-1") })), signing()));
    assert.equal(opened.body.status, 200);
    const kept = await call(server, "GET", "/__test/screenshots/shot-1");
    assert.equal(kept.json.image_b64, jpeg);
    assert.equal(kept.json.jpeg_bytes, 7);

    const png = { ...picture, request_id: "shot-2", image_b64: Buffer.from("\x89PNG").toString("base64") };
    assert.equal((await call(server, "POST", path("shot-2"), await sealed(path("shot-2"), png))).status, 400);
    const mismatch = { request_id: "shot-3", error: "local_confirmation_denied" };
    assert.equal((await call(server, "POST", path("shot-4"), await sealed(path("shot-4"), mismatch))).status, 400);

    await call(server, "POST", "/__control/script", {
      route: "POST /api/v2/agents/:device/screenshots/:request/result",
      behaviours: [{ mode: "signed_status", signed_status: 409 }],
    });
    const refused = await call(server, "POST", path("shot-3"), await sealed(path("shot-3"), mismatch));
    const inner = JSON.parse(agent.verifySigned(JSON.parse(await agent.openResponse(key, refused.json, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path: path("shot-3") })), signing()));
    assert.equal(inner.body.status, 409);
    const state = await call(server, "GET", "/__test/screenshots");
    assert.deepEqual(state.json.results.map((r) => [r.request_id, r.error ?? r.jpeg_bytes]),
      [["shot-1", 7], ["shot-3", "local_confirmation_denied"]]);
    assert.equal((await call(server, "GET", "/__test/screenshots/none")).status, 404);
  });
});
