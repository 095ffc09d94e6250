// Provisioning fixtures: the files and service environment that the
// installation tool leaves behind for one device, built from this control
// plane's origin and Admin keys. C++ tests lay them out with
// ostrel::testing::provisioned_install (tests/support/provisioned_install.hpp).

import { randomBytes, randomUUID } from "node:crypto";
import { adminInfo, keyDescriptorB64 } from "../admin.mjs";

export const kIdentityRecordFile = "device-identity.json";
export const kEnrollmentTokenFile = "enrollment-token.txt";
export const kDeviceKeyReference = "agent-hpke-key.json";
export const kDefaultDataDirectory = "C:\\ProgramData\\OstrelControl\\Agent";
export const kIdentityStates = ["pending", "active", "retirement_pending"];

// Printable ASCII with a lowercase and an uppercase letter, a digit and a
// symbol: the installer's enrollment-token shape.
export function freshEnrollmentToken() {
  return `Ek-${randomBytes(12).toString("base64url")}a7Z!`;
}

// The record as the agent writes it: two-blank indentation, keys in record
// order, no legacy_device_id when absent, no final line feed.
export function identityRecordText(record) {
  const ordered = {
    schema_version: record.schema_version ?? 1,
    entity_id: record.entity_id,
    agent_id: record.agent_id,
    server_origin: record.server_origin,
    admin_signing_key_id: record.admin_signing_key_id,
    admin_signing_fingerprint: record.admin_signing_fingerprint,
    admin_hpke_key_id: record.admin_hpke_key_id,
    device_key_reference: record.device_key_reference ?? kDeviceKeyReference,
    state: record.state,
  };
  if (record.legacy_device_id !== undefined && record.legacy_device_id !== null) {
    ordered.legacy_device_id = record.legacy_device_id;
  }
  return JSON.stringify(ordered, null, 2);
}

// Descriptor options from a request: {ttl_ms, expired, not_yet_valid,
// device_id (sign for another device), kind, tamper}.
export async function descriptorFor(deviceId, d = {}) {
  const payload = {};
  if (d.ttl_ms !== undefined) payload.ttlMs = Number(d.ttl_ms);
  if (d.expired) payload.expired = true;
  if (d.not_yet_valid) payload.notYetValid = true;
  const options = { payload };
  if (d.kind !== undefined) options.kind = d.kind;
  if (d.tamper) options.sign = { tamperSignature: true };
  return keyDescriptorB64(d.device_id ?? deviceId, options);
}

// Options (all optional):
//   origin, api_route ("/api/v2" or ""), entity_id, device_id (differs from
//   the entity id: recorded as legacy_device_id), agent_id, state,
//   data_directory, fingerprint_case ("upper" | "lower"), enrollment_token,
//   descriptor {...descriptorFor}, heartbeat_interval_seconds,
//   frame_control_endpoint, environment {NAME: value|null} (added, or
//   removed with null), omit_identity_record, record_server_origin (the
//   record alone names another origin).
// Returns {device_id, entity_id, record, files: {name: text}, environment:
// ["NAME=value", ...], descriptor_b64}.
export async function provisionInstallation(appInfo, o = {}) {
  const admin = adminInfo();
  const origin = o.origin ?? appInfo.origin;
  const apiRoute = o.api_route ?? "/api/v2";
  const entityId = o.entity_id ?? randomUUID();
  const deviceId = o.device_id ?? entityId;
  const state = o.state ?? "active";
  if (!kIdentityStates.includes(state)) throw new Error(`unknown identity state ${JSON.stringify(state)}`);

  let fingerprint = admin.admin_signing_fingerprint;
  if (o.fingerprint_case === "lower") fingerprint = fingerprint.toLowerCase();
  const record = {
    schema_version: 1,
    entity_id: entityId,
    agent_id: o.agent_id ?? "ostrel-test-agent",
    server_origin: o.record_server_origin ?? origin,
    admin_signing_key_id: admin.admin_signing_key_id,
    admin_signing_fingerprint: fingerprint,
    admin_hpke_key_id: admin.admin_hpke_key_id,
    device_key_reference: kDeviceKeyReference,
    state,
    legacy_device_id: deviceId === entityId ? undefined : deviceId,
  };

  const descriptor = await descriptorFor(deviceId, o.descriptor ?? {});
  const env = new Map([
    ["OSTREL_CONTROL_ENDPOINT", `${origin}${apiRoute}/agents/heartbeat`],
    ["OSTREL_DEVICE_ID", deviceId],
    ["OSTREL_AGENT_ID", record.agent_id],
    ["OSTREL_ADMIN_SIGNING_KEY_ID", admin.admin_signing_key_id],
    ["OSTREL_ADMIN_SIGNING_PUBLIC_KEY", admin.admin_signing_public_key],
    ["OSTREL_ADMIN_HPKE_KEY_ID", admin.admin_hpke_key_id],
    ["OSTREL_ADMIN_HPKE_PUBLIC_KEY", admin.admin_hpke_public_key],
    ["OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", descriptor],
    ["OSTREL_DATA_DIRECTORY", o.data_directory ?? kDefaultDataDirectory],
  ]);
  if (o.frame_control_endpoint !== undefined) env.set("OSTREL_FRAME_CONTROL_ENDPOINT", o.frame_control_endpoint);
  if (o.heartbeat_interval_seconds !== undefined) {
    env.set("OSTREL_HEARTBEAT_INTERVAL_SECONDS", String(o.heartbeat_interval_seconds));
  }
  for (const [name, value] of Object.entries(o.environment ?? {})) {
    if (value === null) env.delete(name);
    else env.set(name, String(value));
  }

  const files = { [kEnrollmentTokenFile]: o.enrollment_token ?? freshEnrollmentToken() };
  if (!o.omit_identity_record) files[kIdentityRecordFile] = identityRecordText(record);
  return {
    device_id: deviceId,
    entity_id: entityId,
    record: JSON.parse(identityRecordText(record)),
    files,
    environment: [...env].map(([name, value]) => `${name}=${value}`),
    descriptor_b64: descriptor,
  };
}

export function registerProvision(app) {
  // Body: the options of provisionInstallation.
  app.control.post("/__control/provision", async ({ json }) => {
    if (json !== undefined && json !== null && (typeof json !== "object" || Array.isArray(json))) {
      return { status: 400, json: { error: "options must be an object" } };
    }
    try {
      return { status: 200, json: await provisionInstallation(app.info, json ?? {}) };
    } catch (err) {
      return { status: 400, json: { error: err.message } };
    }
  });
}
