import { before, describe, test } from "node:test";
import assert from "node:assert/strict";

import * as admin from "../admin.mjs";
import { adminInfo, initAdmin, strangerSigningInfo, verifyEnvelope } from "../admin.mjs";
import { adminIdentityBundle } from "../routes/installer.mjs";
import { Router } from "../lib/router.mjs";
import registerInstaller from "../routes/installer.mjs";
import registerRegistration from "../routes/registration.mjs";
import * as agent from "../testsupport/agent.mjs";

test("the Admin identity bundle names the Admin keys and a descriptor for the device", async () => {
  await initAdmin();
  const admin = adminInfo();
  const bundle = await adminIdentityBundle("claim-abc");
  assert.deepEqual(Object.keys(bundle), [
    "admin_signing_key_id", "admin_signing_public_key", "admin_hpke_key_id", "admin_hpke_public_key",
    "admin_hpke_descriptor",
  ]);
  assert.equal(bundle.admin_signing_public_key, admin.admin_signing_public_key);
  const payload = verifyEnvelope(bundle.admin_hpke_descriptor);
  assert.equal(payload.device_id, "claim-abc");
  assert.equal(payload.kind, "key_descriptor");
  assert.deepEqual(payload.body, { admin_hpke_key_id: admin.admin_hpke_key_id, admin_hpke_public_key: admin.admin_hpke_public_key });
});

test("the bundle switches shape the faults", async () => {
  await initAdmin();
  const stranger = await adminIdentityBundle("d", { signing: "stranger" });
  assert.equal(stranger.admin_signing_public_key, (await strangerSigningInfo()).admin_signing_public_key);
  verifyEnvelope(stranger.admin_hpke_descriptor, { publicKeyB64: stranger.admin_signing_public_key });
  assert.equal((await adminIdentityBundle("d", { extra_member: true })).extra, true);
  assert.equal((await adminIdentityBundle("d", { array_form: true })).length, 5);
  assert.equal(verifyEnvelope((await adminIdentityBundle("d", { descriptor_device: "e" })).admin_hpke_descriptor).device_id, "e");
  const short = await adminIdentityBundle("d", { hpke_key_bytes: 31 });
  assert.equal(Buffer.from(short.admin_hpke_public_key, "base64url").length, 31);
  assert.equal(verifyEnvelope(short.admin_hpke_descriptor).body.admin_hpke_public_key, short.admin_hpke_public_key);
  assert.match((await adminIdentityBundle("d", { key_id: "padded" })).admin_signing_key_id, /=$/);
  assert.equal("admin_hpke_descriptor" in (await adminIdentityBundle("d", { omit: "admin_hpke_descriptor" })), false);
  const tampered = await adminIdentityBundle("d", { descriptor: "tampered" });
  assert.throws(() => verifyEnvelope(tampered.admin_hpke_descriptor));
});


describe("enrollment claim routes", () => {
  const router = new Router();
  registerInstaller(router);
  registerRegistration(router);
  let keys;
  let agentKey;
  const nonce = "0123456789abcdef0123456789abcdef";
  before(async () => {
    keys = await initAdmin();
    agentKey = await agent.makeAgentKey();
  });
  const request = (extra = {}) => ({ version: 1, claim_nonce: nonce, agent_id: "Lobby PC", enrollment_token: "Ek-abcdefA1!",
    device_public_key_b64: agentKey.publicKeyB64, ...extra });

  async function claim(path, { kind, behaviour = {}, state = {}, plain = request(), deviceId = `claim-${nonce}` } = {}) {
    const envelope = await agent.sealBase(keys.admin_hpke_public_key, keys.admin_hpke_key_id, deviceId,
      kind ?? (path.endsWith("prepare") ? "enrollment_prepare" : "installer_claim"), JSON.stringify(plain));
    const ctx = { method: "POST", path, headers: { "content-type": "application/json" },
      body: Buffer.from(JSON.stringify(envelope)), behaviour, state, record: {} };
    return { reply: await router.match("POST", path).route.handler(ctx), ctx };
  }
  async function signedAnswer(reply) {
    const signed = JSON.parse((await agent.openBase(agentKey, reply.json)).toString());
    return JSON.parse(agent.verifySigned(signed, { signingPublicKey: keys.admin_signing_public_key,
      signingKeyId: keys.admin_signing_key_id }).toString());
  }

  test("both routes answer a sealed, signed assignment that a retry keeps", async () => {
    const state = {};
    const first = await claim("/api/v2/enrollment/prepare", { state });
    assert.deepEqual([first.reply.json.kind, first.reply.json.device_id, first.reply.json.key_id],
      ["enrollment_prepared", `claim-${nonce}`, admin.hpkeKeyId(agentKey.publicKeyB64)]);
    assert.deepEqual(first.ctx.record.opened, request());
    const p = await signedAnswer(first.reply);
    assert.deepEqual([p.kind, p.device_id], ["enrollment_prepare", `claim-${nonce}`]);
    assert.deepEqual(Object.keys(p.body), ["entity_id", "agent_id", "enrollment_ticket", "entity_descriptor", "claim_nonce"]);
    assert.equal(p.body.agent_id, "Lobby PC");
    assert.match(p.body.enrollment_ticket, /^[A-Za-z0-9_-]{43}$/);
    const descriptor = verifyEnvelope(p.body.entity_descriptor);
    assert.deepEqual([descriptor.kind, descriptor.device_id], ["key_descriptor", p.body.entity_id]);
    assert.equal(state.claimed_entities[p.body.entity_id], p.body.enrollment_ticket);

    const again = await signedAnswer((await claim("/api/v2/installer/claims", { state })).reply);
    assert.equal(again.kind, "installer_claim");
    assert.deepEqual([again.body.entity_id, again.body.enrollment_ticket], [p.body.entity_id, p.body.enrollment_ticket]);
    const changed = await signedAnswer((await claim("/api/v2/installer/claims", { state, behaviour: { mode: "claim", changed: true } })).reply);
    assert.notEqual(changed.body.entity_id, p.body.entity_id);
  });

  test("a claimed entity enrolls only with its ticket", async () => {
    const state = {};
    const p = await signedAnswer((await claim("/api/v2/enrollment/prepare", { state })).reply);
    const enroll = async (token) => {
      const envelope = await agent.sealBase(keys.admin_hpke_public_key, keys.admin_hpke_key_id, p.body.entity_id, "enrollment",
        JSON.stringify({ id: p.body.entity_id, name: "pc", metadata: { agent: "ostrel-agent", os: {} },
          enrollment_token: token, e2e_public_key: agentKey.publicKeyB64 }));
      const ctx = { method: "POST", path: "/api/v2/devices", headers: {}, body: Buffer.from(JSON.stringify(envelope)),
        behaviour: {}, state, record: {} };
      return router.match("POST", "/api/v2/devices").route.handler(ctx);
    };
    assert.equal((await enroll("Ek-abcdefA1!")).status, 403);
    assert.equal((await enroll(p.body.enrollment_ticket)).status, 200);
  });

  test("the request is checked and the switches shape the answer", async () => {
    await assert.rejects(claim("/api/v2/enrollment/prepare", { kind: "installer_claim" }), /kind/);
    await assert.rejects(claim("/api/v2/enrollment/prepare", { deviceId: "claim-other" }), /claim id/);
    await assert.rejects(claim("/api/v2/enrollment/prepare", { plain: { ...request(), extra: 1 } }), /keys are/);
    const rejected = await claim("/api/v2/enrollment/prepare", { state: { enrollment_token: "other" } });
    assert.deepEqual([rejected.reply.status, rejected.reply.json], [401, { code: "enrollment-token-rejected" }]);

    const shaped = async (behaviour) => signedAnswer((await claim("/api/v2/enrollment/prepare", { behaviour: { mode: "claim", ...behaviour } })).reply);
    assert.equal((await shaped({ ticket_length: 31 })).body.enrollment_ticket.length, 31);
    assert.equal((await shaped({ agent_id: "other" })).body.agent_id, "other");
    assert.notEqual((await shaped({ signed_for_nonce: "other" })).device_id, `claim-${nonce}`);
    assert.equal(verifyEnvelope((await shaped({ descriptor_device: "claim" })).body.entity_descriptor).device_id, `claim-${nonce}`);
    assert.equal((await shaped({ body: { extra: 1 } })).body.extra, 1);
    const kind = await claim("/api/v2/enrollment/prepare", { behaviour: { mode: "claim", response_kind: "x", faults: { envelopeKeyId: "k" } } });
    assert.deepEqual([kind.reply.json.kind, kind.reply.json.key_id], ["x", "k"]);
    const state = {};
    const dropped = await claim("/api/v2/enrollment/prepare", { state, behaviour: { mode: "claim", drop_after_answer: true } });
    assert.deepEqual(dropped.reply, { drop: true });
    assert.ok(state.claims[nonce].entity_id);
  });
});
