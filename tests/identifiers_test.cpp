// SPDX-License-Identifier: GPL-3.0-or-later
// The identifiers' parsers on images written here, hostile ones above all: import tables cut
// short or with ordinals out of range, a Rich header whose checksum is wrong, a certificate
// table that points outside the file. The references for real files are pefile, ssdeep, TLSH
// and osslsigncode, in tests/identifiers-oracle.
#include "identify/identifiers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "batch/report_codec.h"
#include "report/report.h"
#include "tests/support/archive_writer.h"
#include "tests/support/identifier_files.h"
#include "tests/support/pe_writer.h"

namespace {

using fixture::bytes;

using fixture::image_importing;
using fixture::linker_checksum;
using fixture::with_rich_header;
constexpr std::size_t optional_header = fixture::pe_optional_header;
constexpr std::size_t directories = fixture::pe_directories;
constexpr std::uint32_t first_address = fixture::first_section_address;
constexpr std::uint32_t first_raw = fixture::first_section_raw;

std::string md5_text(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

file_identifiers identify(const bytes& image, unsigned kinds = identify_all) {
  return compute_identifiers(image.data(), image.size(), kinds, nullptr);
}

TEST(ImportHash, NamesLoweredExtensionsDroppedOrdinalsNamedAsPefileDoes) {
  const bytes image = image_importing({
      {"KERNEL32.dll", {std::string("GetProcAddress"), std::string("ExitProcess")}},
      {"WS2_32.DLL", {115u, 999u}},  // WSAStartup, and one the table lacks
      {"oleaut32.dll", {2u}},        // SysAllocString
      {"Vaskol.OCX", {7u}},          // no table: its ordinal stays a number
      {"driver.sys", {std::string("Go")}},
      {"plugin.bin", {std::string("Run")}},  // an extension that stays
  });
  const file_identifiers ids = identify(image);
  ASSERT_TRUE(ids.pe);
  ASSERT_TRUE(ids.has_imphash);
  EXPECT_EQ(ids.imphash,
            md5_text("kernel32.getprocaddress,kernel32.exitprocess,ws2_32.wsastartup,"
                     "ws2_32.ord999,oleaut32.sysallocstring,vaskol.ord7,driver.go,plugin.bin.run"));
}

TEST(ImportHash, NamesOutsidePefilesAlphabetAreSkippedAndNoImportsGiveNoHash) {
  // pefile drops a name with a byte outside letters, digits and "._?@$()<>" (any non-ASCII
  // byte): the DLL keeps its other imports.
  const bytes image =
      image_importing({{"user32.dll", {std::string("Caf\xc3\xa9"), std::string("MessageBoxA")}}});
  EXPECT_EQ(identify(image).imphash, md5_text("user32.messageboxa"));
  // No import directory at all, and a directory whose only DLL imports nothing: no hash, as
  // pefile's empty string.
  EXPECT_FALSE(
      identify(fixture::write_pe_image({{{".text", fixture::pattern_bytes(64)}}, {}})).has_imphash);
  EXPECT_FALSE(identify(image_importing({{"user32.dll", {}}})).has_imphash);
}

TEST(ImportHash, OrdinalsOutOfRangeEmptyTheTable) {
  // An ordinal entry with bits above its 16 (pefile's test of a crafted table) empties the lookup
  // table and the address table alike, so the DLL gives nothing.
  bytes image = image_importing({{"ws2_32.dll", {115u, 3u}}});
  const std::size_t lookup = first_raw + 40;
  fixture::put_u32(image, lookup + 4, 0x80012345u);
  fixture::put_u32(image, lookup + 12 + 4, 0x80012345u);
  EXPECT_FALSE(identify(image).has_imphash);
  // Ordinal 0 is dropped, the others kept.
  bytes zero = image_importing({{"ws2_32.dll", {0u, 3u}}});
  EXPECT_EQ(identify(zero).imphash, md5_text("ws2_32.closesocket"));
}

TEST(ImportHash, TruncatedImportTablesReadNothingOutsideTheImage) {
  const bytes whole =
      image_importing({{"kernel32.dll", {std::string("ExitProcess")}}, {"ws2_32.dll", {115u}}});
  const std::string expected = md5_text("kernel32.exitprocess,ws2_32.wsastartup");
  ASSERT_EQ(identify(whole).imphash, expected);
  // Cut at every length through the headers and the section (the sanitizer build sees every read).
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const bytes image(whole.begin(), whole.begin() + cut);
    const file_identifiers ids = identify(image);
    if (cut < first_raw + 20) {
      EXPECT_FALSE(ids.has_imphash) << cut;
    }
  }
}

TEST(ImportHash, EndlessDescriptorsEndWithinPefilesBounds) {
  // A megabyte section of descriptors that all name the same tables: pefile's count of thunks
  // (0x2000 over the directory) and of empty descriptors end the walk.
  bytes image = image_importing({{"kernel32.dll", {std::string("ExitProcess")}}});
  std::vector<unsigned char> descriptor(image.begin() + first_raw, image.begin() + first_raw + 20);
  bytes section(1 << 20);
  for (std::size_t at = 0; at + 20 <= section.size(); at += 20)
    std::copy(descriptor.begin(), descriptor.end(), section.begin() + at);
  bytes big = fixture::write_pe_image({{{".idata", section}}, {}});
  fixture::put_u32(big, directories + 8, first_address);
  const file_identifiers ids = identify(big, identify_imphash);
  EXPECT_FALSE(ids.has_imphash);  // the tables' RVAs point into descriptors, not names
}

TEST(RichHeader, EntriesDecodedAndChecksumChecked) {
  const std::vector<rich_entry> entries = {{0x0104, 30729, 12}, {0x0093, 30729, 3}, {1, 0, 77}};
  const bytes base = fixture::write_pe_image({{{".text", fixture::pattern_bytes(600)}}, {}});
  const bytes probe = with_rich_header(base, entries, 0);
  const std::uint32_t right = linker_checksum(probe, entries);
  for (const std::uint32_t key : {right, right ^ 0x10u}) {
    const bytes image = with_rich_header(base, entries, key);
    const file_identifiers ids = identify(image);
    ASSERT_TRUE(ids.pe);
    ASSERT_TRUE(ids.rich.present) << key;
    ASSERT_EQ(ids.rich.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(ids.rich.entries[i].product, entries[i].product);
      EXPECT_EQ(ids.rich.entries[i].build, entries[i].build);
      EXPECT_EQ(ids.rich.entries[i].count, entries[i].count);
    }
    EXPECT_EQ(ids.rich.checksum_matches, key == right);
    EXPECT_EQ(ids.rich.stored_checksum, key);
    EXPECT_EQ(ids.rich.hash.size(), 32u);
  }
  // A masked "DanS" that does not unmask, or a "Rich" without its key at the file's end: none.
  bytes broken = with_rich_header(base, entries, right);
  broken[0x80] ^= 1;
  EXPECT_FALSE(identify(broken).rich.present);
  for (std::size_t cut = 0x80; cut < 0xc0; ++cut) {
    const bytes image(probe.begin(), probe.begin() + cut);
    EXPECT_FALSE(identify(image).rich.present) << cut;  // cut before the PE header: no PE
  }
}

TEST(Authenticode, CertificateTablesOutsideTheFileOrMalformed) {
  bytes image = fixture::write_pe_image({{{".text", fixture::pattern_bytes(700)}}, {}});
  const file_identifiers plain = identify(image, identify_authentihash);
  ASSERT_TRUE(plain.has_authenticode);
  EXPECT_EQ(plain.authenticode_digest.signature, signature_state::absent);
  // The checksum and the certificate table's entry are not in the digest.
  bytes changed = image;
  fixture::put_u32(changed, optional_header + 64, 0x12345678);
  EXPECT_EQ(identify(changed, identify_authentihash).authenticode_digest.sha256,
            plain.authenticode_digest.sha256);

  const auto size = static_cast<std::uint32_t>(image.size());
  struct {
    std::uint32_t offset, length;
    signature_state state;
  } cases[] = {
      {size, 8, signature_state::outside_file},
      {size - 4, 8, signature_state::outside_file},
      {0xfffffff8u, 0x10, signature_state::outside_file},  // wraps in 32 bits
      {size - 16, 16, signature_state::malformed},         // no PKCS#7 there
  };
  for (const auto& c : cases) {
    bytes bad = image;
    fixture::put_u32(bad, directories + 32, c.offset);
    fixture::put_u32(bad, directories + 36, c.length);
    const file_identifiers ids = identify(bad, identify_authentihash);
    EXPECT_EQ(ids.authenticode_digest.signature, c.state) << c.offset;
    EXPECT_EQ(ids.authenticode_digest.sha256.size(), 64u);
    if (c.state == signature_state::outside_file) {  // the whole file but the two fields
      EXPECT_EQ(ids.authenticode_digest.sha256, plain.authenticode_digest.sha256);
    }
  }
  // A WIN_CERTIFICATE of SignedData type whose DER lengths run past its end, at every cut.
  bytes signed_image = image;
  const bytes der = {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x06, 0x09, 0x2a, 0x86, 0x48,
                     0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02, 0xa0, 0x82, 0xff, 0xff, 0x30};
  bytes certificate(8);
  fixture::put_u32(certificate, 0, static_cast<std::uint32_t>(8 + der.size()));
  fixture::put_u16(certificate, 4, 0x0200);
  fixture::put_u16(certificate, 6, 2);
  certificate.insert(certificate.end(), der.begin(), der.end());
  signed_image.insert(signed_image.end(), certificate.begin(), certificate.end());
  fixture::put_u32(signed_image, directories + 32, size);
  fixture::put_u32(signed_image, directories + 36, static_cast<std::uint32_t>(certificate.size()));
  EXPECT_EQ(identify(signed_image).authenticode_digest.signature, signature_state::malformed);
}

TEST(Entropy, AsPefileComputesIt) {
  EXPECT_EQ(shannon_entropy(nullptr, 0), 0.0);
  const bytes same(1000, 0x41);
  EXPECT_EQ(shannon_entropy(same.data(), same.size()), 0.0);
  bytes every(256 * 4);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<unsigned char>(i);
  EXPECT_DOUBLE_EQ(shannon_entropy(every.data(), every.size()), 8.0);
  const bytes halves = {0, 0, 1, 1};
  EXPECT_EQ(shannon_entropy(halves.data(), halves.size()), 1.0);
}

TEST(FuzzyDigests, Thresholds) {
  const bytes varied = fixture::pattern_bytes(5000, 7);
  EXPECT_EQ(tlsh_digest(varied.data(), tlsh_least_bytes - 1), "");
  const std::string tlsh = tlsh_digest(varied.data(), tlsh_least_bytes);
  EXPECT_EQ(tlsh.size(), 72u);
  EXPECT_EQ(tlsh.substr(0, 2), "T1");
  const bytes flat(5000, 0);  // too little variety: libtlsh gives none
  EXPECT_EQ(tlsh_digest(flat.data(), flat.size()), "");
  EXPECT_FALSE(ssdeep_digest(varied.data(), 10).empty());  // the whole file always has one

  // Sections: ssdeep from 4096 bytes, TLSH from 256.
  const bytes image = fixture::write_pe_image(
      {{{".small", fixture::pattern_bytes(300, 1)}, {".large", fixture::pattern_bytes(4096, 2)}},
       {}});
  const file_identifiers ids = identify(image);
  ASSERT_EQ(ids.sections.size(), 2u);
  EXPECT_EQ(ids.sections[0].ssdeep, "");
  EXPECT_FALSE(ids.sections[0].tlsh.empty());
  EXPECT_FALSE(ids.sections[1].ssdeep.empty());
  EXPECT_EQ(ids.sections[1].length, 4096u);
}

TEST(FuzzyDigests, ThousandsOfSectionsOverTheSameBytesCostTheirBytesOnce) {
  // 2000 section headers over one megabyte: the same range is hashed once, and ranges that all
  // differ get fuzzy digests up to 8 times the file's bytes, so the work stays near the file's.
  constexpr std::uint32_t megabyte = 1 << 20;
  for (const bool shifted : {false, true}) {
    fixture::pe_image layout{{{".data", fixture::pattern_bytes(megabyte, 3)}}, {}};
    const std::uint32_t raw = fixture::pe_headers_size(2001);
    for (std::uint32_t i = 0; i < 2000; ++i) {
      const std::uint32_t start = raw + (shifted ? 0x200 * (i % 512) : 0);
      layout.sections.push_back(
          {".copy", {}, fixture::data_section, std::nullopt, megabyte - (start - raw), start});
    }
    const bytes image = fixture::write_pe_image(layout);
    const file_identifiers ids = identify(image, identify_tlsh | identify_entropy);
    ASSERT_TRUE(ids.pe);
    ASSERT_EQ(ids.sections.size(), 2001u);
    std::map<std::size_t, std::size_t> hashed;  // distinct ranges with a digest, by offset
    for (const section_identifiers& section : ids.sections) {
      if (!section.tlsh.empty()) hashed[section.offset] = section.length;
      EXPECT_GT(section.entropy, 0) << section.offset;  // every section's entropy is there
    }
    std::size_t bytes_hashed = 0;
    for (const auto& [offset, length] : hashed) bytes_hashed += length;
    if (!shifted) {
      EXPECT_EQ(ids.sections.back().tlsh, ids.sections.front().tlsh);
      EXPECT_EQ(hashed.size(), 1u);
    } else {
      EXPECT_GT(hashed.size(), 1u);
      EXPECT_LE(bytes_hashed, 8 * image.size() + (std::size_t{1} << 20));
    }
  }
}

TEST(Identifiers, OnlyWhatIsAskedForAndNothingOfPeOnOtherFiles) {
  const bytes image = image_importing({{"kernel32.dll", {std::string("ExitProcess")}}});
  const file_identifiers some = identify(image, identify_imphash);
  EXPECT_TRUE(some.has_imphash);
  EXPECT_FALSE(some.has_authenticode);
  EXPECT_TRUE(some.ssdeep.empty());
  EXPECT_TRUE(some.sections.empty());
  const bytes text(5000, 'x');
  const file_identifiers other = identify(text);
  EXPECT_FALSE(other.pe);
  EXPECT_FALSE(other.has_imphash || other.rich.present || other.has_authenticode);
  EXPECT_FALSE(other.ssdeep.empty());
}

}  // namespace

namespace {

// A report on `image` with its identifiers, encoded as a worker sends it.
file_report report_with_identifiers(const bytes& image) {
  file_image loaded;
  loaded.buffer.reset(static_cast<unsigned char*>(std::malloc(image.size())));
  std::memcpy(loaded.buffer.get(), image.data(), image.size());
  loaded.size = image.size();
  file_report report;
  make_report("image", loaded, long_sections::digested, digest_schedule::one_thread, &report);
  report.identifiers =
      compute_identifiers(loaded.data(), loaded.size, identify_all, &report.sections);
  return report;
}

bool round_trips(const file_report& report, file_report* decoded) {
  std::string encoded;
  encode_report(report, &encoded);
  return decode_report(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
                       decoded);
}

TEST(IdentifiersCodec, BrokerTakesWhatTheWorkerSentAndRefusesWhatNoFileGives) {
  const bytes image = with_rich_header(
      image_importing({{"kernel32.dll", {std::string("ExitProcess")}}, {"ws2_32.dll", {115u}}}),
      {{0x0104, 30729, 12}}, 0x1234);
  const file_report report = report_with_identifiers(image);
  ASSERT_TRUE(report.identifiers);
  ASSERT_TRUE(report.identifiers->has_imphash && report.identifiers->rich.present);
  file_report decoded;
  ASSERT_TRUE(round_trips(report, &decoded));
  ASSERT_TRUE(decoded.identifiers);
  const file_identifiers& ids = *decoded.identifiers;
  EXPECT_EQ(ids.imphash, report.identifiers->imphash);
  EXPECT_EQ(ids.rich.hash, report.identifiers->rich.hash);
  EXPECT_EQ(ids.rich.entries.size(), 1u);
  EXPECT_EQ(ids.authenticode_digest.sha256, report.identifiers->authenticode_digest.sha256);
  EXPECT_EQ(ids.tlsh, report.identifiers->tlsh);
  EXPECT_EQ(ids.ssdeep, report.identifiers->ssdeep);
  ASSERT_EQ(ids.sections.size(), report.identifiers->sections.size());
  EXPECT_EQ(ids.sections[0].entropy, report.identifiers->sections[0].entropy);

  // Each lie a worker could tell about the file it read.
  const std::vector<std::pair<const char*, void (*)(file_identifiers*)>> lies = {
      {"an imphash of another form", [](file_identifiers* i) { i->imphash = "XYZ"; }},
      {"an uppercase imphash",
       [](file_identifiers* i) {
         for (char& c : i->imphash) c = static_cast<char>(std::toupper(c));
       }},
      {"a Rich header on no PE image", [](file_identifiers* i) { i->pe = false; }},
      {"more Rich entries than the file holds",
       [](file_identifiers* i) { i->rich.entries.resize(100000); }},
      {"a digest of the wrong length",
       [](file_identifiers* i) { i->authenticode_digest.sha256 += "00"; }},
      {"an unknown algorithm",
       [](file_identifiers* i) { i->authenticode_digest.stored_algorithm = "crc"; }},
      {"entropy past 8", [](file_identifiers* i) { i->entropy = 9; }},
      {"entropy not a number", [](file_identifiers* i) { i->entropy = std::nan(""); }},
      {"a TLSH without T1", [](file_identifiers* i) { i->tlsh = i->tlsh.substr(2) + "00"; }},
      {"an ssdeep of another alphabet", [](file_identifiers* i) { i->ssdeep = "3:ab!:cd"; }},
      {"a section past the file's end",
       [](file_identifiers* i) { i->sections[0].offset = std::size_t{1} << 40; }},
      {"an ssdeep of a short section",
       [](file_identifiers* i) {
         i->sections[0].length = 10;
         i->sections[0].ssdeep = "3:ab:cd";
       }},
      {"kinds that do not exist", [](file_identifiers* i) { i->computed |= 1u << 20; }},
  };
  for (const auto& [what, lie] : lies) {
    file_report told = report_with_identifiers(image);
    lie(&*told.identifiers);
    EXPECT_FALSE(round_trips(told, &decoded)) << what;
  }
  // A report cut anywhere in its identifiers is refused too.
  std::string encoded;
  encode_report(report, &encoded);
  std::string without;
  file_report plain = report_with_identifiers(image);
  plain.identifiers.reset();
  encode_report(plain, &without);
  for (std::size_t cut = without.size(); cut < encoded.size(); ++cut) {
    EXPECT_FALSE(
        decode_report(reinterpret_cast<const unsigned char*>(encoded.data()), cut, &decoded))
        << cut;
  }
}

TEST(IdentifiersCodec, MembersThatArePeImagesOnlyAndInsideTheirMember) {
  const bytes program = image_importing({{"kernel32.dll", {std::string("ExitProcess")}}});
  const bytes archive = fixture::write_ar_archive(
      {{"text.txt", bytes(300, 'x')}, {"program.exe", program}, {"again.exe", program}});
  const file_report report = report_with_identifiers(archive);
  ASSERT_TRUE(report.identifiers);
  const file_identifiers& ids = *report.identifiers;
  EXPECT_FALSE(ids.pe);
  ASSERT_EQ(ids.members.size(), 2u);  // the text member is none
  const auto& members = report.sections.archive.members;
  for (const member_identifiers& member : ids.members) {
    ASSERT_LT(member.member, members.size());
    EXPECT_EQ(member.identifiers.imphash, md5_text("kernel32.exitprocess"));
    ASSERT_FALSE(member.identifiers.sections.empty());
    EXPECT_GE(member.identifiers.sections[0].offset, members[member.member].start);
  }
  file_report decoded;
  ASSERT_TRUE(round_trips(report, &decoded));
  ASSERT_EQ(decoded.identifiers->members.size(), 2u);
  EXPECT_EQ(decoded.identifiers->members[1].identifiers.sections[0].offset,
            ids.members[1].identifiers.sections[0].offset);

  const std::vector<std::pair<const char*, void (*)(file_identifiers*)>> lies = {
      {"a member that is not there", [](file_identifiers* i) { i->members[1].member = 99; }},
      {"members out of order",
       [](file_identifiers* i) { std::swap(i->members[0], i->members[1]); }},
      {"a member of another kind", [](file_identifiers* i) { i->members[0].member = 0; }},
      {"a member that is no PE image",
       [](file_identifiers* i) { i->members[0].identifiers.pe = false; }},
      {"a member's section outside it",
       [](file_identifiers* i) { i->members[0].identifiers.sections[0].offset = 0; }},
  };
  for (const auto& [what, lie] : lies) {
    file_report told = report_with_identifiers(archive);
    lie(&*told.identifiers);
    EXPECT_FALSE(round_trips(told, &decoded)) << what;
  }
}

}  // namespace
