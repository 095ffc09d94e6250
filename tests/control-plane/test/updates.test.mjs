import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

import * as agent from "../testsupport/agent.mjs";
import { call, startServer } from "../testsupport/server.mjs";

// A GET with the agent's two range headers; status, headers and body bytes.
function get(server, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: server.info.port, method: "GET", path, ca: server.ca, agent: false, headers },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on("error", (e) => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), error: e }));
      });
    req.on("error", (e) => resolve({ status: 0, error: e }));
    req.end();
  });
}

describe("update routes", () => {
  const device = "dev-update-1";
  const checkPath = `/api/v2/agents/${device}/updates/check`;
  const reportPath = `/api/v2/agents/${device}/updates/report`;
  let server;
  let key;
  let dir;
  let artifact;
  const bytes = Buffer.alloc(3000, 7);
  bytes[0] = 1;
  before(async () => {
    server = await startServer("cp-updates-");
    key = await agent.makeAgentKey();
    await call(server, "POST", "/__control/state", { agent_public_key: key.publicKeyB64, device_id: device });
    dir = mkdtempSync(join(tmpdir(), "cp-updates-files-"));
    writeFileSync(join(dir, "pkg.zip"), bytes);
    artifact = (await call(server, "POST", "/__test/updates/artifacts", { path: join(dir, "pkg.zip"), extension: "zip" })).json;
  });
  after(() => {
    server.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const sealed = (path, payload) =>
    agent.sealRequest(key, {
      adminHpkePublicKey: server.info.admin_hpke_public_key, adminHpkeKeyId: server.info.admin_hpke_key_id,
      deviceId: device, method: "POST", path, payload,
    });
  const signing = () => ({ signingPublicKey: server.info.admin_signing_public_key, signingKeyId: server.info.admin_signing_key_id });
  // The signed reply's body as JSON (or text) and its signed status.
  const opened = async (path, reply) => {
    const signed = JSON.parse(await agent.openResponse(key, reply.json, { adminHpkePublicKey: server.info.admin_hpke_public_key, method: "POST", path }));
    const payload = JSON.parse(agent.verifySigned(signed, signing()));
    const text = Buffer.from(payload.body.body_b64, "base64url").toString();
    let json = null;
    try { json = JSON.parse(text); } catch {}
    return { status: payload.body.status, json, text };
  };
  const checkRequest = { current_version: "0.2.132", current_sha256: "a".repeat(64), platform: "windows-x86_64", channel: "stable", last_report_seq: 0 };
  const doCheck = async () => opened(checkPath, await call(server, "POST", checkPath, await sealed(checkPath, checkRequest)));
  const doReport = async (seq) => opened(reportPath, await call(server, "POST", reportPath, await sealed(reportPath, {
    job_id: "job-1", report_seq: seq, version: "0.2.133", phase: "available", status: "in_progress", occurred_at_ms: 1 })));
  const script = (route, behaviours) => call(server, "POST", "/__control/script", { route, behaviours });

  test("the registered artifact is content-addressed", () => {
    assert.equal(artifact.sha256, createHash("sha256").update(bytes).digest("hex"));
    assert.equal(artifact.size_bytes, 3000);
    assert.equal(artifact.url, `/artifacts/sha256-${artifact.sha256}.zip`);
  });

  test("a check without an offer has no manifest; an offer is signed with the server's ack", async () => {
    const none = await doCheck();
    assert.equal(none.status, 200);
    assert.deepEqual(none.json, { manifest: null, report_seq_ack: 0 });
    assert.equal((await doReport(4)).json.report_seq_ack, 4);

    await call(server, "POST", "/__test/updates/offer", { device_id: device, manifest: {
      job_id: "job-1", release_id: "rel-1", version: "0.2.133",
      artifact: { url: artifact.url, size_bytes: artifact.size_bytes, sha256: artifact.sha256 } } });
    const offered = await doCheck();
    assert.equal(offered.json.report_seq_ack, 4);
    const payload = JSON.parse(agent.verifySigned(offered.json.manifest, signing()));
    assert.equal(payload.kind, "agent_update_manifest");
    assert.equal(payload.device_id, device);
    assert.equal(payload.body.job_id, "job-1");
    assert.equal(payload.body.report_seq_ack, 4);
    assert.equal(payload.body.platform, "windows-x86_64");

    await script("POST /api/v2/agents/:device/updates/check", [
      { mode: "check", response_ack: 9, manifest: { channel: "beta" }, omit: ["release_id"] },
      { mode: "check", replay_message_id: true },
      { mode: "check", signed_status: 409 },
      { mode: "check", omit_manifest: true, response_ack: null },
    ]);
    const faulted = await doCheck();
    assert.equal(faulted.json.report_seq_ack, 9);
    const faultedBody = JSON.parse(agent.verifySigned(faulted.json.manifest, signing())).body;
    assert.equal(faultedBody.channel, "beta");
    assert.equal("release_id" in faultedBody, false);
    const firstId = JSON.parse(agent.verifySigned(faulted.json.manifest, signing())).message_id;
    const replayed = await doCheck();
    assert.equal(JSON.parse(agent.verifySigned(replayed.json.manifest, signing())).message_id, firstId);
    assert.equal((await doCheck()).status, 409);
    assert.deepEqual((await doCheck()).json, {});
    const checks = (await call(server, "GET", "/__test/updates")).json.checks;
    assert.deepEqual(checks[0].payload, checkRequest);
  });

  test("artifacts answer ranges under their entity tag, and the switches bend them", async () => {
    const headers = (first, last) => ({ range: `bytes=${first}-${last}`, "if-range": `"${artifact.sha256}"` });
    const path = `/api/v2${artifact.url}`;
    const first = await get(server, path, headers(0, 1023));
    assert.equal(first.status, 206);
    assert.equal(first.headers["content-range"], "bytes 0-1023/3000");
    assert.deepEqual(first.body, bytes.subarray(0, 1024));
    assert.equal((await get(server, path, { ...headers(0, 9), "if-range": '"other"' })).status, 200);
    assert.equal((await get(server, artifact.url, headers(2048, 2999))).headers["content-range"], "bytes 2048-2999/3000");

    await script(`GET /api/v2/artifacts/:name`, [
      { mode: "short" }, { mode: "long" }, { mode: "wrong_total" }, { mode: "corrupt" }, { mode: "whole" },
      { mode: "drop_after", bytes: 10 },
    ]);
    assert.equal((await get(server, path, headers(0, 99))).body.length, 99);
    assert.equal((await get(server, path, headers(0, 99))).body.length, 101);
    assert.equal((await get(server, path, headers(0, 99))).headers["content-range"], "bytes 0-99/3001");
    assert.equal((await get(server, path, headers(0, 99))).body[0], bytes[0] ^ 0xff);
    const whole = await get(server, path, headers(0, 99));
    assert.equal(whole.status, 200);
    assert.equal(whole.body.length, 3000);
    const dropped = await get(server, path, headers(0, 99));
    assert.ok(dropped.error || dropped.body.length < 100, "the connection ends after 10 bytes");

    const ranges = (await call(server, "GET", "/__test/updates")).json.ranges;
    assert.equal(ranges[0].complete, true);
    assert.equal(ranges.at(-1).complete, false);
    assert.equal(ranges.at(-1).bytes, 10);
    assert.equal((await get(server, "/api/v2/artifacts/sha256-" + "0".repeat(64) + ".zip")).status, 404);
  });

  test("reports are recorded in order and acknowledged as scripted", async () => {
    await script("POST /api/v2/agents/:device/updates/report", [
      { mode: "refuse" }, { mode: "ack_float" }, { mode: "ack_string" }, { mode: "ack_previous" }, { mode: "ack_missing" },
      { mode: "signed_status" },
    ]);
    assert.equal((await doReport(5)).json.accepted, false);
    assert.equal((await doReport(5)).text, '{"accepted":true,"report_seq_ack":5.0}');
    assert.equal((await doReport(5)).json.report_seq_ack, "5");
    assert.equal((await doReport(5)).json.report_seq_ack, 4);
    assert.deepEqual((await doReport(5)).json, { accepted: true });
    assert.equal((await doReport(5)).status, 409);
    assert.deepEqual((await doReport(5)).json, { accepted: true, report_seq_ack: 5 });
    const state = (await call(server, "GET", "/__test/updates")).json;
    assert.deepEqual(state.accepted, [4, 5]);
    assert.equal(state.reports.length, 8);
  });
});
