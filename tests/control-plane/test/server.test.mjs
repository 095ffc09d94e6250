import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";

const serverPath = join(dirname(fileURLToPath(import.meta.url)), "..", "server.mjs");

async function start() {
  const stateDir = mkdtempSync(join(tmpdir(), "cp-test-"));
  const child = spawn(process.execPath, [serverPath, "--state-dir", stateDir], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  let out = "";
  const line = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.once("exit", (code) => reject(new Error(`server exited ${code}: ${stderr}`)));
  });
  const info = JSON.parse(line);
  return { child, info, stateDir, ca: readFileSync(info.ca_file), stdout: () => out };
}

function call(server, method, path, { body, withTestCa = true, headers = {} } = {}) {
  const ca = withTestCa ? server.ca : undefined;
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: server.info.port, method, path, ca, agent: false, headers },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString();
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {}
          resolve({ status: res.statusCode, text, json, headers: res.headers });
        });
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(typeof body === "string" ? body : JSON.stringify(body));
    req.end();
  });
}

describe("server", () => {
  let server;
  before(async () => {
    server = await start();
  });
  after(() => {
    server.child.kill("SIGTERM");
    rmSync(server.stateDir, { recursive: true, force: true });
  });

  test("announces itself in one JSON line", () => {
    const { info } = server;
    assert.deepEqual(Object.keys(info), [
      "port", "ca_file", "origin", "untrusted_origin", "name_only_origin",
      "operator_origin", "admin_signing_key_id", "admin_signing_public_key", "admin_signing_fingerprint",
      "admin_hpke_key_id", "admin_hpke_public_key", "provisioning_key_id", "provisioning_public_key", "state_dir",
    ]);
    assert.equal(info.origin, `https://127.0.0.1:${info.port}`);
    assert.equal(info.state_dir, server.stateDir);
    assert.ok(existsSync(info.ca_file));
    assert.match(info.admin_hpke_key_id, /^hpke-/);
  });

  test("serves /health over TLS trusted through the test CA only", async () => {
    const res = await call(server, "GET", "/health");
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { status: "ok", role: "gateway" });
    await assert.rejects(call(server, "GET", "/health", { withTestCa: false }), /self-signed|unable to verify|certificate/i);
  });

  test("scripted behaviours: one-shots in order, then sticky, then default", async () => {
    await call(server, "POST", "/__control/reset");
    let res = await call(server, "POST", "/__control/script", {
      body: { route: "GET /health", behaviours: [{ status: 503 }, { body: "not json" }, { json: { status: "ok", role: "admin" } }, { status: 204, headers: { "x-test": "1" } }], sticky: { status: 401 } },
    });
    assert.equal(res.status, 200);
    assert.equal(res.json.queued, 4);
    const seen = [];
    for (let i = 0; i < 5; i += 1) seen.push(await call(server, "GET", "/health"));
    assert.deepEqual(seen.map((r) => r.status), [503, 200, 200, 204, 401]);
    assert.equal(seen[1].text, "not json");
    assert.deepEqual(seen[2].json, { status: "ok", role: "admin" });
    assert.equal(seen[3].headers["x-test"], "1");
    await call(server, "POST", "/__control/script", { body: { route: "/health", sticky: null } });
    assert.equal((await call(server, "GET", "/health")).status, 200);
  });

  test("a drop behaviour closes the connection without an answer", async () => {
    await call(server, "POST", "/__control/script", { body: { route: "/health", behaviours: [{ drop: true }] } });
    await assert.rejects(call(server, "GET", "/health"), /socket hang up|ECONNRESET/);
    assert.equal((await call(server, "GET", "/health")).status, 200);
  });

  test("records every request with its body, query and outcome", async () => {
    await call(server, "POST", "/__control/reset");
    await call(server, "GET", "/health?probe=1", { headers: { "x-probe": "yes" } });
    await call(server, "POST", "/nowhere", { body: "\u00e9t\u00e9" });
    const all = (await call(server, "GET", "/__control/requests")).json.requests;
    assert.equal(all.length, 2);
    const [health, nowhere] = all;
    assert.equal(health.route, "GET /health");
    assert.equal(health.path, "/health");
    assert.deepEqual(health.query, { probe: "1" });
    assert.equal(health.query_string, "probe=1");
    assert.equal(health.headers["x-probe"], "yes");
    assert.equal(health.status, 200);
    assert.equal(nowhere.route, null);
    assert.equal(nowhere.status, 404);
    assert.equal(Buffer.from(nowhere.body_b64, "base64").toString(), "\u00e9t\u00e9");
    assert.equal(nowhere.body_utf8, "\u00e9t\u00e9");
    const only = (await call(server, "GET", "/__control/requests?route=/health")).json.requests;
    assert.deepEqual(only.map((r) => r.seq), [health.seq]);
    const later = (await call(server, "GET", `/__control/requests?since=${health.seq}`)).json.requests;
    assert.deepEqual(later.map((r) => r.seq), [nowhere.seq]);
  });

  test("control API refuses what it cannot do", async () => {
    const cases = [
      ["POST", "/__control/script", { route: "/nope", behaviours: [] }, 404],
      ["POST", "/__control/script", { route: "/health", behaviours: [1] }, 400],
      ["POST", "/__control/script", { route: "/health", sticky: 5 }, 400],
      ["POST", "/__control/script", "{", 400],
      ["GET", "/__control/requests?route=/nope", undefined, 404],
      ["GET", "/__control/key-descriptor", undefined, 400],
      ["GET", "/__control/unknown", undefined, 404],
    ];
    for (const [method, path, body, status] of cases) {
      assert.equal((await call(server, method, path, { body })).status, status, `${method} ${path}`);
    }
  });

  test("shared state merges, removes and resets", async () => {
    await call(server, "POST", "/__control/reset");
    await call(server, "POST", "/__control/state", { body: { device_id: "dev-7", agent_public_key: "k" } });
    let state = (await call(server, "POST", "/__control/state", { body: { agent_public_key: null } })).json;
    assert.deepEqual(state, { device_id: "dev-7" });
    await call(server, "POST", "/__control/reset");
    state = (await call(server, "GET", "/__control/state")).json;
    assert.deepEqual(state, {});
    assert.equal((await call(server, "POST", "/__control/state", { body: [1] })).status, 400);
  });

  test("info lists the routes; the key descriptor is served", async () => {
    const info = (await call(server, "GET", "/__control/info")).json;
    assert.equal(info.port, server.info.port);
    assert.ok(info.routes.includes("GET /health"));
    const d = (await call(server, "GET", "/__control/key-descriptor?device_id=dev-7")).json;
    const env = JSON.parse(Buffer.from(d.descriptor_b64, "base64").toString());
    assert.equal(env.key_id, server.info.admin_signing_key_id);
  });

  test("nothing but the ready line reaches stdout", () => {
    assert.equal(server.stdout().split("\n").filter(Boolean).length, 1);
  });
});

describe("server lifetime", () => {
  const cases = [
    ["closing stdin", (s) => s.child.stdin.end()],
    ["SIGTERM", (s) => s.child.kill("SIGTERM")],
    ["SIGINT", (s) => s.child.kill("SIGINT")],
  ];
  for (const [name, stop] of cases) {
    test(`exits cleanly on ${name}`, async () => {
      const s = await start();
      const exited = once(s.child, "exit");
      stop(s);
      const [code] = await exited;
      assert.equal(code, 0);
      rmSync(s.stateDir, { recursive: true, force: true });
    });
  }

  test("without --state-dir it uses and then removes its own folder", async () => {
    const child = spawn(process.execPath, [serverPath], { stdio: ["pipe", "pipe", "ignore"] });
    const [chunk] = await once(child.stdout, "data");
    const info = JSON.parse(chunk.toString().split("\n")[0]);
    assert.ok(info.state_dir.startsWith(tmpdir()));
    assert.ok(existsSync(info.ca_file));
    const exited = once(child, "exit");
    child.stdin.end();
    await exited;
    assert.ok(!existsSync(info.state_dir));
  });
});
