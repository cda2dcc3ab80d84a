#!/usr/bin/env python3
"""Watches the status file while a keep runs and reports how often it was written: the
most writes seen in any one second and the longest gap between two writes, until the
repository ID is pinned with no operation running (at most 600 s).

    watch-status-file.py STATUS_FILE ID
"""
import json
import os
import sys
import time


def main():
    path, repository = sys.argv[1], sys.argv[2]
    writes = []
    # The document as it was before the keep is not one of its writes.
    last = identityOf(path)
    started = time.monotonic()
    while time.monotonic() - started < 600:
        identity = identityOf(path)
        if identity is not None and identity != last:
            last = identity
            writes.append(time.monotonic())
            try:
                with open(path) as f:
                    document = json.load(f)
            except (OSError, ValueError):
                document = {}
            for entry in document.get("repositories", []):
                operation = entry.get("operation") or {}
                if entry.get("id") == repository and entry.get("pinned") and operation.get("status") != "running":
                    report(writes)
                    return
        time.sleep(0.005)
    print("the repository was not pinned within 600 s")
    sys.exit(1)


def identityOf(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns)
    except FileNotFoundError:
        return None


def report(writes):
    busiest = max(sum(1 for w in writes if t <= w < t + 1.0) for t in writes)
    gaps = [b - a for a, b in zip(writes, writes[1:])]
    print("%d writes, at most %d in one second, longest gap %.2f s, shortest %.3f s" %
          (len(writes), busiest, max(gaps, default=0.0), min(gaps, default=0.0)))
    if os.environ.get("VELMORA_BENCH_WRITES"):
        print(" ".join("%.3f" % (w - writes[0]) for w in writes))


if __name__ == "__main__":
    main()
