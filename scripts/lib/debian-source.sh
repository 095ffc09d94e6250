# Debian source packages, fetched with apt-get source and unpacked with their
# Debian patches applied, for builds of our own (the Windows dependencies,
# built with the mingw-w64 toolchain). Sourced by scripts; needs deb-src
# entries for the archive the machine installs from (debian_source_enable,
# which scripts/setup calls) and dpkg-dev.
#
#   debian_source_cache_root            ${XDG_CACHE_HOME:-$HOME/.cache}/ostrel
#   debian_source_of BINARY...          "BINARY SOURCE VERSION" lines: the source of each
#                                       binary package's version in the release's main suite
#   debian_source_unpack SOURCE VERSION DEST
#                                       the unpacked tree in DEST (the downloaded
#                                       files are kept in the cache for the next run)
#   debian_source_cached_build DIR KEY BUILDER
#                                       runs "BUILDER PREFIX WORKDIR" once per KEY, to
#                                       install into PREFIX=DIR/KEY (locked; complete
#                                       once DIR/KEY/.complete exists), and prints DIR/KEY

source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

debian_source_cache_root() {
  printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/ostrel"
}

# Writes deb-src entries beside the deb entries of this release's suites (in
# /etc/apt/sources.list.d/ostrel-deb-src.sources) when apt has none yet, and
# refreshes the lists then. Needs root (or sudo).
debian_source_enable() {
  local codename
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  if [[ -z $codename ]]; then
    echo "debian-source: no VERSION_CODENAME in /etc/os-release" >&2
    return 1
  fi
  if apt-get indextargets --format '$(CREATED_BY) $(CODENAME)' 2>/dev/null |
      grep -q "^Sources $codename\$"; then
    return 0
  fi
  local out=/etc/apt/sources.list.d/ostrel-deb-src.sources
  local text
  text=$(python3 - "$codename" <<'PY'
import glob, sys
codename = sys.argv[1]
stanzas = []
# deb822 files: every enabled "deb" stanza of this release, as "deb-src".
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path.endswith("/ostrel-deb-src.sources"):
        continue
    for block in open(path, encoding="utf-8").read().split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if not line.strip() or line.lstrip().startswith("#") or line[0] in " \t":
                continue
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        suites = [s for s in fields.get("Suites", "").split() if s.split("-")[0] == codename]
        if not suites:
            continue
        out = {"Types": "deb-src", "URIs": fields.get("URIs", ""), "Suites": " ".join(suites),
               "Components": fields.get("Components", "main")}
        if "Signed-By" in fields:
            out["Signed-By"] = fields["Signed-By"]
        stanzas.append("\n".join(f"{k}: {v}" for k, v in out.items()))
# One-line lists.
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        words = line.split("#")[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        options = ""
        if words and words[0].startswith("["):
            while words and not words[0].endswith("]"):
                options += words.pop(0) + " "
            options += words.pop(0)
            options = options.strip("[] ")
        if len(words) < 2 or words[1].split("-")[0] != codename:
            continue
        out = {"Types": "deb-src", "URIs": words[0], "Suites": words[1],
               "Components": " ".join(words[2:]) or "main"}
        for option in options.split():
            key, _, value = option.partition("=")
            if key == "signed-by":
                out["Signed-By"] = value
        stanzas.append("\n".join(f"{k}: {v}" for k, v in out.items()))
print("\n\n".join(stanzas))
PY
)
  if [[ -z $text ]]; then
    echo "debian-source: no deb entry for $codename to mirror as deb-src" >&2
    return 1
  fi
  local sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "debian-source: adding deb-src entries for $codename ($out)"
  printf '# Written by the Ostrel agent'"'"'s scripts/setup: source packages for its Windows build.\n%s\n' "$text" |
    "${sudo_cmd[@]}" tee "$out" >/dev/null
  apt_get update -qq
}

debian_source_of() {
  local codename binary version
  local -a pinned=()
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  # The version in the release's main suite: the security archive serves
  # binaries whose sources it no longer keeps. One apt-cache call for all
  # of them, as each takes seconds.
  while read -r binary version; do
    pinned+=("$binary=$version")
  done < <(apt-cache policy "$@" | awk -v suite=" $codename/main " '
    /^[^ ].*:$/ {name = substr($0, 1, length($0) - 1); version = ""}
    /^ +(\*\*\* )?[^ ]+ [0-9]+$/ {version = $(NF - 1)}
    index($0, suite) && version != "" && !(name in seen) {seen[name] = 1; print name, version}')
  if ((${#pinned[@]} != $#)); then
    echo "debian-source: the $codename/main suite has only ${pinned[*]} of $*" >&2
    return 1
  fi
  # "Source: name" or "Source: name (version)" when the binary's version differs.
  apt-cache show "${pinned[@]}" | awk -F': ' '
    /^Package:/ {package = $2; source = ""}
    /^Version:/ {version = $2}
    /^Source:/ {source = $2}
    /^$/ && package != "" {
      name = source == "" ? package : source
      v = version
      if (name ~ / \(.*\)$/) { v = name; sub(/^[^ ]* \(/, "", v); sub(/\)$/, "", v); sub(/ .*/, "", name) }
      print package, name, v
      package = ""
    }'
}

debian_source_unpack() {
  local source=$1 version=$2 dest=$3
  local downloads
  downloads="$(debian_source_cache_root)/debian-sources/$source/$version"
  mkdir -p "$downloads"
  local dsc="$downloads/${source}_${version#*:}.dsc"
  # The Linux and the Windows builds may fetch the same package at once: one
  # fetches, the other waits for it.
  if ! (
    exec 9>"$downloads/.lock"
    flock 9
    [[ -f $downloads/.complete ]] && exit 0
    echo "debian-source: fetching $source $version"
    rm -f "$downloads"/*
    (cd "$downloads" && apt-get -o APT::Sandbox::User=root source --download-only -qq "$source=$version" >/dev/null) &&
      touch "$downloads/.complete"
  ); then
    echo "debian-source: apt-get source $source=$version failed (deb-src entries: scripts/setup)" >&2
    return 1
  fi
  if [[ ! -f $dsc ]]; then
    echo "debian-source: $dsc is missing" >&2
    return 1
  fi
  rm -rf "$dest"
  # apt-get checked the files against the archive's signed index; the .dsc's
  # own signature would need the maintainers' keyring.
  dpkg-source --no-check -x "$dsc" "$dest" >/dev/null
}

debian_source_cached_build() {
  local dir=$1 key=$2 builder=$3
  local prefix="$dir/$key"
  mkdir -p "$dir"
  if [[ -f $prefix/.complete ]]; then
    printf '%s\n' "$prefix"
    return 0
  fi
  # The build runs with errexit on in a subshell that is not part of a
  # condition (where bash would ignore errexit).
  local errexit=0 status
  [[ $- == *e* ]] && errexit=1
  set +e
  (
    set -e
    # One build at a time; a second run waits for the first and takes its
    # result. The prefix counts only once .complete is in it.
    exec 9>"$dir/.lock"
    flock 9
    if [[ -f $prefix/.complete ]]; then exit 0; fi
    work=$(mktemp -d "$dir/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$builder" "$prefix" "$work" >&2
    touch "$prefix/.complete"
  )
  status=$?
  ((errexit)) && set -e
  if ((status != 0)); then
    echo "debian-source: the build for $prefix failed" >&2
    return "$status"
  fi
  printf '%s\n' "$prefix"
}
