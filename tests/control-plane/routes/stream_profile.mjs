// Stream profile: POST {api}/agents/:device_id/stream-profile, for the current
// ("/api/v2") and the legacy ("") API route. The request is a sealed HTTP
// request whose payload is exactly JSON null (kept in record.opened). A device
// id in the path that differs from the sealed one is refused (400).
//
// Default answer: transport 200 with a sealed reply, signed status 200, whose
// body is the JSON text of an AgentStreamProfile: state.stream_profile (an
// object; 1280x800, 30 fps, h264, 2,000,000 bps, adaptive by default) with
// "keyframe_request_id" taken from state.keyframe_request_id (0 when unset).
//
// Switches (scripted behaviours; any mode may add `faults` for sealReply):
//   {status: 503} / {delay_ms: N} / {drop: true}   handled by the pipeline
//   {mode: "profile", profile: {...}}   this object as the answer, as it is
//   {mode: "codec", codec: C}           the state's profile with codec C
//   {mode: "keyframe", keyframe_request_id: N}   the state's profile with N
//   {mode: "no_content"}     transport 204, which carries no body
//   {mode: "status_mismatch", signed_status?: N}  transport 200, signed N (204)
//   {mode: "oversized", bytes?: N}  the reply padded with an unknown key to
//                            more than N (65,536) bytes
//   {mode: "exact_size", bytes: N}  the sealed reply padded with trailing
//                            blanks to exactly N bytes
//   {mode: "raw_payload", payload: TEXT}  this text as the signed body

import { WireError } from "../admin.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const kDefaultProfile = {
  max_width: 1280,
  max_height: 800,
  max_fps: 30,
  codec: "h264",
  target_bitrate_bps: 2000000,
  adaptive_bitrate: true,
};
const kBodyLimit = 65536;

function baseProfile(state) {
  return {
    ...(state.stream_profile ?? kDefaultProfile),
    keyframe_request_id: state.keyframe_request_id ?? 0,
  };
}

async function answer(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "stream profile");
  if (plain.payload !== null) throw new WireError(`stream profile payload is ${JSON.stringify(plain.payload)}, not null`);
  const b = ctx.behaviour;
  const profile = baseProfile(ctx.state);
  switch (b.mode) {
    case "profile":
      return sealedReply(ctx, { body: JSON.stringify(b.profile) });
    case "codec":
      return sealedReply(ctx, { body: JSON.stringify({ ...profile, codec: b.codec }) });
    case "keyframe":
      return sealedReply(ctx, { body: JSON.stringify({ ...profile, keyframe_request_id: b.keyframe_request_id }) });
    case "raw_payload":
      return sealedReply(ctx, { body: b.payload });
    case "no_content":
      return { status: 204, body: "" };
    case "status_mismatch":
      return sealedReply(ctx, { status: b.signed_status ?? 204, body: JSON.stringify(profile) });
    case "oversized": {
      const limit = b.bytes ?? kBodyLimit;
      return sealedReply(ctx, { body: JSON.stringify({ ...profile, padding: "x".repeat(limit) }) });
    }
    case "exact_size": {
      const reply = await sealedReply(ctx, { body: JSON.stringify(profile) });
      const text = JSON.stringify(reply.json);
      if (text.length > b.bytes) throw new Error(`the sealed reply already has ${text.length} bytes`);
      return { status: reply.status, body: text + " ".repeat(b.bytes - text.length), headers: { "content-type": "application/json" } };
    }
    default:
      return sealedReply(ctx, { body: JSON.stringify(profile) });
  }
}

export default function register(router) {
  router.post("/api/v2/agents/:device_id/stream-profile", answer);
  router.post("/agents/:device_id/stream-profile", answer);
}
