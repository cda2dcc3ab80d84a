#!/usr/bin/env python3
"""Writes the benchmark's repository: a bare git repository of FILES files holding about
MEGABYTES of incompressible contents in folders of 100, plus one file of exactly 1 MiB
(big/one-mib.bin), committed in one commit through git fast-import. The same arguments give
the same repository, so a run can reuse one made before.

    make-bench-repository.py DIRECTORY [FILES] [MEGABYTES]
"""
import os
import random
import subprocess
import sys


def main():
    directory = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    if os.path.exists(os.path.join(directory, "HEAD")):
        return
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", directory], check=True)
    generator = random.Random(20270103)
    mean = (megabytes * 1000 * 1000 - 1048576) // (files - 1)
    importer = subprocess.Popen(["git", "-C", directory, "fast-import", "--quiet"], stdin=subprocess.PIPE)
    out = importer.stdin
    paths = []
    for index in range(files):
        if index == 0:
            path, size = "big/one-mib.bin", 1048576
        else:
            path = "tree-%03d/file-%05d.dat" % (index // 100, index)
            # Sizes spread from a tenth to nearly twice the mean, as in real sources.
            size = generator.randint(mean // 10, 2 * mean - mean // 10)
        data = generator.randbytes(size)
        out.write(b"blob\nmark :%d\ndata %d\n" % (index + 1, size))
        out.write(data)
        out.write(b"\n")
        paths.append(path)
    message = b"The benchmark's tree"
    out.write(b"commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1700000000 +0000\n")
    out.write(b"data %d\n%s\n" % (len(message), message))
    for index, path in enumerate(paths):
        out.write(b"M 100644 :%d %s\n" % (index + 1, path.encode()))
    out.write(b"\n")
    out.close()
    if importer.wait() != 0:
        sys.exit("fast-import failed")
    for key, value in (("uploadpack.allowFilter", "true"), ("uploadpack.allowAnySHA1InWant", "true"),
                       ("transfer.advertiseObjectInfo", "true")):
        subprocess.run(["git", "-C", directory, "config", key, value], check=True)
    # One pack with deltas off, as a served repository of fresh random contents would be.
    subprocess.run(["git", "-C", directory, "repack", "-a", "-d", "-q"], check=True)


if __name__ == "__main__":
    main()
