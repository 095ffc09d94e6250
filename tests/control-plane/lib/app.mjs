// The request pipeline: record, pick the scripted behaviour, run the route.
//
// A route handler gets a context
//   { method, path, query, params, headers, body, behaviour, state, record }
// and returns a reply:
//   { status, json }              JSON body
//   { status, body, headers }     bytes or text
//   { drop: true }                destroy the connection, no answer
//   { status, body, headers, drop_after: n }
//                                 the head (with the whole body's length) and
//                                 n bytes of the body, then the connection is
//                                 destroyed
//   { status, body, headers, trickle_ms: n }
//                                 the head, then one byte of the body every n
//                                 ms until it is sent or the client goes
// Any reply may carry onFinish(), called once the whole answer was handed
// to the connection (never for a dropped one), and onUndelivered(), called
// instead when the client hung up before that (a client that gave up on its
// time-out while the route was still working).
// `behaviour` is the scripted behaviour the handler must interpret (one with
// a `mode`), else {}. Handlers may set record.opened to the plaintext of a
// sealed request so tests can read it back, and record.note to why they
// answered as they did, for a person reading the request lines.

import { WireError } from "../admin.mjs";
import { Router, ScriptBook, RequestLog } from "./router.mjs";
import { registerControl, kControlPrefix } from "./control.mjs";

const kMaxBodyBytes = 256 * 1024 * 1024;
const kCannedKeys = ["status", "body", "json", "body_b64"];

export function logLine(...parts) {
  process.stderr.write(`[control-plane] ${parts.join(" ")}\n`);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > kMaxBodyBytes) {
        reject(new Error("request body too large"));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A behaviour without a `mode` that names a status or a body is answered by
// the pipeline itself; the route handler does not run.
function cannedReply(behaviour) {
  if (behaviour.mode !== undefined || !kCannedKeys.some((k) => k in behaviour)) return null;
  const reply = { status: behaviour.status ?? 200, headers: behaviour.headers ?? {} };
  if ("json" in behaviour) reply.json = behaviour.json;
  else if ("body_b64" in behaviour) reply.body = Buffer.from(behaviour.body_b64, "base64");
  else reply.body = behaviour.body ?? "";
  return reply;
}

function send(res, reply) {
  const headers = { ...(reply.headers ?? {}) };
  let body;
  if ("json" in reply) {
    body = Buffer.from(JSON.stringify(reply.json), "utf8");
    headers["content-type"] ??= "application/json";
  } else {
    body = typeof reply.body === "string" ? Buffer.from(reply.body, "utf8") : Buffer.from(reply.body ?? []);
  }
  headers["content-length"] = String(body.length);
  res.writeHead(reply.status ?? 200, headers);
  res.end(body);
}

function sendThenDrop(req, res, reply, record) {
  const body = typeof reply.body === "string" ? Buffer.from(reply.body, "utf8") : Buffer.from(reply.body ?? []);
  const headers = { ...(reply.headers ?? {}), "content-length": String(body.length) };
  res.writeHead(reply.status ?? 200, headers);
  record.dropped_after = Math.min(reply.drop_after, body.length);
  res.write(body.subarray(0, record.dropped_after), () => req.socket.destroy());
}

function sendTrickling(req, res, reply) {
  const body = typeof reply.body === "string" ? Buffer.from(reply.body, "utf8") : Buffer.from(reply.body ?? []);
  res.writeHead(reply.status ?? 200, { ...(reply.headers ?? {}), "content-length": String(body.length) });
  let at = 0;
  const timer = setInterval(() => {
    if (at >= body.length) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(body.subarray(at, at + 1));
    at += 1;
  }, reply.trickle_ms);
  res.on("close", () => clearInterval(timer));
}

// The body as Base64 and as text, made when a test first reads them: for a
// screenshot's picture each is megabytes that no route needs.
function lazyBodyTexts(body) {
  const texts = {};
  for (const [key, encoding] of [["body_b64", "base64"], ["body_utf8", "utf8"]]) {
    let text;
    Object.defineProperty(texts, key, { enumerable: true, get: () => (text ??= body.toString(encoding)) });
  }
  return texts;
}

export class App {
  constructor({ info, logRequests = false }) {
    this.info = info;
    this.logRequests = logRequests;
    this.router = new Router();
    this.control = new Router();
    this.scripts = new ScriptBook();
    this.log = new RequestLog();
    this.state = {};
    registerControl(this);
  }

  resetAll() {
    this.scripts.reset();
    this.log.reset();
    this.state = {};
  }

  // The request log's entry of one request.
  #record(req, rawPath, url, found, body) {
    const entry = {
      route: found ? found.route.name : null,
      method: req.method,
      path: rawPath,
      query: Object.fromEntries(url.searchParams),
      query_string: url.search.startsWith("?") ? url.search.slice(1) : "",
      headers: req.headers,
      time_ms: Date.now(),
      params: found ? found.params : {},
      behaviour: null,
      status: null,
      opened: null,
      note: null,
      error: null,
    };
    return this.log.add(Object.defineProperties(entry, Object.getOwnPropertyDescriptors(lazyBodyTexts(body))));
  }

  // Node request listener.
  handle = async (req, res) => {
    const url = new URL(req.url, "https://127.0.0.1");
    const rawPath = req.url.split("?")[0];
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      logLine("body read failed:", e.message);
      return;
    }
    if (rawPath.startsWith(kControlPrefix)) return this.#handleControl(req, res, rawPath, url, body);

    const found = this.router.match(req.method, rawPath);
    const record = this.#record(req, rawPath, url, found, body);
    // One line per agent request, for a person watching a run.
    if (this.logRequests) {
      res.on("close", () => {
        const note = record.note ? ` (${record.note})` : "";
        logLine(`${req.method} ${rawPath} ${res.headersSent ? res.statusCode : "dropped"}${note}`);
      });
    }
    if (!found) {
      record.status = 404;
      return send(res, { status: 404, json: { error: "no such route" } });
    }
    const behaviour = this.scripts.next(found.route.name);
    record.behaviour = behaviour;
    try {
      if (behaviour?.delay_ms) await sleep(behaviour.delay_ms);
      let reply = behaviour?.drop ? { drop: true } : behaviour ? cannedReply(behaviour) : null;
      reply ??= await found.route.handler({
        method: req.method,
        path: rawPath,
        query: record.query,
        params: found.params,
        headers: req.headers,
        body,
        behaviour: behaviour ?? {},
        state: this.state,
        record,
      });
      if (reply.drop) {
        record.status = "dropped";
        req.socket.destroy();
        return;
      }
      record.status = reply.status ?? 200;
      if (reply.onFinish) res.on("finish", reply.onFinish);
      if (reply.onUndelivered) {
        if (req.socket.destroyed) {
          record.status = "undelivered";
          reply.onUndelivered();
          return;
        }
        res.on("close", () => {
          if (!res.writableFinished) reply.onUndelivered();
        });
      }
      if (reply.drop_after !== undefined) return sendThenDrop(req, res, reply, record);
      if (reply.trickle_ms !== undefined) return sendTrickling(req, res, reply);
      send(res, reply);
    } catch (e) {
      const wire = e instanceof WireError;
      record.error = e.message;
      record.status = wire ? 400 : 500;
      if (!wire) logLine(`handler of ${found.route.name} failed:`, e.stack ?? e.message);
      if (!res.headersSent) send(res, { status: record.status, json: { error: e.message } });
    }
  };

  // Node "upgrade" listener: the WebSocket routes. A scripted behaviour with
  // a `status` answers the upgrade with that HTTP status instead, `drop`
  // closes the connection; every other behaviour goes to the route.
  handleUpgrade = async (req, socket, head) => {
    const url = new URL(req.url, "https://127.0.0.1");
    const rawPath = req.url.split("?")[0];
    const found = this.router.match(req.method, rawPath, { upgrade: true });
    const record = this.#record(req, rawPath, url, found, Buffer.alloc(0));
    if (this.logRequests) logLine(`UPGRADE ${rawPath}`);
    const refuse = (status) => {
      record.status = status;
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (!found) return refuse(404);
    const behaviour = this.scripts.next(found.route.name) ?? {};
    record.behaviour = behaviour;
    try {
      if (behaviour.delay_ms) await sleep(behaviour.delay_ms);
      if (behaviour.drop) {
        record.status = "dropped";
        socket.destroy();
        return;
      }
      if (behaviour.status !== undefined && behaviour.mode === undefined) return refuse(behaviour.status);
      record.status = 101;
      await found.route.handler({ req, socket, head, path: rawPath, params: found.params, behaviour, state: this.state, record, app: this });
    } catch (e) {
      record.error = e.message;
      logLine(`upgrade of ${found.route.name} failed:`, e.stack ?? e.message);
      socket.destroy();
    }
  };

  async #handleControl(req, res, rawPath, url, body) {
    const found = this.control.match(req.method, rawPath);
    if (!found) return send(res, { status: 404, json: { error: "no such control route" } });
    try {
      let parsed = {};
      if (body.length > 0) {
        try {
          parsed = JSON.parse(body.toString("utf8"));
        } catch {
          return send(res, { status: 400, json: { error: "control body is not JSON" } });
        }
      }
      send(res, await found.route.handler({ query: Object.fromEntries(url.searchParams), json: parsed }));
    } catch (e) {
      logLine(`control ${rawPath} failed:`, e.stack ?? e.message);
      send(res, { status: 500, json: { error: e.message } });
    }
  }
}
