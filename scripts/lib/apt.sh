# apt-get that waits for another package install instead of failing at once
# on its lock: a fresh Debian machine often runs one at boot (apt-daily,
# unattended-upgrades). Sourced by scripts/setup and scripts/lib/debian-source.sh.
#
#   apt_get ARGS...        apt-get ARGS (through sudo unless root), once no other
#                          process holds a lock of apt or dpkg, waiting for that
#                          at most apt_lock_wait_seconds and saying so

apt_lock_wait_seconds=900

# dpkg's and apt's locks, as apt takes them: DPkg::Lock::Timeout makes
# apt-get wait for the first two only, so the wait for the others is ours.
apt_lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock /var/lib/apt/lists/lock)

# apt_lock_holder: "FILE PID" of the first lock file that a process holds
# (a POSIX or open-file lock in /proc/locks), or nothing.
apt_lock_holder() {
  local file dev inode key pid
  for file in "${apt_lock_files[@]}"; do
    read -r dev inode < <(stat -L -c '%d %i' "$file" 2>/dev/null) || continue
    # /proc/locks names the file as MAJOR:MINOR:INODE, the numbers in hex.
    key=$(printf '%02x:%02x:%d' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$inode")
    # A "->" line is a process waiting for the lock, not its holder.
    pid=$(awk -v key="$key" '$2 != "->" && $6 == key { print $5; exit }' /proc/locks 2>/dev/null)
    if [[ -n $pid ]]; then
      printf '%s %s\n' "$file" "$pid"
      return 0
    fi
  done
  return 0
}

# apt_wait_for_locks DEADLINE: returns once no lock file is held, or fails
# when SECONDS reaches DEADLINE first. Says once what it waits for.
apt_wait_for_locks() {
  local deadline=$1 holder file pid name said=false
  while holder=$(apt_lock_holder) && [[ -n $holder ]]; do
    read -r file pid <<<"$holder"
    if ((SECONDS >= deadline)); then
      echo "$(basename "$0"): $file is still held by process $pid after" \
        "$((apt_lock_wait_seconds / 60)) minutes; let that package install finish, then run again" >&2
      return 1
    fi
    if [[ $said == false ]]; then
      name=$(cat "/proc/$pid/comm" 2>/dev/null || true)
      echo "$(basename "$0"): another package install (process $pid${name:+, $name}) holds $file;" \
        "waiting for it to finish, at most $((apt_lock_wait_seconds / 60)) minutes"
      said=true
    fi
    sleep 2
  done
  if [[ $said == true ]]; then echo "$(basename "$0"): the package lock is free; going on"; fi
}

apt_get() {
  local sudo_cmd=() deadline=$((SECONDS + apt_lock_wait_seconds)) status
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  while :; do
    apt_wait_for_locks "$deadline" || return 1
    status=0
    # Another install that starts after the check above: apt-get waits for
    # dpkg's locks by itself, and fails at once on the others (then the
    # loop waits again).
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1))" "$@" || status=$?
    if ((status == 0)) || [[ -z $(apt_lock_holder) ]] || ((SECONDS >= deadline)); then return "$status"; fi
  done
}
