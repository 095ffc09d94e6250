// Retirement: the sealed status/retire request and the plain acknowledgement.
//
//   POST /api/v2/agents/:entity_id/retirement
//     A sealed HTTP request (opened with the agent key in state); payload
//     exactly {"action": "status" | "retire"}. It must be sealed with the
//     entity's wire device id (state.retirement[entity].wire_device_id, else
//     the entity id). "retire" marks the entity retired. The answer is a
//     sealed, signed RetirementResponse echoing the request id:
//       active:  {status, request_id, entity_id, agent_id}
//       retired: {status, request_id, entity_id, wire_device_id,
//                 operation_id, ack_capability, ack_expires_at_ms}
//     A retired entity keeps one operation (id, 43-character capability,
//     expiry now + 1 h) until it is acknowledged.
//
//   POST /api/v2/retirements/ack
//     Plain JSON, exactly {"ack_capability", "operation_id"} in that order.
//     A known operation with its capability, unexpired, is acknowledged:
//     {operation_id, status: "acknowledged"}, recorded once in
//     state.retirement_acks. Unknown operation 404, wrong capability 403,
//     expired 410 (each {error}).
//
// State members:
//   retirement: {ENTITY: {status: "active"|"retired", agent_id?,
//                wire_device_id?}}       per entity; absent means active
//                                        with agent_id "ostrel-test-agent"
//   retirement_operations: {OP: {entity_id, ack_capability,
//                ack_expires_at_ms, acknowledged_at_ms}}  (written here;
//                tests may seed or age them)
//   retirement_acks: [{operation_id, entity_id, at_ms}]   (written here)
//   last_retirement_request_id           the previous request's id
//
// Switches of the retirement request ({mode: "retirement", ...}):
//   disposition: TEXT           the answer's "status" ("retired", "gone", ...)
//   request_id: "stale" | "foreign" | TEXT
//                               the previous request's id, a random one, or
//                               the text
//   response: {MEMBER: value|null}   members set or (null) removed last
//   capability_length: N        a capability of N characters
//   expires: "now" | "day" | "beyond" | N
//                               now, now + 24 h, now + 24 h + 60 s, or N
//   signed_status: N            the signed status (default 200)
//   transport_status: N         the HTTP status of the sealed reply
//   replay: true                reuse the last signed message id
//   faults: {...}               sealReply faults of admin.mjs
// Switches of the acknowledgement ({mode: "ack", ...}):
//   operation_id: TEXT          answer for another operation
//   ack_status: TEXT            another "status" in the answer
//   transport_status: N         the HTTP status of the answer
//   no_record: true             answer without recording the acknowledgement
// Plain failures ({status: 500}, {drop: true}, ...) go through the pipeline.

import { randomBytes } from "node:crypto";
import { WireError } from "../admin.mjs";
import { openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kDefaultAgentId = "ostrel-test-agent";
const kOperationLifetimeMs = 3_600_000;
const kDayMs = 86_400_000;

function entityState(state, entityId) {
  state.retirement ??= {};
  return state.retirement[entityId] ?? { status: "active" };
}

function operations(state) {
  state.retirement_operations ??= {};
  return state.retirement_operations;
}

// The entity's open operation, or a new one.
function operationFor(state, entityId, nowMs) {
  const ops = operations(state);
  for (const [id, op] of Object.entries(ops)) {
    if (op.entity_id === entityId && !op.acknowledged_at_ms) return [id, op];
  }
  const id = `retire-${randomBytes(6).toString("hex")}.op`;
  ops[id] = {
    entity_id: entityId,
    ack_capability: randomBytes(32).toString("base64url"),
    ack_expires_at_ms: nowMs + kOperationLifetimeMs,
    acknowledged_at_ms: null,
  };
  return [id, ops[id]];
}

function expiryFor(expires, op, nowMs) {
  if (expires === undefined) return op.ack_expires_at_ms;
  if (expires === "now") return nowMs;
  if (expires === "day") return nowMs + kDayMs;
  if (expires === "beyond") return nowMs + kDayMs + 60_000;
  return Number(expires);
}

function requestIdFor(choice, plain, state) {
  if (choice === undefined) return plain.request_id;
  if (choice === "stale") return state.last_retirement_request_id ?? randomBytes(16).toString("hex");
  if (choice === "foreign") return randomBytes(16).toString("hex");
  return choice;
}

function checkAction(payload) {
  const keys = payload && typeof payload === "object" && !Array.isArray(payload) ? Object.keys(payload) : null;
  if (!keys || keys.length !== 1 || keys[0] !== "action") {
    throw new WireError("retirement payload must be exactly {\"action\"}");
  }
  if (payload.action !== "status" && payload.action !== "retire") {
    throw new WireError(`retirement action ${JSON.stringify(payload.action)} is unknown`);
  }
  return payload.action;
}

async function retirementRequest(ctx) {
  const plain = await openSealedRequest(ctx);
  const action = checkAction(plain.payload);
  const entityId = ctx.params.entity_id;
  const { state } = ctx;
  const b = ctx.behaviour.mode === "retirement" ? ctx.behaviour : {};
  let entity = entityState(state, entityId);
  const wire = entity.wire_device_id ?? entityId;
  if (plain.device_id !== wire) {
    throw new WireError(`retirement request sealed for ${JSON.stringify(plain.device_id)}, not ${JSON.stringify(wire)}`);
  }
  if (action === "retire" && entity.status !== "retired") {
    entity = { ...entity, status: "retired" };
    state.retirement[entityId] = entity;
  }

  const now = Date.now();
  const response = { status: b.disposition ?? entity.status, request_id: requestIdFor(b.request_id, plain, state), entity_id: entityId };
  if (entity.status === "retired") {
    const [operationId, op] = operationFor(state, entityId, now);
    response.wire_device_id = wire;
    response.operation_id = operationId;
    // A switched capability or expiry becomes the operation's, so the
    // acknowledgement is judged by what the agent was given.
    if (b.capability_length !== undefined) op.ack_capability = "c".repeat(Number(b.capability_length));
    op.ack_expires_at_ms = expiryFor(b.expires, op, now);
    response.ack_capability = op.ack_capability;
    response.ack_expires_at_ms = op.ack_expires_at_ms;
  } else {
    response.agent_id = entity.agent_id ?? kDefaultAgentId;
  }
  for (const [key, value] of Object.entries(b.response ?? {})) {
    if (value === null) delete response[key];
    else response[key] = value;
  }
  state.last_retirement_request_id = plain.request_id;

  const faults = { ...(b.faults ?? {}) };
  if (b.replay) faults.payload = { ...(faults.payload ?? {}), reuseMessageId: true };
  return sealedReply(ctx, {
    status: b.signed_status ?? 200,
    body: JSON.stringify(response),
    transportStatus: b.transport_status ?? 200,
    ...faults,
  });
}

function retirementAck(ctx) {
  const headers = ctx.headers ?? {};
  if (!/^application\/json\b/i.test(headers["content-type"] ?? "")) {
    throw new WireError(`acknowledgement Content-Type is ${JSON.stringify(headers["content-type"] ?? null)}`);
  }
  let body;
  try {
    body = JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("acknowledgement body is not JSON");
  }
  const keys = body && typeof body === "object" && !Array.isArray(body) ? Object.keys(body) : [];
  if (keys.join(",") !== "ack_capability,operation_id" ||
      typeof body.ack_capability !== "string" || typeof body.operation_id !== "string") {
    throw new WireError("acknowledgement must be exactly {\"ack_capability\", \"operation_id\"} strings");
  }
  const b = ctx.behaviour.mode === "ack" ? ctx.behaviour : {};
  const op = operations(ctx.state)[body.operation_id];
  if (!op) return { status: 404, json: { error: "unknown retirement operation" } };
  if (op.ack_capability !== body.ack_capability) return { status: 403, json: { error: "capability does not match" } };
  const now = Date.now();
  if (!op.acknowledged_at_ms && now >= op.ack_expires_at_ms) {
    return { status: 410, json: { error: "capability expired" } };
  }
  if (!op.acknowledged_at_ms && !b.no_record) {
    op.acknowledged_at_ms = now;
    ctx.state.retirement_acks ??= [];
    ctx.state.retirement_acks.push({ operation_id: body.operation_id, entity_id: op.entity_id, at_ms: now });
  }
  return {
    status: b.transport_status ?? 200,
    json: { operation_id: b.operation_id ?? body.operation_id, status: b.ack_status ?? "acknowledged" },
  };
}

export default function register(router) {
  router.post("/api/v2/agents/:entity_id/retirement", retirementRequest);
  router.post("/api/v2/retirements/ack", retirementAck);
}
