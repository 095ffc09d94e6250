// The control API under /__control/: how tests script routes, read back what
// the agent sent and share state (the agent's public key, the device id)
// with route handlers. Control calls are neither scripted nor recorded.

import { descriptorFor, registerProvision } from "./provision.mjs";
import { registerProvisioningFiles } from "./provisioning_files.mjs";

export const kControlPrefix = "/__control/";

function bad(message, status = 400) {
  return { status, json: { error: message } };
}

export function registerControl(app) {
  const c = app.control;

  // {route, behaviours: [...], sticky?: {...}|null}
  c.post("/__control/script", ({ json }) => {
    const route = app.router.resolve(json.route);
    if (!route) return bad(`unknown route ${JSON.stringify(json.route)}`, 404);
    const behaviours = json.behaviours ?? [];
    if (!Array.isArray(behaviours) || behaviours.some((b) => b === null || typeof b !== "object")) {
      return bad("behaviours must be an array of objects");
    }
    if (json.sticky !== undefined && json.sticky !== null && typeof json.sticky !== "object") {
      return bad("sticky must be an object or null");
    }
    return { status: 200, json: { route: route.name, ...app.scripts.script(route.name, behaviours, json.sticky) } };
  });

  // Clears scripts, the request log and the shared state; keys stay.
  c.post("/__control/reset", () => {
    app.resetAll();
    return { status: 200, json: { ok: true } };
  });

  // ?route=NAME&since=SEQ
  c.get("/__control/requests", ({ query }) => {
    let route;
    if (query.route !== undefined) {
      const found = app.router.resolve(query.route);
      if (!found) return bad(`unknown route ${JSON.stringify(query.route)}`, 404);
      route = found.name;
    }
    const since = query.since !== undefined ? Number(query.since) : undefined;
    return { status: 200, json: { requests: app.log.list({ route, since }) } };
  });

  // Merges the members given; a member set to null is removed.
  c.post("/__control/state", ({ json }) => {
    if (json === null || typeof json !== "object" || Array.isArray(json)) return bad("state must be an object");
    for (const [key, value] of Object.entries(json)) {
      if (value === null) delete app.state[key];
      else app.state[key] = value;
    }
    return { status: 200, json: app.state };
  });

  c.get("/__control/state", () => ({ status: 200, json: app.state }));

  c.get("/__control/info", () => ({ status: 200, json: { ...app.info, routes: app.router.names() } }));

  // ?device_id=ID: the value for OSTREL_ADMIN_HPKE_DESCRIPTOR_B64, long-lived
  // unless asked otherwise: ttl_ms=N (short-lived), expired=1,
  // not_yet_valid=1, for_device=OTHER (signed for another device), tamper=1.
  c.get("/__control/key-descriptor", async ({ query }) => {
    if (!query.device_id) return bad("device_id is required");
    const flag = (name) => query[name] === "1" || query[name] === "true";
    const options = {
      ttl_ms: query.ttl_ms,
      expired: flag("expired"),
      not_yet_valid: flag("not_yet_valid"),
      device_id: query.for_device,
      tamper: flag("tamper"),
    };
    if (options.ttl_ms !== undefined && !/^[0-9]+$/.test(options.ttl_ms)) return bad("ttl_ms must be digits");
    return { status: 200, json: { descriptor_b64: await descriptorFor(query.device_id, options) } };
  });

  registerProvision(app);
  registerProvisioningFiles(app);
}
