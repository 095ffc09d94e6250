import { test } from "node:test";
import assert from "node:assert/strict";

import { adminInfo, initAdmin, strangerSigningInfo, verifyEnvelope } from "../admin.mjs";
import { adminIdentityBundle } from "../routes/installer.mjs";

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
