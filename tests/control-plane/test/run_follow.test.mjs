// scripts/run's terminal view (scripts/lib/run-follow.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";

import { RunView, localTime } from "../../../scripts/lib/run-follow.mjs";

function view() {
  const out = [];
  return { out, v: new RunView((t) => out.push(t)) };
}

test("a route shows its first answer, then only changes and failures, and the repeats once a minute", () => {
  const { out, v } = view();
  const poll = "[control-plane] POST /api/v2/agents/d/remote-commands/next";
  const beat = "[control-plane] POST /api/v2/agents/heartbeat";
  for (const line of [`${poll} 204`, `${beat} 200`, `${poll} 204`, `${poll} 204`, `${beat} 200`,
                      `${poll} 503`, `${poll} 503`, `${poll} dropped`, `${poll} 204`, `${poll} 204`]) {
    v.line(line);
  }
  assert.deepEqual(out, [
    `${poll} 204`,
    `${beat} 200`,
    `${poll} 503 (was 204)`,
    `${poll} 503`,
    `${poll} dropped (was 503)`,
    `${poll} 204 (was dropped)`,
  ]);
  out.length = 0;
  v.summary();
  assert.deepEqual(out, [
    "[control-plane] POST /api/v2/agents/d/remote-commands/next: 204 ×3 more in the last minute",
    "[control-plane] POST /api/v2/agents/heartbeat: 200 ×1 more in the last minute",
  ]);
  out.length = 0;
  v.summary();
  assert.deepEqual(out, [], "nothing repeated since");
});

test("a request line that says why counts as its route's answer", () => {
  const { out, v } = view();
  const policy = "[control-plane] POST /api/v2/agents/d/gateway-policy";
  const why = "(no Gateway policy is set)";
  for (const line of [`${policy} 503 ${why}`, `${policy} 503 ${why}`, `${policy} 200`, `${policy} 200`]) v.line(line);
  assert.deepEqual(out, [`${policy} 503 ${why}`, `${policy} 503 ${why}`, `${policy} 200 (was 503)`]);
  out.length = 0;
  v.summary();
  assert.deepEqual(out, [`${policy}: 200 ×1 more in the last minute`]);
});

test("event lines get the local time beside their milliseconds, the start line counts the routes; other lines pass as they are", () => {
  const { out, v } = view();
  const ms = Date.UTC(2026, 11, 15, 16, 0, 0, 123);
  v.line(`${ms} capture helper started`);
  v.line("[control-plane] UPGRADE /agents/d/webrtc/ws");
  v.line("[control-plane] handler of X failed: boom");
  v.line("run: something the script said");
  v.line("[control-plane] listening on https://127.0.0.1:4443; routes: GET /health, POST /api/v2/agents/heartbeat, POST /devices");
  assert.deepEqual(out, [
    `${ms} ${localTime(ms)} capture helper started`,
    "[control-plane] UPGRADE /agents/d/webrtc/ws",
    "[control-plane] handler of X failed: boom",
    "run: something the script said",
    "[control-plane] listening on https://127.0.0.1:4443 (3 routes; GET https://127.0.0.1:4443/__control/info names them)",
  ]);
  const d = new Date(ms);
  assert.match(localTime(ms), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.123$/);
  assert.equal(Number(localTime(ms).slice(11, 13)), d.getHours());
});
