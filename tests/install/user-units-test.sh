#!/usr/bin/env bash
# The installed user units under a real systemd user manager:
#   tests/install/user-units-test.sh PREFIX
#
# PREFIX is an install prefix (cmake --install --prefix PREFIX) whose lib/systemd/user holds
# the units. The manager runs as this user in a mount namespace of its own, with a tmpfs on
# /run (so that /run/systemd/system says "systemd runs here" and /run/user/UID is the
# runtime folder) and in cgroups of its own, since the machine's PID 1 need not be systemd.
# For a served folder whose path holds "-" and a space it checks that the mount unit starts
# its service and mounts, that both restart, that a reload of the service hands it over to a
# new main process under a file held open and that its restart leaves the mount working,
# that stopping the service unmounts and leaves
# neither the resource folder nor a socket behind, that the socket-activated service
# publishes its document, starts on the mount's first request and again on a request after
# it stopped (with the same token), leaving nothing once its socket stops, and that the
# socket-activated Finder service answers its first client, and that an action URL starts
# lumatrove.service, which mounts its catalogue, keeps it across a reload (a new main
# process) until it is stopped. Needs root (the
# namespace and the cgroups); every wait
# is bounded.
set -uo pipefail

prefix=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "   skipped: the user manager runs in a mount namespace of its own, which needs root"
  exit 0
fi
if [ "${VELMORA_UNITS_IN_NAMESPACE:-}" != 1 ]; then
  cgroup=velmora-units-$$
  made=()
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    if [ -w "$hierarchy/cgroup.procs" ] && mkdir "$hierarchy/$cgroup" 2>/dev/null; then made+=("$hierarchy/$cgroup"); fi
  done
  VELMORA_UNITS_IN_NAMESPACE=1 VELMORA_UNITS_CGROUPS="${made[*]}" \
    timeout 600 unshare --mount --propagation private "$0" "$prefix"
  status=$?
  # The manager's own cgroups below ours, innermost first.
  for dir in "${made[@]}"; do
    find "$dir" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  exit "$status"
fi

# In the namespace from here on.
for dir in ${VELMORA_UNITS_CGROUPS:-}; do echo $$ > "$dir/cgroup.procs" || true; done
mount -t tmpfs -o mode=0755 tmpfs /run || { echo "FAIL: no tmpfs on /run" >&2; exit 1; }
mkdir -p /run/systemd/system /run/mount
work=$(mktemp -d /tmp/velmora-units-XXXXXX)
export XDG_RUNTIME_DIR=/run/user/$(id -u)
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# From the mount table, which writes a space as \040 (ENVIRON, unlike -v, keeps backslashes).
is_mounted() {
  MOUNTED=$(printf '%s' "$1" | sed 's/ /\\040/g') awk '$2 == ENVIRON["MOUNTED"] { found = 1 } END { exit !found }' /proc/self/mounts
}

wait_until() {  # wait_until SECONDS COMMAND...: polls every 0.1 s
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

user() { timeout 90 systemctl --user --no-pager "$@"; }

# The prefix's units first, then the system's (default.target and the rest).
SYSTEMD_UNIT_PATH=$prefix/lib/systemd/user: /lib/systemd/systemd --user --log-target=console > "$work/manager.log" 2>&1 &
manager=$!
cleanup() {
  for m in "$mountpoint" "$second"; do
    if is_mounted "$m"; then fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; fi
  done
  kill -TERM "$manager" 2>/dev/null
  wait_until 30 bash -c "! kill -0 $manager 2>/dev/null" || kill -KILL "$manager" 2>/dev/null
  rm -rf "$work"
}
served="$work/Served Repos-src"
second=
mountpoint="$work/mnt point"
trap cleanup EXIT
if ! wait_until 30 bash -c 'systemctl --user is-system-running 2>/dev/null | grep -qx running'; then
  echo "FAIL: the user manager did not come up: $(tail -20 "$work/manager.log")" >&2
  exit 1
fi

mkdir -p "$served/sub" "$mountpoint" "$XDG_CONFIG_HOME/velmora/mounts"
echo "hello from the served folder" > "$served/greeting.txt"
instance=$(systemd-escape --path "$served")
resource=$XDG_RUNTIME_DIR/velmora/resources/$instance
printf 'MOUNTPOINT=%s\nOPTIONS=nodev,nosuid\n' "$mountpoint" > "$XDG_CONFIG_HOME/velmora/mounts/$instance.env"
echo "   instance $instance"

# The sockets the services made in their container, by name.
container_sockets() { find "$XDG_RUNTIME_DIR/velmora" -mindepth 2 -maxdepth 2 -type s -name 'b*' 2>/dev/null | sort; }

# check_mounted WHAT: both units active, the file reads through the mount.
check_mounted() {
  local unit
  for unit in "velmora-service@$instance.service" "velmora-mount@$instance.service"; do
    [ "$(user is-active "$unit")" = active ] || fail "$1: $unit is $(user is-active "$unit")"
  done
  is_mounted "$mountpoint" || { fail "$1: nothing is mounted at $mountpoint"; return; }
  [ "$(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
    fail "$1: reading through the mount gave: $(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)"
  [ -f "$resource/connection.json" ] || fail "$1: no connection.json in $resource"
}

# check_stopped WHAT: nothing mounted, no resource folder, no socket left by the service.
check_stopped() {
  ! is_mounted "$mountpoint" || fail "$1: $mountpoint is still mounted"
  [ ! -e "$resource" ] || fail "$1: the resource folder $resource is still there"
  [ -z "$(container_sockets)" ] || fail "$1: sockets left in the container: $(container_sockets)"
}

if ! out=$(user start "velmora-mount@$instance.service" 2>&1); then
  fail "systemctl --user start velmora-mount@$instance.service: $out
$(user status "velmora-mount@$instance.service" "velmora-service@$instance.service" 2>&1 | tail -30)"
fi
check_mounted "started"

user restart "velmora-mount@$instance.service" || fail "restarting the mount unit failed"
check_mounted "the mount unit restarted"

main_pid() { user show -p MainPID --value "$1"; }
listing_has_greeting() { timeout 30 ls "$mountpoint" 2>/dev/null | grep -qx greeting.txt; }

# velmora-mount killed, as a crash would end it: the unit starts it again over the mount it
# left, with no unmount by hand.
mount_before=$(main_pid "velmora-mount@$instance.service")
kill -KILL "$mount_before"
mount_started_again() {
  [ "$(main_pid "velmora-mount@$instance.service")" != "$mount_before" ] &&
    [ "$(user is-active "velmora-mount@$instance.service")" = active ]
}
wait_until 30 mount_started_again ||
  fail "the killed velmora-mount was not started again: $(user status "velmora-mount@$instance.service" 2>&1 | tail -10)"
check_mounted "the mount's process killed"

# Reloading the service hands it over to a new process, which becomes the unit's main
# process; a file held open across it reads on, and nothing restarts.
service_unit_of_mount=velmora-service@$instance.service
if exec 3< "$mountpoint/greeting.txt"; then
  before=$(main_pid "$service_unit_of_mount")
  mount_before=$(main_pid "velmora-mount@$instance.service")
  out=$(user reload "$service_unit_of_mount" 2>&1) || fail "reloading the service unit failed: $out"
  after=$(main_pid "$service_unit_of_mount")
  [ "$(user is-active "$service_unit_of_mount")" = active ] || fail "the reloaded service is $(user is-active "$service_unit_of_mount")"
  { [ "$after" != "$before" ] && [ "$after" != 0 ]; } || fail "the reload left MainPID $before as $after"
  ! kill -0 "$before" 2>/dev/null || fail "the process that handed over ($before) still runs"
  [ "$(user show -p NRestarts --value "$service_unit_of_mount")" = 0 ] || fail "the service restarted during the reload"
  [ "$(timeout 30 cat <&3 2>&1)" = "hello from the served folder" ] || fail "the file open across the reload gave: $(timeout 30 cat <&3 2>&1)"
  exec 3<&-
  listing_has_greeting || fail "ls of the mount after the reload gave: $(timeout 30 ls "$mountpoint" 2>&1)"
  [ "$(main_pid "velmora-mount@$instance.service")" = "$mount_before" ] || fail "the mount was remounted during the reload"
  check_mounted "the service unit reloaded"
else
  fail "cannot open $mountpoint/greeting.txt"
fi

# Restarting the service leaves the mount in place: the resource folder keeps the token and
# the numbers, so new opens and listings go on; a descriptor open across the restart is
# unknown to the new process and answers EIO. Both files are read for the first time after
# the restart, so that the kernel's cache cannot answer for the service.
printf 'held across\n' > "$served/held.txt"
printf 'opened anew\n' > "$served/fresh.txt"
if exec 3< "$mountpoint/held.txt"; then
  mount_before=$(main_pid "velmora-mount@$instance.service")
  user restart "$service_unit_of_mount" || fail "restarting the service unit failed"
  [ "$(user is-active "$service_unit_of_mount")" = active ] || fail "the restarted service is not active"
  [ "$(main_pid "velmora-mount@$instance.service")" = "$mount_before" ] || fail "restarting the service remounted (mount MainPID $mount_before -> $(main_pid "velmora-mount@$instance.service"))"
  listing_has_greeting || fail "ls of the mount after the service restarted gave: $(timeout 30 ls "$mountpoint" 2>&1)"
  [ "$(timeout 30 cat "$mountpoint/fresh.txt" 2>&1)" = "opened anew" ] ||
    fail "a file opened after the service restarted gave: $(timeout 30 cat "$mountpoint/fresh.txt" 2>&1)"
  out=$(timeout 30 cat <&3 2>&1)
  [[ $out == *"Input/output error"* ]] || fail "a descriptor open across the restart gave: $out"
  exec 3<&-
  check_mounted "the service unit restarted"
else
  fail "cannot open $mountpoint/greeting.txt"
fi
user start "velmora-mount@$instance.service" || fail "starting the mount after the service's restart failed"
check_mounted "the service unit restarted, the mount started"
[ "$(container_sockets | wc -l)" = 1 ] || fail "not one socket in the container after restarts: $(container_sockets)"

user stop "velmora-service@$instance.service" || fail "stopping the service unit failed"
[ "$(user is-active "velmora-mount@$instance.service")" != active ] || fail "the mount unit is still active after its service stopped"
check_stopped "the service unit stopped"

# The service alone, started and stopped.
user start "velmora-service@$instance.service" || fail "starting the service unit alone failed"
[ -f "$resource/connection.json" ] || fail "the service unit alone made no connection.json"
# As mount(8) runs the helper of an fstab `user` mount: HOME=/root and no XDG_RUNTIME_DIR.
# The mount finds the service in the user's runtime folder all the same.
second=$work/fstab-mnt
mkdir -p "$second"
if out=$(timeout 150 env -u XDG_RUNTIME_DIR HOME=/root "$prefix/bin/velmora-mount" "$resource" "$second" 2>&1); then
  [ -z "$out" ] || fail "a successful mount printed: $out"
  [ "$(timeout 30 cat "$second/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
    fail "reading through the mount without XDG_RUNTIME_DIR gave: $(timeout 30 cat "$second/greeting.txt" 2>&1)"
  timeout 60 fusermount3 -u "$second" || fail "fusermount3 -u $second failed"
  # The helper gives back what it held once unmounted; it must be done before the folder's
  # socket-activated service below listens at the same socket, or it would start it.
  for _ in $(seq 100); do pgrep -f -- "velmora-mount $resource $second" >/dev/null || break; sleep 0.1; done
  ! pgrep -f -- "velmora-mount $resource $second" >/dev/null || fail "velmora-mount of $second still runs 10 s after its unmount"
else
  fail "velmora-mount without XDG_RUNTIME_DIR and with HOME=/root failed: $out"
fi
user stop "velmora-service@$instance.service"
check_stopped "the service unit alone stopped"

# The socket-activated service of the same folder, named by its socket's id: the socket unit
# publishes connection.json before the service ever ran, the mount's first request starts
# the service, and a request sent after the service alone stopped starts it again, with the
# token the mount read before.
id=$("$prefix/bin/velmora-service" --socket-id "$served")
[[ $id =~ ^[0-9a-f]{16}$ ]] || fail "velmora-service --socket-id printed: $id"
activated=$XDG_RUNTIME_DIR/velmora/resources/$id
mkdir -p "$XDG_CONFIG_HOME/velmora/services"
printf 'ROOT=%s\nMOUNTPOINT=%s\nOPTIONS=nodev,nosuid\n' "$served" "$mountpoint" > "$XDG_CONFIG_HOME/velmora/services/$id.env"
socket_unit=velmora-service@$id.socket
service_unit=velmora-activated-service@$id.service
mount_unit=velmora-activated-mount@$id.service
socket_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["socket"])' "$1" 2>&1; }
if out=$(user enable --now "$socket_unit" 2>&1); then
  [ "$(user is-active "$service_unit")" != active ] || fail "$service_unit started before any request"
  if [ -f "$activated/connection.json" ]; then
    cp "$activated/connection.json" "$work/published.json"
    case $(socket_of "$activated/connection.json") in
      */b"$id") [ -S "$(socket_of "$activated/connection.json")" ] || fail "the published socket is not there: $(socket_of "$activated/connection.json")" ;;
      *) fail "the published document names the socket $(socket_of "$activated/connection.json"), not b$id" ;;
    esac
  else
    fail "$socket_unit published no connection.json in $activated"
  fi
  if out=$(user start "$mount_unit" 2>&1); then
    [ "$(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
      fail "reading through the activated mount gave: $(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)"
    [ "$(user is-active "$service_unit")" = active ] || fail "the mount's requests did not start $service_unit"
    # systemctl warns that the socket can still start it: that is the point.
    out=$(user stop "$service_unit" 2>&1) || fail "stopping $service_unit failed: $out"
    [ "$(user is-active "$socket_unit")" = active ] || fail "$socket_unit stopped with its service"
    [ "$(user is-active "$mount_unit")" = active ] || fail "$mount_unit stopped with the service"
    # Sent while the service is down: the socket holds it until the service it starts answers.
    [ "$(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
      fail "reading after the activated service stopped gave: $(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)"
    [ "$(user is-active "$service_unit")" = active ] || fail "the request after the stop did not start $service_unit again"
    # Token and socket unchanged, compared without showing the token.
    cmp -s "$work/published.json" "$activated/connection.json" || fail "the restarted service changed connection.json"
    # A reload hands the activated service over to a new process, under a file held open.
    if exec 4< "$mountpoint/greeting.txt"; then
      before=$(main_pid "$service_unit")
      out=$(user reload "$service_unit" 2>&1) || fail "reloading $service_unit failed: $out"
      after=$(main_pid "$service_unit")
      { [ "$after" != "$before" ] && [ "$after" != 0 ]; } || fail "reloading $service_unit left MainPID $before as $after"
      ! kill -0 "$before" 2>/dev/null || fail "the activated process that handed over ($before) still runs"
      [ "$(timeout 30 cat <&4 2>&1)" = "hello from the served folder" ] ||
        fail "the file open across the reload of $service_unit gave: $(timeout 30 cat <&4 2>&1)"
      exec 4<&-
      [ "$(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
        fail "reading after the reload of $service_unit gave: $(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)"
      # Stopped after the reload, the service starts again on the next request.
      user stop "$service_unit" > /dev/null 2>&1 || fail "stopping $service_unit after its reload failed"
      [ "$(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
        fail "reading after the reloaded $service_unit stopped gave: $(timeout 30 cat "$mountpoint/greeting.txt" 2>&1)"
      [ "$(user is-active "$service_unit")" = active ] || fail "the request after the reloaded service stopped did not start it again"
    else
      fail "cannot open $mountpoint/greeting.txt before the reload of $service_unit"
    fi
  else
    fail "systemctl --user start $mount_unit: $out
$(user status "$mount_unit" "$service_unit" "$socket_unit" 2>&1 | tail -30)"
  fi
  user stop "$mount_unit" "$socket_unit" || fail "stopping $mount_unit and $socket_unit failed"
  user disable "$socket_unit" >/dev/null 2>&1 || fail "disabling $socket_unit failed"
  [ "$(user is-active "$service_unit")" != active ] || fail "$service_unit is still active after its socket stopped"
  ! is_mounted "$mountpoint" || fail "$mountpoint is still mounted after the activated units stopped"
  [ ! -e "$activated" ] || fail "the resource folder $activated is still there after $socket_unit stopped"
  [ -z "$(container_sockets)" ] || fail "sockets left in the container after $socket_unit stopped: $(container_sockets)"
else
  fail "systemctl --user enable --now $socket_unit: $out
$(user status "$socket_unit" 2>&1 | tail -20)"
fi

# The Finder's socket: the first client starts velmora-finder serve, which greets it.
user start velmora-finder.socket || fail "starting velmora-finder.socket failed"
greeting=$(timeout 30 python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(20)
s.connect(sys.argv[1])
s.sendall(b"VELMORA-FINDER 1\n")
print(s.makefile().readline().strip())
' "$XDG_RUNTIME_DIR/velmora/finder.sock" 2>&1)
[ "$greeting" = "VELMORA-FINDER 1" ] || fail "the socket-activated finder answered: $greeting"
[ "$(user is-active velmora-finder.service)" = active ] || fail "velmora-finder.service did not start on the first connection"
user stop velmora-finder.socket velmora-finder.service
[ ! -e "$XDG_RUNTIME_DIR/velmora/finder.sock" ] || fail "finder.sock is still there after the socket unit stopped"

# lumatrove.service: an action URL with no host running starts the unit through the
# manager (so that the host outlives the handler), which mounts the catalogue and answers;
# stopping the unit unmounts it.
app=$(dirname "$(readlink -f "$prefix/bin/lumatrove")")
catalogue=$HOME/Lumatrove
out=$(timeout 60 "$app/velmora-url-handler" "velmora://action?repo=nobody/nothing&action=refresh" 2>&1)
status=$?
# Refused by the host (no such repository), which means a host answered.
[ "$status" -eq 1 ] || fail "the URL handler with no host running exited $status: $out"
[ "$(user is-active lumatrove.service)" = active ] || fail "the URL handler did not start lumatrove.service: $out"
"$prefix/bin/lumatrove" list > /dev/null 2>&1 || fail "lumatrove list after the unit started: $("$prefix/bin/lumatrove" list 2>&1)"
is_mounted "$catalogue" || fail "lumatrove.service did not mount $catalogue"
# Reloading hands the host over to a new process, the unit's main process from then on.
before=$(main_pid lumatrove.service)
out=$(user reload lumatrove.service 2>&1) || fail "reloading lumatrove.service failed: $out"
after=$(main_pid lumatrove.service)
[ "$(user is-active lumatrove.service)" = active ] || fail "lumatrove.service is $(user is-active lumatrove.service) after the reload"
{ [ "$after" != "$before" ] && [ "$after" != 0 ]; } || fail "reloading lumatrove.service left MainPID $before as $after"
! kill -0 "$before" 2>/dev/null || fail "the host that handed over ($before) still runs"
is_mounted "$catalogue" || fail "$catalogue is not mounted after lumatrove.service reloaded"
timeout 30 ls "$catalogue" > /dev/null || fail "ls $catalogue after the reload: $(timeout 30 ls "$catalogue" 2>&1)"
"$prefix/bin/lumatrove" list > /dev/null 2>&1 || fail "lumatrove list after the reload: $("$prefix/bin/lumatrove" list 2>&1)"
# A host killed, as a crash would end it, is started again by the unit, catalogue and all.
before=$(main_pid lumatrove.service)
kill -KILL "$before"
host_started_again() {
  [ "$(main_pid lumatrove.service)" != "$before" ] && [ "$(user is-active lumatrove.service)" = active ] &&
    "$prefix/bin/lumatrove" list > /dev/null 2>&1
}
wait_until 60 host_started_again ||
  fail "the killed host was not started again: $(user status lumatrove.service 2>&1 | tail -10)"
is_mounted "$catalogue" || fail "$catalogue is not mounted after the killed host started again"
timeout 30 ls "$catalogue" > /dev/null || fail "ls $catalogue after the host started again: $(timeout 30 ls "$catalogue" 2>&1)"
user stop lumatrove.service || fail "stopping lumatrove.service failed"
! is_mounted "$catalogue" || fail "$catalogue is still mounted after lumatrove.service stopped"
[ ! -e "$XDG_RUNTIME_DIR/lumatrove/control.sock" ] || fail "control.sock is still there after lumatrove.service stopped"

if [ "$failures" -ne 0 ]; then
  echo "--- the manager's log" >&2
  grep -i velmora "$work/manager.log" | tail -40 >&2
  exit 1
fi
echo "   the user units started, restarted and stopped cleanly"
