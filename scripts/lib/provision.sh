# Sourced by scripts/run and scripts/bench-idle: the local test control plane
# and an installation of the service "OstrelAgent" in a host root, either
# through the provisioning tool (provision_through_tool) or laid out by hand
# (provision_install).
# Needs bash with `set -euo pipefail` and the repository root as the current
# folder.

# provision_start_control_plane WORK [SERVER-ARGUMENTS...]
# Starts the test control plane in its own session (so that Ctrl-C reaches
# only the service), keeping state and log in WORK. It also stops when the
# calling script goes and fd 3 closes. Sets cp_pid; exits on failure.
provision_start_control_plane() {
  local work=$1
  shift
  mkfifo "$work/control-plane.stdin"
  setsid node tests/control-plane/server.mjs --state-dir "$work/control-plane" "$@" \
    <"$work/control-plane.stdin" >"$work/control-plane.ready" 2>"$work/control-plane.log" &
  cp_pid=$!
  exec 3>"$work/control-plane.stdin"

  for _ in $(seq 300); do
    if [[ -s "$work/control-plane.ready" ]]; then break; fi
    if ! kill -0 "$cp_pid" 2>/dev/null; then
      echo "$(basename "$0"): the test control plane did not start:" >&2
      cat "$work/control-plane.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if [[ ! -s "$work/control-plane.ready" ]]; then
    echo "$(basename "$0"): the test control plane did not report ready within 30 s" >&2
    exit 1
  fi
}

# provision_stop_control_plane
# Closes fd 3 and ends the control plane started above, if any.
provision_stop_control_plane() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "${cp_pid:-}" ]]; then
    kill "$cp_pid" 2>/dev/null || true
    wait "$cp_pid" 2>/dev/null || true
  fi
}

# provision_system_directory HOST_ROOT BUILD
# Prints where the host root keeps C:\Windows\System32, the system directory
# whose programs the agent starts (BUILD's ostrel-host-path). Exits on failure.
provision_system_directory() {
  "$2/ostrel-standins/ostrel-host-path" --host-root "$1" host 'C:\Windows\System32' || exit 1
}

# provision_protect HOST_ROOT BUILD PATH
# What the installation does to each folder and file it makes in the data
# directory: icacls.exe (of the host root's system directory) gives the
# owner to Administrators, then replaces the access list with full control
# for SYSTEM and Administrators only, inherited by what a folder holds.
provision_protect() {
  local icacls path=$3 grant=F
  icacls="$(provision_system_directory "$1" "$2")/icacls.exe"
  if [[ -d "$path" ]]; then grant='(OI)(CI)F'; fi
  "$icacls" "$path" /setowner '*S-1-5-32-544' >/dev/null
  "$icacls" "$path" /inheritance:r /grant:r "*S-1-5-18:$grant" "*S-1-5-32-544:$grant" >/dev/null
}

# provision_program_data HOST_ROOT BUILD
# Prints the host root's ProgramData folder, where the host layer keeps it
# (BUILD's ostrel-host-path). Exits on failure.
provision_program_data() {
  "$2/ostrel-standins/ostrel-host-path" --host-root "$1" program-data || exit 1
}

# provision_install WORK HOST_ROOT BUILD SERVICE_HOST [NAME=value]...
# A provisioned installation for a fresh device, as the installation tool
# leaves it: the protected data directory with its files (identity record,
# enrollment token, the device's HPKE key) and the service created with its
# Environment entries (by BUILD's sc.exe stand-in). The agent trusts the
# control plane's test CA through SSL_CERT_FILE; extra NAME=value entries
# join the Environment value. Needs provision_machine first (icacls.exe).
# Exits on failure.
provision_install() {
  local work=$1 host_root=$2 build=$3 service_host=$4
  shift 4
  local sc="$build/ostrel-standins/ostrel-sc" program_data
  program_data=$(provision_program_data "$host_root" "$build")
  local control="$program_data/OstrelControl"
  local data_directory="$control/Agent"
  local event_log="$program_data/Ostrel/agent.log"
  mkdir -p "$program_data" "$(dirname "$event_log")"
  : >"$event_log"
  # Owner-only from the start; then protected as the installation does.
  mkdir -m 0700 "$control" "$data_directory"
  provision_protect "$host_root" "$build" "$control"
  provision_protect "$host_root" "$build" "$data_directory"
  # The Environment value names the folder as Windows does.
  local drive_path
  drive_path=$("$build/ostrel-standins/ostrel-host-path" --host-root "$host_root" drive "$data_directory") || exit 1

  local environment
  mapfile -t environment < <(
    OSTREL_DATA_DIRECTORY_PATH="$data_directory" OSTREL_DATA_DIRECTORY_DRIVE_PATH="$drive_path" \
      node --input-type=module - "$work/control-plane.ready" "$@" <<'EOF'
import { readFileSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { request } from "node:https";
import { join } from "node:path";

const ready = JSON.parse(readFileSync(process.argv[2], "utf8").split("\n")[0]);
const dataDirectory = process.env.OSTREL_DATA_DIRECTORY_PATH;
const drivePath = process.env.OSTREL_DATA_DIRECTORY_DRIVE_PATH;
const extra = {};
for (const entry of process.argv.slice(3)) {
  const at = entry.indexOf("=");
  if (at <= 0) throw new Error(`not NAME=value: ${entry}`);
  extra[entry.slice(0, at)] = entry.slice(at + 1);
}
function control(path, payload) {
  const body = JSON.stringify(payload);
  return new Promise((resolve, reject) => {
  const req = request(`${ready.origin}/__control/${path}`, {
    method: "POST",
    ca: readFileSync(ready.ca_file),
    headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) },
  }, (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      if (res.statusCode !== 200) reject(new Error(`${path} answered ${res.statusCode}: ${text}`));
      else resolve(JSON.parse(text));
    });
  });
  req.on("error", reject);
  req.end(body);
  });
}
const reply = await control("provision",
  { data_directory: drivePath, environment: { SSL_CERT_FILE: ready.ca_file, ...extra } });
// Owner-only files; the shell protects each of them after.
for (const [name, text] of Object.entries(reply.files)) writeFileSync(join(dataDirectory, name), text, { mode: 0o600 });
const key = { version: 1, private_key_b64: randomBytes(32).toString("base64url") };
writeFileSync(join(dataDirectory, "agent-hpke-key.json"), JSON.stringify(key), { mode: 0o600 });
for (const entry of reply.environment) {
  if (entry.includes("\n")) throw new Error(`environment entry with a line break: ${entry}`);
  process.stdout.write(entry + "\n");
}
EOF
  )
  if ((${#environment[@]} == 0)); then
    echo "$(basename "$0"): provisioning against the test control plane failed" >&2
    exit 1
  fi
  local file
  for file in "$data_directory"/*; do provision_protect "$host_root" "$build" "$file"; done

  provision_agent_policy "$work"
  "$sc" --host-root "$host_root" create OstrelAgent binPath= "$service_host" DisplayName= "Ostrel Agent" >/dev/null
  "$sc" --host-root "$host_root" environment OstrelAgent "${environment[@]}" >/dev/null
}

# provision_post WORK PATH JSON
# POSTs JSON to the control plane's PATH ("/__control/state") and prints its
# answer. Exits on failure.
provision_post() {
  local ready="$1/control-plane.ready" ca_file
  ca_file=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]).ca_file)' \
    "$ready")
  NODE_EXTRA_CA_CERTS="$ca_file" node -e '
    const ready = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
    const [path, body] = process.argv.slice(2);
    fetch(`${ready.origin}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body })
      .then(async (r) => {
        const text = await r.text();
        if (r.status !== 200) throw new Error(`${path} answered ${r.status}: ${text}`);
        process.stdout.write(text);
      })
      .catch((e) => { console.error(e.message); process.exit(1); });' \
    "$ready" "$2" "$3" || exit 1
}

# provision_control WORK PATH JSON
# POSTs JSON to the control plane's /__control/PATH and prints its answer.
# Exits on failure.
provision_control() {
  provision_post "$1" "/__control/$2" "$3"
}

# provision_gateway_policy WORK
# The Admin's signed Gateway policy for every device, from now on: one
# Gateway, the control plane itself at its origin ("test-control-plane"), so
# the agent selects it from the policy, and the administration program's
# Gateway check finds a policy to check. Without it the control plane
# answers the agent's Gateway policy requests with 503.
provision_gateway_policy() {
  provision_post "$1" /__test/gateway-policy '{}' >/dev/null
}

# provision_agent_policy WORK
# The Admin's Agent policy for every device: no Gateway component, so the
# agent keeps selecting Gateways from the signed Gateway policy or bootstrap.
# Remote support asks the console user first unless the caller set
# provision_require_confirmation=false.
provision_agent_policy() {
  local confirm=${provision_require_confirmation:-true}
  provision_control "$1" state '{"agent_policy":{"schema_version":1,"defaults_version":1,"revision":1,
    "effective":{"gateway":null,"tray":{"mode":"inherit_local"},
      "console":{"allow_login_input":false,"allow_secure_desktop_input":false},
      "remote_support":{"require_local_confirmation":'"$confirm"',"show_session_window_when_tray_active":false},
      "ai_sessions":{"max_session_ttl_seconds":3600}}}}' >/dev/null
}

# provision_origin WORK: the control plane's origin, printed.
provision_origin() {
  node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]).origin)' \
    "$1/control-plane.ready"
}

# provision_machine HOST_ROOT BUILD
# What a Windows machine brings along before the agent is installed: Windows
# PowerShell and icacls.exe (the stand-ins, below the system directory), the
# public profile folder C:\Users\Public, the firmware's names in
# HKLM\HARDWARE\DESCRIPTION\System\BIOS, taken from this machine's DMI
# tables where it has them, and a display adapter, so that the capture worker
# duplicates the desktop (without one it falls back to copying the whole
# screen through GDI at every frame). BUILD is the build folder holding the
# stand-ins. Exits on failure.
provision_machine() {
  local host_root=$1 build=$2 system
  system=$(provision_system_directory "$host_root" "$build")
  local program target
  for program in ostrel-powershell-standin:WindowsPowerShell/v1.0/powershell.exe ostrel-icacls:icacls.exe; do
    target="$system/${program#*:}"
    mkdir -p "$(dirname "$target")"
    cp "$build/ostrel-standins/${program%%:*}" "$target.new"
    chmod 755 "$target.new"
    mv -f "$target.new" "$target"
  done
  mkdir -p "$("$build/ostrel-standins/ostrel-host-path" --host-root "$host_root" host 'C:\Users\Public')"

  local bios='HKLM\HARDWARE\DESCRIPTION\System\BIOS' source name text
  for source in sys_vendor:SystemManufacturer product_name:SystemProductName; do
    name=${source#*:}
    text=$(cat "/sys/class/dmi/id/${source%%:*}" 2>/dev/null || true)
    if [[ -n "$text" ]]; then
      "$build/ostrel-standins/ostrel-reg" --host-root "$host_root" add "$bios" /v "$name" /t REG_SZ /d "$text" /f >/dev/null
    fi
  done

  # The host layer's adapter list: LUID (low, high), vendor, device, flags,
  # description.
  mkdir -p "$host_root/dxgi"
  printf 'd15b 0 1414 8c 0 Microsoft Basic Display Adapter\n' >"$host_root/dxgi/adapters"
}

# provision_standins HOST_ROOT BUILD
# Windows' own programs that the provisioning tool starts, below the system
# directory: sc.exe, icacls.exe and certutil.exe (the stand-ins of BUILD).
provision_standins() {
  local host_root=$1 build=$2 system pair
  system=$(provision_system_directory "$host_root" "$build")
  mkdir -p "$system"
  for pair in ostrel-sc:sc.exe ostrel-icacls:icacls.exe ostrel-certutil:certutil.exe; do
    cp "$build/ostrel-standins/${pair%%:*}" "$system/${pair#*:}.new"
    chmod 755 "$system/${pair#*:}.new"
    mv -f "$system/${pair#*:}.new" "$system/${pair#*:}"
  done
}

# provision_through_tool WORK HOST_ROOT BUILD [MINT-OPTIONS-JSON]
# A machine installed the way the agent's package installs it: the control
# plane's CA in the machine root store (certutil.exe), the service entry
# "OstrelAgent" created (sc.exe), then the provisioning tool's
# `install --config` with a provisioning file the control plane mints
# (options of POST /__control/provisioning-file; by default a plain
# version-2 file). The tool claims the identity, enrolls and starts the
# service. Exits on failure.
provision_through_tool() {
  local work=$1 host_root=$2 build=$3 options=${4:-'{"version":2}'} system
  system=$(provision_system_directory "$host_root" "$build")
  local ca_file file="$work/provisioning.json"
  ca_file=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]).ca_file)' \
    "$work/control-plane.ready")
  "$system/certutil.exe" -addstore -f Root "$ca_file" >/dev/null
  "$system/sc.exe" create OstrelAgent binPath= "$PWD/$build/ostrel-agent-service/ostrel-agent-service-host" \
    DisplayName= "Ostrel Agent" >/dev/null
  provision_control "$work" provisioning-file "$options" |
    node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(0, "utf8")).text)' >"$file"
  provision_agent_policy "$work"
  if ! OSTREL_HOST_ROOT="$host_root" "$PWD/$build/ostrel-agent-tools/ostrel-agent-provision" install --config "$file"; then
    echo "$(basename "$0"): the provisioning tool could not install the agent" >&2
    exit 1
  fi
}
