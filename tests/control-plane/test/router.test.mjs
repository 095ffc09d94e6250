import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { Router, ScriptBook, RequestLog } from "../lib/router.mjs";

describe("router", () => {
  const router = new Router();
  router.post("/api/v2/agents/:device/heartbeat", () => "hb");
  router.get("/health", () => "health");
  router.post("/api/v2/agents/:device/policy", () => "p");
  router.post("/api/v2/agents/:device/policy/status", () => "ps");

  test("upgrades match WebSocket routes only, other requests the others", () => {
    const r = new Router();
    r.websocket("/agents/:device/webrtc/ws", () => "ws");
    r.get("/agents/:device/webrtc/info", () => "info");
    assert.equal(r.match("GET", "/agents/d/webrtc/ws", { upgrade: true })?.route.name, "GET /agents/:device/webrtc/ws");
    assert.equal(r.match("GET", "/agents/d/webrtc/ws"), null);
    assert.equal(r.match("GET", "/agents/d/webrtc/info", { upgrade: true }), null);
    assert.equal(r.match("GET", "/agents/d/webrtc/info")?.route.name, "GET /agents/:device/webrtc/info");
  });

  test("matches method, literal segments and parameters", () => {
    const cases = [
      ["POST", "/api/v2/agents/dev-7/heartbeat", "POST /api/v2/agents/:device/heartbeat", { device: "dev-7" }],
      ["post", "/api/v2/agents/a%2Fb/heartbeat", "POST /api/v2/agents/:device/heartbeat", { device: "a/b" }],
      ["POST", "/api/v2/agents/dev-7/policy", "POST /api/v2/agents/:device/policy", { device: "dev-7" }],
      ["POST", "/api/v2/agents/dev-7/policy/status", "POST /api/v2/agents/:device/policy/status", { device: "dev-7" }],
      ["GET", "/health", "GET /health", {}],
      ["GET", "/api/v2/agents/dev-7/heartbeat", null],
      ["POST", "/api/v2/agents//heartbeat", null],
      ["POST", "/api/v2/agents/x/y/heartbeat", null],
      ["GET", "/health/", null],
      ["GET", "/healthz", null],
    ];
    for (const [method, path, name, params] of cases) {
      const m = router.match(method, path);
      assert.equal(m ? m.route.name : null, name, `${method} ${path}`);
      if (name) assert.deepEqual(m.params, params);
    }
  });

  test("resolves names and unique bare patterns", () => {
    assert.equal(router.resolve("GET /health").name, "GET /health");
    assert.equal(router.resolve("/health").name, "GET /health");
    assert.equal(router.resolve("/nothing"), null);
    const twice = new Router();
    twice.get("/x", () => 1);
    twice.post("/x", () => 2);
    assert.equal(twice.resolve("/x"), null);
    assert.throws(() => twice.get("/x", () => 3), /already registered/);
  });
});

describe("scripts", () => {
  test("one-shot behaviours run in order, then the sticky one, then the default", () => {
    const book = new ScriptBook();
    book.script("r", [{ status: 503 }, { drop: true }], { status: 401 });
    assert.deepEqual(book.next("r"), { status: 503 });
    assert.deepEqual(book.next("r"), { drop: true });
    assert.deepEqual(book.next("r"), { status: 401 });
    assert.deepEqual(book.next("r"), { status: 401 });
    book.script("r", [{ mode: "retired" }]);
    assert.deepEqual(book.next("r"), { mode: "retired" });
    assert.deepEqual(book.next("r"), { status: 401 }, "scripting without sticky keeps it");
    book.script("r", [], null);
    assert.equal(book.next("r"), null);
    assert.equal(book.next("other"), null);
  });

  test("reset forgets every script", () => {
    const book = new ScriptBook();
    book.script("r", [{ status: 500 }], { status: 401 });
    book.reset();
    assert.equal(book.next("r"), null);
  });
});

describe("request log", () => {
  test("filters by route and sequence", () => {
    const log = new RequestLog();
    log.add({ route: "a" });
    log.add({ route: "b" });
    log.add({ route: "a" });
    assert.deepEqual(log.list({ route: "a" }).map((e) => e.seq), [1, 3]);
    assert.deepEqual(log.list({ since: 1 }).map((e) => e.seq), [2, 3]);
    assert.equal(log.list().length, 3);
    log.reset();
    assert.equal(log.list().length, 0);
  });
});
