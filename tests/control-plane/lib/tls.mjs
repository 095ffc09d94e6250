// A throw-away CA and server certificates (for 127.0.0.1 and localhost, or
// for other names), made with the openssl command line so no TLS code is
// shared with the agent.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

import { kOpenssl, requireProgram } from "./outside_programs.mjs";

function openssl(args, cwd) {
  execFileSync(requireProgram(kOpenssl), args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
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
  const leaf = makeLeafCertificate(dir, "server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  return { caFile: join(dir, "ca.pem"), ...leaf };
}

// A server certificate from the CA in `dir`, with common name `cn` and the
// subjectAltName `names`: {key, cert} as PEM buffers.
export function makeLeafCertificate(dir, name, cn, names) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl(["req", ...ec, "-keyout", `${name}.key`, "-out", `${name}.csr`, "-subj", `/CN=${cn}`], dir);
  writeFileSync(join(dir, `${name}.ext`), [
    "basicConstraints=CA:FALSE",
    "keyUsage=critical,digitalSignature",
    "extendedKeyUsage=serverAuth",
    `subjectAltName=${names}`,
    "",
  ].join("\n"));
  openssl([
    "x509", "-req", "-in", `${name}.csr`, "-CA", "ca.pem", "-CAkey", "ca.key",
    "-set_serial", "0x" + randomBytes(8).toString("hex"), "-days", "7",
    "-extfile", `${name}.ext`, "-out", `${name}.pem`,
  ], dir);
  return { key: readFileSync(join(dir, `${name}.key`)), cert: readFileSync(join(dir, `${name}.pem`)) };
}
