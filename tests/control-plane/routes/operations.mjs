// Agent operations: the Gateway side of the agent-operation channel, with
// the server's own canonical payload digest (nothing shared with the agent).
//
// Agent routes (both under "/api/v2" and without a route prefix), all sealed
// POSTs opened with state.agent_public_key:
//   .../agents/:device/agent-operations/next            poll: the next queued
//       grant as an HpkeEnvelope (kind "agent_operation", base mode) around a
//       SignedEnvelope whose body is the grant bound to this poll's
//       request_id; 204 when nothing is queued
//   .../agents/:device/agent-operations/:op/authorize   scripted answers
//   .../agents/:device/agent-operations/:op/result      recorded; scripted answers
//   .../agents/:device/agent-operations/:op/artifact    chunks recorded; scripted
//
// Test routes (not sealed, JSON):
//   POST /__test/operations/queue  a grant plan (below) -> {operation_id,
//        session_id, payload_digest}
//   GET  /__test/operations/:op    {grant, polled, authorize_calls,
//        results: [opened result documents], chunks: [opened chunk documents
//        without content], artifact: {size, sha256, bytes_b64} reassembled from
//        the accepted chunks in offset order, or null}
//   GET  /__test/operations        {operations: [ids in queue order], polls}
// A grant whose answer never reached the agent (it hung up first, say on its
// poll time-out) goes back to the head of the queue for the next poll, bound
// to that poll.
//
// Grant plan: {tool, arguments, access_mode?, registry_roots?, file_roots?,
//   operation_id?, session_id?, ttl_ms? (grant lifetime, default 120000),
//   envelope_ttl_ms? (default: the grant's), authorize?: [answers],
//   result?: [answers], artifact?: [answers], faults?: {...}}
// Authorize answers, one per call (the last one repeats; default true):
//   true | false | {authorized, expires_at_ms} (sent as given) |
//   {expires_at_ms_delta: N} (authorized, grant expiry + N) | {status: N}
//   (signed status N).
// Result and artifact answers, one per attempt (the last repeats; default
//   200): a signed status number, or "drop" (connection closed).
// Faults: digest ("uppercase" | "wrong"), stale_poll_id (the previous poll's
//   id), device_id (in the grant), issued_at_delta_ms / expires_at_delta_ms
//   (grant times relative to now), grant_outlives_envelope, reuse_message_id
//   (the envelope's message id of the previous grant), payload_session_id,
//   payload_kind, hpke_kind, hpke_device_id, array_form (the grant as its
//   twelve values).
//
// State: state.__operations holds the queue and the operations, so
// /__control/reset forgets them.

import { createHash, randomBytes } from "node:crypto";

import { buildPayload, sealBaseToAgent, signEnvelope, WireError } from "../admin.mjs";
import { canonicalJson } from "../lib/canonical.mjs";
import { offerHead } from "../lib/offer.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kDefaultTtlMs = 120_000;

// ---- Canonical payload ----------------------------------------------------

// Compact, keys in ascending UTF-8 byte order at every level, numbers as
// ECMAScript writes them (lib/canonical.mjs).
export { canonicalJson };

export function canonicalPayload(grant) {
  return canonicalJson({
    arguments: grant.arguments,
    device_id: grant.device_id,
    session_id: grant.session_id,
    tool: grant.tool,
  });
}

export function payloadDigest(grant) {
  return createHash("sha256").update(Buffer.from(canonicalPayload(grant), "utf8")).digest("hex");
}

// ---- Store ----------------------------------------------------------------

function store(state) {
  state.__operations ??= { queue: [], ops: {}, order: [], polls: 0, lastRequestId: null, lastMessageId: null, counter: 0 };
  return state.__operations;
}

function operation(ctx) {
  const op = store(ctx.state).ops[ctx.params.op];
  if (!op || !op.grant) throw new WireError(`unknown or unpolled operation ${JSON.stringify(ctx.params.op)}`);
  if (ctx.params.device !== op.grant.device_id && !op.plan.faults?.device_id) {
    throw new WireError("operation requested for another device");
  }
  return op;
}

function nextAnswer(list, index, fallback) {
  if (!Array.isArray(list) || list.length === 0) return fallback;
  return list[Math.min(index, list.length - 1)];
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

const kGrantOrder = [
  "operation_id", "session_id", "device_id", "tool", "arguments", "access_mode",
  "registry_roots", "file_roots", "payload_digest", "issued_at_ms", "expires_at_ms", "poll_request_id",
];

function buildGrant(op, deviceId, requestId, previousRequestId, now) {
  const faults = op.plan.faults ?? {};
  const issued = now + (faults.issued_at_delta_ms ?? 0);
  const expires = faults.expires_at_delta_ms !== undefined ? now + faults.expires_at_delta_ms : now + (op.plan.ttl_ms ?? kDefaultTtlMs);
  const grant = {
    operation_id: op.id,
    session_id: op.session_id,
    device_id: faults.device_id ?? deviceId,
    tool: op.plan.tool,
    arguments: op.plan.arguments ?? {},
    access_mode: op.plan.access_mode ?? "legacy_scoped",
    registry_roots: op.plan.registry_roots ?? [],
    file_roots: op.plan.file_roots ?? [],
    payload_digest: "",
    issued_at_ms: issued,
    expires_at_ms: expires,
    poll_request_id: faults.stale_poll_id ? (previousRequestId ?? randomBytes(16).toString("hex")) : requestId,
  };
  let digest = payloadDigest(grant);
  if (faults.digest === "uppercase") digest = digest.toUpperCase();
  if (faults.digest === "wrong") digest = createHash("sha256").update("other").digest("hex");
  grant.payload_digest = digest;
  return grant;
}

// ---- Routes ---------------------------------------------------------------

async function poll(ctx) {
  const plain = await openSealedRequest(ctx);
  const s = store(ctx.state);
  s.polls += 1;
  const requestId = plain.payload?.request_id;
  if (typeof requestId !== "string" || !/^[0-9a-f]{32}$/.test(requestId)) throw new WireError("poll request_id is not 32 lowercase hex digits");
  const previousRequestId = s.lastRequestId;
  s.lastRequestId = requestId;
  const head = s.ops[s.queue[0]];
  const before = head && { grant: head.grant, polled: head.polled, lastMessageId: s.lastMessageId };
  const offered = await offerHead(
    s.queue,
    (id) => offerGrant(ctx, s, s.ops[id], requestId, previousRequestId),
    () => {
      head.grant = before.grant;
      head.polled = before.polled;
      s.lastMessageId = before.lastMessageId;
    },
  );
  return offered ?? { status: 204, body: "" };
}

async function offerGrant(ctx, s, op, requestId, previousRequestId) {
  const faults = op.plan.faults ?? {};
  const now = Date.now();
  const grant = buildGrant(op, ctx.params.device, requestId, previousRequestId, now);
  op.grant = grant;
  op.polled = true;

  const envelopeExpiry = faults.grant_outlives_envelope
    ? grant.expires_at_ms - 1
    : grant.issued_at_ms + (op.plan.envelope_ttl_ms ?? grant.expires_at_ms - grant.issued_at_ms);
  const body = faults.array_form ? kGrantOrder.map((k) => grant[k]) : grant;
  const payload = buildPayload({
    deviceId: ctx.params.device,
    kind: faults.payload_kind ?? "agent_operation",
    body,
    sessionId: faults.payload_session_id ?? op.session_id,
    issuedAtMs: Math.min(now, grant.issued_at_ms),
    expiresAtMs: Math.max(envelopeExpiry, now + 1000),
    messageId: faults.reuse_message_id && s.lastMessageId ? s.lastMessageId : undefined,
  });
  s.lastMessageId = payload.message_id;
  const signed = await signEnvelope(payload);
  const envelope = await sealBaseToAgent({
    agentPublicKey: agentPublicKey(ctx),
    agentKeyId: ctx.state.agent_key_id,
    deviceId: faults.hpke_device_id ?? ctx.params.device,
    kind: faults.hpke_kind ?? "agent_operation",
    plaintext: signed,
  });
  return { status: 200, json: envelope };
}

async function authorize(ctx) {
  const op = operation(ctx);
  const plain = await openSealedRequest(ctx);
  const p = plain.payload ?? {};
  if (p.session_id !== op.grant.session_id || p.payload_digest !== op.grant.payload_digest) {
    throw new WireError("authorization request does not name the grant's session and digest");
  }
  const answer = nextAnswer(op.plan.authorize, op.authorize_calls, true);
  op.authorize_calls += 1;
  if (answer === true || answer === false) {
    return sealedReply(ctx, { status: 200, body: { authorized: answer, expires_at_ms: op.grant.expires_at_ms } });
  }
  if (answer && typeof answer === "object" && "status" in answer) return sealedReply(ctx, { status: answer.status, body: {} });
  if (answer && typeof answer === "object" && "expires_at_ms_delta" in answer) {
    return sealedReply(ctx, { status: 200, body: { authorized: true, expires_at_ms: op.grant.expires_at_ms + answer.expires_at_ms_delta } });
  }
  return sealedReply(ctx, { status: 200, body: answer });
}

async function scriptedStatus(ctx, list, index) {
  const answer = nextAnswer(list, index, 200);
  if (answer === "drop") return { drop: true };
  return sealedReply(ctx, { status: answer, body: {} });
}

async function result(ctx) {
  const op = operation(ctx);
  const plain = await openSealedRequest(ctx);
  const attempt = op.result_attempts;
  op.result_attempts += 1;
  const reply = await scriptedStatus(ctx, op.plan.result, attempt);
  op.results.push({ attempt, accepted: !reply.drop && nextAnswer(op.plan.result, attempt, 200) === 200, document: plain.payload });
  return reply;
}

async function artifact(ctx) {
  const op = operation(ctx);
  const plain = await openSealedRequest(ctx);
  const chunk = plain.payload ?? {};
  const attempt = op.artifact_attempts;
  op.artifact_attempts += 1;
  const answer = nextAnswer(op.plan.artifact, attempt, 200);
  const accepted = answer === 200 || answer === 204;
  const { content_base64: content, ...rest } = chunk;
  op.chunks.push({ ...rest, content_bytes: Buffer.from(content ?? "", "base64").length, accepted });
  if (accepted) op.accepted_chunks.push(chunk);
  return scriptedStatus(ctx, op.plan.artifact, attempt);
}

function reassembled(op) {
  if (op.accepted_chunks.length === 0) return null;
  const sorted = [...op.accepted_chunks].sort((a, b) => a.offset - b.offset);
  const bytes = Buffer.concat(sorted.map((c) => Buffer.from(c.content_base64, "base64")));
  return {
    size: bytes.length,
    sha256: createHash("sha256").update(bytes).digest("hex"),
    bytes_b64: bytes.toString("base64"),
  };
}

// Queues a grant plan as POST /__test/operations/queue does:
// {operation_id, session_id, payload_digest}.
export function queueOperation(state, plan) {
  if (typeof plan.tool !== "string") throw new WireError("grant plan lacks tool");
  const s = store(state);
  s.counter += 1;
  const id = plan.operation_id ?? `op-${s.counter}-${randomBytes(4).toString("hex")}`;
  const session = plan.session_id ?? `session-${s.counter}`;
  s.ops[id] = {
    id, session_id: session, plan, grant: null, polled: false, authorize_calls: 0,
    result_attempts: 0, artifact_attempts: 0, results: [], chunks: [], accepted_chunks: [],
  };
  s.queue.push(id);
  s.order.push(id);
  // The digest as it will be: the device comes from the poll's URL.
  const preview = { arguments: plan.arguments ?? {}, device_id: plan.faults?.device_id ?? state.device_id ?? "", session_id: session, tool: plan.tool };
  return { operation_id: id, session_id: session, payload_digest: payloadDigest(preview) };
}

// What GET /__test/operations/:op answers, or null for an unknown id.
export function operationView(state, id) {
  const op = store(state).ops[id];
  if (!op) return null;
  return {
    grant: op.grant, polled: op.polled, authorize_calls: op.authorize_calls, results: op.results,
    chunks: op.chunks, artifact: reassembled(op),
  };
}

export default function register(router) {
  for (const prefix of ["/api/v2", ""]) {
    const base = `${prefix}/agents/:device/agent-operations`;
    router.post(`${base}/next`, poll);
    router.post(`${base}/:op/authorize`, authorize);
    router.post(`${base}/:op/result`, result);
    router.post(`${base}/:op/artifact`, artifact);
  }

  router.post("/__test/operations/queue", (ctx) => ({ status: 200, json: queueOperation(ctx.state, jsonBody(ctx)) }));

  router.get("/__test/operations/:op", (ctx) => {
    const view = operationView(ctx.state, ctx.params.op);
    if (!view) return { status: 404, json: { error: "no such operation" } };
    return { status: 200, json: view };
  });

  router.get("/__test/operations", (ctx) => {
    const s = store(ctx.state);
    return { status: 200, json: { operations: s.order, polls: s.polls } };
  });
}
