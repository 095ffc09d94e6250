// Console policy and desktop audit events: the Gateway side of the agent's
// console policy runtime, for the current ("/api/v2") and the legacy ("")
// API route. All three are sealed POSTs (the opened plaintext is kept in
// record.opened); a device id in the path that differs from the sealed one
// is refused (400), and so is a body that breaks the protocol's shape.
//
//   .../agents/:device_id/console-policy          payload exactly {}
//       Default answer: sealed reply, signed status 200, whose body is the
//       compact JSON of an inner SignedEnvelope, kind "console_policy", no
//       session_id, valid for 60 s, body the console policy in force:
//       state.console_policy when a test set one, else the one the Agent
//       policy implies (state.agent_policy's revision and console flags, as
//       the Admin issues both from one setting); 503 without either.
//       Switches (scripted behaviours on this route):
//         {status: 503} / {delay_ms: N} / {drop: true}   handled by the pipeline
//         {mode: "lower"}          revision - 1
//         {mode: "conflicting"}    the same revision, allow_login_input flipped
//         {mode: "lease_too_long"} inner expires_at_ms = issued_at_ms + 120001
//         {mode: "expired"}        the inner envelope has expired
//         {mode: "session_id"}     the inner payload carries a session_id
//         {mode: "wrong_kind", kind?: K}   inner kind K ("agent_policy")
//         {mode: "signed_status", signed_status: N}   signed status N (default 404)
//   .../agents/:device_id/console-policy/status   the status report (nine
//       members), recorded; sealed reply, signed status 200, body {}.
//       Switch: {mode: "signed_status", signed_status: N} (default 500).
//   .../agents/:device_id/desktop-events          one desktop audit event
//       (seven members), recorded; sealed reply, signed status 200, body {}.
//       Switch: {mode: "signed_status", signed_status: N} (default 409: the
//       event names no session the server knows).
//
// Test routes (not sealed, JSON):
//   POST /__test/console-policy   {revision, allow_login_input?,
//        allow_secure_desktop_input?} (flags false unless given) sets the
//        console policy and answers it; {clear: true} goes back to the one
//        the Agent policy implies.
//   GET  /__test/console-policy   {policy (the one served now, or null),
//        source ("set", "agent_policy" or null), status_reports: [{device_id,
//        received_at_ms, report}]} in arrival order
//   GET  /__test/desktop-events   {events: [{device_id, received_at_ms,
//        event}]} in arrival order (?device_id=ID: that device's only)
// The operator page reads the same through consoleView.
//
// State: state.console_policy (the test's), state.__console_policy (what
// the agent sent), so /__control/reset forgets both.

import { buildPayload, signEnvelope, WireError } from "../admin.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const kInnerTtlMs = 60_000;
const kMaxIdentifier = Number.MAX_SAFE_INTEGER;  // 2^53 - 1
const kReasons = ["admin_denied", "local_consent_missing", "allowed"];
const kUuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function store(state) {
  state.__console_policy ??= { status_reports: [], events: [] };
  return state.__console_policy;
}

// The console policy served now and where it comes from.
export function servedPolicy(state) {
  if (state.console_policy) return { policy: state.console_policy, source: "set" };
  const agent = state.agent_policy;
  if (!agent) return { policy: null, source: null };
  return {
    policy: {
      schema_version: 1,
      revision: agent.revision,
      allow_login_input: agent.effective.console.allow_login_input,
      allow_secure_desktop_input: agent.effective.console.allow_secure_desktop_input,
    },
    source: "agent_policy",
  };
}

function exactMembers(what, value, names) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new WireError(`${what} is not an object but ${JSON.stringify(value)}`);
  }
  const keys = Object.keys(value);
  if (keys.length !== names.length || !names.every((n) => keys.includes(n))) {
    throw new WireError(`${what} has the members ${JSON.stringify(keys)}, not ${JSON.stringify(names)}`);
  }
}

function check(what, ok, value) {
  if (!ok) throw new WireError(`${what} is invalid: ${JSON.stringify(value)}`);
}

const identifier = (v) => Number.isSafeInteger(v) && v >= 1 && v <= kMaxIdentifier;
const milliseconds = (v) => Number.isSafeInteger(v) && v >= 0;

export function checkStatusReport(report) {
  exactMembers("status report", report, [
    "schema_version", "desired_revision", "applied_revision", "allow_login_input", "allow_secure_desktop_input",
    "effective_login_input", "effective_secure_desktop_input", "secure_desktop_reason", "applied_at_ms",
  ]);
  check("schema_version", report.schema_version === 1, report.schema_version);
  check("desired_revision", identifier(report.desired_revision), report.desired_revision);
  check("applied_revision", report.applied_revision === report.desired_revision, report.applied_revision);
  for (const flag of ["allow_login_input", "allow_secure_desktop_input", "effective_login_input", "effective_secure_desktop_input"]) {
    check(flag, typeof report[flag] === "boolean", report[flag]);
  }
  check("secure_desktop_reason", kReasons.includes(report.secure_desktop_reason), report.secure_desktop_reason);
  check("effective_secure_desktop_input",
    report.effective_secure_desktop_input === (report.secure_desktop_reason === "allowed"), report.effective_secure_desktop_input);
  check("applied_at_ms", milliseconds(report.applied_at_ms), report.applied_at_ms);
}

export function checkEvent(event) {
  exactMembers("desktop event", event, [
    "event_id", "session_id", "generation", "operator_connection_id", "state", "input_available", "occurred_at_ms",
  ]);
  check("event_id", typeof event.event_id === "string" && kUuidV4.test(event.event_id), event.event_id);
  check("session_id", typeof event.session_id === "string" && event.session_id.length > 0, event.session_id);
  check("generation", identifier(event.generation), event.generation);
  check("operator_connection_id", identifier(event.operator_connection_id), event.operator_connection_id);
  check("state", typeof event.state === "string" && event.state.length > 0, event.state);
  check("input_available", typeof event.input_available === "boolean", event.input_available);
  check("occurred_at_ms", milliseconds(event.occurred_at_ms), event.occurred_at_ms);
}

function bent(policy, mode) {
  const p = { ...policy };
  if (mode === "lower") p.revision -= 1;
  if (mode === "conflicting") p.allow_login_input = !p.allow_login_input;
  return p;
}

function innerOptions(mode) {
  const now = Date.now();
  switch (mode) {
    case "lease_too_long":
      return { issuedAtMs: now, expiresAtMs: now + 120_001 };
    case "expired":
      return { expired: true };
    case "session_id":
      return { ttlMs: kInnerTtlMs, sessionId: "session-1" };
    default:
      return { ttlMs: kInnerTtlMs };
  }
}

async function policy(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "console policy");
  exactMembers("console policy request payload", plain.payload, []);
  const b = ctx.behaviour;
  const served = servedPolicy(ctx.state).policy;
  if (!served) return { status: 503, json: { error: "neither state.console_policy nor state.agent_policy is set" } };
  const payload = buildPayload({
    deviceId: plain.device_id,
    kind: b.mode === "wrong_kind" ? (b.kind ?? "agent_policy") : "console_policy",
    body: bent(served, b.mode),
    ...innerOptions(b.mode),
  });
  const inner = await signEnvelope(payload);
  const status = b.mode === "signed_status" ? (b.signed_status ?? 404) : 200;
  return sealedReply(ctx, { status, body: JSON.stringify(inner) });
}

function recorder(list, checkBody, defaultRefusal) {
  return async (ctx) => {
    const plain = await openSealedDeviceRequest(ctx, "console policy");
    checkBody(plain.payload);
    const b = ctx.behaviour;
    const entry = { device_id: plain.device_id, received_at_ms: Date.now() };
    store(ctx.state)[list].push(list === "events" ? { ...entry, event: plain.payload } : { ...entry, report: plain.payload });
    const signed = b.mode === "signed_status" ? (b.signed_status ?? defaultRefusal) : 200;
    return sealedReply(ctx, { status: signed, body: "{}" });
  };
}

// What the operator page shows of one device: the policy served, the
// agent's last status report and its last events, newest first.
export function consoleView(state, deviceId, { events = 20 } = {}) {
  const s = store(state);
  const reports = s.status_reports.filter((r) => r.device_id === deviceId);
  return {
    ...servedPolicy(state),
    last_status_report: reports.length ? reports[reports.length - 1] : null,
    events: s.events.filter((e) => e.device_id === deviceId).slice(-events).reverse(),
  };
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.length ? ctx.body.toString("utf8") : "{}");
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function setPolicy(ctx) {
  const o = jsonBody(ctx);
  if (o.clear) {
    delete ctx.state.console_policy;
    return { status: 200, json: servedPolicy(ctx.state) };
  }
  const policy = {
    schema_version: 1,
    revision: o.revision ?? 1,
    allow_login_input: o.allow_login_input ?? false,
    allow_secure_desktop_input: o.allow_secure_desktop_input ?? false,
  };
  if (!identifier(policy.revision)) throw new WireError(`revision ${JSON.stringify(policy.revision)} is out of range`);
  for (const flag of ["allow_login_input", "allow_secure_desktop_input"]) {
    if (typeof policy[flag] !== "boolean") throw new WireError(`${flag} is not a boolean`);
  }
  ctx.state.console_policy = policy;
  return { status: 200, json: servedPolicy(ctx.state) };
}

export default function register(router) {
  for (const api of ["/api/v2", ""]) {
    router.post(`${api}/agents/:device_id/console-policy`, policy);
    router.post(`${api}/agents/:device_id/console-policy/status`, recorder("status_reports", checkStatusReport, 500));
    router.post(`${api}/agents/:device_id/desktop-events`, recorder("events", checkEvent, 409));
  }
  router.post("/__test/console-policy", setPolicy);
  router.get("/__test/console-policy", (ctx) => ({
    status: 200,
    json: { ...servedPolicy(ctx.state), status_reports: store(ctx.state).status_reports },
  }));
  router.get("/__test/desktop-events", (ctx) => {
    const device = ctx.query?.device_id;
    const events = store(ctx.state).events.filter((e) => !device || e.device_id === device);
    return { status: 200, json: { events } };
  });
}
