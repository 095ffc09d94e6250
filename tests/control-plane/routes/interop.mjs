// Interop routes for the agent's end-to-end crypto tests: the Admin side of
// every envelope form, reachable over HTTPS so the C++ side can be checked
// against an implementation it shares no code with. Not part of any real API.
//
//   POST /__test/interop/echo       a sealed request (body: the agent's
//                                   HpkeEnvelope); opened, recorded, and
//                                   answered with a sealed reply whose signed
//                                   body is the request's payload as JSON
//   POST /__test/interop/seal-base  {device_id, kind, plaintext_b64} -> a
//                                   base-mode HpkeEnvelope to the agent key
//   POST /__test/interop/open-base  {kind, envelope} -> {plaintext_b64}; the
//                                   agent's seal_to, opened as the Admin
//   POST /__test/interop/open-auth  {kind, envelope} -> {plaintext_b64}; an
//                                   auth-mode envelope with aad(device, kind)
//
// All but echo need state.agent_public_key as well (set through the control
// API); a failed check answers 400 with the reason.

import { b64url, fromB64url, openAuthFromAgent, openBaseToAdmin, sealBaseToAgent, WireError } from "../admin.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("interop request body is not JSON");
  }
}

export default function register(router) {
  router.post("/__test/interop/echo", async (ctx) => {
    const plain = await openSealedRequest(ctx);
    return sealedReply(ctx, { status: 200, body: JSON.stringify(plain.payload) });
  });

  router.post("/__test/interop/seal-base", async (ctx) => {
    const { device_id: deviceId, kind, plaintext_b64: plaintextB64 } = jsonBody(ctx);
    const envelope = await sealBaseToAgent({
      agentPublicKey: agentPublicKey(ctx),
      agentKeyId: ctx.state.agent_key_id,
      deviceId,
      kind,
      plaintext: fromB64url(plaintextB64 ?? ""),
    });
    return { status: 200, json: envelope };
  });

  router.post("/__test/interop/open-base", async (ctx) => {
    const { kind, envelope } = jsonBody(ctx);
    const bytes = await openBaseToAdmin(envelope, { kind });
    return { status: 200, json: { plaintext_b64: b64url(bytes) } };
  });

  router.post("/__test/interop/open-auth", async (ctx) => {
    const { kind, envelope } = jsonBody(ctx);
    const bytes = await openAuthFromAgent(envelope, { kind, agentPublicKey: agentPublicKey(ctx) });
    return { status: 200, json: { plaintext_b64: b64url(bytes) } };
  });
}
