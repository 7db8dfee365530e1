# SPDX-License-Identifier: GPL-3.0-or-later
# What the tests of vaskol-index serve share: a tree of fixture files written here (objects that
# share sections, an archive, and a file whose section, member and path names are hostile), its
# index built by vaskol-index add, vaskol-batch's records of the same tree for the brute force,
# and the server started on 127.0.0.1 and stopped, each bounded in time.
import http.client
import json
import os
import re
import signal
import subprocess
import time

import index_support as support

# Names that would run script or break out of an attribute or a URL if written into the page
# as they stand, and bytes that are not UTF-8.
HOSTILE_SECTIONS = [b"<script>alert(1)</script>", b"\"'><img src=x onerror=alert(2)>",
                    b"javascript:alert(3)", b"\xff\xfe<b>bad</b>"]
HOSTILE_MEMBERS = [b"<script>alert(4)<", b"\"onmouseover=alert(5)\".o", b"\xc3\x28<i>.o"]
HOSTILE_DIRECTORY = b"<script>alert(6)<"
HOSTILE_FILE = b"script>\xff.o"

COMMON = """int shared_counter = 7;
const char shared_banner[] = "the same in every object";
int shared_next(int step) { return shared_counter += step * 3; }
"""
PROGRAM = """const char greeting_%d[] = "build %d";
int scale(int x) { return x * %d + 1; }
"""
MAIN = """#include <stdio.h>
int scale(int x);
int shared_next(int step);
int main(int argc, char **argv) { printf("%d %d\\n", scale(argc), shared_next(argc)); return 0; }
"""


def write(path, text):
    with open(path, "w") as out:
        out.write(text)


def make_tree(root, cc):
    """Writes the fixture tree under `root` (bytes) and returns its directory."""
    tree = os.path.join(root, b"tree")
    os.makedirs(tree)
    work = os.path.join(root, b"work")
    os.makedirs(work)
    common = os.path.join(work, b"common.c")
    write(common, COMMON)
    for n in (1, 2, 3):
        source = os.path.join(work, b"p%d.c" % n)
        write(source, PROGRAM % (n, n, n + 1))
        subprocess.run([cc, "-O1", "-c", source, "-o", os.path.join(tree, b"p%d.o" % n)],
                       check=True)
    subprocess.run([cc, "-O1", "-c", common, "-o", os.path.join(tree, b"common.o")], check=True)
    subprocess.run([cc, "-O0", "-c", common, "-o", os.path.join(work, b"common-O0.o")],
                   check=True)
    # Two programs linked from the same main and common code around a different object: most
    # of their sections differ, some are the same.
    main = os.path.join(work, b"main.c")
    write(main, MAIN)
    for n in (1, 2):
        subprocess.run([cc, "-O1", main, common, os.path.join(work, b"p%d.c" % n), "-o",
                        os.path.join(tree, b"prog%d" % n)], check=True)
    # An archive whose members are the objects, one of them twice, under hostile names.
    members = []
    for name, source in zip(HOSTILE_MEMBERS, (b"common.o", b"p1.o", b"common-O0.o")):
        copy = os.path.join(work, name)
        origin = os.path.join(tree if source != b"common-O0.o" else work, source)
        with open(origin, "rb") as src, open(copy, "wb") as dst:
            dst.write(src.read())
        members.append(copy)
    subprocess.run([b"ar", b"rcS", os.path.join(tree, b"lib.a")] + members, check=True)
    # An object whose sections carry the hostile names, in a directory and file of hostile
    # names: its path holds "<script>alert(6)</script>".
    hostile_dir = os.path.join(tree, HOSTILE_DIRECTORY)
    os.makedirs(hostile_dir)
    # The assembler takes any bytes in a quoted section name, written as octal escapes.
    source = os.path.join(work, b"hostile.s")
    with open(source, "w") as out:
        for n, name in enumerate(HOSTILE_SECTIONS):
            quoted = "".join(chr(b) if 0x20 <= b < 0x7f and b not in b'"\\' else "\\%03o" % b
                             for b in name)
            out.write('.section "%s","a"\n.ascii "%s"\n' % (quoted, "hostile" * (n + 1)))
    subprocess.run([cc, "-c", source, "-o", os.path.join(hostile_dir, HOSTILE_FILE)], check=True)
    return tree


def build_index(program, database, tree, sha256=False):
    result = support.run([program, database, "add"] + (["--sha256"] if sha256 else []) + [tree])
    if result.returncode != 0:
        raise RuntimeError("vaskol-index add failed (%d): %s" % (result.returncode,
                                                                result.stderr.decode()))


def records_of(batch, tree, sha256=False):
    """vaskol-batch's records of every file of the tree, by path (bytes)."""
    records = support.batch_records(batch, [tree], sha256)
    return {support.name_bytes(r["path"]): r for r in records if r["type"] == "file"}


class Server:
    """vaskol-index DB serve, started with `options` and stopped at the end of a with block."""

    def __init__(self, program, database, *options, timeout=20):
        self.process = subprocess.Popen([program, database, "serve"] + list(options),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stderr.readline().decode("utf-8", "replace")
            if not line:
                break
            self.lines.append(line)
            found = re.search(r"on http://(\S+?):(\d+)/$", line.strip())
            if found:
                self.host, self.port = found.group(1), int(found.group(2))
                self.url = "http://%s:%d" % (self.host, self.port)
                return
        self.stop()
        raise RuntimeError("the server did not say where it listens: %r" % (self.lines,))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self, timeout=10):
        """SIGTERM, then the exit status; a server that outlives `timeout` is killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def request(self, path, method="GET", headers=None, host=None, timeout=20):
        """(status, headers as a dict of lowercase names, body) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1" if ":" not in self.host else
                                                "::1", self.port, timeout=timeout)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", host if host is not None else
                                 "%s:%d" % (self.host, self.port))
            for key, value in (headers or {}).items():
                connection.putheader(key, value)
            connection.endheaders()
            response = connection.getresponse()
            body = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, body
        finally:
            connection.close()

    def json(self, path):
        status, _, body = self.request(path)
        if status != 200:
            raise RuntimeError("%s: %d %r" % (path, status, body[:200]))
        return json.loads(body)


def holders_of(md5, records):
    """How many files hold a section of `md5` (of at least one byte), counting each file once."""
    count = 0
    for record in records.values():
        if any(s["md5"] == md5 and s["length"] > 0 for _, _, _, _, sections in
               support.units(record) for s, _ in sections):
            count += 1
    return count


def expected_sections(record, member, records):
    """The sections of a record's unit as the file view's JSON gives them, brute force."""
    _, _, _, _, sections = support.units(record)[member]
    shown = []
    for number, (s, held) in enumerate(sections):
        counts = s["md5"] is not None and s["length"] > 0 and held > 0
        shown.append({"number": number, "index": s["index"], "name": support.name_bytes(s["name"]),
                      "start": s["start"], "length": s["length"], "md5": s["md5"],
                      "holders": holders_of(s["md5"], records) if counts else 0})
    return shown


def shown_name(name):
    """A name as the page shows it: UTF-8 as it is, every other byte and control character as
    a \\xNN escape."""
    out = ""
    i = 0
    while i < len(name):
        for length in (1, 2, 3, 4):
            piece = name[i:i + length]
            try:
                text = piece.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if name[i] >= 0x20 and name[i] != 0x7f:
                out += text
                i += length
                break
            out += "\\x%02x" % name[i]
            i += 1
            break
        else:
            out += "\\x%02x" % name[i]
            i += 1
    return out


def brute_unit_matches(asked, records):
    """What the page's matches must be: match's holders, ranked as match ranks them (brute
    force in index_support), each holder's units in turn, each unit with the digests it shares
    and the asked sections each stands for."""
    answer, holders, _ = support.brute_match(asked, records)
    digests = {d["digest"]: d for d in answer}
    return [{"path": h["path"], "member": u["member"], "bytes": u["bytes"],
             "identical": u["identical"],
             "shared": [{"md5": digests[x["digest"]]["md5"], "bytes": digests[x["digest"]]["bytes"],
                         "asked": digests[x["digest"]]["asked"], "found": x["found"]}
                        for x in u["shared"]]}
            for h in holders for u in h["units"]]
