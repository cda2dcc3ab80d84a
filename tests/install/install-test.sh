#!/usr/bin/env bash
# Velmora as installed, from a configured and built build folder (scripts/test.sh passes
# build/plain):
#   tests/install/install-test.sh BUILD_DIR
#
# 1. `cmake --install` into a staging folder (DESTDIR, prefix /usr) and into another prefix:
#    the layout is checked, every file the install manifest lists is there (so the
#    file-manager extensions, icons and units of other parts are checked whenever the build
#    made them), and the programs of the other prefix are run from there: velmora-service
#    serves a folder that velmora-mount, called as mount.fuse3 calls it, mounts and reads;
#    velmora-finder dispatches an action to the installed application. The user units pass
#    `systemd-analyze verify` and run under a real systemd user manager
#    (tests/install/user-units-test.sh), each program's --help agrees with its man page, and
#    scripts/run.sh behaves at a terminal (tests/install/run-script-test.py).
# 2. The Debian packages, built by cpack from the same build (velmora, and one per file
#    manager's extension, so that velmora alone needs no file-manager library), which lintian
#    must accept without an error or a warning and find hardened: as root,
#    all installed with dpkg -i,
#    a served folder mounted through `mount -t fuse.velmora-mount` and through an fstab line,
#    `man -w` finds the pages, then dpkg -r and --purge must leave the file system exactly as
#    it was. Without root this part is skipped, saying so.
# Every wait is bounded; whatever the test mounted, started or installed is undone at exit.
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/velmora-install-XXXXXX)
version=$(sed -n 's/^#define VELMORA_VERSION "\(.*\)"$/\1/p' "$build/generated/velmora/Version.h")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "-- $*"; }

service_pids=()
mounts=()
package_installed=0
packages=()
cleanup() {
  for m in "${mounts[@]}"; do
    if is_mounted "$m"; then fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; fi
  done
  for pid in "${service_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  if [ "$package_installed" = 1 ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# From the mount table: asking the mount itself would hang on a dead one.
is_mounted() {
  awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts
}

# The process serving a mount point, found by its command line (the detached velmora-mount).
mount_process() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    local arguments
    arguments=$({ tr '\0' '\n' < "$dir/cmdline"; } 2>/dev/null) || continue
    if printf '%s\n' "$arguments" | grep -qxF -- "$1" && printf '%s\n' "$arguments" | head -n1 | grep -q 'velmora-mount$'; then
      echo "$pid"
      return 0
    fi
  done
  return 1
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

# start_service PROGRAM ROOT RESOURCE REPORT: in a session of its own, until ready.
start_service() {
  local out=$work/service-$RANDOM.out
  setsid "$1" --root "$2" --resource "$3" --report "$4" > "$out" 2>&1 &
  service_pids+=($!)
  if ! wait_until 30 grep -q '^ready ' "$out"; then
    fail "$1 did not start: $(cat "$out")"
    return 1
  fi
}

# stop_service REPORT: stops the last service started and checks that the mount gave
# back everything it took.
stop_service() {
  local pid=${service_pids[-1]}
  kill -TERM "$pid" 2>/dev/null
  wait_until 30 bash -c "! kill -0 $pid 2>/dev/null" || fail "the service $pid did not stop"
  unset 'service_pids[-1]'
  local report
  report=$(cat "$1" 2>/dev/null)
  if ! printf '%s' "$report" | grep -q '"lookup_references":0' ||
     ! printf '%s' "$report" | grep -q '"handles":0' ||
     ! printf '%s' "$report" | grep -q '"directory_handles":0'; then
    fail "the service's report after the unmount is not 0/0/0: ${report:-missing}"
  fi
}

# check_read_and_unmount MOUNTPOINT WHAT: the served file reads back through the mount, and
# the unmount ends the mount process.
check_read_and_unmount() {
  local mountpoint=$1 what=$2 pid
  if ! is_mounted "$mountpoint"; then
    fail "$what: nothing is mounted at $mountpoint"
    return
  fi
  [ "$(cat "$mountpoint/greeting.txt" 2>&1)" = "hello from the served folder" ] ||
    fail "$what: reading through the mount gave: $(cat "$mountpoint/greeting.txt" 2>&1)"
  cmp -s "$mountpoint/sub/data.bin" "$work/served/sub/data.bin" || fail "$what: sub/data.bin differs through the mount"
  pid=$(mount_process "$mountpoint") || fail "$what: no velmora-mount process serves $mountpoint"
  umount "$mountpoint" || fail "$what: umount $mountpoint failed"
  if [ -n "$pid" ]; then
    wait_until 60 bash -c "! kill -0 $pid 2>/dev/null" || fail "$what: velmora-mount $pid still runs after the unmount"
  fi
}

mkdir -p "$work/served/sub"
echo "hello from the served folder" > "$work/served/greeting.txt"
head -c 3000000 /dev/urandom > "$work/served/sub/data.bin"
have_fuse=0
if [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; then have_fuse=1; fi

# check_layout DESTDIR PREFIX: what an install with prefix PREFIX put under DESTDIR (empty
# for none). PREFIX is what the installed files must name.
check_layout() {
  local destdir=$1 prefix=$2 program target mode file exec_start
  local root=$destdir$prefix
  for program in velmora-service velmora-mount velmora-finder lumatrove; do
    [ -x "$root/bin/$program" ] || { fail "$root/bin/$program is missing"; continue; }
    [ "$("$root/bin/$program" --version 2>&1)" = "$program $version" ] ||
      fail "$root/bin/$program --version says: $("$root/bin/$program" --version 2>&1)"
  done
  # The programs that need their bundles are links into the application tree, which
  # /proc/self/exe resolves.
  for program in velmora-mount velmora-finder lumatrove; do
    target=$(readlink -f "$root/bin/$program")
    case "$target" in
      "$root"/*/velmora/Velmora.app/Contents/*) ;;
      *) fail "$root/bin/$program does not lead into the installed application tree: $target" ;;
    esac
  done
  local app
  app=$(dirname "$(dirname "$(readlink -f "$root/bin/velmora-mount")")")  # .../Velmora.app/Contents
  for file in PlugIns/VelmoraFSKit.appex/Contents/Info.json PlugIns/VelmoraFSKit.appex/Contents/Signature.json \
              PlugIns/VelmoraFinder.appex/Contents/Info.json; do
    mode=$(stat -c %a "$app/$file" 2>/dev/null) || { fail "$app/$file is missing"; continue; }
    [ "$mode" = 644 ] || fail "$app/$file has mode $mode, not 644"
  done
  for file in . PlugIns/VelmoraFSKit.appex/Contents PlugIns/VelmoraFinder.appex/Contents; do
    mode=$(stat -c %a "$app/$file" 2>/dev/null)
    [ "$mode" = 755 ] || fail "$app/$file has mode ${mode:-missing}, not 755"
  done
  for file in MacOS/velmora-register MacOS/velmora-url-handler MacOS/lumatrove; do
    [ -x "$app/$file" ] || fail "$app/$file is missing or not executable"
  done
  file=$root/lib/systemd/user/velmora-service@.socket
  [ -f "$file" ] || fail "$file is missing"
  ! grep -n '@[A-Z_]*@' "$file" || fail "$file has unreplaced placeholders"
  for file in velmora-service@.service velmora-mount@.service velmora-activated-service@.service velmora-activated-mount@.service; do
    file=$root/lib/systemd/user/$file
    [ -f "$file" ] || { fail "$file is missing"; continue; }
    ! grep -n '@[A-Z_]*@' "$file" || fail "$file has unreplaced placeholders"
    # The command line as systemd reads it: a line ending in a backslash goes on below.
    exec_start=$(sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' "$file" | grep '^ExecStart=')
    printf '%s\n' "$exec_start" | grep -q "^ExecStart=\(.* \)\?$prefix/bin/velmora-\(service\|mount\) " ||
      fail "$file does not run its program from $prefix/bin: $exec_start"
  done
  # lumatrove's unit runs `lumatrove serve` from the prefix's bin.
  file=$root/lib/systemd/user/lumatrove.service
  if [ ! -f "$file" ]; then
    fail "$file is missing"
  else
    ! grep -n '@[A-Z_]*@' "$file" || fail "$file has unreplaced placeholders"
    grep -qx "ExecStart=$prefix/bin/lumatrove serve" "$file" ||
      fail "$file does not run $prefix/bin/lumatrove serve: $(grep '^ExecStart=' "$file")"
  fi
  for file in man8/velmora-mount.8.gz man1/velmora-service.1.gz man1/velmora-finder.1.gz man1/lumatrove.1.gz; do
    [ -f "$root/share/man/$file" ] || { fail "$root/share/man/$file is missing"; continue; }
    local page
    page=$(basename "$file" .gz)
    MANWIDTH=80 man -l "$root/share/man/$file" 2>/dev/null | grep -q "^NAME" ||
      fail "$root/share/man/$file does not render"
    zcat "$root/share/man/$file" | grep -q "^\.TH \"${page%.*}\" \"${page##*.}\"" ||
      fail "$root/share/man/$file is not page ${page%.*}(${page##*.})"
  done
  [ -f "$root/share/doc/velmora/README.md" ] || fail "$root/share/doc/velmora/README.md is missing"
  # Whatever the install wrote, this part's or another's, is where the manifest says.
  local listed=0
  while IFS= read -r file; do
    listed=$((listed + 1))
    [ -e "$destdir$file" ] || [ -L "$destdir$file" ] || fail "the install manifest lists $file, which is not in ${destdir:-/}"
  done < "$build/install_manifest.txt"
  [ "$listed" -gt 0 ] || fail "the install manifest is empty"
}

# check_dolphin ROOT PLUGIN_DIR: when the build made the Dolphin plugins, they lie in the
# plugin namespaces KF5 searches below PLUGIN_DIR and load their client library from ROOT
# through their own RUNPATH.
check_dolphin() {
  local root=$1 plugin_dir=$2 plugin found namespace
  grep -q '/velmora-dolphin-overlays\.so$' "$build/install_manifest.txt" || return 0
  namespace=$(sed -n 's/^VELMORA_DOLPHIN_NAMESPACE:INTERNAL=//p' "$build/CMakeCache.txt")
  [ "$namespace" = kf5 ] || { echo "   the Dolphin plugins are built for $namespace: not checked"; return 0; }
  for plugin in overlayicon/velmora-dolphin-overlays.so kfileitemaction/velmora-dolphin-actions.so; do
    plugin=$plugin_dir/$namespace/$plugin
    [ -f "$plugin" ] || { fail "$plugin is missing"; continue; }
    found=$(ldd "$plugin" 2>&1 | awk '$1 == "libvelmora-dolphin-client.so" { print $3 }')
    case "$found" in
      "$root"/*) ;;
      *) fail "$plugin does not find its client library in $root: ${found:-not found}" ;;
    esac
  done
}

# verify_units DIR PREFIX_OF_MAN_PAGES: systemd-analyze verify, warnings counted as failures.
verify_units() {
  local dir=$1 manpath=$2 unit out runtime
  runtime=$work/runtime-$RANDOM
  mkdir -m 0700 -p "$runtime"
  for unit in "$dir"/velmora-*.service "$dir"/velmora-*.socket "$dir"/lumatrove.service; do
    [ -e "$unit" ] || continue
    # A template is verified as its instance "i"; the man pages of Documentation= are
    # looked up in MANPATH.
    if ! out=$(XDG_RUNTIME_DIR=$runtime MANPATH=$manpath systemd-analyze --user verify "$unit" 2>&1) || [ -n "$out" ]; then
      fail "systemd-analyze verify $unit: $out"
    else
      echo "   verified $(basename "$unit")"
    fi
  done
}

step "cmake --install with DESTDIR and prefix /usr"
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr > "$work/install-destdir.log" 2>&1 ||
  fail "cmake --install with DESTDIR failed: $(tail -5 "$work/install-destdir.log")"
check_layout "$work/destdir" /usr
dolphin_plugins=$(sed -n 's/^VELMORA_DOLPHIN_PLUGIN_DIR:STRING=//p' "$build/CMakeCache.txt")
check_dolphin "$work/destdir/usr" "$work/destdir/usr/$dolphin_plugins"

step "cmake --install with prefix $work/opt"
opt=$work/opt
cmake --install "$build" --prefix "$opt" > "$work/install-opt.log" 2>&1 ||
  fail "cmake --install --prefix failed: $(tail -5 "$work/install-opt.log")"
check_layout "" "$opt"
check_dolphin "$opt" "$opt/$dolphin_plugins"

step "the help of each program against its man page"
for page in "$source_dir"/docs/man/*.scd; do
  program=$(basename "$page" .scd)
  "$source_dir/tests/install/help-matches-man.sh" "$opt/bin/${program%.*}" "$page" || fail "--help and $(basename "$page") disagree"
done

step "systemd-analyze verify of the installed user units"
if command -v systemd-analyze >/dev/null; then
  verify_units "$opt/lib/systemd/user" "$opt/share/man"
else
  fail "systemd-analyze is missing (scripts/install-deps installs systemd)"
fi

step "the user units of $opt under a systemd user manager"
if [ "$have_fuse" = 1 ]; then
  "$source_dir/tests/install/user-units-test.sh" "$opt" || fail "the user units under a systemd user manager"
else
  echo "   skipped: no /dev/fuse or fusermount3"
fi

step "velmora-finder of $opt dispatches an action to the installed application, or says why not"
finder_home=$work/finder
mkdir -p "$finder_home/repos/alice/tools" "$finder_home/data"
printf '{"mountRoot": "%s", "repositories": [{"id": "alice/tools", "state": "ready", "pinned": false}]}\n' \
  "$finder_home/repos" > "$finder_home/status.json"
app=$(dirname "$(dirname "$(readlink -f "$opt/bin/velmora-mount")")")
# act DATA_DIRS: the action as a user whose registry is empty and whose system folders are
# DATA_DIRS; its output.
act() {
  rm -f "$finder_home/actions.log"
  XDG_DATA_HOME=$finder_home/data XDG_DATA_DIRS=$1 VELMORA_ACTION_LOG=$finder_home/actions.log \
    "$opt/bin/velmora-finder" --status "$finder_home/status.json" action refresh "$finder_home/repos/alice/tools" 2>&1
}
# The installed tree lists itself in the system's registry: no step by hand.
out=$(act "$opt/share") || fail "velmora-finder action refresh with the installed registry failed: $out"
[ "$(cat "$finder_home/actions.log" 2>/dev/null)" = "velmora://action?repo=alice/tools&action=refresh" ] ||
  fail "the installed application's handler did not get the action: $(cat "$finder_home/actions.log" 2>&1)"
# Without it the refusal says why and what to do.
if out=$(act /nonexistent); then
  fail "an action without a registered application was taken: $out"
else
  expected="velmora-finder: the action was refused: no application registered as com.corvantix.velmora contains this extension ($app/PlugIns/VelmoraFinder.appex) in the registry ($finder_home/data/velmora/applications, /nonexistent/velmora/applications): install the velmora package, or run velmora-register of the application tree"
  [ "$(printf '%s\n' "$out" | tail -n1)" = "$expected" ] || fail "a refused action says: $out"
fi
# velmora-register, for a tree that is not installed, still does the same for one user.
XDG_DATA_HOME=$finder_home/data "$app/MacOS/velmora-register" >/dev/null || fail "velmora-register failed"
out=$(act /nonexistent) || fail "velmora-finder action refresh after velmora-register failed: $out"

step "velmora-mount of $opt, called as mount.fuse3 calls it"
if [ "$have_fuse" = 1 ]; then
  mkdir -p "$work/resource-opt" "$work/mnt-opt"
  mounts+=("$work/mnt-opt")
  if start_service "$opt/bin/velmora-service" "$work/served" "$work/resource-opt" "$work/report-opt.json"; then
    # The words fstab and mount(8) add must not stop the mount.
    if out=$(timeout 150 "$opt/bin/velmora-mount" "$work/resource-opt" "$work/mnt-opt" -o rw,nodev,nosuid,noauto,user,_netdev 2>&1); then
      check_read_and_unmount "$work/mnt-opt" "velmora-mount of the other prefix"
    else
      fail "velmora-mount of $opt failed: $out"
    fi
    stop_service "$work/report-opt.json"
  fi
else
  echo "   skipped: no /dev/fuse or fusermount3"
fi

step "scripts/run.sh at a terminal, with the programs of $build"
if [ "$have_fuse" = 1 ]; then
  timeout 600 "$source_dir/tests/install/run-script-test.py" "$source_dir" "$build" || fail "scripts/run.sh at a terminal"
else
  echo "   skipped: no /dev/fuse or fusermount3"
fi

step "the Debian package"
if [ "$(id -u)" -ne 0 ]; then
  echo "   skipped: installing the package needs root (CI runs as root); built only"
fi
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1; then
  fail "cpack failed: $(tail -20 "$work/cpack.log")"
fi
deb=$(ls "$work/package"/velmora_"$version"_*.deb 2>/dev/null | head -n1)
debs=("$work/package"/*_"$version"_*.deb)
if [ -z "$deb" ]; then
  fail "cpack made no velmora_${version}_*.deb"
else
  depends=$(dpkg-deb -f "$deb" Depends)
  for needed in fuse3 libfuse3 libc6; do
    printf '%s' "$depends" | grep -q "\b$needed" || fail "velmora does not depend on $needed: $depends"
  done
  # A machine that only mounts must not need a file manager's libraries.
  ! printf '%s' "$depends" | grep -Eq 'nautilus|nemo|caja|gtk|kf5|qt5' || fail "velmora depends on file-manager libraries: $depends"
  for script in postinst postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "velmora has no $script"
  done
  for file in "${debs[@]}"; do
    name=$(dpkg-deb -f "$file" Package)
    [ "$name" = velmora ] && continue
    packages+=("$name")
    dpkg-deb -f "$file" Depends | grep -qF "velmora (= $version)" ||
      fail "$name does not depend on velmora $version: $(dpkg-deb -f "$file" Depends)"
  done
  packages+=(velmora)  # last: the extensions depend on it
  echo "   built: ${packages[*]}"
  # Debian's own checks: no error or warning on any package, and the programs and modules
  # built with the hardening flags (which lintian only mentions as information).
  if command -v lintian >/dev/null; then
    for file in "${debs[@]}"; do
      if ! out=$(lintian --fail-on error,warning --info "$file" 2>&1); then
        fail "lintian on $(basename "$file"): $(printf '%s\n' "$out" | grep -E '^[EW]: ')"
      elif printf '%s\n' "$out" | grep -q 'hardening-no-'; then
        fail "lintian on $(basename "$file") finds hardening missing: $(printf '%s\n' "$out" | grep 'hardening-no-')"
      fi
    done
    echo "   lintian: no error or warning"
  else
    fail "lintian is missing (scripts/install-deps installs it)"
  fi
fi

if [ -n "$deb" ] && [ "$(id -u)" -eq 0 ] && [ "$failures" -eq 0 ]; then
  if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -qv ' not-installed$'; then
    fail "a velmora package is installed on this machine already: remove it (dpkg --purge ${packages[*]}) to test the packages"
  else
    # What the package may touch; the dpkg and man-db databases change contents, not names.
    snapshot() {
      find /usr /etc /opt /var/lib/dpkg/info /var/cache/man -xdev 2>/dev/null | LC_ALL=C sort
    }
    snapshot > "$work/before.txt"
    if ! dpkg -i "${debs[@]}" > "$work/dpkg-i.log" 2>&1; then
      fail "dpkg -i failed: $(tail -20 "$work/dpkg-i.log")"
    fi
    package_installed=1
    dpkg -L "${packages[@]}" | LC_ALL=C sort -u > "$work/package-files.txt"
    echo "   installed ${packages[*]}: $(wc -l < "$work/package-files.txt") paths"

    check_layout "" /usr
    # Every user's manager starts the Finder's socket at login.
    [ "$(readlink /etc/systemd/user/sockets.target.wants/velmora-finder.socket)" = /usr/lib/systemd/user/velmora-finder.socket ] ||
      fail "velmora-finder.socket is not enabled for every user: $(ls -l /etc/systemd/user/sockets.target.wants/ 2>&1)"
    # Where this machine's Qt looks for plugins, not only where the build said.
    check_dolphin /usr "$(/usr/lib/qt5/bin/qmake -query QT_INSTALL_PLUGINS 2>/dev/null)"
    [ "$(man -w velmora-mount 2>/dev/null)" = /usr/share/man/man8/velmora-mount.8.gz ] ||
      fail "man -w velmora-mount says: $(man -w velmora-mount 2>&1)"
    [ "$(man -w velmora-finder 2>/dev/null)" = /usr/share/man/man1/velmora-finder.1.gz ] ||
      fail "man -w velmora-finder says: $(man -w velmora-finder 2>&1)"
    command -v systemd-analyze >/dev/null && verify_units /usr/lib/systemd/user /usr/share/man

    if [ "$have_fuse" = 1 ]; then
      mkdir -p "$work/resource" "$work/mnt"
      mounts+=("$work/mnt")
      if start_service /usr/bin/velmora-service "$work/served" "$work/resource" "$work/report.json"; then
        echo "   mount -t fuse.velmora-mount"
        if out=$(timeout 150 mount -t fuse.velmora-mount "$work/resource" "$work/mnt" -o nodev,nosuid 2>&1); then
          check_read_and_unmount "$work/mnt" "mount -t fuse.velmora-mount"
        else
          fail "mount -t fuse.velmora-mount $work/resource $work/mnt failed: $out"
        fi
        echo "   the fstab line"
        printf '%s %s fuse.velmora-mount noauto,user,nodev,nosuid,_netdev 0 0\n' "$work/resource" "$work/mnt" > "$work/fstab"
        if out=$(timeout 150 mount -T "$work/fstab" "$work/mnt" 2>&1); then
          check_read_and_unmount "$work/mnt" "the fstab line"
        else
          fail "mount by the fstab line failed: $out"
        fi
        stop_service "$work/report.json"
      fi
    else
      echo "   mounting skipped: no /dev/fuse or fusermount3"
    fi

    if ! dpkg -r "${packages[@]}" > "$work/dpkg-r.log" 2>&1; then
      fail "dpkg -r failed: $(tail -20 "$work/dpkg-r.log")"
    fi
    while IFS= read -r file; do
      # Folders the package shares with others (/usr/bin, ...) stay; its own go.
      if [ -L "$file" ] || [ -f "$file" ]; then fail "dpkg -r left $file"; fi
      if [ "$file" != /. ] && [ -d "$file" ] && ! grep -qxF -- "$file" "$work/before.txt"; then fail "dpkg -r left the folder $file"; fi
    done < "$work/package-files.txt"
    if ! dpkg --purge "${packages[@]}" > "$work/dpkg-purge.log" 2>&1; then
      fail "dpkg --purge failed: $(tail -20 "$work/dpkg-purge.log")"
    fi
    package_installed=0
    snapshot > "$work/after.txt"
    if ! diff "$work/before.txt" "$work/after.txt" > "$work/left.txt"; then
      fail "the file system differs after dpkg --purge:
$(head -40 "$work/left.txt")"
    else
      echo "   removed and purged: nothing left behind"
    fi
  fi
elif [ -n "$deb" ] && [ "$(id -u)" -eq 0 ]; then
  echo "   not installed: the checks above failed already"
fi

if [ "$failures" -ne 0 ]; then
  echo "install test: $failures failure(s)" >&2
  exit 1
fi
echo "install test: passed"
