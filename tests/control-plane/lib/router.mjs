// Routes, scripted behaviours and the request log of the test control plane.
// Route modules add routes; tests script them through the control API.

// A route pattern such as "/api/v2/agents/:device/heartbeat": literal
// segments match exactly, ":name" segments match one non-empty segment.
function compilePattern(pattern) {
  const names = [];
  const source = pattern
    .split("/")
    .map((segment) => {
      if (segment.startsWith(":")) {
        names.push(segment.slice(1));
        return "([^/]+)";
      }
      return segment.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    })
    .join("/");
  return { regex: new RegExp(`^${source}$`), names };
}

export class Router {
  #routes = [];

  // handler(ctx) returns a reply (see server.mjs) or a promise of one.
  // The route's name, by default "METHOD pattern", is how tests script it.
  add(method, pattern, handler, { name, websocket = false } = {}) {
    const upper = method.toUpperCase();
    const route = { method: upper, pattern, name: name ?? `${upper} ${pattern}`, handler, websocket, ...compilePattern(pattern) };
    if (this.#routes.some((r) => r.name === route.name)) throw new Error(`route ${route.name} is already registered`);
    this.#routes.push(route);
    return route;
  }

  get(pattern, handler, options) { return this.add("GET", pattern, handler, options); }
  post(pattern, handler, options) { return this.add("POST", pattern, handler, options); }
  put(pattern, handler, options) { return this.add("PUT", pattern, handler, options); }
  // A WebSocket route: a GET that asks for an upgrade. handler(ctx) gets the
  // upgrade's request, socket and head (see lib/app.mjs).
  websocket(pattern, handler, options) { return this.add("GET", pattern, handler, { ...options, websocket: true }); }

  // The route for a request and its decoded parameters, or null. Upgrades
  // match WebSocket routes only, other requests the other routes.
  match(method, path, { upgrade = false } = {}) {
    for (const route of this.#routes) {
      if (route.method !== method.toUpperCase() || route.websocket !== upgrade) continue;
      const m = route.regex.exec(path);
      if (!m) continue;
      const params = {};
      route.names.forEach((name, i) => {
        params[name] = decodeURIComponent(m[i + 1]);
      });
      return { route, params };
    }
    return null;
  }

  // Resolves a name given by a test: the full "METHOD pattern" name, or a
  // bare pattern when exactly one route has it.
  resolve(name) {
    const exact = this.#routes.find((r) => r.name === name);
    if (exact) return exact;
    const byPattern = this.#routes.filter((r) => r.pattern === name);
    return byPattern.length === 1 ? byPattern[0] : null;
  }

  names() {
    return this.#routes.map((r) => r.name);
  }
}

// Per route: a FIFO of one-shot behaviours, then an optional sticky one.
export class ScriptBook {
  #scripts = new Map();

  #entry(name) {
    let entry = this.#scripts.get(name);
    if (!entry) {
      entry = { queue: [], sticky: null };
      this.#scripts.set(name, entry);
    }
    return entry;
  }

  // sticky: an object sets it, null clears it, undefined leaves it.
  script(name, behaviours = [], sticky = undefined) {
    const entry = this.#entry(name);
    entry.queue.push(...behaviours);
    if (sticky !== undefined) entry.sticky = sticky;
    return { queued: entry.queue.length, sticky: entry.sticky };
  }

  // The behaviour for the next request on the route, or null for the default.
  next(name) {
    const entry = this.#scripts.get(name);
    if (!entry) return null;
    if (entry.queue.length > 0) return entry.queue.shift();
    return entry.sticky;
  }

  reset() {
    this.#scripts.clear();
  }
}

export class RequestLog {
  #entries = [];
  #seq = 0;

  // The entry itself becomes the record, so lazy members stay lazy.
  add(entry) {
    this.#seq += 1;
    const record = Object.defineProperties({ seq: this.#seq }, Object.getOwnPropertyDescriptors(entry));
    this.#entries.push(record);
    return record;
  }

  // Records in arrival order, optionally of one route and after a sequence.
  list({ route, since } = {}) {
    return this.#entries.filter((e) => (route === undefined || e.route === route) && (since === undefined || e.seq > since));
  }

  reset() {
    this.#entries = [];
  }
}
