// Heartbeat: POST {api}/agents/heartbeat, for the current ("/api/v2") and the
// legacy ("") route. The request is a sealed HTTP request; its plaintext
// ({device_id, token, request_id, issued_at_ms, payload}) is kept in
// record.opened, so tests read the heartbeat payload back from the log.
//
// Default answer: transport 200 with a sealed reply, signed status 200, body
// "{}" (or {"identity_sync": state.identity_sync} when the state holds one).
// When state.agent_token is set (enrollment sets it), a request carrying
// another token is answered 401.
//
// Switches (scripted behaviours):
//   {status: 401} / {status: 503} / {delay_ms: N} / {drop: true}
//                                  handled by the pipeline (no route code)
//   {mode: "reply", ...}           a sealed reply shaped by:
//     identity_sync: {...}         this reply's identity_sync member (any
//                                  JSON value: ids, a bad UUID, extra members)
//     reply_body: text | object    the signed body instead ("" for none)
//     signed_status: N             the status inside the signed body
//     transport_status: N          the HTTP status of the reply (201, ...)
//     faults: {...}                sealReply faults of admin.mjs, e.g.
//                                  {signedPath: "/x"}, {signedMethod: "GET"},
//                                  {payload: {reuseMessageId: true}},
//                                  {payload: {expired: true}},
//                                  {sign: {wrongKey: true}}
//   {mode: "empty", transport_status?: N}   a reply with no body (204 default)
//   {mode: "unauthorized"}         401 even for the right token

import { WireError } from "../admin.mjs";
import { openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kPayloadKeys = ["device_id", "entity_id", "agent_id", "state", "inventory", "user_state"];

// The members in the agent's order; optional ones may be left out.
function checkPayload(payload, v2) {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) {
    throw new WireError("heartbeat payload is not an object");
  }
  const keys = Object.keys(payload);
  const expected = kPayloadKeys.filter((k) => keys.includes(k));
  if (keys.join(",") !== expected.join(",") || keys.length !== expected.length) {
    throw new WireError(`heartbeat payload keys are ${keys.join(",")}`);
  }
  for (const k of ["device_id", "state", "inventory", "user_state"]) {
    if (!keys.includes(k)) throw new WireError(`heartbeat payload lacks ${k}`);
  }
  if (!v2 && (keys.includes("entity_id") || keys.includes("agent_id"))) {
    throw new WireError("legacy heartbeat carries entity_id or agent_id");
  }
  if (payload.state !== "online") throw new WireError("heartbeat state is not online");
}

function handler(v2) {
  return async (ctx) => {
    const b = ctx.behaviour;
    const plain = await openSealedRequest(ctx);
    checkPayload(plain.payload, v2);
    if (b.mode === "unauthorized") return { status: 401, json: { error: "unauthorized" } };
    if (ctx.state.agent_token !== undefined && plain.token !== ctx.state.agent_token) {
      return { status: 401, json: { error: "unknown agent token" } };
    }
    if (b.mode === "empty") return { status: b.transport_status ?? 204, body: "" };

    let body = {};
    if (b.mode === "reply" && "reply_body" in b) {
      body = b.reply_body;
    } else if (b.mode === "reply" && "identity_sync" in b) {
      body = { identity_sync: b.identity_sync };
    } else if (ctx.state.identity_sync !== undefined) {
      body = { identity_sync: ctx.state.identity_sync };
    }
    return sealedReply(ctx, {
      status: b.signed_status ?? 200,
      transportStatus: b.transport_status ?? 200,
      body,
    });
  };
}

export default function register(router) {
  router.post("/api/v2/agents/heartbeat", handler(true));
  router.post("/agents/heartbeat", handler(false));
}
