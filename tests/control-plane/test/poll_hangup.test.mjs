import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

// An order handed to a poll the agent hung up on (its time-out came while the
// route was still at work) must come again on the next poll, ahead of later
// orders, bound to that poll.
describe("poll routes re-offer an order whose answer never reached the agent", () => {
  const device = "dev-hangup-1";
  const hungPollId = "0123456789abcdef0123456789abcdef";
  const nextPollId = "fedcba9876543210fedcba9876543210";
  let server;
  let key;
  before(async () => {
    server = await startServer("cp-hangup-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
  });
  after(() => server.stop());

  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const payloadOf = async (envelope) => JSON.parse(agent.verifySigned(JSON.parse(await agent.openBase(key, envelope)), {
    signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id,
  }));
  const queued = async (path, body) => (await call(server, "POST", path, body)).json;

  // [name, poll path below the device, poll payload for a request id, queue
  //  one order -> its id, the id in a delivered body, whether the body names
  //  the poll it answers]
  const routes = [
    ["agent operations", "agent-operations/next", (id) => ({ request_id: id }),
      async () => (await queued("/__test/operations/queue", { tool: "registry.lookup", arguments: {} })).operation_id,
      (body) => body.operation_id, true],
    ["remote commands", "remote-commands/next", (id) => ({ request_id: id }),
      async () => (await queued("/__test/remote-commands/queue", { command: "Get-Date" })).id,
      (body) => body.id, true],
    ["input commands", "commands/next", () => null,
      async () => {
        const id = `key-${Math.random().toString(16).slice(2)}`;
        await queued("/__test/input-commands/queue", { device_id: device, command: { id, input: { type: "key", virtual_key: 65, pressed: true } } });
        return id;
      },
      (body) => body.id, false],
  ];

  for (const [name, tail, pollPayload, queueOne, idOf, bound] of routes) {
    test(name, async () => {
      const path = `/api/v2/agents/${device}/${tail}`;
      const route = `POST /api/v2/agents/:device/${tail}`;
      const first = await queueOne();
      const second = await queueOne();
      await call(server, "POST", "/__control/script", { route, behaviours: [{ delay_ms: 500 }] });
      const log = `/__control/requests?route=${encodeURIComponent(route)}`;
      const seen = (await call(server, "GET", log)).json.requests.length;
      const entries = async () => (await call(server, "GET", log)).json.requests.slice(seen);
      const until = async (check) => {
        for (let i = 0; i < 600 && !check(await entries()); i++) await new Promise((r) => setTimeout(r, 50));
      };

      // The poll that gives up once the server has its request.
      const gone = request({ host: "127.0.0.1", port: server.info.port, method: "POST", path, ca: server.ca,
        agent: false, headers: { "content-type": "application/json" } });
      gone.on("error", () => {});
      gone.end(JSON.stringify(await sealed(path, pollPayload(hungPollId))));
      await until((e) => e.length > 0);
      gone.destroy();
      await until((e) => e[0]?.status === "undelivered");
      assert.equal((await entries())[0]?.status, "undelivered");

      for (const expected of [first, second]) {
        const again = await call(server, "POST", path, await sealed(path, pollPayload(nextPollId)));
        assert.equal(again.status, 200);
        const { body } = await payloadOf(again.json);
        assert.equal(idOf(body), expected);
        if (bound) assert.equal(body.poll_request_id, nextPollId);
      }
      assert.equal((await call(server, "POST", path, await sealed(path, pollPayload(nextPollId)))).status, 204);
    });
  }
});
