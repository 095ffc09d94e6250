// Computer use: the two steps an operator takes before the agent drives the
// desktop, for end-to-end tests.
//
// Test routes (not sealed, JSON):
//   POST /__test/cua/room {device_id, grant?, wait_ms?}  mints an "ai"
//        support grant (a grant spec of /__test/support/grant; epoch "next"
//        unless given; controller_kind "none" in it ends the AI control of
//        the room instead, and bridge_id is null), sends it to every open media signaling connection of
//        the device as a "control" session_grant and waits (wait_ms, default
//        60000) for the agent's control_ack of that room, epoch and revision
//        -> {bridge_id, room_id, epoch, ack: the acknowledgement or null}
//   POST /__test/cua/run {device_id, request, authorize?, wait_ms?}  queues a
//        "cua.run" grant in "device" access mode with `request` as its
//        arguments (authorize answers as in /__test/operations) and waits
//        (wait_ms, default 60000) for its first result
//        -> {operation_id, result: the opened result document or null,
//            authorize_calls, polled}

import { WireError } from "../admin.mjs";
import { jsonBody } from "../lib/agent_socket.mjs";
import { operationView, queueOperation } from "./operations.mjs";
import { mintSupportGrant } from "./support_grants.mjs";
import { onAgentSignal, sendSessionGrant } from "./webrtc_signaling.mjs";

const kDefaultWaitMs = 60_000;
const kLookMs = 50;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waiters for control_ack messages: {device_id, room_id, epoch, grant_revision, resolve}.
const waiters = new Set();
onAgentSignal((deviceId, plain) => {
  if (plain?.type !== "control_ack") return;
  for (const w of waiters) {
    if (w.device_id === deviceId && w.room_id === plain.room_id && w.epoch === plain.epoch &&
        w.grant_revision === plain.grant_revision) {
      waiters.delete(w);
      const { message_id, issued_at_ms, expires_at_ms, ...ack } = plain;
      w.resolve(ack);
    }
  }
});

function waitMs(j) {
  const ms = j.wait_ms ?? kDefaultWaitMs;
  if (typeof ms !== "number" || ms < 0) throw new WireError("wait_ms is not a non-negative number");
  return ms;
}

// Mints an "ai" support grant for the device, sends it as a control
// message and waits up to `wait_ms` for its acknowledgement:
// {bridge_id, room_id, epoch, ack} (ack null when the wait ran out).
export async function openAiRoom(state, j) {
  if (typeof j.device_id !== "string") throw new WireError("room request lacks device_id");
  const ms = waitMs(j);
  const minted = await mintSupportGrant(state, {
    device_id: j.device_id,
    grant: { epoch: "next", ...(j.grant ?? {}), controller_kind: j.grant?.controller_kind === "none" ? "none" : "ai" },
  });
  const { grant } = minted;
  let timer;
  let w;
  const acked = new Promise((resolve) => {
    w = { device_id: j.device_id, room_id: grant.room_id, epoch: grant.epoch, grant_revision: grant.grant_revision, resolve };
    waiters.add(w);
    timer = setTimeout(() => {
      waiters.delete(w);
      resolve(null);
    }, ms);
  });
  const sent = await sendSessionGrant(j.device_id, { type: "control", grant: minted.envelope }, { session_id: grant.room_id });
  if (sent === 0) {
    clearTimeout(timer);
    waiters.delete(w);
    throw new WireError("the device has no open media signaling connection");
  }
  const ack = await acked;
  clearTimeout(timer);
  return { bridge_id: grant.ai_bridge_id ?? null, room_id: grant.room_id, epoch: grant.epoch, ack };
}

async function room(ctx) {
  return { status: 200, json: await openAiRoom(ctx.state, jsonBody(ctx)) };
}

// Queues one "cua.run" grant with `request` as its arguments and waits up
// to `wait_ms` for its first result:
// {operation_id, result (the opened result document or null), authorize_calls, polled}.
export async function runCuaRequest(state, j) {
  if (typeof j.device_id !== "string") throw new WireError("run request lacks device_id");
  if (j.request === null || typeof j.request !== "object") throw new WireError("run request lacks request");
  const ms = waitMs(j);
  const queued = queueOperation(state, {
    tool: "cua.run", arguments: j.request, access_mode: "device", ...(j.authorize ? { authorize: j.authorize } : {}),
  });
  const until = Date.now() + ms;
  let view = operationView(state, queued.operation_id);
  while (view.results.length === 0 && Date.now() < until) {
    await sleep(kLookMs);
    view = operationView(state, queued.operation_id);
  }
  return {
    operation_id: queued.operation_id,
    result: view.results.length > 0 ? view.results[0].document : null,
    authorize_calls: view.authorize_calls,
    polled: view.polled,
  };
}

async function run(ctx) {
  return { status: 200, json: await runCuaRequest(ctx.state, jsonBody(ctx)) };
}

export default function register(router) {
  router.post("/__test/cua/room", room);
  router.post("/__test/cua/run", run);
}
