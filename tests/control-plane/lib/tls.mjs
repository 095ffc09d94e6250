// A throw-away CA and a server certificate for 127.0.0.1 and localhost, made
// with the openssl command line so no TLS code is shared with the agent.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

function openssl(args, cwd) {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

// Returns {caFile, key, cert} (key and cert as PEM buffers). Each folder
// name gets a CA of its own.
export function makeTestCertificates(stateDir, folder = "tls") {
  const dir = join(stateDir, folder);
  mkdirSync(dir, { recursive: true });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl([
    "req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "7",
    "-subj", "/CN=Ostrel Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign",
  ], dir);
  openssl(["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], dir);
  writeFileSync(join(dir, "server.ext"), [
    "basicConstraints=CA:FALSE",
    "keyUsage=critical,digitalSignature",
    "extendedKeyUsage=serverAuth",
    "subjectAltName=IP:127.0.0.1,DNS:localhost",
    "",
  ].join("\n"));
  openssl([
    "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
    "-set_serial", "0x" + randomBytes(8).toString("hex"), "-days", "7",
    "-extfile", "server.ext", "-out", "server.pem",
  ], dir);
  return {
    caFile: join(dir, "ca.pem"),
    key: readFileSync(join(dir, "server.key")),
    cert: readFileSync(join(dir, "server.pem")),
  };
}
