# SPDX-License-Identifier: GPL-3.0-or-later
# What the tests of runs over many files share (tests/batch-scale, tests/dask-check): a tree of
# a few thousand small files with names of every kind, our own walk of it in vaskol-batch's
# order, the hash that --shard uses, and the reading of an output. Imported by Debian's Python.
import base64
import json
import os
import re
import subprocess
import sys

SCHEMA_VERSION = 1


def fail_now(what):
    print("FAIL " + what, file=sys.stderr)
    sys.exit(1)


def fnv1a64(data):
    """64-bit FNV-1a of `data`: offset basis 0xcbf29ce484222325, prime 0x100000001b3."""
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return value


def name_bytes(name):
    """The bytes of a record's name: {"text": ...} or {"bytes": base64}."""
    if "text" in name:
        return name["text"].encode("utf-8")
    return base64.b64decode(name["bytes"], validate=True)


# The names beside the copies: not UTF-8, a line end, a tab, a C1 control (U+0085), a quote and
# a backslash, which each take another path through the records' writer and reader.
ODD_NAMES = [b"caf\xe9.bin", b"line\nend.bin", b"tab\there.bin", b"next\xc2\x85line.bin",
             b'quote"and\\back.bin']


def make_tree(root, seeds, copies):
    """Writes `copies` directories c000, c001, ... under `root`, each with a copy of every seed
    below 64 KiB whose last 8 bytes say which copy it is (so no two files share a digest), and
    odd/: files with ODD_NAMES, links to a file, to a directory and to nothing, a FIFO, and an
    empty directory. Returns the number of regular files."""
    names = sorted(n for n in os.listdir(seeds)
                   if os.path.isfile(os.path.join(seeds, n))
                   and os.path.getsize(os.path.join(seeds, n)) < 65536)
    if len(names) < 50:
        fail_now("the seeds in %s are too few (%d): the seed writer did not run" % (seeds,
                                                                                  len(names)))
    contents = []
    for name in names:
        with open(os.path.join(seeds, name), "rb") as seed:
            contents.append((name, seed.read()))
    os.makedirs(root, exist_ok=True)
    count = 0
    for copy in range(copies):
        directory = os.path.join(root, "c%03d" % copy)
        os.mkdir(directory)
        for name, data in contents:
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data + copy.to_bytes(8, "little"))
            count += 1
    odd = os.path.join(os.fsencode(root), b"odd")
    os.mkdir(odd)
    for i, name in enumerate(ODD_NAMES):
        with open(os.path.join(odd, name), "wb") as out:
            out.write(contents[i][1])
        count += 1
    os.symlink(b"../c000/" + os.fsencode(contents[0][0]), os.path.join(odd, b"link-to-file"))
    os.symlink(b"../c001", os.path.join(odd, b"link-to-directory"))
    os.symlink(b"nowhere", os.path.join(odd, b"link-to-nothing"))
    os.mkfifo(os.path.join(odd, b"pipe"))
    os.mkdir(os.path.join(odd, b"empty"))
    return count


def walk(paths):
    """Every input that vaskol-batch's walk gives for `paths` (bytes), as (path, kind) with kind
    "file", "link" or "special", from os.scandir: named paths followed, entries in byte order of
    their names, depth first, links inside not followed."""
    found = []

    def visit(path, named):
        is_link = not named and os.path.islink(path)
        if not is_link and os.path.isdir(path):
            prefix = path if path.endswith(b"/") else path + b"/"
            for name in sorted(entry.name for entry in os.scandir(path)):
                visit(prefix + name, False)
        elif is_link:
            found.append((path, "link"))
        elif os.path.isfile(path):
            found.append((path, "file"))
        else:
            found.append((path, "special"))

    for path in paths:
        visit(path, True)
    return found


def seq_of(line):
    """The "seq" of a record line, which every record but the summary begins with."""
    return int(SEQ.match(line).group(1))


SEQ = re.compile(rb'^\{"type":"[a-z]+","schema":1,"seq":(\d+),"path":')


def read_output(path):
    """An output's record lines (bytes, each with its line end) and its summary (a dict), without
    the begin record that it may start with; fails the test if its last line is no summary."""
    with open(path, "rb") as output:
        lines = output.read().split(b"\n")
    if lines[0].startswith(b'{"type":"begin",'):
        lines = lines[1:]
    if lines[-1] != b"" or len(lines) < 2:
        fail_now("%s does not end with a line end" % path)
    summary = json.loads(lines[-2])
    if summary.get("type") != "summary":
        fail_now("%s: the last line is no summary: %r" % (path, lines[-2][:200]))
    return [line + b"\n" for line in lines[:-2]], summary


def check_records(check, schema, paths):
    """tests/check-records on every output in `paths`; fails the test on its first complaint."""
    for start in range(0, len(paths), 200):
        done = subprocess.run([check, schema] + paths[start:start + 200], capture_output=True,
                              timeout=600)
        if done.returncode != 0:
            fail_now("check-records: " + os.fsdecode(done.stdout + done.stderr).strip())
