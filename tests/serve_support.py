# SPDX-License-Identifier: GPL-3.0-or-later
# What the tests of vaskol-index serve share: a tree of fixture files written here (objects that
# share sections, an archive, a file whose section, member and path names are hostile, and PE
# programs built with MinGW, near-copies of each other, one of them also an archive's member),
# its index built by vaskol-index add --identifiers=all, vaskol-batch's records of the same tree
# for the brute force, and the server started on 127.0.0.1 and stopped, each bounded in time.
import http.client
import json
import os
import re
import shutil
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


MINGW = "x86_64-w64-mingw32-gcc"
PE_PROGRAM = """#include <stdio.h>
#include <windows.h>
static const char words[] = "the same text in both builds, long enough to weigh in their digests";
int shift(int n) { %s }
int main(int argc, char **argv) {
  printf("%%d %%s %%s\\n", shift(argc), argv[0], words);
  return (int)GetTickCount() & shift(1);
}
"""


def missing_programs(cc):
    """The programs that make_tree needs and the system lacks."""
    return [p for p in (cc, MINGW, "ar") if shutil.which(p) is None]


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
    # PE programs with identifiers to search by: two builds one function apart, alike by TLSH and
    # ssdeep and of the same import table, the second also with bytes appended, and an archive
    # holding the first, whose member has identifiers of its own.
    pe = os.path.join(tree, b"pe")
    os.makedirs(pe)
    for name, body in ((b"one", "return n * 3 + 1;"), (b"two", "return n * 5 - 7;")):
        source = os.path.join(work, name + b".c")
        write(source, PE_PROGRAM % body)
        subprocess.run([MINGW, "-O1", "-o", os.path.join(pe, name + b".exe"), source], check=True)
    with open(os.path.join(pe, b"two.exe"), "rb") as src, \
            open(os.path.join(pe, b"two-padded.exe"), "wb") as dst:
        dst.write(src.read() + bytes(range(256)) * 16)
    with open(os.path.join(pe, b"one.exe"), "rb") as src, \
            open(os.path.join(pe, b"one-rich.exe"), "wb") as dst:
        dst.write(with_rich_header(src.read()))
    subprocess.run([b"ar", b"rcS", os.path.join(pe, b"programs.a"), os.path.join(pe, b"one.exe"),
                    os.path.join(pe, b"one-rich.exe")], check=True)
    return tree


def with_rich_header(image):
    """A PE image with a Rich header of two entries, as Microsoft's linker writes one, put in
    before its PE header (which MinGW writes at 0x80 with none): the PE header and section table
    moved 0x40 bytes on, into the zeros before the end of the headers, and the header's checksum
    and key computed as the linker computes them."""
    import struct
    data = bytearray(image)
    lfanew = struct.unpack_from("<I", data, 0x3c)[0]
    sections, optional = struct.unpack_from("<HxxxxxxxxxxxxH", data, lfanew + 6)
    end = lfanew + 24 + optional + 40 * sections
    size_of_headers = struct.unpack_from("<I", data, lfanew + 24 + 60)[0]
    if lfanew != 0x80 or end + 0x40 > size_of_headers or any(data[end:end + 0x40]):
        raise RuntimeError("no room for a Rich header in this image")
    data[lfanew + 0x40:end + 0x40] = data[lfanew:end]
    entries = [(0x0104 << 16 | 30729, 5), (0x00ff << 16 | 40116, 1)]
    checksum = 0x80
    for i in range(0x80):
        if not 0x3c <= i < 0x40:
            checksum += ((data[i] << (i % 32)) | (data[i] >> (32 - i % 32))) & 0xffffffff
    for compid, count in entries:
        n = count % 32
        checksum += ((compid << n) | (compid >> (32 - n))) & 0xffffffff
    key = checksum & 0xffffffff
    header = struct.pack("<4I", 0x536e6144 ^ key, key, key, key)
    for compid, count in entries:
        header += struct.pack("<2I", compid ^ key, count ^ key)
    header += b"Rich" + struct.pack("<I", key)
    data[0x80:0x80 + len(header)] = header
    data[0x80 + len(header):0xc0] = bytes(0xc0 - 0x80 - len(header))
    struct.pack_into("<I", data, 0x3c, 0xc0)
    return bytes(data)


def build_index(program, database, tree, sha256=False):
    result = support.run([program, database, "add", "--identifiers=all"] +
                         (["--sha256"] if sha256 else []) + [tree])
    if result.returncode != 0:
        raise RuntimeError("vaskol-index add failed (%d): %s" % (result.returncode,
                                                                result.stderr.decode()))


def records_of(batch, tree, sha256=False):
    """vaskol-batch's records of every file of the tree, by path (bytes)."""
    result = support.run([batch, "--identifiers=all"] + (["--sha256"] if sha256 else []) +
                         ["--", tree])
    if result.returncode not in (0, 1):
        raise RuntimeError("vaskol-batch failed (%d): %s" % (result.returncode,
                                                            result.stderr.decode()))
    records = [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()][1:-1]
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
    # Each section's entropy is that of the identifiers' section at its place: the one of its
    # name, else the first there, where the unit has identifiers.
    ids = record.get("identifiers") if member == 0 else \
        record["archive"]["members"][member - 1].get("identifiers")
    own_sections = (ids or {}).get("sections", [])

    def entropy(name, start):
        there = [o for o in own_sections if o["offset"] == start]
        there.sort(key=lambda o: support.name_bytes(o["name"]) != name)
        return float(there[0]["entropy"]) if there and "entropy" in there[0] else None

    shown = []
    for number, (s, held) in enumerate(sections):
        counts = s["md5"] is not None and s["length"] > 0 and held > 0
        name = support.name_bytes(s["name"])
        shown.append({"number": number, "index": s["index"], "name": name,
                      "start": s["start"], "length": s["length"], "md5": s["md5"],
                      "holders": holders_of(s["md5"], records) if counts else 0,
                      "entropy": entropy(name, s["start"])})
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


def brute_matches(asked, records):
    """What the matches view must give, brute force in index_support: match's digests (those
    that a holder shares, and the common ones) and its holders, ranked as match ranks them."""
    answer, holders, _ = support.brute_match(asked, records)
    return answer, holders


def identifier_units(records):
    """(path, member number, member path or None) -> the identifiers of each file and PE member
    of the records, in byte order of path, then by member."""
    found = {}
    for path in sorted(records):
        record = records[path]
        found[(path, 0, None)] = record.get("identifiers") or {}
        for n, member in enumerate((record.get("archive") or {}).get("members", []), start=1):
            if "identifiers" in member:
                found[(path, n, member["path"])] = member["identifiers"]
    return found


# The identifiers that search looks up.
KINDS = ("imphash", "rich", "authentihash")


def identifier_value(ids, kind):
    """A record's identifier as the index keeps it, lowercase, or None."""
    value = ids.get(kind)
    if isinstance(value, dict):
        value = value.get("hash" if kind == "rich" else "sha256")
    return value.lower() if value else None


def brute_identified(kind, value, records):
    """The (path, member path or None) of every file and member whose `kind` is `value`, in
    find's order."""
    return [(path, member_path) for (path, _, member_path), ids in
            identifier_units(records).items() if identifier_value(ids, kind) == value]


def brute_similar(asked_key, records, max_distance=100, min_score=1):
    """similar's holders of one unit, brute force with python3-tlsh and python3-ssdeep over
    every other path's units: (path, member path, TLSH distance, ssdeep score), nearest TLSH
    first (none last), then highest score, then path, then member."""
    import ssdeep
    import tlsh
    units = identifier_units(records)
    asked = units[asked_key]
    found = []
    for (path, member, member_path), ids in units.items():
        if path == asked_key[0]:
            continue
        distance = score = None
        if asked.get("tlsh") and ids.get("tlsh"):
            distance = tlsh.diff(asked["tlsh"][2:], ids["tlsh"][2:])
        if asked.get("ssdeep") and ids.get("ssdeep"):
            score = ssdeep.compare(asked["ssdeep"], ids["ssdeep"])
        if (distance is not None and distance <= max_distance) or \
                (score is not None and score > 0 and score >= min_score):
            found.append((distance if distance is not None else 1 << 32,
                          -(score if score is not None else -1), path, member,
                          (path, member_path, distance, score)))
    found.sort(key=lambda f: f[:4])
    return [f[4] for f in found]
