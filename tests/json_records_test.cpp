// SPDX-License-Identifier: GPL-3.0-or-later
// The batch program's records: names and text escaped and encoded by hand-written rules, every
// record read back by Python's own JSON reader and compared field by field (order included)
// with the fixtures' values and vaskol's text report, and tests/check-records, which other tests
// run on the batch program's output, refusing what is wrong.
#include "batch/json_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/report.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using namespace fixture;

const std::string python = "/usr/bin/python3";  // Debian's, which sees python3-jsonschema
const std::string source_dir = VASKOL_SOURCE_DIR;
const std::string schema = source_dir + "/doc/vaskol-batch.schema.json";
const std::string check_records = source_dir + "/tests/check-records";

// --- Names and text -------------------------------------------------------------------------

struct name_case {
  const char* name;
  std::string bytes;
  std::string as_name;  // what append_name writes
  std::string as_text;  // what append_text writes
};

TEST(Names, TextWhenUtf8AndBytesOtherwiseEscapedByHand) {
  const name_case cases[] = {
      // Plain ASCII goes through as it is, the slash unescaped.
      {"ascii", "lib/a.o", R"({"text":"lib/a.o"})", R"("lib/a.o")"},
      {"empty", "", R"({"text":""})", R"("")"},
      // Every C0 control byte and DEL: the short escapes where JSON has them, else \u00XX. A
      // byte passed through raw would break the line or the JSON.
      {"every control byte",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16) +
           "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
       R"({"text":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
       R"(\u001e\u001f\u007f"})",
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
       R"(\u001e\u001f\u007f")"},
      // The quote and the backslash, which would end the string or start an escape.
      {"quote and backslash", R"(a"b\c\u0041)", R"({"text":"a\"b\\c\\u0041"})",
       R"("a\"b\\c\\u0041")"},
      // Two, three and four bytes: é, €, U+FFFF, U+10000 and U+10FFFF, the last the highest.
      {"multibyte UTF-8", "\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "{\"text\":\"\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"}",
       "\"\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      // C1 controls (U+0080 to U+009F), which a terminal may act on, escaped; U+00A0 is not.
      {"C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0",
       "{\"text\":\"\\u0080\\u009b\\u009f\xc2\xa0\"}", "\"\\u0080\\u009b\\u009f\xc2\xa0\""},
      // Overlong forms of '/' in two, three and four bytes, which a lax decoder takes for '/'.
      {"overlong encodings", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", R"({"bytes":"wK/ggK/wgICv"})",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd\xef\xbf\xbd\""},
      // UTF-16's surrogates U+D800 and U+DFFF encoded as if they were characters (CESU-8).
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", R"({"bytes":"7aCA7b+/"})",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // U+110000 and a lead byte (F5) that could only begin one past U+10FFFF.
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", R"({"bytes":"9JCAgPWA"})",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // A sequence cut short by the end and one cut short by an ASCII byte, which must survive.
      {"truncated sequences", "\xe2\x82x\xf0\x9f\x98", R"({"bytes":"4oJ48J+Y"})",
       "\"\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // Bytes 0x80 to 0xFF alone (Latin-1 text): continuation bytes, C0 and C1 leads, F8 to FF.
      {"high bytes alone", "caf\xe9 \x80\xbf\xc1\xf8\xff", R"({"bytes":"Y2Fm6SCAv8H4/w=="})",
       "\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // A name with a line end is still text; one byte more that is not UTF-8 makes it bytes,
      // with nothing of the text form left behind.
      {"line end, then a high byte", "a\nb\xff", R"({"bytes":"YQpi/w=="})",
       "\"a\\nb\xef\xbf\xbd\""},
  };
  for (const name_case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string name = "[";  // appended to, as the records are
    append_name(&name, row.bytes);
    EXPECT_EQ(name, "[" + row.as_name);
    std::string text = "[";
    append_text(&text, row.bytes);
    EXPECT_EQ(text, "[" + row.as_text);
  }
}

TEST(Names, SequenceCutByTheViewsEndIsNotCompletedByTheBytesPastIt) {
  // A name viewed in a larger buffer (a message that the broker reads) ends where its view
  // does: the euro sign's last byte lies past it and must not be read.
  const std::string buffer = "\xe2\x82\xac";
  std::string name;
  append_name(&name, std::string_view(buffer.data(), 2));
  EXPECT_EQ(name, R"({"bytes":"4oI="})");
  std::string text;
  append_text(&text, std::string_view(buffer.data(), 2));
  EXPECT_EQ(text, "\"\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(Names, Base64OfRfc4648sTestVectors) {
  // RFC 4648, section 10: each length modulo 3, so every padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, expected] : vectors) {
    SCOPED_TRACE(bytes);
    std::string out = "x";
    append_base64(&out, bytes);
    EXPECT_EQ(out, std::string("x") + expected);
  }
  // Every bit of the alphabet's last digits, which a table off by one gets wrong.
  std::string out;
  append_base64(&out, "\xfb\xff\xbf");
  EXPECT_EQ(out, "+/+/");
}

TEST(ErrorKinds, EachKindHasItsName) {
  const std::pair<error_kind, const char*> kinds[] = {
      {error_kind::open, "open"},       {error_kind::read, "read"},
      {error_kind::walk, "walk"},       {error_kind::name, "name"},
      {error_kind::crashed, "crashed"}, {error_kind::timeout, "timeout"},
      {error_kind::memory, "memory"},   {error_kind::libbfd, "libbfd"},
      {error_kind::worker, "worker"},   {error_kind::protocol, "protocol"},
      {error_kind::resources, "resources"},
  };
  for (const auto& [kind, name] : kinds) EXPECT_STREQ(error_kind_name(kind), name);
}

// --- Records read back by an independent reader ---------------------------------------------

// Reads JSON Lines with Python's json module and prints every value of every record, one a
// line, as KEY=VALUE in the records' own order: KEY the record's line number (from 0) and the
// path to the value; a name decoded from either form to its bytes, as text:BYTES or bytes:BYTES;
// a string as "BYTES" (its UTF-8); bytes escaped as \\, \n, \t, \r, else printable ASCII or \xHH.
// A float, a repeated key or a name in both forms fails the reader.
const char* const record_reader = R"PY(
import base64, json, sys

class Fields(list):
    pass

def fields(pairs):
    if len({key for key, _ in pairs}) != len(pairs):
        raise SystemExit("a key repeats")
    return Fields(pairs)

def no_float(text):
    raise SystemExit("a number with a fraction: " + text)

def escaped(data):
    special = {0x5c: "\\\\", 0x0a: "\\n", 0x09: "\\t", 0x0d: "\\r"}
    return "".join(special.get(b) or (chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b)
                   for b in data)

def flatten(value, key, lines):
    if isinstance(value, Fields):
        keys = [k for k, _ in value]
        if keys == ["text"]:
            lines.append(key + "=text:" + escaped(value[0][1].encode("utf-8")))
        elif keys == ["bytes"]:
            lines.append(key + "=bytes:" + escaped(base64.b64decode(value[0][1], validate=True)))
        elif "text" in keys or "bytes" in keys:
            raise SystemExit(key + ": a name of two forms")
        else:
            for k, item in value:
                flatten(item, key + "." + k, lines)
    elif isinstance(value, list):
        if not value:
            lines.append(key + "=[]")
        for index, item in enumerate(value):
            flatten(item, "%s[%d]" % (key, index), lines)
    elif value is None:
        lines.append(key + "=null")
    elif isinstance(value, bool):
        lines.append(key + "=" + ("true" if value else "false"))
    elif isinstance(value, int):
        lines.append("%s=%d" % (key, value))
    else:
        lines.append(key + '="' + escaped(value.encode("utf-8")) + '"')

lines = []
with open(sys.argv[1], "rb") as records:
    for number, line in enumerate(records):
        record = json.loads(line, object_pairs_hook=fields, parse_float=no_float)
        flatten(record, str(number), lines)
sys.stdout.write("".join(line + "\n" for line in lines))
)PY";

// What the reader prints of `records`, written to a file.
std::string read_back(const std::string& records) {
  const temp_file reader{std::string(record_reader), ".py"};
  const temp_file output{records, ".jsonl"};
  const run_result run = run_program({python, reader.path(), output.path()});
  if (run.exit_code != 0) throw std::runtime_error("the record reader failed: " + run.err);
  return run.out;
}

// tests/check-records on `records`, written to a file; its output, "" when it passes.
struct check_result {
  int exit_code;
  std::string out;
  std::string path;
};
check_result check(const std::string& records) {
  const temp_file output{records, ".jsonl"};
  const run_result run = run_program({python, check_records, schema, output.path()});
  return {run.exit_code, run.out + run.err, output.path()};
}

// The lines that the reader must print, built in the records' order.
struct expected_fields {
  std::string text;
  void add(const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; }
  void number(const std::string& key, std::uint64_t value) { add(key, std::to_string(value)); }
  void string(const std::string& key, const std::string& value) { add(key, "\"" + value + "\""); }
  // `value` is the string's bytes escaped as the reader escapes them; "-" (the text report's
  // dash) or "" is null.
  void string_or_null(const std::string& key, const std::string& value) {
    if (value.empty() || value == "-") {
      add(key, "null");
    } else {
      string(key, value);
    }
  }
};

std::string hex_of(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string openssl_sha256(const unsigned char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return hex_of(digest, length);
}

sha256_digest sha256_of(const unsigned char* data, std::size_t size) {
  sha256_digest digest;
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.bytes, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return digest;
}

// The report that the batch program makes of `contents`: sections of 2^31 bytes or more
// digested whole, and with `sha256`, the SHA-256s that the broker adds (OpenSSL's here).
file_report report_of(const bytes& contents, bool sha256) {
  const file_image image = image_of(contents);
  file_report report;
  make_report("fixture", image, long_sections::digested, digest_schedule::one_thread, &report);
  if (sha256) {
    report.has_sha256 = true;
    report.sha256 = sha256_of(contents.data(), contents.size());
    for (const image_range& range :
         section_digest_ranges(report.sections, image.size, long_sections::digested)) {
      report.range_sha256.push_back(sha256_of(contents.data() + range.offset, range.length));
    }
  }
  return report;
}

// Where each record lies in the file that holds `record`: 12 past the signature, which is the
// first of its bytes.
std::uint64_t version_position(const bytes& file, const bytes& record) {
  const auto found = std::search(file.begin(), file.end(), record.begin(), record.end());
  if (found == file.end()) throw std::runtime_error("the version record is not in the file");
  return static_cast<std::uint64_t>(found - file.begin()) + 12;
}

// The fields of one section: `row` from the text report (start 0 and md5 "-" for one not in
// the file), the name as the reader prints it, and its SHA-256 where the record has them.
void add_section(expected_fields* expected, const std::string& key, const section_row& row,
                 const std::string& name, const bytes& file, bool sha256) {
  const bool in_file = row.md5 != "-";
  expected->number(key + ".index", row.index);
  expected->add(key + ".name", name);
  if (in_file) {
    expected->number(key + ".start", row.start);
  } else {
    expected->add(key + ".start", "null");
  }
  expected->number(key + ".length", row.length);
  if (!in_file) {
    expected->add(key + ".md5", "null");
    if (sha256) expected->add(key + ".sha256", "null");
    return;
  }
  expected->string(key + ".md5", row.md5);
  if (sha256)
    expected->string(key + ".sha256", openssl_sha256(file.data() + row.start, row.length));
}

TEST(Records, EveryRecordReadBackAsWritten) {
  temp_dir dir;
  std::string records;
  expected_fields expected;

  // Record 0: a PE image with two version records (one of parts 65535 and 32768, which a
  // signed reading prints as -1 and -32768), a .bss of 2^31 bytes at position 0, whose real
  // digest is the whole file's where the text report prints the empty message's, and section
  // names with a line end and with bytes that are not UTF-8. No SHA-256s: none may appear.
  const bytes first_version = fixture::version_record(1, 2, 3, 4);
  const bytes second_version = fixture::version_record(65535, 65534, 32768, 0);
  bytes rdata = pattern_bytes(16);
  rdata.insert(rdata.end(), first_version.begin(), first_version.end());
  rdata.insert(rdata.end(), second_version.begin(), second_version.end());
  pe_image image;
  image.sections = {
      {.name = ".text", .data = pattern_bytes(0x40), .characteristics = code_section},
      {.name = ".rdata", .data = rdata, .characteristics = read_only_section},
      {.name = ".bss", .characteristics = bss_section, .virtual_size = 0x80000000},
      {.name = "line\nend", .data = pattern_bytes(0x10, 7)},
      {.name = "\xff\xfename", .data = pattern_bytes(0x20, 3)},
  };
  const bytes pe = write_pe_image(image);
  const std::string pe_path = dir.write("program.exe", pe);
  const std::vector<section_row> pe_rows = report_sections(run_vaskol({pe_path}).out);
  ASSERT_EQ(pe_rows.size(), 5u);
  ASSERT_EQ(pe_rows[2], (section_row{2, ".bss", 0, 0x80000000, openssl_md5("", 0)}));
  append_file_record(&records, 0, "in/new\nline\xff.exe", report_of(pe, false),
                     {"warning: one", "bytes \xc3( not UTF-8"});
  expected.string("0.type", "file");
  expected.number("0.schema", 1);
  expected.number("0.seq", 0);
  expected.add("0.path", "bytes:in/new\\nline\\xff.exe");
  expected.number("0.size", pe.size());
  expected.string("0.md5", openssl_md5(pe.data(), pe.size()));
  expected.number("0.versions[0].position", version_position(pe, first_version));
  expected.number("0.versions[0].major", 1);
  expected.number("0.versions[0].minor", 2);
  expected.number("0.versions[0].build", 3);
  expected.number("0.versions[0].revision", 4);
  expected.number("0.versions[1].position", version_position(pe, second_version));
  expected.number("0.versions[1].major", 65535);
  expected.number("0.versions[1].minor", 65534);
  expected.number("0.versions[1].build", 32768);
  expected.number("0.versions[1].revision", 0);
  expected.string("0.format", "object");
  expected.string("0.target", "pei-i386");
  expected.string("0.arch", "i386");
  const char* const pe_names[] = {"text:.text", "text:.rdata", "text:.bss", "text:line\\nend",
                                  "bytes:\\xff\\xfename"};
  for (unsigned i = 0; i < 5; ++i) {
    section_row row = pe_rows[i];
    if (i == 2) row.md5 = openssl_md5(pe.data(), pe.size());  // 2^31 bytes from 0: the file
    add_section(&expected, "0.sections[" + std::to_string(i) + "]", row, pe_names[i], pe, false);
  }
  expected.add("0.listing_stopped", "null");
  expected.add("0.archive", "null");
  expected.add("0.diagnostics[0]", "text:warning: one");
  expected.add("0.diagnostics[1]", "bytes:bytes \\xc3( not UTF-8");

  // Record 1: an ar archive, with SHA-256s, of a COFF object, an archive holding another, a
  // short import (whose sections are not in the file) and a text member with a Latin-1 name:
  // the digests of 5 members, then of the sections of members 1, 2.1 and 3, in that order.
  const bytes archive = write_ar_archive({
      {"first.o",
       write_coff_object(
           {{.name = ".text", .data = pattern_bytes(0x24, 1), .characteristics = code_section},
            {.name = ".data", .data = pattern_bytes(0x10, 2)}})},
      {"inner.a", write_ar_archive(
                      {{"second.o", write_coff_object({{.name = ".rdata",
                                                        .data = pattern_bytes(0x18, 5),
                                                        .characteristics = read_only_section}})}})},
      {"demo.dll", short_import(0x8664, "function", "demo.dll")},
      {"n\xe9.txt", {'h', 'e', 'l', 'l', 'o', '\n'}},
  });
  const std::string archive_path = dir.write("library.a", archive);
  const std::string text_report = run_vaskol({archive_path}).out;
  const std::vector<member_row> member_rows = report_members(text_report);
  ASSERT_EQ(member_rows.size(), 5u);
  append_file_record(&records, 1, "library.a", report_of(archive, true), {});
  expected.string("1.type", "file");
  expected.number("1.schema", 1);
  expected.number("1.seq", 1);
  expected.add("1.path", "text:library.a");
  expected.number("1.size", archive.size());
  expected.string("1.md5", openssl_md5(archive.data(), archive.size()));
  expected.string("1.sha256", openssl_sha256(archive.data(), archive.size()));
  expected.add("1.versions", "[]");
  expected.string("1.format", "archive");
  // The archive's own target: libbfd's default, the first it tries, which takes any ar archive
  // without a symbol map (the text report does not print it).
  expected.string("1.target", "elf64-x86-64");
  expected.add("1.arch", "null");
  expected.add("1.sections", "[]");
  expected.add("1.listing_stopped", "null");
  expected.string("1.archive.kind", "ar archive");
  expected.number("1.archive.members_at_top", 4);
  const char* const member_paths[] = {"1", "2", "2.1", "3", "4"};
  const char* const member_kinds[] = {"object", "archive", "object", "import", "other"};
  const char* const member_names[] = {"text:first.o", "text:inner.a", "text:second.o",
                                      "text:demo.dll", "bytes:n\\xe9.txt"};
  const unsigned section_counts[] = {2, 0, 1, 4, 0};
  for (unsigned i = 0; i < 5; ++i) {
    const member_row& row = member_rows[i];
    const std::string key = "1.archive.members[" + std::to_string(i) + "]";
    ASSERT_EQ(row.path, member_paths[i]);
    expected.string(key + ".path", member_paths[i]);
    expected.number(key + ".start", row.start);
    expected.number(key + ".length", row.length);
    expected.string(key + ".md5", row.md5);
    expected.string(key + ".sha256", openssl_sha256(archive.data() + row.start, row.length));
    expected.string(key + ".kind", member_kinds[i]);
    expected.string_or_null(key + ".target", row.target);
    expected.string_or_null(key + ".arch", row.arch);
    expected.add(key + ".name", member_names[i]);
    if (section_counts[i] == 0) {
      expected.add(key + ".sections", "[]");
      continue;
    }
    const std::vector<section_row> sections = report_member_sections(text_report, row.path);
    ASSERT_EQ(sections.size(), section_counts[i]) << row.path;
    for (unsigned s = 0; s < sections.size(); ++s) {
      add_section(&expected, key + ".sections[" + std::to_string(s) + "]", sections[s],
                  "text:" + sections[s].name, archive, true);
    }
  }
  expected.add("1.archive.walk_stopped", "null");
  expected.add("1.diagnostics", "[]");

  // Records 2 and 3: text, which libbfd recognises as nothing, and a thin archive, which it is
  // never shown: no format, target or sections, and no archive object.
  const struct {
    const char* path;
    bytes contents;
    const char* format;
  } unlisted[] = {
      {"notes.txt", {'n', 'o', 't', 'e', 's', '\n'}, "null"},
      {"thin.a", write_ar_archive({{"x.o", pattern_bytes(8)}}, "!<thin>\n"), "\"thin archive\""},
  };
  for (unsigned i = 0; i < 2; ++i) {
    const std::string n = std::to_string(2 + i);
    const bytes& contents = unlisted[i].contents;
    append_file_record(&records, 2 + i, unlisted[i].path, report_of(contents, false), {});
    expected.string(n + ".type", "file");
    expected.number(n + ".schema", 1);
    expected.number(n + ".seq", 2 + i);
    expected.add(n + ".path", std::string("text:") + unlisted[i].path);
    expected.number(n + ".size", contents.size());
    expected.string(n + ".md5", openssl_md5(contents.data(), contents.size()));
    expected.add(n + ".versions", "[]");
    expected.add(n + ".format", unlisted[i].format);
    expected.add(n + ".target", "null");
    expected.add(n + ".arch", "null");
    expected.add(n + ".sections", "[]");
    expected.add(n + ".listing_stopped", "null");
    expected.add(n + ".archive", "null");
    expected.add(n + ".diagnostics", "[]");
  }

  // Records 4 to 7: two errors (a message that is not UTF-8 gets U+FFFD, kept as text), a link
  // at the largest seq, whose target is not UTF-8, and a FIFO; then the summary, numbers in full.
  append_error_record(&records, 4, "gone\n", error_kind::open, "No such file or directory", {});
  append_error_record(&records, 5, "crash.exe", error_kind::crashed, "killed by \xff\tsignal 11",
                      {"libbfd: one", "\x80"});
  append_link_record(&records, UINT64_MAX, "dir/link", "\xfe\xff/target");
  append_special_record(&records, 12, "dir/pipe", "fifo");
  run_counts counts;
  counts.records = 8;
  counts.files = 4;
  counts.errors = 2;
  counts.links = 1;
  counts.special = 1;
  counts.resumed = 3;
  counts.shard_index = 2;
  counts.shard_count = 5;
  append_summary_record(&records, counts, 0x10000000000);
  expected.text +=
      "4.type=\"error\"\n4.schema=1\n4.seq=4\n4.path=text:gone\\n\n4.error=\"open\"\n"
      "4.message=\"No such file or directory\"\n4.diagnostics=[]\n"
      "5.type=\"error\"\n5.schema=1\n5.seq=5\n5.path=text:crash.exe\n5.error=\"crashed\"\n"
      "5.message=\"killed by \\xef\\xbf\\xbd\\tsignal 11\"\n"
      "5.diagnostics[0]=text:libbfd: one\n5.diagnostics[1]=bytes:\\x80\n"
      "6.type=\"link\"\n6.schema=1\n6.seq=18446744073709551615\n6.path=text:dir/link\n"
      "6.target=bytes:\\xfe\\xff/target\n"
      "7.type=\"special\"\n7.schema=1\n7.seq=12\n7.path=text:dir/pipe\n7.kind=\"fifo\"\n"
      "8.type=\"summary\"\n8.schema=1\n8.records=8\n8.files=4\n8.errors=2\n8.links=1\n"
      "8.special=1\n8.resumed=3\n8.shard.index=2\n8.shard.count=5\n8.interrupted=false\n"
      "8.elapsed_ms=1099511627776\n";

  EXPECT_EQ(read_back(records), expected.text);
  const check_result checked = check(records);
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  EXPECT_EQ(checked.out, "");
}

TEST(Records, SummaryOfAnUnshardedRun) {
  // A run without --shard names no shard; zero counts are written, not left out.
  std::string records;
  append_summary_record(&records, run_counts{}, 0);
  EXPECT_EQ(records,
            "{\"type\":\"summary\",\"schema\":1,\"records\":0,\"files\":0,\"errors\":0,"
            "\"links\":0,\"special\":0,\"resumed\":0,\"shard\":null,\"interrupted\":false,"
            "\"elapsed_ms\":0}\n");
  EXPECT_EQ(check(records).exit_code, 0) << check(records).out;
  // A stopped run says so, in a field the schema knows.
  run_counts stopped;
  stopped.interrupted = true;
  std::string interrupted;
  append_summary_record(&interrupted, stopped, 0);
  EXPECT_NE(interrupted.find(",\"interrupted\":true,"), std::string::npos) << interrupted;
  EXPECT_EQ(check(interrupted).exit_code, 0) << check(interrupted).out;
}

TEST(Records, ReportShortOfDigestsWritesNullWhichTheSchemaRefuses) {
  // A report whose digests do not match its table (a faulty hand-off) must not be read past
  // its end, and the record it gets must fail the check rather than pass for a report.
  file_report report;
  report.opened = true;
  report.sections.recognised = true;
  report.sections.sections = {{0, ".text", 0x200, 0x10}, {1, ".data", 0x400, 0x10}};
  report.range_md5.resize(1);
  std::string records;
  append_file_record(&records, 0, "short", report, {});
  EXPECT_NE(records.find("\"start\":1024,\"length\":16,\"md5\":null}"), std::string::npos)
      << records;
  append_summary_record(&records, run_counts{}, 0);
  const check_result checked = check(records);
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, checked.path + ":1: at $.sections[1].md5: None is not of type 'string'\n");
}

// --- tests/check-records refuses what is wrong -----------------------------------------------

struct faulty_output {
  const char* name;
  std::string find;     // in the good output, first occurrence
  std::string replace;  // what it becomes
  int line;             // where check-records must say the problem is
  const char* reason;   // what it must say, in part
};

TEST(CheckRecords, RefusesEachFaultAtItsLine) {
  // A good output: a file record with SHA-256s of one section in the file and one made in
  // memory, then the summary.
  file_report report;
  report.size = 3;
  report.opened = true;
  report.sections.recognised = true;
  report.sections.target = "pe-i386";
  report.sections.sections = {{0, "a.o", 0, 3}, {1, ".idata$4", 0, 8, false}};
  report.range_md5.resize(2);
  report.has_sha256 = true;
  report.range_sha256.resize(2);
  std::string good;
  append_file_record(&good, 0, "x", report, {});
  run_counts counts;
  counts.records = counts.files = 1;
  append_summary_record(&good, counts, 5);
  const check_result passed = check(good);
  ASSERT_EQ(passed.exit_code, 0) << passed.out << good;

  const std::string zeros32(32, '0');
  const std::string summary = good.substr(good.find("{\"type\":\"summary\""));
  const faulty_output faults[] = {
      // An output cut short: its last record is no summary, or its last line has no end.
      {"no summary", summary, "", 1, "the last record is no summary"},
      {"no last line end", summary, summary.substr(0, summary.size() - 1), 2, "has no line end"},
      // Two outputs run together, or a summary written before the last input's record.
      {"two summaries", summary, summary + summary, 2, "a summary before the last record"},
      // A field that schema 1 does not have.
      {"unknown field", "\"seq\":0,", "\"seq\":0,\"seen\":1,", 1,
       "Additional properties are not allowed ('seen' was unexpected)"},
      {"unknown record type", "\"type\":\"file\"", "\"type\":\"files\"", 1,
       "'files' is no record type"},
      {"digest in capitals", "\"md5\":\"" + zeros32 + "\",\"sha256\"",
       "\"md5\":\"" + std::string(31, '0') + "A\",\"sha256\"", 1, "at $.md5: "},
      {"number with a fraction", "\"size\":3,", "\"size\":3.0,", 1, "3.0 is not an integer"},
      {"negative number", "\"size\":3,", "\"size\":-3,", 1, "at $.size: -3 is less than"},
      // A section in the file without its digest, and one made in memory with one.
      {"in-file section without md5", "\"length\":3,\"md5\":\"" + zeros32 + "\"",
       "\"length\":3,\"md5\":null", 1, "at $.sections[0].md5: None is not of type 'string'"},
      {"sha256 missing from a section", ",\"sha256\":null}", "}", 1,
       "at $.sections[1]: 'sha256' is a required property"},
      {"name in both forms", "{\"text\":\"a.o\"}", "{\"text\":\"a.o\",\"bytes\":\"YS5v\"}", 1,
       "at $.sections[0].name: Additional properties are not allowed"},
      {"base64 of UTF-8", "{\"text\":\"a.o\"}", "{\"bytes\":\"YS5v\"}", 1,
       "a name in base64 is valid UTF-8"},
      {"control byte raw in a string", "{\"text\":\"a.o\"}", "{\"text\":\"a\x01o\"}", 1,
       "no JSON object: Invalid control character"},
      {"line not UTF-8", "{\"text\":\"a.o\"}", "{\"text\":\"a\xffo\"}", 1, "not UTF-8"},
      {"key twice", "\"seq\":0,", "\"seq\":0,\"seq\":0,", 1, "the key 'seq' appears twice"},
  };
  for (const faulty_output& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::string output = good;
    const std::size_t at = output.find(fault.find);
    ASSERT_NE(at, std::string::npos);
    output.replace(at, fault.find.size(), fault.replace);
    const check_result checked = check(output);
    EXPECT_EQ(checked.exit_code, 1) << checked.out;
    const std::string where = checked.path + ":" + std::to_string(fault.line) + ": ";
    EXPECT_EQ(checked.out.substr(0, where.size()), where) << checked.out;
    EXPECT_NE(checked.out.find(fault.reason), std::string::npos) << checked.out;
  }
}

// FNV-1a, 64 bits, from its published offset basis and prime.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211u;
  return hash;
}

TEST(Records, BeginRecordAndFingerprint) {
  // Each field's name and value after its length: "a" "bc" and "ab" "c" differ.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a64("7:version5:1.2.04:path2:bc")));
  const std::string fingerprint = fingerprint_of({{"version", "1.2.0"}, {"path", "bc"}});
  EXPECT_EQ(fingerprint, hex);
  EXPECT_NE(fingerprint_of({{"a", "bc"}}), fingerprint_of({{"ab", "c"}}));
  std::string records;
  append_begin_record(&records, "1.2.0", fingerprint);
  EXPECT_EQ(records,
            "{\"type\":\"begin\",\"schema\":1,\"program\":\"vaskol-batch\","
            "\"version\":\"1.2.0\",\"fingerprint\":\"" +
                fingerprint + "\"}\n");
  const std::string begin = records;
  append_special_record(&records, 0, "p", "fifo");
  run_counts counts;
  counts.records = counts.special = 1;
  counts.fingerprint = fingerprint;
  append_summary_record(&records, counts, 7);
  EXPECT_TRUE(records.ends_with(",\"elapsed_ms\":7,\"fingerprint\":\"" + fingerprint + "\"}\n"))
      << records;
  const check_result passed = check(records);
  EXPECT_EQ(passed.exit_code, 0) << passed.out;

  const faulty_output faults[] = {
      {"begin record after the first line", begin, "", 2, "a begin record after the first"},
      {"fingerprint in capitals", "\"fingerprint\":\"" + fingerprint + "\"}\n{\"type\":\"special\"",
       "\"fingerprint\":\"" + std::string(16, 'A') + "\"}\n{\"type\":\"special\"", 1,
       "at $.fingerprint: "},
      {"begin record of another program", "\"vaskol-batch\"", "\"vaskol\"", 1, "at $.program: "},
      {"summary's fingerprint cut", fingerprint + "\"}\n", fingerprint.substr(1) + "\"}\n", 3,
       "at $.fingerprint: "},
  };
  for (const faulty_output& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::string output = records;
    if (fault.replace.empty()) {
      output = output.substr(begin.size(), output.find('\n', begin.size()) + 1 - begin.size()) +
               begin + output.substr(output.find('\n', begin.size()) + 1);
    } else {
      const std::size_t at = output.rfind(fault.find);
      ASSERT_NE(at, std::string::npos);
      output.replace(at, fault.find.size(), fault.replace);
    }
    const check_result checked = check(output);
    EXPECT_EQ(checked.exit_code, 1) << checked.out;
    const std::string where = checked.path + ":" + std::to_string(fault.line) + ": ";
    EXPECT_EQ(checked.out.substr(0, where.size()), where) << checked.out;
    EXPECT_NE(checked.out.find(fault.reason), std::string::npos) << checked.out;
  }
}

}  // namespace
