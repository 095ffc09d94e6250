// One-shot screenshots: the Gateway side of the screenshot API, one queue of
// orders per device.
//
// Agent routes (under "/api/v2" and without a route prefix), sealed POSTs
// opened with state.agent_public_key:
//   .../agents/:device/screenshots/next    poll, payload {request_id: 32
//       lowercase hex}: the device's next order as a raw HpkeEnvelope (kind
//       "screenshot_request", base mode, to the agent key) around a
//       SignedEnvelope whose payload is {device_id, message_id, issued_at_ms,
//       expires_at_ms, kind "screenshot_request", body}; the body is
//       {request_id, device_id, issued_at_ms, expires_at_ms, max_width,
//       max_height, poll_request_id} with the poll's request id; 204 when the
//       queue is empty. An order whose answer never reached the agent (it
//       hung up first, say on its poll time-out) goes back to the head of
//       the queue for the next poll.
//   .../agents/:device/screenshots/:request/result
//       the picture {request_id, mime_type, width, height, image_b64} or the
//       failure {request_id, error}, kept per request id; the picture is
//       decoded and must be a JPEG of at most 2 MiB. Default answer a sealed
//       reply with signed status 200. Switches (scripted behaviours):
//         {status: 500} / {drop: true}      handled by the pipeline
//         {mode: "signed_status", signed_status: N}
//
// Test routes (not sealed, JSON):
//   POST /__test/screenshots/order
//        {device_id, order?: {request_id?, max_width? (1920), max_height?
//         (1080), ttl_ms? (60000)}, faults?: {...}} -> {request_id}
//   GET  /__test/screenshots          {polls: {device: n}, queued: {device: n},
//        results: [{device_id, request_id, error?, width?, height?,
//        jpeg_bytes?}]} in arrival order
//   GET  /__test/screenshots/:request {result} with image_b64, or 404
// Faults (each one the switch of an order the agent must drop unanswered):
//   wrong_poll_id (another poll's id), omit_poll_request_id, device_id (the
//   body names this device), expired (the body's expiry 1 s in the past, the
//   envelope still valid), array_form (the body as an array), envelope_kind.
//
// The operator page orders through orderScreenshot and reads the result with
// screenshotResult.
//
// State: state.__screenshots, so /__control/reset forgets it.

import { createHash, randomBytes } from "node:crypto";

import { buildPayload, sealBaseToAgent, signEnvelope, WireError } from "../admin.mjs";
import { offerHead } from "../lib/offer.mjs";
import { agentPublicKey, openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kDefaultTtlMs = 60_000;
const kMaxJpegBytes = 2 * 1024 * 1024;

function store(state) {
  state.__screenshots ??= { queues: {}, polls: {}, results: [], byId: {} };
  return state.__screenshots;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

// Queues one order for a device; its request id.
export function orderScreenshot(state, plan) {
  if (typeof plan.device_id !== "string") throw new WireError("screenshot order lacks device_id");
  const order = plan.order ?? {};
  const requestId = order.request_id ?? `shot-${randomBytes(8).toString("hex")}`;
  const s = store(state);
  (s.queues[plan.device_id] ??= []).push({
    request_id: requestId,
    max_width: order.max_width ?? 1920,
    max_height: order.max_height ?? 1080,
    ttl_ms: order.ttl_ms ?? kDefaultTtlMs,
    faults: plan.faults ?? {},
  });
  return requestId;
}

// What the agent posted for a request, or null.
export function screenshotResult(state, requestId) {
  return store(state).byId[requestId] ?? null;
}

function bodyOf(order, device, pollId, now) {
  const f = order.faults;
  const expires = f.expired ? now - 1000 : now + order.ttl_ms;
  const body = {
    request_id: order.request_id,
    device_id: f.device_id ?? device,
    issued_at_ms: now,
    expires_at_ms: expires,
    max_width: order.max_width,
    max_height: order.max_height,
    poll_request_id: f.wrong_poll_id ? randomBytes(16).toString("hex") : pollId,
  };
  if (f.omit_poll_request_id) delete body.poll_request_id;
  return f.array_form ? Object.values(body) : body;
}

async function poll(ctx) {
  const plain = await openSealedRequest(ctx);
  const device = ctx.params.device;
  if (plain.device_id !== device) throw new WireError("poll path names another device than the request");
  const pollId = plain.payload?.request_id;
  if (typeof pollId !== "string" || !/^[0-9a-f]{32}$/.test(pollId)) {
    throw new WireError(`poll payload is ${JSON.stringify(plain.payload)}, not a fresh request id`);
  }
  const s = store(ctx.state);
  s.polls[device] = (s.polls[device] ?? 0) + 1;
  const offered = await offerHead((s.queues[device] ??= []), (order) => offer(ctx, order, device, pollId));
  return offered ?? { status: 204, body: "" };
}

async function offer(ctx, order, device, pollId) {
  const now = Date.now();
  const payload = buildPayload({
    deviceId: device,
    kind: "screenshot_request",
    body: bodyOf(order, device, pollId, now),
    issuedAtMs: now,
    expiresAtMs: now + Math.max(order.ttl_ms, 5000),
  });
  const signed = await signEnvelope(payload);
  const envelope = await sealBaseToAgent({
    agentPublicKey: agentPublicKey(ctx),
    agentKeyId: ctx.state.agent_key_id,
    deviceId: device,
    kind: "screenshot_request",
    plaintext: signed,
    envelopeKind: order.faults.envelope_kind,
  });
  return { status: 200, json: envelope };
}

async function result(ctx) {
  const plain = await openSealedRequest(ctx);
  const device = ctx.params.device;
  if (plain.device_id !== device) throw new WireError("result path names another device than the request");
  const p = plain.payload ?? {};
  if (p.request_id !== ctx.params.request) throw new WireError("result body names another request than its path");
  const kept = { device_id: device, request_id: p.request_id };
  if (p.error !== undefined) {
    kept.error = p.error;
  } else {
    if (p.mime_type !== "image/jpeg") throw new WireError(`picture mime_type is ${JSON.stringify(p.mime_type)}`);
    const jpeg = Buffer.from(p.image_b64 ?? "", "base64");
    if (jpeg.toString("base64") !== p.image_b64) throw new WireError("image_b64 is not standard Base64 with padding");
    if (jpeg.length < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8) throw new WireError("picture is not a JPEG");
    if (jpeg.length > kMaxJpegBytes) throw new WireError("picture is larger than 2 MiB");
    Object.assign(kept, { width: p.width, height: p.height, jpeg_bytes: jpeg.length,
                          sha256: createHash("sha256").update(jpeg).digest("hex") });
  }
  const s = store(ctx.state);
  s.results.push(kept);
  s.byId[p.request_id] = { ...kept, ...(p.image_b64 !== undefined ? { image_b64: p.image_b64 } : {}) };
  const b = ctx.behaviour;
  return sealedReply(ctx, { status: b.mode === "signed_status" ? (b.signed_status ?? 409) : 200, body: "" });
}

export default function register(router) {
  for (const api of ["/api/v2", ""]) {
    router.post(`${api}/agents/:device/screenshots/next`, poll);
    router.post(`${api}/agents/:device/screenshots/:request/result`, result);
  }

  router.post("/__test/screenshots/order", (ctx) => ({
    status: 200,
    json: { request_id: orderScreenshot(ctx.state, jsonBody(ctx)) },
  }));

  router.get("/__test/screenshots", (ctx) => {
    const s = store(ctx.state);
    const queued = Object.fromEntries(Object.entries(s.queues).map(([d, q]) => [d, q.length]));
    return { status: 200, json: { polls: s.polls, queued, results: s.results } };
  });

  router.get("/__test/screenshots/:request", (ctx) => {
    const found = screenshotResult(ctx.state, ctx.params.request);
    return found ? { status: 200, json: found } : { status: 404, json: { error: "no result yet" } };
  });
}
