// Programs from outside the project that the control plane starts, each
// with the Debian package that brings it (scripts/setup installs them), so
// that a machine without one gets a sentence naming the package.

import { accessSync, constants } from "node:fs";

export const kChromium = { path: "/usr/bin/chromium", package: "chromium" };
export const kOpenssl = { path: "/usr/bin/openssl", package: "openssl" };

export function missingProgramText(program) {
  return `${program.path} is missing: install the Debian package ${program.package} (scripts/setup installs it)`;
}

// Throws that sentence when the program cannot be run.
export function requireProgram(program) {
  try {
    accessSync(program.path, constants.X_OK);
  } catch {
    throw new Error(missingProgramText(program));
  }
  return program.path;
}
