// Test double of the server side (Control Plane, Admin, Gateway).
//
//   node tests/control-plane/server.mjs [--state-dir DIR] [--log-requests]
//                                       [--provisioning-key PEM-FILE]
//
// --provisioning-key names the Ed25519 private key whose public half the
// provisioning tool pins; signed provisioning files are minted with it.
// Prints one JSON line on stdout when it listens (port, origin, CA file,
// Admin keys, state dir) and nothing else there; logs go to stderr. Ends on
// SIGTERM, SIGINT, and when its stdin pipe closes, so a crashed test never
// leaves it behind. Routes live in routes/*.mjs, one module per area, each
// exporting `default function register(router)`.

import { createServer } from "node:https";
import { fstatSync, mkdtempSync, readdirSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { initAdmin } from "./admin.mjs";
import { App, logLine } from "./lib/app.mjs";
import { startOperatorServer } from "./lib/operator.mjs";
import { loadProvisioningKey } from "./lib/provisioning_files.mjs";
import { makeLeafCertificate, makeTestCertificates } from "./lib/tls.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { stateDir: null, logRequests: false, provisioningKey: null };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === "--state-dir" && i + 1 < argv.length) {
      args.stateDir = resolve(argv[++i]);
    } else if (argv[i] === "--provisioning-key" && i + 1 < argv.length) {
      args.provisioningKey = resolve(argv[++i]);
    } else if (argv[i] === "--log-requests") {
      args.logRequests = true;
    } else {
      throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  return args;
}

async function loadRoutes(router) {
  const dir = join(here, "routes");
  const files = readdirSync(dir).filter((f) => f.endsWith(".mjs")).sort();
  for (const file of files) {
    const module = await import(pathToFileURL(join(dir, file)).href);
    module.default(router);
  }
}

// Only a pipe means "the parent holds us"; a terminal or /dev/null does not.
function stdinIsPipe() {
  try {
    const st = fstatSync(0);
    return st.isFIFO() || st.isSocket();
  } catch {
    return false;
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const ownStateDir = args.stateDir === null;
  const stateDir = args.stateDir ?? mkdtempSync(join(tmpdir(), "ostrel-control-plane-"));
  mkdirSync(stateDir, { recursive: true });

  const tls = makeTestCertificates(stateDir);
  const keys = await initAdmin();
  const app = new App({ info: {}, logRequests: args.logRequests });
  app.provisioningKey = args.provisioningKey ? loadProvisioningKey(args.provisioningKey) : null;
  await loadRoutes(app.router);

  const server = createServer({ key: tls.key, cert: tls.cert }, app.handle);
  server.on("upgrade", app.handleUpgrade);
  // The same routes behind a certificate of a CA nobody is told about.
  const strangerTls = makeTestCertificates(stateDir, "untrusted-tls");
  const untrusted = createServer({ key: strangerTls.key, cert: strangerTls.cert }, app.handle);
  untrusted.on("upgrade", app.handleUpgrade);
  // The same routes behind a certificate of the test CA that names
  // "localhost" only, reached by its IP address.
  const nameOnlyTls = makeLeafCertificate(dirname(tls.caFile), "name-only", "localhost", "DNS:localhost");
  const nameOnly = createServer({ key: nameOnlyTls.key, cert: nameOnlyTls.cert }, app.handle);
  nameOnly.on("upgrade", app.handleUpgrade);
  const listen = (s) =>
    new Promise((ok, fail) => {
      s.once("error", fail);
      s.listen(0, "127.0.0.1", ok);
    });
  await listen(server);
  await listen(untrusted);
  await listen(nameOnly);
  const operator = await startOperatorServer(app);
  const port = server.address().port;

  let stopping = false;
  const stop = (why) => {
    if (stopping) return;
    stopping = true;
    logLine("stopping:", why);
    server.close();
    server.closeAllConnections();
    untrusted.close();
    untrusted.closeAllConnections();
    nameOnly.close();
    nameOnly.closeAllConnections();
    operator.close();
    operator.closeAllConnections();
    if (ownStateDir) rmSync(stateDir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on("SIGTERM", () => stop("SIGTERM"));
  process.on("SIGINT", () => stop("SIGINT"));
  if (stdinIsPipe()) {
    process.stdin.on("end", () => stop("stdin closed"));
    process.stdin.on("error", () => stop("stdin error"));
    process.stdin.resume();
  }

  app.info = {
    port,
    ca_file: tls.caFile,
    origin: `https://127.0.0.1:${port}`,
    untrusted_origin: `https://127.0.0.1:${untrusted.address().port}`,
    name_only_origin: `https://127.0.0.1:${nameOnly.address().port}`,
    operator_origin: `http://127.0.0.1:${operator.address().port}`,
    ...keys,
    provisioning_key_id: app.provisioningKey?.keyId ?? null,
    provisioning_public_key: app.provisioningKey?.publicKeyB64 ?? null,
    state_dir: stateDir,
  };
  process.stdout.write(JSON.stringify(app.info) + "\n");
  logLine(`listening on ${app.info.origin}; routes: ${app.router.names().join(", ")}`);
}

main().catch((e) => {
  logLine("start failed:", e.stack ?? e.message);
  process.exit(1);
});
