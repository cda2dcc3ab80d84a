#!/usr/bin/env python3
"""scripts/run.sh as a person at a terminal runs it, with the programs of a built folder:

    tests/install/run-script-test.py SOURCE_DIR BUILD_DIR

* a wrong argument gives one clear line and exit status 2;
* a failed run (a mount point that is mounted already) leaves no temporary folder;
* one Ctrl-C unmounts, prints the service's report (0/0/0) and ends with status 0;
* with a file held open in the mount, the first Ctrl-C says what it waits for, and a second
  one at once detaches lazily, says so and ends the run (status 130);
* `--repositories` without URLs, in a home folder of its own: the catalogue mounted at
  ~/Lumatrove lists the sample repositories with every file, mode and link of the remote's
  tip, the status file names them, a file read through the mount has the blob's bytes, and
  one Ctrl-C leaves nothing mounted and no process of the run alive;
* no run leaves its temporary folder behind.

Every run goes through a pseudo-terminal, so Ctrl-C is the terminal's own interrupt
character; every wait is bounded, and whatever a failed check left running is killed.
"""
import glob
import json
import os
import shutil
import stat
import tempfile
import pty
import re
import select
import signal
import subprocess
import sys
import time

source, build = sys.argv[1], sys.argv[2]
run_sh = os.path.join(source, "scripts", "run.sh")
env = dict(os.environ, VELMORA_BUILD_DIR=build)
failures = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    failures.append(message)


class Terminal:
    """run.sh on a pseudo-terminal of its own."""

    def __init__(self, *arguments, environment=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(run_sh, [run_sh, *arguments], environment or env)
        self.output = b""
        self.status = None

    def read_until(self, pattern, seconds):
        """Reads until the output matches `pattern`; the match, or None after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            found = re.search(pattern.encode(), self.output)
            if found:
                return found
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                return None

    def _read(self, seconds):
        ready, _, _ = select.select([self.fd], [], [], min(seconds, 0.5))
        if not ready:
            return self.exited() is None
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # the other side closed: the script ended
            return False
        self.output += data
        return bool(data)

    def interrupt(self):
        os.write(self.fd, b"\x03")

    def exited(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while self.exited() is None and time.monotonic() < deadline:
            self._read(0.2)
        # What is left to read; bounded, since a script that did not end keeps it open.
        while self._read(0.1) and time.monotonic() < deadline + 5:
            pass
        return self.exited()

    def kill(self):
        if self.exited() is None:
            os.killpg(self.pid, signal.SIGKILL)
            self.wait(10)

    def text(self):
        return self.output.decode(errors="replace").replace("\r\n", "\n")


def temporary_folders():
    return set(glob.glob("/tmp/velmora-run-*"))


def mounted_run(name):
    """A run of the sample tree, up to its mount; the terminal and the work folder."""
    terminal = Terminal()
    found = terminal.read_until(r"mounted at:  (\S+)\r?\n", 120)
    if not found:
        fail(f"{name}: run.sh did not mount: {terminal.text()}")
        terminal.kill()
        return terminal, None, None
    mountpoint = found.group(1).decode()
    return terminal, mountpoint, os.path.dirname(mountpoint)


# A wrong argument: one line, before anything is built or made.
before = temporary_folders()
result = subprocess.run([run_sh, "/nonexistent/folder"], env=env, capture_output=True, text=True, timeout=60)
expected = "run.sh: /nonexistent/folder is not a directory to serve; usage: scripts/run.sh [DIR] [MOUNTPOINT]\n"
if result.returncode != 2 or result.stdout + result.stderr != expected:
    fail(f"a wrong DIR gave status {result.returncode}: {result.stdout + result.stderr!r}")

# A failed run: the mount point is in use.
terminal = Terminal(os.path.join(source, "docs"), "/proc")
status = terminal.wait(60)
if status != 1 or "run.sh: /proc is already mounted; unmount it first (fusermount3 -u /proc)" not in terminal.text():
    fail(f"a mount point in use gave status {status}: {terminal.text()}")
terminal.kill()

# One Ctrl-C: the mount goes, the service reports that everything was given back.
terminal, mountpoint, work = mounted_run("one Ctrl-C")
if mountpoint:
    terminal.interrupt()
    status = terminal.wait(60)
    report = re.search(r"report: (.*)", terminal.text())
    if status != 0:
        fail(f"one Ctrl-C: status {status}: {terminal.text()}")
    if not report or not all(f'"{key}":0' in report.group(1) for key in ("lookup_references", "handles", "directory_handles")):
        fail(f"one Ctrl-C: the report is not 0/0/0: {terminal.text()}")
    terminal.kill()

# Ctrl-C with a file held open: the first waits and says for what, the second ends it.
terminal, mountpoint, work = mounted_run("Ctrl-C with a file open")
if mountpoint:
    with open(os.path.join(mountpoint, "README.txt"), "rb") as held:
        holder = subprocess.Popen(["sleep", "300"], stdin=held)
    try:
        terminal.interrupt()
        waiting = f"run.sh: unmounting {mountpoint}; waiting for the files still open there to be closed, " \
                  "a few seconds at most (Ctrl-C again to stop waiting)"
        if not terminal.read_until(re.escape(waiting), 20):
            fail(f"the first Ctrl-C did not say what it waits for: {terminal.text()}")
        # At once, well within the seconds velmora-mount waits for the open file.
        terminal.interrupt()
        detached = f"run.sh: detaching {mountpoint} lazily and ending velmora-mount: the files still open " \
                   "there fail from now on"
        if not terminal.read_until(re.escape(detached), 20):
            fail(f"the second Ctrl-C did not say that it detaches: {terminal.text()}")
        status = terminal.wait(60)
        if status != 130:
            fail(f"after the second Ctrl-C: status {status}: {terminal.text()}")
    finally:
        holder.kill()
        holder.wait()
        terminal.kill()


def git(bare, *arguments):
    return subprocess.run(["git", "--git-dir=" + bare, *arguments], check=True, capture_output=True,
                          env=dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null"),
                          timeout=60).stdout


def processes_with(variable):
    """The processes whose environment holds `variable` (NAME=VALUE)."""
    found = []
    for environ in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(environ, "rb") as source:
                if variable.encode() in source.read().split(b"\0"):
                    found.append(environ.split("/")[2])
        except OSError:
            continue
    return found


def check_catalogue(catalogue, remotes):
    """Every sample repository's tip as the catalogue shows it; the ids seen."""
    ids = []
    for bare in sorted(glob.glob(os.path.join(remotes, "*", "*.git"))):
        owner, name = os.path.basename(os.path.dirname(bare)), os.path.basename(bare)[:-4]
        ids.append(f"{owner}/{name}")
        folder = os.path.join(catalogue, owner, name)
        expected = {}
        for line in git(bare, "ls-tree", "-r", "-z", "main").decode().split("\0"):
            if line:
                meta, path = line.split("\t", 1)
                mode, _, blob = meta.split()
                expected[path] = (mode, blob)
        shown = {}
        for top, folders, files in os.walk(folder):
            for entry in files + [f for f in folders if os.path.islink(os.path.join(top, f))]:
                shown[os.path.relpath(os.path.join(top, entry), folder)] = os.lstat(os.path.join(top, entry))
        if set(shown) != set(expected):
            fail(f"--repositories: {owner}/{name} shows {sorted(shown)}, the remote has {sorted(expected)}")
            continue
        for path, (mode, blob) in expected.items():
            entry, where = shown[path], os.path.join(folder, path)
            if mode == "120000":
                if not stat.S_ISLNK(entry.st_mode) or os.readlink(where).encode() != git(bare, "cat-file", "blob", blob):
                    fail(f"--repositories: {owner}/{name}/{path} is not the link the remote has")
                continue
            if entry.st_size != int(git(bare, "cat-file", "-s", blob)):
                fail(f"--repositories: {owner}/{name}/{path} has {entry.st_size} bytes, the remote's blob another size")
            if bool(entry.st_mode & stat.S_IXUSR) != (mode == "100755"):
                fail(f"--repositories: {owner}/{name}/{path} has mode {oct(entry.st_mode)}, the remote {mode}")
        # Read through the mount: each file's bytes are its blob's.
        for path, (mode, blob) in expected.items():
            if mode != "120000":
                read = subprocess.run(["cat", os.path.join(folder, path)], capture_output=True, timeout=60).stdout
                if read != git(bare, "cat-file", "blob", blob):
                    fail(f"--repositories: cat of {owner}/{name}/{path} did not give the blob's bytes")
    return ids


# --repositories without URLs, for a user of its own: its home, runtime and data folders.
home = tempfile.mkdtemp(prefix="velmora-repositories-test-")
runtime = os.path.join(home, "run")
os.mkdir(runtime, 0o700)
own = {key: value for key, value in env.items()
       if key not in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "VELMORA_FINDER_SOCKET")}
own.update(HOME=home, XDG_RUNTIME_DIR=runtime)
catalogue = os.path.join(home, "Lumatrove")
terminal = Terminal("--repositories", environment=own)
try:
    found = terminal.read_until(r"stop with Ctrl-C", 300)
    remotes = re.search(r"remotes: +git daemon on 127\.0\.0\.1:\d+ serving (\S+)", terminal.text())
    if not found or not remotes:
        fail(f"--repositories did not start: {terminal.text()}")
    else:
        ids = check_catalogue(catalogue, remotes.group(1))
        if len(ids) < 2:
            fail(f"--repositories: {len(ids)} sample repositories")
        listed = [line.split()[0] for line in terminal.text().splitlines() if line.startswith("velmora-samples/")]
        if sorted(listed) != ids:
            fail(f"--repositories: lumatrove list shows {listed}, the remotes are {ids}")
        with open(os.path.join(home, "Library/Application Support/Velmora/finder-status.json")) as document:
            status = json.load(document)
        if status.get("mountRoot") != catalogue or sorted(r["id"] for r in status["repositories"]) != ids:
            fail(f"--repositories: the status file does not name the samples under {catalogue}: {status}")
        terminal.interrupt()
        status = terminal.wait(120)
        if status != 0:
            fail(f"--repositories: Ctrl-C gave status {status}: {terminal.text()}")
    if any(fields.split()[1].startswith(home) for fields in open("/proc/self/mounts")):
        fail("--repositories: something is still mounted in the run's home after Ctrl-C")
    alive = processes_with("HOME=" + home)
    if alive:
        commands = []
        for pid in alive:
            try:
                commands.append(open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                commands.append(pid + " (gone meanwhile)")
        fail(f"--repositories: processes of the run still alive after Ctrl-C: {commands}")
finally:
    terminal.kill()
    for pid in processes_with("HOME=" + home):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    for target in [fields.split()[1] for fields in open("/proc/self/mounts") if fields.split()[1].startswith(home)]:
        subprocess.run(["umount", "-l", target], stderr=subprocess.DEVNULL)
    shutil.rmtree(home, ignore_errors=True)

left = temporary_folders() - before
if left:
    fail(f"runs left their temporary folders: {sorted(left)}")

if failures:
    sys.exit(1)
print("   run.sh: a wrong argument, a failed run, one Ctrl-C, two with a file open, --repositories; nothing left behind")
