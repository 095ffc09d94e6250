// Self-update: the Gateway side of the update check, the package download
// and the update reports.
//
// Agent routes (under "/api/v2" and without a route prefix):
//   POST .../agents/:device/updates/check     sealed UpdateCheckRequest;
//       answer: a sealed reply (signed status 200) whose body is
//       {manifest: SignedEnvelope|null, report_seq_ack}. The manifest is the
//       offer of the device (see /__test/updates/offer), signed as an
//       AdminPayload of kind "agent_update_manifest" with "body" = the
//       manifest; report_seq_ack (inside and outside the signature) is the
//       highest report sequence accepted so far, 0 before any.
//       Switches (behaviours with mode "check" on this route):
//         no_manifest: true          manifest null (offer kept)
//         omit_manifest: true        no "manifest" key
//         signed_status: N           the sealed reply's signed status
//         response_ack: N|null       the ack outside the signature (null: left out)
//         signed_ack: N              the ack inside the signature
//         manifest: {...}            members merged over the offered body
//         artifact: {...}            members merged over its artifact
//         omit: ["key", ...]         manifest members left out
//         payload_kind, payload_device_id, omit_body, payload_expired,
//         replay_message_id          (the previous manifest's message id again)
//         body_text                  this text as the whole plaintext
//   GET .../artifacts/:name             "sha256-<digest>.<zip|msi>" of a
//       registered file, unauthenticated. A "Range: bytes=F-L" with an
//       "If-Range" equal to the entity tag ("<digest>" as registered) gives
//       206 with "Content-Range: bytes F-L/size"; no Range, or an If-Range
//       that does not match, gives 200 with the whole file.
//       Switches (behaviours with a mode on this route):
//         drop_after: n    the answer's head and n body bytes, then the connection closes
//         trickle          one body byte every interval_ms (default 1000)
//         corrupt          the range's first byte flipped (misses the signed hash)
//         wrong_total      Content-Range names size + 1
//         short / long     one body byte less / more than the range
//         whole            200 with the whole file, Range ignored
//   POST .../agents/:device/updates/report   sealed UpdateReport; recorded in
//       arrival order; default answer {accepted: true, report_seq_ack: seq}.
//       Switches (mode): refuse (accepted false), signed_status (N, default
//       409), ack_float (seq written "N.0"), ack_string, ack_previous,
//       ack_missing. Outages are the pipeline's {status} and {drop}.
//
// Test routes (JSON, not sealed):
//   POST /__test/updates/artifacts {path, extension: "zip"|"msi", upper?: bool}
//        registers a file -> {sha256 (as the manifest will write it),
//        size_bytes, url}
//   POST /__test/updates/offer {device_id, manifest} (the body's members;
//        platform, channel, expiry (+10 min) and report_seq_ack default)
//        or {device_id, clear: true}
//   GET  /__test/updates  {checks: [{device_id, payload}], reports: [payload
//        in arrival order], accepted: [seq, ...], ranges: [{name, range,
//        if_range, status, first, last, bytes, complete}]}
//
// State: state.__updates, so /__control/reset forgets it.

import { createHash } from "node:crypto";
import { open, readFile, stat } from "node:fs/promises";

import { buildPayload, signEnvelope, WireError } from "../admin.mjs";
import { openSealedRequest, sealedReply } from "../lib/sealed.mjs";

const kManifestTtlMs = 10 * 60 * 1000;

function store(state) {
  state.__updates ??= {
    artifacts: {}, offers: {}, checks: [], reports: [], accepted: [], ranges: [], highest: 0, lastManifestId: null,
  };
  return state.__updates;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function checkDevice(ctx, plain) {
  if (plain.device_id !== ctx.params.device) throw new WireError("the path names another device than the request");
}

async function manifestEnvelope(ctx, s, offer, b) {
  const device = ctx.params.device;
  const now = Date.now();
  const body = {
    platform: "windows-x86_64",
    channel: "stable",
    manifest_expires_at_ms: now + kManifestTtlMs,
    report_seq_ack: s.highest,
    ...offer,
    ...(b.manifest ?? {}),
  };
  if (b.artifact) body.artifact = { ...body.artifact, ...b.artifact };
  if (b.signed_ack !== undefined) body.report_seq_ack = b.signed_ack;
  for (const key of b.omit ?? []) delete body[key];
  const payload = buildPayload({
    deviceId: b.payload_device_id ?? device,
    kind: b.payload_kind ?? "agent_update_manifest",
    body: b.omit_body ? undefined : body,
    expired: b.payload_expired === true,
    messageId: b.replay_message_id ? s.lastManifestId ?? undefined : undefined,
  });
  s.lastManifestId = payload.message_id;
  return { envelope: await signEnvelope(payload), signedAck: body.report_seq_ack };
}

async function check(ctx) {
  const plain = await openSealedRequest(ctx);
  checkDevice(ctx, plain);
  const s = store(ctx.state);
  s.checks.push({ device_id: ctx.params.device, payload: plain.payload });
  const b = ctx.behaviour.mode === "check" ? ctx.behaviour : {};
  const status = b.signed_status ?? 200;
  if (b.body_text !== undefined) return sealedReply(ctx, { status, body: b.body_text });

  const offer = s.offers[ctx.params.device];
  const answer = {};
  let ack = s.highest;
  if (offer && !b.no_manifest && !b.omit_manifest) {
    const { envelope, signedAck } = await manifestEnvelope(ctx, s, offer, b);
    answer.manifest = envelope;
    ack = signedAck;
  } else if (!b.omit_manifest) {
    answer.manifest = null;
  }
  if (b.response_ack !== undefined) ack = b.response_ack;
  if (ack !== null) answer.report_seq_ack = ack;
  return sealedReply(ctx, { status, body: answer });
}

function parseRange(header) {
  const m = /^bytes=(\d+)-(\d+)$/.exec(header ?? "");
  if (!m) return null;
  return { first: Number(m[1]), last: Number(m[2]) };
}

async function readSpan(path, first, length) {
  const handle = await open(path, "r");
  try {
    const buffer = Buffer.alloc(length);
    let done = 0;
    while (done < length) {
      const { bytesRead } = await handle.read(buffer, done, length - done, first + done);
      if (bytesRead === 0) break;
      done += bytesRead;
    }
    return buffer.subarray(0, done);
  } finally {
    await handle.close();
  }
}

async function artifact(ctx) {
  const s = store(ctx.state);
  const m = /^sha256-([0-9A-Fa-f]{64})\.(zip|msi)$/.exec(ctx.params.name);
  const entry = m ? s.artifacts[ctx.params.name] : undefined;
  if (!entry) return { status: 404, json: { error: "no such artifact" } };
  if (ctx.headers.authorization !== undefined) throw new WireError("artifact request carries an Authorization header");
  const b = ctx.behaviour;
  const etag = `"${entry.sha256}"`;
  const range = parseRange(ctx.headers.range);
  const log = {
    name: ctx.params.name, range: ctx.headers.range ?? null, if_range: ctx.headers["if-range"] ?? null,
    status: 0, first: range?.first ?? null, last: range?.last ?? null, bytes: 0, complete: false,
  };
  s.ranges.push(log);
  const finish = () => { log.complete = true; };
  const base = { "etag": etag, "accept-ranges": "bytes" };

  if (b.mode === "whole" || !range || ctx.headers["if-range"] !== etag) {
    const body = await readFile(entry.path);
    Object.assign(log, { status: 200, bytes: body.length });
    return { status: 200, body, headers: base, onFinish: finish };
  }
  if (range.first > range.last || range.first >= entry.size) {
    log.status = 416;
    return { status: 416, body: "", headers: { ...base, "content-range": `bytes */${entry.size}` } };
  }
  const last = Math.min(range.last, entry.size - 1);
  let length = last - range.first + 1;
  if (b.mode === "short") length -= 1;
  let body = await readSpan(entry.path, range.first, length + (b.mode === "long" ? 1 : 0));
  if (b.mode === "long" && body.length === length) body = Buffer.concat([body, Buffer.from([0x2a])]);
  if (b.mode === "corrupt" && body.length > 0) body[0] ^= 0xff;
  const total = b.mode === "wrong_total" ? entry.size + 1 : entry.size;
  const headers = { ...base, "content-range": `bytes ${range.first}-${last}/${total}` };
  Object.assign(log, { status: 206, bytes: body.length });
  const reply = { status: 206, body, headers, onFinish: finish };
  if (b.mode === "trickle") reply.trickle_ms = b.interval_ms ?? 1000;
  if (b.mode === "drop_after") {
    reply.drop_after = b.bytes ?? 0;
    log.bytes = Math.min(reply.drop_after, body.length);
  }
  return reply;
}

async function report(ctx) {
  const plain = await openSealedRequest(ctx);
  checkDevice(ctx, plain);
  const s = store(ctx.state);
  const r = plain.payload;
  s.reports.push(r);
  const seq = r?.report_seq;
  if (!Number.isSafeInteger(seq)) throw new WireError("report lacks an integer report_seq");
  const mode = ctx.behaviour.mode;
  if (mode === "signed_status") return sealedReply(ctx, { status: ctx.behaviour.signed_status ?? 409, body: "" });
  if (mode === "refuse") return sealedReply(ctx, { status: 200, body: { accepted: false, report_seq_ack: seq } });
  if (mode === "ack_float") return sealedReply(ctx, { status: 200, body: `{"accepted":true,"report_seq_ack":${seq}.0}` });
  if (mode === "ack_string") return sealedReply(ctx, { status: 200, body: { accepted: true, report_seq_ack: String(seq) } });
  if (mode === "ack_previous") return sealedReply(ctx, { status: 200, body: { accepted: true, report_seq_ack: seq - 1 } });
  if (mode === "ack_missing") return sealedReply(ctx, { status: 200, body: { accepted: true } });
  s.accepted.push(seq);
  s.highest = Math.max(s.highest, seq);
  return sealedReply(ctx, { status: 200, body: { accepted: true, report_seq_ack: seq } });
}

async function registerArtifact(ctx) {
  const plan = jsonBody(ctx);
  if (typeof plan.path !== "string") throw new WireError("artifact registration lacks path");
  const extension = plan.extension ?? "zip";
  if (extension !== "zip" && extension !== "msi") throw new WireError("artifact extension is zip or msi");
  const info = await stat(plan.path);
  const hash = createHash("sha256");
  const handle = await open(plan.path, "r");
  try {
    for await (const chunk of handle.createReadStream()) hash.update(chunk);
  } finally {
    await handle.close().catch(() => {});
  }
  let sha256 = hash.digest("hex");
  if (plan.upper) sha256 = sha256.toUpperCase();
  const name = `sha256-${sha256}.${extension}`;
  store(ctx.state).artifacts[name] = { path: plan.path, size: info.size, sha256 };
  return { status: 200, json: { sha256, size_bytes: info.size, url: `/artifacts/${name}` } };
}

export default function register(router) {
  for (const api of ["/api/v2", ""]) {
    router.post(`${api}/agents/:device/updates/check`, check);
    router.post(`${api}/agents/:device/updates/report`, report);
    router.get(`${api}/artifacts/:name`, artifact);
  }

  router.post("/__test/updates/artifacts", registerArtifact);

  router.post("/__test/updates/offer", (ctx) => {
    const plan = jsonBody(ctx);
    if (typeof plan.device_id !== "string") throw new WireError("offer lacks device_id");
    const s = store(ctx.state);
    if (plan.clear) delete s.offers[plan.device_id];
    else s.offers[plan.device_id] = plan.manifest ?? {};
    return { status: 200, json: { offered: !plan.clear } };
  });

  router.get("/__test/updates", (ctx) => {
    const s = store(ctx.state);
    return { status: 200, json: { checks: s.checks, reports: s.reports, accepted: s.accepted, ranges: s.ranges } };
  });
}
