// Input commands: the Gateway side of the signed input command API, one
// queue per device.
//
// Agent routes (under "/api/v2" and without a route prefix), sealed POSTs
// opened with state.agent_public_key:
//   .../agents/:device/commands/next    poll (payload null): the device's next
//       queued command as a raw HpkeEnvelope (kind "command", base mode, to
//       the agent key) around a SignedEnvelope whose payload is
//       {device_id, message_id, issued_at_ms, expires_at_ms, kind "command",
//       session_id, body: KeyCommand}; 204 when the queue is empty. A command
//       whose answer never reached the agent (it hung up first, say on its
//       poll time-out) goes back to the head of the queue for the next poll.
//   .../agents/:device/sessions/:session/commands/:command/ack
//       recorded in arrival order; default answer a sealed reply with signed
//       status 200. Switches (scripted behaviours on this route):
//         {status: 500} / {drop: true}      handled by the pipeline
//         {mode: "signed_status", signed_status: N}
//         {mode: "raw_204"}                 transport 204 with an empty body
//
// Test routes (not sealed, JSON):
//   POST /__test/input-commands/queue
//        {device_id, command: {id, session_id?, device_id?, expires_at_ms? |
//         ttl_ms? (default 60000, from the poll), input}, faults?: {...}}
//        or {device_id, redeliver: true} (the envelope last handed to that
//        device, byte for byte) -> {queued}
//   GET  /__test/input-commands      {polls: {device: n}, queued: {device: n},
//        acks: [{device_id, session_id, command_id, payload}]}
// Faults: envelope_key_id, envelope_device_id, envelope_kind (what the
//   HpkeEnvelope says), payload_kind, omit_session_id, payload_session_id,
//   payload_expires_delta_ms (payload expiry minus the command's), omit_body,
//   body (this JSON text as the payload's body instead of the command).
//
// State: state.__input_commands, so /__control/reset forgets it.

import { buildPayload, sealBaseToAgent, signEnvelope, WireError } from "../admin.mjs";
import { offerHead } from "../lib/offer.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kDefaultTtlMs = 60_000;

function store(state) {
  state.__input_commands ??= { queues: {}, polls: {}, last: {}, acks: [] };
  return state.__input_commands;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function commandOf(plan, device, now) {
  const c = plan.command ?? {};
  return {
    id: c.id,
    session_id: c.session_id ?? "session-1",
    device_id: c.device_id ?? device,
    expires_at_ms: c.expires_at_ms ?? now + (c.ttl_ms ?? kDefaultTtlMs),
    input: c.input,
  };
}

// The payload as text: the command body may be a raw text (a fault) that no
// JSON object could hold, such as a member given twice.
function payloadText(payload, rawBody) {
  if (rawBody === undefined) return JSON.stringify(payload);
  const { body, ...rest } = payload;
  const head = JSON.stringify(rest);
  return `${head.slice(0, -1)},"body":${rawBody}}`;
}

async function envelopeFor(ctx, plan) {
  const device = ctx.params.device;
  const faults = plan.faults ?? {};
  const now = Date.now();
  const command = commandOf(plan, device, now);
  const payload = buildPayload({
    deviceId: device,
    kind: faults.payload_kind ?? "command",
    body: faults.omit_body || faults.body !== undefined ? undefined : command,
    sessionId: faults.omit_session_id ? undefined : (faults.payload_session_id ?? command.session_id),
    issuedAtMs: now,
    expiresAtMs: command.expires_at_ms + (faults.payload_expires_delta_ms ?? 0),
  });
  const signed = await signEnvelope(Buffer.from(payloadText(payload, faults.body), "utf8"));
  return sealBaseToAgent({
    agentPublicKey: agentPublicKey(ctx),
    agentKeyId: ctx.state.agent_key_id,
    deviceId: device,
    kind: "command",
    plaintext: signed,
    envelopeKeyId: faults.envelope_key_id,
    envelopeDeviceId: faults.envelope_device_id,
    envelopeKind: faults.envelope_kind,
  });
}

async function poll(ctx) {
  const plain = await openSealedRequest(ctx);
  if (plain.device_id !== ctx.params.device) throw new WireError("poll path names another device than the request");
  if (plain.payload !== null) throw new WireError(`poll payload is ${JSON.stringify(plain.payload)}, not null`);
  const s = store(ctx.state);
  const device = ctx.params.device;
  s.polls[device] = (s.polls[device] ?? 0) + 1;
  const lastHandedOut = s.last[device];
  const offered = await offerHead(
    (s.queues[device] ??= []),
    async (plan) => {
      let envelope;
      if (plan.redeliver) {
        envelope = s.last[device];
        if (!envelope) throw new WireError("nothing to redeliver yet");
      } else {
        envelope = await envelopeFor(ctx, plan);
        s.last[device] = envelope;
      }
      return { status: 200, json: envelope };
    },
    () => {
      s.last[device] = lastHandedOut;
    },
  );
  return offered ?? { status: 204, body: "" };
}

async function ack(ctx) {
  const plain = await openSealedRequest(ctx);
  if (plain.device_id !== ctx.params.device) throw new WireError("ack path names another device than the request");
  store(ctx.state).acks.push({
    device_id: ctx.params.device,
    session_id: ctx.params.session,
    command_id: ctx.params.command,
    payload: plain.payload,
  });
  const b = ctx.behaviour;
  if (b.mode === "raw_204") return { status: 204, body: "" };
  return sealedReply(ctx, { status: b.mode === "signed_status" ? (b.signed_status ?? 409) : 200, body: "" });
}

export default function register(router) {
  for (const api of ["/api/v2", ""]) {
    router.post(`${api}/agents/:device/commands/next`, poll);
    router.post(`${api}/agents/:device/sessions/:session/commands/:command/ack`, ack);
  }

  router.post("/__test/input-commands/queue", (ctx) => {
    const plan = jsonBody(ctx);
    if (typeof plan.device_id !== "string") throw new WireError("queue entry lacks device_id");
    if (!plan.redeliver && (typeof plan.command?.id !== "string" || plan.command?.input === undefined)) {
      throw new WireError("queue entry lacks command.id or command.input");
    }
    const s = store(ctx.state);
    (s.queues[plan.device_id] ??= []).push(plan);
    return { status: 200, json: { queued: s.queues[plan.device_id].length } };
  });

  router.get("/__test/input-commands", (ctx) => {
    const s = store(ctx.state);
    const queued = Object.fromEntries(Object.entries(s.queues).map(([d, q]) => [d, q.length]));
    return { status: 200, json: { polls: s.polls, queued, acks: s.acks } };
  });
}
