// Performance samples: POST {api}/agents/:device_id/performance, for the
// current ("/api/v2") and the legacy ("") API route. The request is a sealed
// HTTP request whose payload is one performance sample; it is checked
// against the protocol's bounds and a sample outside them is refused (400,
// the reason in the request record's `error`). The opened sample is kept in
// record.opened.payload.
//
// Default answer: transport 200 with a sealed reply, signed status 200, body
// "{}".
//
// Switches (scripted behaviours; any mode may add `faults` for sealReply):
//   {delay_ms: N} / {drop: true} / {status: N}   handled by the pipeline
//   {mode: "no_content"}      transport 204 without a body
//   {mode: "empty"}           transport 200 with an empty body
//   {mode: "signed_status", signed_status?: N}   transport 200, signed N (500)

import { WireError } from "../admin.mjs";
import { sealedReply, openSealedDeviceRequest } from "../lib/sealed.mjs";

const kKeys = [
  "boot_id", "cpu_percent", "current_user", "disks", "memory_available_bytes", "memory_total_bytes",
  "sampled_at_ms", "sequence", "user_state",
];
const kUserStates = new Set(["NoUserOrLogin", "InteractiveUser", "Unknown"]);
const kMaxSampleBytes = 16384;
const kMaxDisks = 16;

const isU64 = (v) => Number.isSafeInteger(v) && v >= 0;
const hasControl = (s) => /[\u0000-\u001f\u007f-\u009f]/.test(s);

function validConsoleUser(s) {
  if (typeof s !== "string" || hasControl(s)) return false;
  const bytes = Buffer.byteLength(s, "utf8");
  if (bytes < 1 || bytes > 256) return false;
  const parts = s.split("\\");
  return parts.length === 2 && parts[0].length > 0 && parts[1].length > 0;
}

// The reason a sample breaks the bounds, or null.
export function sampleProblem(sample) {
  if (sample === null || typeof sample !== "object" || Array.isArray(sample)) return "sample is not an object";
  const keys = Object.keys(sample);
  if (keys.join(",") !== kKeys.join(",")) return `sample keys are ${keys.join(",")}`;
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(sample.boot_id)) {
    return "boot_id is not a lowercase version-4 UUID";
  }
  if (!isU64(sample.sequence) || sample.sequence < 1) return "sequence is not a positive integer";
  if (!isU64(sample.sampled_at_ms)) return "sampled_at_ms is not an unsigned integer";
  if (!kUserStates.has(sample.user_state)) return `user_state ${JSON.stringify(sample.user_state)}`;
  if (sample.current_user !== null) {
    if (sample.user_state !== "InteractiveUser") return "current_user without an interactive user";
    if (!validConsoleUser(sample.current_user)) return "current_user is not domain\\user";
  }
  const cpu = sample.cpu_percent;
  if (cpu !== null && (typeof cpu !== "number" || !Number.isFinite(cpu) || cpu < 0 || cpu > 100)) {
    return "cpu_percent outside 0..100";
  }
  for (const key of ["memory_total_bytes", "memory_available_bytes"]) {
    if (sample[key] !== null && !isU64(sample[key])) return `${key} is not an unsigned integer`;
  }
  if (sample.memory_total_bytes !== null && sample.memory_available_bytes !== null &&
      sample.memory_available_bytes > sample.memory_total_bytes) {
    return "more memory available than installed";
  }
  if (sample.disks !== null) {
    if (!Array.isArray(sample.disks) || sample.disks.length > kMaxDisks) return "disks is not a list of at most 16";
    for (const d of sample.disks) {
      if (d === null || typeof d !== "object" || Object.keys(d).join(",") !== "free_bytes,mount,total_bytes") {
        return "disk entry keys";
      }
      const mountBytes = typeof d.mount === "string" ? Buffer.byteLength(d.mount, "utf8") : 0;
      if (mountBytes < 1 || mountBytes > 64 || hasControl(d.mount)) return "disk mount";
      if (!isU64(d.total_bytes) || !isU64(d.free_bytes) || d.free_bytes > d.total_bytes) return "disk sizes";
    }
  }
  if (Buffer.byteLength(JSON.stringify(sample), "utf8") > kMaxSampleBytes) return "sample larger than 16384 bytes";
  return null;
}

async function answer(ctx) {
  const plain = await openSealedDeviceRequest(ctx, "performance");
  const problem = sampleProblem(plain.payload);
  if (problem) throw new WireError(`performance sample refused: ${problem}`);
  const b = ctx.behaviour;
  switch (b.mode) {
    case "no_content":
      return { status: 204, body: "" };
    case "empty":
      return { status: 200, body: "" };
    case "signed_status":
      return sealedReply(ctx, { status: b.signed_status ?? 500, body: "{}" });
    default:
      return sealedReply(ctx, { body: "{}" });
  }
}

export default function register(router) {
  router.post("/api/v2/agents/:device_id/performance", answer);
  router.post("/agents/:device_id/performance", answer);
}
