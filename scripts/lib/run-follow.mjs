// What scripts/run shows in the terminal, from the lines of the agent's event
// log and the control plane's log on standard input (tail -F of both):
// - event lines ("<Unix ms> <text>") with the local time beside the raw
//   milliseconds;
// - of the control plane's request lines ("[control-plane] METHOD PATH
//   STATUS", and why in parentheses where the control plane says so), the
//   first answer of each route and then only a changed answer and every
//   failure (400 and above, a dropped connection); the repeats are counted
//   and shown once a minute, one count per route;
// - the control plane's start line with the count of its routes instead of
//   their names;
// - every other line as it is.

import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const kSummaryMs = 60_000;
const kRequest = /^\[control-plane\] ([A-Z]+) (\S+)(?: (\S+)(?: \(.*\))?)?$/;
const kEvent = /^(\d{13}) (.*)$/s;
const kListening = /^\[control-plane\] listening on (\S+); routes: (.*)$/;

const two = (n) => String(n).padStart(2, "0");

export function localTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

// A failed answer: an HTTP status of 400 or more, or none at all.
function failed(status) {
  return status === "dropped" || (/^\d+$/.test(status) && Number(status) >= 400);
}

export class RunView {
  constructor(write) {
    this.write = write;
    // "METHOD PATH" -> {status: the last one shown, repeats: status -> count not shown}
    this.routes = new Map();
  }

  line(text) {
    const event = kEvent.exec(text);
    if (event) {
      this.write(`${event[1]} ${localTime(Number(event[1]))} ${event[2]}`);
      return;
    }
    const listening = kListening.exec(text);
    if (listening) {
      const count = listening[2].split(", ").length;
      this.write(`[control-plane] listening on ${listening[1]} (${count} routes; GET ${listening[1]}/__control/info names them)`);
      return;
    }
    const request = kRequest.exec(text);
    if (!request || request[3] === undefined) {
      this.write(text);
      return;
    }
    const [, method, path, status] = request;
    const route = `${method} ${path}`;
    const seen = this.routes.get(route);
    if (!seen) {
      this.routes.set(route, { status, repeats: new Map() });
      this.write(text);
    } else if (seen.status !== status) {
      this.write(`${text} (was ${seen.status})`);
      seen.status = status;
    } else if (failed(status)) {
      this.write(text);
    } else {
      seen.repeats.set(status, (seen.repeats.get(status) ?? 0) + 1);
    }
  }

  // One line per route with answers not shown since the last summary.
  summary() {
    for (const [route, seen] of this.routes) {
      if (seen.repeats.size === 0) continue;
      const counts = [...seen.repeats].map(([status, n]) => `${status} ×${n}`).join(", ");
      this.write(`[control-plane] ${route}: ${counts} more in the last minute`);
      seen.repeats.clear();
    }
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const view = new RunView((text) => process.stdout.write(`${text}\n`));
  const timer = setInterval(() => view.summary(), kSummaryMs);
  const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on("line", (text) => view.line(text));
  input.on("close", () => {
    clearInterval(timer);
    view.summary();
  });
}
