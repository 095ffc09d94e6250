import { test } from "node:test";
import assert from "node:assert/strict";

import { adminInfo, initAdmin, verifyEnvelope } from "../admin.mjs";
import { identityRecordText, provisionInstallation } from "../lib/provision.mjs";

const info = { origin: "https://127.0.0.1:4443" };

function environmentMap(list) {
  return new Map(list.map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]));
}

test("provisioned installation binds record, environment and descriptor to one device", async () => {
  await initAdmin();
  const p = await provisionInstallation(info, { data_directory: "/data", heartbeat_interval_seconds: 10 });
  const admin = adminInfo();
  assert.match(p.entity_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(p.device_id, p.entity_id);
  assert.equal(p.record.admin_signing_fingerprint, admin.admin_signing_fingerprint);
  assert.match(p.record.admin_signing_fingerprint, /^[0-9A-F]{64}$/);
  assert.equal(p.record.state, "active");
  assert.equal("legacy_device_id" in p.record, false);
  assert.equal(p.files["device-identity.json"], identityRecordText(p.record));
  assert.deepEqual(Object.keys(JSON.parse(p.files["device-identity.json"])), [
    "schema_version", "entity_id", "agent_id", "server_origin", "admin_signing_key_id",
    "admin_signing_fingerprint", "admin_hpke_key_id", "device_key_reference", "state",
  ]);
  const env = environmentMap(p.environment);
  assert.equal(env.get("OSTREL_CONTROL_ENDPOINT"), "https://127.0.0.1:4443/api/v2/agents/heartbeat");
  assert.equal(env.get("OSTREL_DATA_DIRECTORY"), "/data");
  assert.equal(env.get("OSTREL_HEARTBEAT_INTERVAL_SECONDS"), "10");
  const envelope = JSON.parse(Buffer.from(env.get("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64"), "base64").toString("utf8"));
  const payload = verifyEnvelope(envelope);
  assert.equal(payload.device_id, p.device_id);
  assert.equal(payload.kind, "key_descriptor");
  assert.deepEqual(payload.body, {
    admin_hpke_key_id: admin.admin_hpke_key_id,
    admin_hpke_public_key: admin.admin_hpke_public_key,
  });
});

test("provisioning options shape the faults tests ask for", async () => {
  await initAdmin();
  const p = await provisionInstallation(info, {
    device_id: "legacy-7",
    state: "retirement_pending",
    fingerprint_case: "lower",
    descriptor: { device_id: "someone-else", ttl_ms: 1000 },
    environment: { OSTREL_AGENT_ID: null, OSTREL_CAPTURE_BACKEND: "gdi" },
  });
  assert.equal(p.record.legacy_device_id, "legacy-7");
  assert.equal(p.record.state, "retirement_pending");
  assert.match(p.record.admin_signing_fingerprint, /^[0-9a-f]{64}$/);
  const env = environmentMap(p.environment);
  assert.equal(env.has("OSTREL_AGENT_ID"), false);
  assert.equal(env.get("OSTREL_CAPTURE_BACKEND"), "gdi");
  const payload = verifyEnvelope(JSON.parse(Buffer.from(p.descriptor_b64, "base64").toString("utf8")));
  assert.equal(payload.device_id, "someone-else");
  assert.equal(payload.expires_at_ms - payload.issued_at_ms, 1000);
  await assert.rejects(provisionInstallation(info, { state: "retired" }));
});
