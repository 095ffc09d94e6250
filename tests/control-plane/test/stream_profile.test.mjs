import { test, describe, before } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { Router } from "../lib/router.mjs";
import registerStreamProfile from "../routes/stream_profile.mjs";
import * as agent from "../testsupport/agent.mjs";

let keys;
let agentKey;
const router = new Router();
registerStreamProfile(router);

before(async () => {
  keys = await admin.initAdmin();
  agentKey = await agent.makeAgentKey();
});

const kDevice = "device-1";
const kPath = `/api/v2/agents/${kDevice}/stream-profile`;

async function post({ behaviour = {}, state = {}, payload = null, deviceId = kDevice, path = kPath } = {}) {
  const sealed = await agent.sealRequest(agentKey, {
    adminHpkePublicKey: keys.admin_hpke_public_key, adminHpkeKeyId: keys.admin_hpke_key_id,
    deviceId, method: "POST", path, payload,
  });
  const found = router.match("POST", path);
  const ctx = {
    method: "POST", path, params: found.params, headers: { "content-type": "application/json" },
    body: Buffer.from(JSON.stringify(sealed)), behaviour, state: { agent_public_key: agentKey.publicKeyB64, ...state }, record: {},
  };
  return found.route.handler(ctx);
}

// The signed status and body, opened as the agent does.
async function open(envelope, path = kPath) {
  const bytes = await agent.openResponse(agentKey, envelope, { adminHpkePublicKey: keys.admin_hpke_public_key, method: "POST", path });
  const signed = JSON.parse(agent.verifySigned(JSON.parse(bytes.toString()), {
    signingPublicKey: keys.admin_signing_public_key, signingKeyId: keys.admin_signing_key_id,
  }).toString());
  return { status: signed.body.status, body: Buffer.from(signed.body.body_b64, "base64url").toString() };
}

describe("stream profile route", () => {
  test("answers the state's profile with its keyframe request id on both API routes", async () => {
    for (const path of [kPath, `/agents/${kDevice}/stream-profile`]) {
      const reply = await post({ path, state: { keyframe_request_id: 4 } });
      assert.equal(reply.status, 200);
      const { status, body } = await open(reply.json, path);
      assert.equal(status, 200);
      assert.deepEqual(JSON.parse(body), {
        max_width: 1280, max_height: 800, max_fps: 30, codec: "h264", target_bitrate_bps: 2000000,
        adaptive_bitrate: true, keyframe_request_id: 4,
      });
    }
  });

  test("switches change the codec, the keyframe id and the statuses", async () => {
    const jpeg = JSON.parse((await open((await post({ behaviour: { mode: "codec", codec: "jpeg" } })).json)).body);
    assert.equal(jpeg.codec, "jpeg");
    const keyed = JSON.parse((await open((await post({ behaviour: { mode: "keyframe", keyframe_request_id: 9 } })).json)).body);
    assert.equal(keyed.keyframe_request_id, 9);
    const empty = await post({ behaviour: { mode: "no_content" } });
    assert.equal(empty.status, 204);
    assert.equal(empty.body, "");
    const mismatch = await post({ behaviour: { mode: "status_mismatch" } });
    assert.equal(mismatch.status, 200);
    assert.equal((await open(mismatch.json)).status, 204);
  });

  test("sizes the reply above the limit or exactly as asked", async () => {
    const big = await post({ behaviour: { mode: "oversized" } });
    assert.ok(JSON.stringify(big.json).length > 65536);
    const exact = await post({ behaviour: { mode: "exact_size", bytes: 65536 } });
    assert.equal(exact.body.length, 65536);
    assert.equal((await open(JSON.parse(exact.body))).status, 200);
  });

  test("refuses a payload other than null and a path for another device", async () => {
    await assert.rejects(post({ payload: {} }), /not null/);
    await assert.rejects(post({ deviceId: "device-2" }), /path is for device-1/);
  });
});
