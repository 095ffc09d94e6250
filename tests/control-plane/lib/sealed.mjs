// Route helpers for the sealed exchange: open the agent's request with the
// agent key held in the shared state, answer with a sealed, signed reply.
//
// Shared state members used: agent_public_key (URL-safe Base64 of the
// agent's X25519 key, set by the test or by enrollment), agent_key_id
// (optional; derived from the key otherwise).

import { openAgentRequest, sealReply, WireError } from "../admin.mjs";

export function agentPublicKey(ctx) {
  const key = ctx.state.agent_public_key;
  if (!key) throw new WireError("the control plane does not know the agent's public key (state.agent_public_key)");
  return key;
}

// Opens the request body; the plaintext is kept in the request record. The
// agent sends JSON and never an Authorization header on a sealed request.
export async function openSealedRequest(ctx) {
  const headers = ctx.headers ?? {};
  if (headers.authorization !== undefined) throw new WireError("sealed request carries an Authorization header");
  if (!/^application\/json\b/i.test(headers["content-type"] ?? "")) {
    throw new WireError(`sealed request Content-Type is ${JSON.stringify(headers["content-type"] ?? null)}`);
  }
  const plain = await openAgentRequest(ctx.body, { agentPublicKey: agentPublicKey(ctx), method: ctx.method, path: ctx.path });
  ctx.record.opened = plain;
  return plain;
}

// Opens a request of a device's route: the sealed device id must be the
// path's. `what` names the route in the refusal.
export async function openSealedDeviceRequest(ctx, what) {
  const plain = await openSealedRequest(ctx);
  if (plain.device_id !== ctx.params.device_id) {
    throw new WireError(`${what} path is for ${ctx.params.device_id}, the request for ${plain.device_id}`);
  }
  return plain;
}

// A transport-200 reply carrying a sealed answer with the signed `status`
// and `body` (bytes, text or an object). Fault options of sealReply pass
// through, and so does `behaviour.faults` of the scripted behaviour.
export async function sealedReply(ctx, { status = 200, body, transportStatus = 200, ...faults } = {}) {
  const envelope = await sealReply({
    agentPublicKey: agentPublicKey(ctx),
    agentKeyId: ctx.state.agent_key_id,
    deviceId: ctx.record.opened?.device_id ?? ctx.state.device_id,
    method: ctx.method,
    path: ctx.path,
    status,
    bodyBytes: body,
    ...(ctx.behaviour.faults ?? {}),
    ...faults,
  });
  return { status: transportStatus, json: envelope };
}
