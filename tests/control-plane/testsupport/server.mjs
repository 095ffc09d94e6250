// The control plane as a child process for route tests, and one HTTPS call
// to it that trusts its CA.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const serverPath = join(dirname(fileURLToPath(import.meta.url)), "..", "server.mjs");

// Starts the server and waits for its ready line. stop() ends it.
export async function startServer(prefix = "cp-test-") {
  const stateDir = mkdtempSync(join(tmpdir(), prefix));
  const child = spawn(process.execPath, [serverPath, "--state-dir", stateDir], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  const line = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.once("exit", (code) => reject(new Error(`server exited ${code}`)));
  });
  const info = JSON.parse(line);
  return {
    child, info, stateDir, ca: readFileSync(info.ca_file),
    stop() {
      child.kill("SIGTERM");
      rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

// One request with a JSON body (an object, or text as it is); the answer's
// status, parsed JSON (or null) and text.
export function call(server, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: server.info.port, method, path, ca: server.ca, agent: false,
      headers: { "content-type": "application/json" } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString();
        let json = null;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.on("error", reject);
    if (body !== undefined) req.write(typeof body === "string" ? body : JSON.stringify(body));
    req.end();
  });
}
