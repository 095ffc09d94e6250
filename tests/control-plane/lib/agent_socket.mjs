// The Control Plane's end of an agent's signaling WebSocket, shared by the
// media route (routes/webrtc_signaling.mjs) and the file-transfer route
// (routes/file_transfer.mjs).
//
// Every agent frame is a text message holding an HpkeEnvelope sealed to the
// Admin HPKE key (auth mode, the agent's key as sender) with
// http_aad(device, "WS", path, kind); the kind is the route's `agentKind`
// unless the behaviour says `agent_kind`. The first frame must be the
// "auth" frame with capabilities ["signal_liveness_v1"]. Each
// "control_ready" probe is answered with a sealed ("control_ready_ack",
// auth mode, route-bound), Admin-signed acknowledgement whose body is
// {type, nonce, connection_id}. Frames to the agent are Admin-signed
// payloads of the route's `grantKind`, sealed for the route.
//
// Switches (the scripted behaviour of the upgrade, or set later):
//   ack: how each probe is answered (default "verified"):
//     "verified"       a good acknowledgement
//     "none"           no answer
//     "stale"          for the nonce of the probe before this one
//     "replay"         a good one that reuses the last acknowledgement's
//                      message id (the agent's replay ledger refuses it)
//     "oversized"      a good one padded with blanks to `pad_to` (4097) bytes
//     "fourth_member"  the body has a fourth member
//     "second_member"  the payload has a kind-specific member besides body
//     "session_id"     the payload carries a session_id
//     "wrong_connection"  the body names another connection id
//   acks: [...]        one-shot answers for the next probes, before `ack`;
//                      an entry may be an array: several answers in order;
//                      an answer may be {ack, window_ms} for one window
//   window_ms: N       expires_at_ms - issued_at_ms of the acknowledgement
//                      (30000)
//   ack_delay_ms: N    answers wait this long
//   text_before_ready  a plain text frame right after the auth frame
//   close_after_auth   close (1000) right after the auth frame
//   agent_kind         the envelope kind of the agent's frames

import { WebSocketServer } from "ws";

import { buildPayload, openRouteFromAgent, sealRouteToAgent, signEnvelope, WireError } from "../admin.mjs";
import { agentPublicKey } from "./sealed.mjs";

const kAuthCapability = "signal_liveness_v1";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class AgentSockets {
  #wss = new WebSocketServer({ noServer: true });
  #nextId = 0;
  #signalListeners = [];
  #readyListeners = [];
  #closeListeners = [];

  // agentKind: the kind of the agent's frames; grantKind: the kind of the
  // signed frames sent to it.
  constructor({ agentKind, grantKind }) {
    this.agentKind = agentKind;
    this.grantKind = grantKind;
    this.connections = [];
  }

  // fn(conn, plaintext object) for every opened agent frame after the auth
  // frame that is not a readiness probe.
  onSignal(fn) {
    this.#signalListeners.push(fn);
  }

  // fn(conn) once the first verified acknowledgement went to a connection.
  onReady(fn) {
    this.#readyListeners.push(fn);
  }

  // fn(conn) once a connection closed.
  onClose(fn) {
    this.#closeListeners.push(fn);
  }

  open(filter = () => true) {
    return this.connections.filter((c) => c.open && filter(c));
  }

  // The connection as the test routes show it.
  describe(conn) {
    const { ws, agent_public_key, options, last_ack_message_id, ...rest } = conn;
    return rest;
  }

  // Takes an upgrade of a route context; `extra` members go on the
  // connection (a transfer id, say).
  upgrade(ctx, extra = {}) {
    const { req, socket, head, params, behaviour, state, path } = ctx;
    const conn = {
      id: ++this.#nextId,
      device_id: params.device_id,
      path,
      ...extra,
      open: true,
      ready: false,
      options: { ...behaviour, acks: [...(behaviour.acks ?? [])] },
      agent_public_key: agentPublicKey({ state }),
      agent_key_id: state.agent_key_id,
      agent_connection_id: null,
      frames: [],
      probes: [],
      acks: [],
      errors: [],
      close_code: null,
      ws: null,
    };
    this.#wss.handleUpgrade(req, socket, head, (ws) => {
      conn.ws = ws;
      this.connections.push(conn);
      // Frames are handled one after the other, in arrival order.
      let chain = Promise.resolve();
      ws.on("message", (data, isBinary) => {
        chain = chain.then(() => this.#onFrame(conn, data, isBinary)).catch((e) => conn.errors.push(e.message));
      });
      ws.on("close", (code) => {
        conn.open = false;
        conn.close_code = code;
        for (const fn of this.#closeListeners) fn(conn);
      });
      ws.on("error", (e) => conn.errors.push(e.message));
    });
  }

  // Merges switches into a connection; `acks` are appended.
  set(conn, switches) {
    const { acks, ...rest } = switches ?? {};
    Object.assign(conn.options, rest);
    if (acks) conn.options.acks.push(...acks);
  }

  // The sealed text of a signed frame for `conn`: `body` under payload
  // options of buildPayload (`session_id`, `kind`, `omit_session_id`, and
  // the rest), sign faults of signEnvelope, sealer faults; `plaintext`
  // replaces the signed document, `payload_text` the payload's JSON text.
  async sealedFrame(conn, { body, payload = {}, sign = {}, faults = {}, plaintext, payload_text, defaultSessionId }) {
    let signed = plaintext;
    if (signed === undefined) {
      const { session_id, kind, omit_session_id, ...options } = payload;
      const built = buildPayload({
        deviceId: conn.device_id,
        kind: kind ?? this.grantKind,
        body,
        ...(omit_session_id ? {} : { sessionId: session_id ?? defaultSessionId }),
        ...options,
      });
      signed = await signEnvelope(payload_text !== undefined ? Buffer.from(payload_text, "utf8") : built, sign);
    }
    const envelope = await sealRouteToAgent({
      agentPublicKey: conn.agent_public_key,
      agentKeyId: conn.agent_key_id,
      deviceId: conn.device_id,
      kind: this.grantKind,
      method: "WS",
      path: conn.path,
      plaintext: signed,
      ...faults,
    });
    return JSON.stringify(envelope);
  }

  async #sealedAck(conn, spec, nonce) {
    const opts = { ...conn.options, ...(typeof spec === "object" ? spec : {}) };
    const action = typeof spec === "object" ? spec.ack ?? "verified" : spec;
    const body = { type: "control_ready_ack", nonce, connection_id: conn.agent_connection_id };
    if (action === "fourth_member") body.extra = true;
    if (action === "wrong_connection") body.connection_id = "another-connection";
    const issued = Date.now();
    const extra = action === "second_member" ? { note: "x" } : {};
    const payload = buildPayload({
      deviceId: conn.device_id,
      kind: "control_ready_ack",
      body,
      extra,
      issuedAtMs: issued,
      expiresAtMs: issued + (opts.window_ms ?? 30_000),
      ...(action === "session_id" ? { sessionId: "session-1" } : {}),
      ...(action === "replay" && conn.last_ack_message_id ? { messageId: conn.last_ack_message_id } : {}),
    });
    conn.last_ack_message_id = payload.message_id;
    const signed = await signEnvelope(payload);
    const envelope = await sealRouteToAgent({
      agentPublicKey: conn.agent_public_key,
      agentKeyId: conn.agent_key_id,
      deviceId: conn.device_id,
      kind: "control_ready_ack",
      method: "WS",
      path: conn.path,
      plaintext: signed,
    });
    let text = JSON.stringify(envelope);
    if (action === "oversized") {
      const size = opts.pad_to ?? 4097;
      if (text.length > size) throw new Error(`an acknowledgement already has ${text.length} bytes`);
      text += " ".repeat(size - text.length);
    }
    return text;
  }

  async #answerProbe(conn, probe) {
    conn.probes.push(probe.nonce);
    let actions = conn.options.acks?.length ? conn.options.acks.shift() : conn.options.ack ?? "verified";
    if (!Array.isArray(actions)) actions = [actions];
    for (const spec of actions) {
      const action = typeof spec === "object" ? spec.ack ?? "verified" : spec;
      if (action === "none") continue;
      const nonce = action === "stale" ? conn.probes.at(-2) ?? "never-sent" : probe.nonce;
      const text = await this.#sealedAck(conn, spec, nonce);
      if (conn.options.ack_delay_ms) await sleep(conn.options.ack_delay_ms);
      if (!conn.open) return;
      conn.ws.send(text);
      conn.acks.push({ action, nonce, at: Date.now() });
      if (action === "verified" && !conn.ready) {
        conn.ready = true;
        for (const fn of this.#readyListeners) fn(conn);
      }
    }
  }

  async #onFrame(conn, data, isBinary) {
    if (isBinary) {
      conn.frames.push({ error: "binary frame" });
      return;
    }
    let plain;
    try {
      const bytes = await openRouteFromAgent(data.toString("utf8"), {
        kind: conn.options.agent_kind ?? this.agentKind,
        method: "WS",
        path: conn.path,
        agentPublicKey: conn.agent_public_key,
      });
      plain = JSON.parse(bytes.toString("utf8"));
    } catch (e) {
      conn.frames.push({ error: e.message });
      return;
    }
    conn.frames.push(plain);
    if (conn.frames.length === 1) {
      const caps = plain.capabilities;
      if (plain.type !== "auth" || !Array.isArray(caps) || caps.length !== 1 || caps[0] !== kAuthCapability) {
        conn.errors.push("the first frame is not the auth frame");
        conn.ws.close(1008, "auth expected");
        return;
      }
      if (conn.options.text_before_ready) conn.ws.send(JSON.stringify({ kind: this.grantKind, note: "early" }));
      if (conn.options.close_after_auth) conn.ws.close(1000, "bye");
      return;
    }
    if (plain.type === "control_ready") {
      conn.agent_connection_id ??= plain.connection_id;
      if (plain.connection_id !== conn.agent_connection_id) conn.errors.push("probe of another connection id");
      await this.#answerProbe(conn, plain);
      return;
    }
    for (const fn of this.#signalListeners) fn(conn, plain);
  }
}

export function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}
