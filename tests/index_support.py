# SPDX-License-Identifier: GPL-3.0-or-later
# What the index's tests share: running the programs, reading vaskol-batch's records, reading an
# index with SQL of their own through Python's sqlite3 module (never through vaskol-index), and
# the comparison of the two, row by row and field by field.
import base64
import json
import os
import sqlite3
import subprocess

APPLICATION_ID = 0x56534B49
SCHEMA_VERSION = 4


def name_bytes(name):
    """The bytes of a record's name: {"text": ...} or {"bytes": base64}."""
    if set(name) == {"text"}:
        return name["text"].encode("utf-8")
    if set(name) == {"bytes"}:
        return base64.b64decode(name["bytes"], validate=True)
    raise ValueError("no name: %r" % (name,))


def run(argv, **options):
    options.setdefault("timeout", 600)
    return subprocess.run(argv, capture_output=True, **options)


def batch_records(batch, paths, sha256=False, identifiers=False):
    """vaskol-batch's records of `paths`, but the begin record and the summary, in input
    order; with every identifier where `identifiers` is true."""
    argv = [batch] + (["--sha256"] if sha256 else []) + \
        (["--identifiers=all"] if identifiers else []) + ["--"] + list(paths)
    result = run(argv)
    if result.returncode not in (0, 1):
        raise RuntimeError("vaskol-batch failed (%d): %s" % (result.returncode,
                                                            result.stderr.decode()))
    records = [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]
    assert records[0]["type"] == "begin", records[0]
    assert records[-1]["type"] == "summary", records[-1]
    return records[1:-1]


def stored(value):
    """A 64-bit unsigned value as the index keeps it: 2^63 and more as negative numbers."""
    return value - 2**64 if value is not None and value >= 2**63 else value


def text(value):
    """A plain text field of a record as the index's TEXT holds it, in bytes; None for null."""
    return None if value is None else value.encode("utf-8")


def hex_of(blob):
    return None if blob is None else blob.hex()


def lines_of(blob):
    """The diagnostics' lines of a blob in which each line ends with a line feed."""
    if blob == b"":
        return []
    assert blob.endswith(b"\n"), blob
    return blob[:-1].split(b"\n")


def connect(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    db.text_factory = bytes
    return db


def read_index(path):
    """Every row of the index, keyed by path: what a file, error, link or special row holds,
    with its versions, members and sections in their order."""
    db = connect(path)
    files = {}
    by_id = {}
    for row in db.execute(
            "SELECT id, path, device, inode, size, mtime_ns, ctime_ns, md5, sha256, format, "
            "target, arch, listing_stopped, archive_kind, members_at_top, walk_stopped, "
            "diagnostics FROM files"):
        entry = dict(zip(("id", "path", "device", "inode", "size", "mtime_ns", "ctime_ns", "md5",
                          "sha256", "format", "target", "arch", "listing_stopped", "archive_kind",
                          "members_at_top", "walk_stopped", "diagnostics"), row))
        entry.update(versions=[], members=[], sections={})
        files[entry["path"]] = entry
        by_id[entry["id"]] = entry
    orphans = []
    for row in db.execute("SELECT file_id, number, position, major, minor, build, revision "
                          "FROM versions ORDER BY file_id, number"):
        owner = by_id.get(row[0])
        if owner is None:
            orphans.append(("versions", row))
            continue
        owner["versions"].append(row[1:])
    for row in db.execute("SELECT file_id, member, path, start, length, md5, sha256, kind, "
                          "target, arch, name FROM members ORDER BY file_id, member"):
        owner = by_id.get(row[0])
        if owner is None:
            orphans.append(("members", row))
            continue
        owner["members"].append(row[1:])
    for row in db.execute("SELECT file_id, member, number, idx, name, start, length, md5, "
                          "sha256 FROM sections ORDER BY file_id, member, number"):
        owner = by_id.get(row[0])
        if owner is None:
            orphans.append(("sections", row))
            continue
        owner["sections"].setdefault(row[1], []).append(row[2:])
    errors = {row[0]: row[1:] for row in
              db.execute("SELECT path, error, message, diagnostics FROM errors")}
    links = {row[0]: row[1] for row in db.execute("SELECT path, target FROM links")}
    specials = {row[0]: row[1] for row in db.execute("SELECT path, kind FROM specials")}
    db.close()
    return {"files": files, "errors": errors, "links": links, "specials": specials,
            "orphans": orphans}


def section_values(section, sha256):
    """A record's section as the index's row holds it: number, idx, name, start, length, md5,
    sha256 (the number is filled in by the caller)."""
    return (section["index"], name_bytes(section["name"]), stored(section["start"]),
            stored(section["length"]), bytes.fromhex(section["md5"]) if section["md5"] else None,
            bytes.fromhex(section["sha256"]) if sha256 and section["sha256"] else None)


def expected_file_row(record):
    """What the files row, its versions, members and sections hold for a file record."""
    sha256 = "sha256" in record
    archive = record["archive"]
    row = {
        "size": stored(record["size"]), "md5": bytes.fromhex(record["md5"]),
        "sha256": bytes.fromhex(record["sha256"]) if sha256 else None,
        "format": text(record["format"]), "target": text(record["target"]),
        "arch": text(record["arch"]), "listing_stopped": text(record["listing_stopped"]),
        "archive_kind": text(archive["kind"]) if archive else None,
        "members_at_top": archive["members_at_top"] if archive else None,
        "walk_stopped": text(archive["walk_stopped"]) if archive else None,
        "diagnostics": b"".join(name_bytes(line) + b"\n" for line in record["diagnostics"]),
        "versions": [(i, stored(v["position"]), v["major"], v["minor"], v["build"],
                      v["revision"]) for i, v in enumerate(record["versions"])],
        "members": [], "sections": {},
    }
    if record["sections"]:
        row["sections"][0] = [(i,) + section_values(s, sha256)
                              for i, s in enumerate(record["sections"])]
    for m, member in enumerate(archive["members"] if archive else [], start=1):
        row["members"].append((m, text(member["path"]), stored(member["start"]),
                               stored(member["length"]), bytes.fromhex(member["md5"]),
                               bytes.fromhex(member["sha256"]) if sha256 else None,
                               text(member["kind"]), text(member["target"]),
                               text(member["arch"]), name_bytes(member["name"])))
        if member["sections"]:
            row["sections"][m] = [(i,) + section_values(s, sha256)
                                  for i, s in enumerate(member["sections"])]
    return row


def compare_file(path, record, entry, fail, identity=True):
    """A files row (with its versions, members and sections) against the record of its file."""
    shown = os.fsdecode(path)
    expected = expected_file_row(record)
    for field, value in expected.items():
        if entry[field] != value:
            got = entry[field]
            if isinstance(value, list) and isinstance(got, list) and len(value) == len(got):
                first = next(i for i in range(len(value)) if value[i] != got[i])
                fail("%s: %s row %d is %r, the record's %r" % (shown, field, first, got[first],
                                                               value[first]))
            else:
                fail("%s: %s is %r, the record's %r" % (shown, field, str(got)[:200],
                                                        str(value)[:200]))
    if identity:
        status = os.stat(path)
        got = (entry["device"], entry["inode"], entry["mtime_ns"], entry["ctime_ns"])
        want = (stored(status.st_dev), stored(status.st_ino), status.st_mtime_ns,
                status.st_ctime_ns)
        if got != want:
            fail("%s: device, inode and times %r, the file's %r" % (shown, got, want))


def compare_index(index, records, fail, identity=True, whole=True):
    """The index against the records: every record's row holds its values; with `whole`, the
    index holds nothing else. Without it, every file the index holds is whole and its record's
    (a killed run's index)."""
    by_path = {}
    for record in records:
        by_path[name_bytes(record["path"])] = record
    for table, row in index["orphans"]:
        fail("%s row of no file: %r" % (table, row))
    for path, entry in index["files"].items():
        record = by_path.get(path)
        if record is None or record["type"] != "file":
            fail("%s: a files row, but the record is %s" % (
                os.fsdecode(path), record and record["type"]))
            continue
        compare_file(path, record, entry, fail, identity)
    for path, (error, message, diagnostics) in index["errors"].items():
        record = by_path.get(path)
        if record is None or record["type"] != "error":
            fail("%s: an errors row, but the record is %s" % (os.fsdecode(path),
                                                             record and record["type"]))
            continue
        want = (text(record["error"]), text(record["message"]),
                [name_bytes(line) for line in record["diagnostics"]])
        if (error, message, lines_of(diagnostics)) != want:
            fail("%s: error row %r, the record's %r" % (os.fsdecode(path),
                                                       (error, message, diagnostics), want))
    for path, target in index["links"].items():
        record = by_path.get(path)
        if record is None or record["type"] != "link" or name_bytes(record["target"]) != target:
            fail("%s: link row to %r, the record %r" % (os.fsdecode(path), target, record))
    for path, kind in index["specials"].items():
        record = by_path.get(path)
        if record is None or record["type"] != "special" or text(record["kind"]) != kind:
            fail("%s: special row %r, the record %r" % (os.fsdecode(path), kind, record))
    if not whole:
        return
    tables = {"file": index["files"], "error": index["errors"], "link": index["links"],
              "special": index["specials"]}
    for path, record in by_path.items():
        if path not in tables[record["type"]]:
            fail("%s: a %s record, but no row in its table" % (os.fsdecode(path),
                                                              record["type"]))


def check_database(path, fail):
    """The database opens, passes integrity_check, and carries the index's marks and WAL mode."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    checks = [row[0] for row in db.execute("PRAGMA integrity_check")]
    if checks != ["ok"]:
        fail("integrity_check: %r" % checks[:5])
    marks = (db.execute("PRAGMA application_id").fetchone()[0],
             db.execute("PRAGMA user_version").fetchone()[0],
             db.execute("PRAGMA journal_mode").fetchone()[0])
    if marks != (APPLICATION_ID, SCHEMA_VERSION, "wal"):
        fail("application_id, user_version, journal_mode: %r" % (marks,))
    db.close()


# The queries, by brute force over the records.

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


def digested_bytes(section, end):
    """How many bytes of its range the file (or member) holds, which its digest covers."""
    if section["md5"] is None or section["start"] is None:
        return 0
    return max(0, min(section["start"] + section["length"], end) - section["start"])


def units(record):
    """A file record's sections by unit: (member, member path, member name, its md5, sections
    with their bytes), the file's own first."""
    found = [(0, None, None, record["md5"],
              [(s, digested_bytes(s, record["size"])) for s in record["sections"]])]
    archive = record["archive"]
    for m, member in enumerate(archive["members"] if archive else [], start=1):
        end = member["start"] + member["length"]
        found.append((m, member["path"], name_bytes(member["name"]), member["md5"],
                      [(s, digested_bytes(s, end)) for s in member["sections"]]))
    return found


def asked_sections(record):
    """The asked file's sections in order, each as (member path or None, member name, section,
    bytes)."""
    return [(path, name, s, b) for _, path, name, _, sections in units(record)
            for s, b in sections]


def counting_digests(record):
    """The distinct MD5s of a file record's counting sections (its own and its members')."""
    return {s["md5"] for _, _, _, _, sections in units(record) for s, count in sections
            if count > 0}


def brute_match(asked, records, common=100, min_bytes=0, limit=0, section=None, sha256=False,
                rank="rarity"):
    """What match --json must give for the asked file's record, against the index's records:
    the digest records, then the match records, computed here from the records alone. Each
    digest's weight is ln(1 + files indexed / files holding it); a holder's score the sum of
    its shared digests' bytes times their weights (rank="bytes": the bytes alone)."""
    import math
    asked_path = name_bytes(asked["path"])
    files = [r for r in records if r["type"] == "file"]
    holding = {}
    for record in files:
        for d in counting_digests(record):
            holding[d] = holding.get(d, 0) + 1
    field = "sha256" if sha256 else "md5"
    digests = []
    place = {}
    for path, _, s, count in asked_sections(asked):
        if count == 0 or (section is not None and name_bytes(s["name"]) != section):
            continue
        if s["md5"] not in place:
            place[s["md5"]] = len(digests)
            n = holding.get(s["md5"], 0)
            digests.append({"digest": len(digests), "md5": s["md5"], "key": s[field],
                            "bytes": count, "files": n,
                            "weight": math.log1p(len(files) / max(n, 1)),
                            "common": n > common, "asked": []})
        digests[place[s["md5"]]]["asked"].append({"member": path, "index": s["index"],
                                                  "name": name_bytes(s["name"])})
    holders = []
    for record in files:
        if name_bytes(record["path"]) == asked_path:
            continue
        shared_digests = set()
        found_units = []
        for member, member_path, member_name, md5, sections in units(record):
            by_digest = {}
            for s, _ in sections:
                if s["length"] > 0 and s[field] is not None:
                    by_digest.setdefault(s[field], []).append(
                        {"index": s["index"], "name": name_bytes(s["name"])})
            shared = [{"digest": d["digest"], "found": by_digest[d["key"]]} for d in digests
                      if not d["common"] and d["key"] in by_digest]
            if shared:
                shared_digests.update(x["digest"] for x in shared)
                found_units.append({
                    "member": None if member == 0 else {"path": member_path,
                                                        "name": member_name},
                    "bytes": sum(digests[x["digest"]]["bytes"] for x in shared),
                    "identical": md5 == asked["md5"], "shared": shared})
        if not found_units:
            continue
        score = 0.0
        for d in sorted(shared_digests):
            score += digests[d]["bytes"] * (digests[d]["weight"] if rank == "rarity" else 1.0)
        holder = {"path": name_bytes(record["path"]),
                  "bytes": sum(digests[d]["bytes"] for d in shared_digests),
                  "score": score, "identical": record["md5"] == asked["md5"],
                  "units": found_units}
        if holder["bytes"] >= min_bytes:
            holders.append(holder)
    holders.sort(key=lambda h: (-h["score"], -h["bytes"], h["path"]))
    found = len(holders)
    if limit:
        holders = holders[:limit]
    shown = {x["digest"] for h in holders for u in h["units"] for x in u["shared"]}
    answer = []
    for d in digests:
        if d["digest"] in shown or d["common"]:
            record = {"digest": d["digest"], "md5": d["md5"]}
            if sha256:
                record["sha256"] = d["key"]
            record.update(bytes=d["bytes"], files=d["files"], weight=d["weight"],
                          common=d["common"], asked=d["asked"])
            answer.append(record)
    return answer, holders, {"files": len(files), "digests": len(digests),
                             "common": sum(1 for d in digests if d["common"]), "matches": found,
                             "shown": len(holders)}


def member_order(match, records):
    """A member's number in its file, for the order of matches in one file."""
    if match["member"] is None:
        return 0
    for record in records:
        if record["type"] == "file" and name_bytes(record["path"]) == match["path"]:
            for m, member in enumerate(record["archive"]["members"], start=1):
                if member["path"] == match["member"]["path"]:
                    return m
    raise ValueError("no member %r" % (match["member"],))


def brute_unique(asked, records):
    """What unique must give: the asked file's counting sections whose digest no section of any
    other file has."""
    asked_path = name_bytes(asked["path"])
    elsewhere = set()
    for record in records:
        if record["type"] != "file" or name_bytes(record["path"]) == asked_path:
            continue
        for _, _, _, _, sections in units(record):
            elsewhere.update(s["md5"] for s, _ in sections if s["length"] > 0)
    return [{"member": None if path is None else {"path": path, "name": name},
             "index": s["index"], "name": name_bytes(s["name"]), "start": s["start"],
             "length": s["length"], "md5": s["md5"]}
            for path, name, s, count in asked_sections(asked)
            if count > 0 and s["md5"] not in elsewhere]


def brute_find(digest, records):
    """Every file, member and section whose MD5 or SHA-256 is `digest` (hexadecimal); sections
    only where they count (of at least one byte in the file)."""
    field = "md5" if len(digest) == 32 else "sha256"
    holders = []
    for record in records:
        if record["type"] != "file":
            continue
        path = name_bytes(record["path"])
        if record.get(field) == digest:
            holders.append((path, 0, 0, -1, {"path": path, "member": None, "section": None}))
        for member, member_path, member_name, _, sections in units(record):
            info = None if member == 0 else {"path": member_path, "name": member_name}
            if member != 0:
                m = record["archive"]["members"][member - 1]
                if m.get(field) == digest:
                    holders.append((path, member, 0, -1,
                                    {"path": path, "member": info, "section": None}))
            for number, (s, count) in enumerate(sections):
                if s.get(field) == digest and count > 0:
                    holders.append((path, member, 1, number, {
                        "path": path, "member": info,
                        "section": {"index": s["index"], "name": name_bytes(s["name"])}}))
    holders.sort(key=lambda h: h[:4])
    return [h[4] for h in holders]


def decoded(value):
    """A query's JSON record with every name object turned into its bytes."""
    if isinstance(value, dict):
        if set(value) in ({"text"}, {"bytes"}):
            return name_bytes(value)
        return {key: decoded(item) for key, item in value.items()}
    if isinstance(value, list):
        return [decoded(item) for item in value]
    return value
