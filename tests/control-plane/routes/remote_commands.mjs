// Remote commands: the Gateway side of the remote-command channel.
//
// Agent routes (both under "/api/v2" and without a route prefix), sealed
// POSTs opened with state.agent_public_key:
//   .../agents/:device/remote-commands/next         poll: the next queued
//       command as an HpkeEnvelope (kind "remote_command", base mode) around
//       a SignedEnvelope whose payload (kind "remote_command", no
//       session_id) carries the CommandGrant bound to this poll's
//       request_id; 204 when nothing is queued. A command whose answer never
//       reached the agent (it hung up first, say on its poll time-out) goes
//       back to the head of the queue for the next poll.
//   .../agents/:device/remote-commands/:id/result   the CommandResult, opened,
//       checked (exactly five members of their types) and recorded; the
//       answer to each attempt is scripted (default 200)
//
// Test routes (not sealed, JSON):
//   POST /__test/remote-commands/queue  a command plan (below) -> {id}
//   GET  /__test/remote-commands/:id    {grant, polled, payload, results:
//        [{attempt, accepted, document, problems}]}
//   GET  /__test/remote-commands        {commands: [ids in queue order], polls,
//        results: every result post in arrival order}
//
// Command plan: {command, timeout_seconds? (default 30), id?, grace_ms?
//   (grant expiry = issue + time-out + grace, default 60000), result?:
//   [signed status per attempt, the last repeats; or "drop"], faults?: {...}}
// Faults: stale_poll_id (echo the previous poll's request id instead of
//   this one's), device_id (in the grant), issued_at_delta_ms,
//   expires_at_ms_delta (grant expiry relative to issue), hpke_kind,
//   hpke_device_id, payload_kind, payload_session_id (a session id in the
//   payload), grant_outlives_payload (payload expires 1 ms before the
//   grant), reuse_message_id (the message id of the previous command),
//   duplicate_member: {name, value} (written a second time into the grant).
//
// State: state.__remote_commands, so /__control/reset forgets it.

import { randomBytes } from "node:crypto";

import { buildPayload, sealBaseToAgent, signEnvelope, WireError } from "../admin.mjs";
import { offerHead } from "../lib/offer.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kKind = "remote_command";
const kStatuses = ["completed", "failed", "cancelled", "timed_out"];
const kResultMembers = ["status", "exit_code", "stdout", "stderr", "output_truncated"];
const kOutputLimit = 65536;

function store(state) {
  state.__remote_commands ??= { queue: [], commands: {}, order: [], polls: 0, lastRequestId: null, lastMessageId: null, counter: 0, results: [] };
  return state.__remote_commands;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function nextAnswer(list, index, fallback) {
  if (!Array.isArray(list) || list.length === 0) return fallback;
  return list[Math.min(index, list.length - 1)];
}

// What is wrong with a posted CommandResult; empty when nothing.
export function resultProblems(doc) {
  const problems = [];
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) return ["not an object"];
  const keys = Object.keys(doc);
  for (const k of keys) if (!kResultMembers.includes(k)) problems.push(`unexpected member ${k}`);
  for (const k of kResultMembers) if (!keys.includes(k)) problems.push(`missing member ${k}`);
  if (!kStatuses.includes(doc.status)) problems.push("status");
  const code = doc.exit_code;
  if (code !== null && !(Number.isInteger(code) && code >= -2147483648 && code <= 2147483647)) problems.push("exit_code");
  for (const k of ["stdout", "stderr"]) {
    if (typeof doc[k] !== "string") problems.push(k);
    else if (Buffer.byteLength(doc[k], "utf8") > kOutputLimit) problems.push(`${k} over ${kOutputLimit} bytes`);
  }
  if (typeof doc.output_truncated !== "boolean") problems.push("output_truncated");
  return problems;
}

// The payload text; a duplicate member goes into the grant as a second
// occurrence, which no JavaScript object can hold.
function payloadText(payload, duplicate) {
  const text = JSON.stringify(payload);
  if (!duplicate) return text;
  const at = text.indexOf('"body":{');
  if (at < 0) throw new Error("payload has no body object");
  const open = at + '"body":{'.length;
  return `${text.slice(0, open)}${JSON.stringify(String(duplicate.name))}:${JSON.stringify(duplicate.value)},${text.slice(open)}`;
}

async function poll(ctx) {
  const plain = await openSealedRequest(ctx);
  const s = store(ctx.state);
  s.polls += 1;
  const requestId = plain.payload?.request_id;
  if (typeof requestId !== "string" || !/^[0-9a-f]{32}$/.test(requestId)) throw new WireError("poll request_id is not 32 lowercase hex digits");
  if (Object.keys(plain.payload).length !== 1) throw new WireError("poll payload has members besides request_id");
  const previousRequestId = s.lastRequestId;
  s.lastRequestId = requestId;
  const head = s.commands[s.queue[0]];
  const before = head && { grant: head.grant, polled: head.polled, payload: head.payload, lastMessageId: s.lastMessageId };
  const offered = await offerHead(
    s.queue,
    (id) => offerCommand(ctx, s, s.commands[id], requestId, previousRequestId),
    () => {
      Object.assign(head, { grant: before.grant, polled: before.polled, payload: before.payload });
      s.lastMessageId = before.lastMessageId;
    },
  );
  return offered ?? { status: 204, body: "" };
}

async function offerCommand(ctx, s, cmd, requestId, previousRequestId) {
  const faults = cmd.plan.faults ?? {};
  const now = Date.now();
  const timeout = cmd.plan.timeout_seconds ?? 30;
  const issued = now + (faults.issued_at_delta_ms ?? 0);
  const expires = issued + (faults.expires_at_ms_delta ?? timeout * 1000 + (cmd.plan.grace_ms ?? 60_000));
  const grant = {
    id: cmd.id,
    device_id: faults.device_id ?? ctx.params.device,
    command: cmd.plan.command,
    timeout_seconds: timeout,
    issued_at_ms: issued,
    expires_at_ms: expires,
    poll_request_id: faults.stale_poll_id ? (previousRequestId ?? randomBytes(16).toString("hex")) : requestId,
  };
  cmd.grant = grant;
  cmd.polled = true;

  const payload = buildPayload({
    deviceId: ctx.params.device,
    kind: faults.payload_kind ?? kKind,
    body: grant,
    sessionId: faults.payload_session_id,
    issuedAtMs: Math.min(now, issued),
    expiresAtMs: faults.grant_outlives_payload ? expires - 1 : expires,
    messageId: faults.reuse_message_id && s.lastMessageId ? s.lastMessageId : undefined,
  });
  s.lastMessageId = payload.message_id;
  cmd.payload = payload;
  const signed = await signEnvelope(payloadText(payload, faults.duplicate_member));
  const envelope = await sealBaseToAgent({
    agentPublicKey: agentPublicKey(ctx),
    agentKeyId: ctx.state.agent_key_id,
    deviceId: faults.hpke_device_id ?? ctx.params.device,
    kind: faults.hpke_kind ?? kKind,
    plaintext: signed,
  });
  return { status: 200, json: envelope };
}

async function result(ctx) {
  const s = store(ctx.state);
  const cmd = s.commands[ctx.params.id];
  if (!cmd || !cmd.grant) throw new WireError(`unknown or unpolled command ${JSON.stringify(ctx.params.id)}`);
  if (ctx.params.device !== cmd.grant.device_id) throw new WireError("result posted for another device");
  const plain = await openSealedRequest(ctx);
  const attempt = cmd.results.length;
  const answer = nextAnswer(cmd.plan.result, attempt, 200);
  const record = {
    id: cmd.id, attempt, accepted: answer !== "drop" && answer >= 200 && answer <= 299,
    document: plain.payload, problems: resultProblems(plain.payload),
  };
  cmd.results.push(record);
  s.results.push(record);
  if (answer === "drop") return { drop: true };
  return sealedReply(ctx, { status: answer, body: {} });
}

export default function register(router) {
  for (const prefix of ["/api/v2", ""]) {
    const base = `${prefix}/agents/:device/remote-commands`;
    router.post(`${base}/next`, poll);
    router.post(`${base}/:id/result`, result);
  }

  router.post("/__test/remote-commands/queue", (ctx) => {
    const plan = jsonBody(ctx);
    if (typeof plan.command !== "string") throw new WireError("command plan lacks command");
    const s = store(ctx.state);
    s.counter += 1;
    const id = plan.id ?? `cmd-${s.counter}-${randomBytes(4).toString("hex")}`;
    s.commands[id] = { id, plan, grant: null, polled: false, payload: null, results: [] };
    s.queue.push(id);
    s.order.push(id);
    return { status: 200, json: { id } };
  });

  router.get("/__test/remote-commands/:id", (ctx) => {
    const cmd = store(ctx.state).commands[ctx.params.id];
    if (!cmd) return { status: 404, json: { error: "no such command" } };
    return { status: 200, json: { grant: cmd.grant, polled: cmd.polled, payload: cmd.payload, results: cmd.results } };
  });

  router.get("/__test/remote-commands", (ctx) => {
    const s = store(ctx.state);
    return { status: 200, json: { commands: s.order, polls: s.polls, results: s.results } };
  });
}
