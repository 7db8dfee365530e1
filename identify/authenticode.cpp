// SPDX-License-Identifier: GPL-3.0-or-later
// The Authenticode digest of a PE image (the image without its checksum, its certificate
// table's directory entry and the certificate table), and the digest its signature stores,
// read from the PKCS#7 SignedData's SpcIndirectDataContent with a small bounded DER reader.
// Nothing of the signature's trust is checked.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "identify/internal.h"

namespace {

// The digest methods, fetched once before any sandbox.
struct digest_methods {
  EVP_MD* md5 = nullptr;
  EVP_MD* sha1 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MD* sha384 = nullptr;
  EVP_MD* sha512 = nullptr;
  bool fetched = false;
};
digest_methods methods;

// One DER element: its tag, and its contents [body, body + length) inside its parent.
struct der_element {
  unsigned char tag = 0;
  const unsigned char* body = nullptr;
  std::size_t length = 0;
};

// Reads the element at the start of [*at, end) and moves *at past it: false when it does not
// fit, uses a long tag, or an indefinite or over-long length.
bool read_element(const unsigned char** at, const unsigned char* end, der_element* element) {
  const unsigned char* p = *at;
  if (end - p < 2) return false;
  element->tag = *p++;
  if ((element->tag & 0x1f) == 0x1f) return false;
  std::size_t length = *p++;
  if (length & 0x80) {
    const unsigned digits = length & 0x7f;
    if (digits == 0 || digits > 4 || static_cast<std::size_t>(end - p) < digits) return false;
    length = 0;
    for (unsigned i = 0; i < digits; ++i) length = length << 8 | *p++;
  }
  if (length > static_cast<std::size_t>(end - p)) return false;
  element->body = p;
  element->length = length;
  *at = p + length;
  return true;
}

// Reads an element that must have `tag`.
bool expect(const unsigned char** at, const unsigned char* end, unsigned char tag,
            der_element* element) {
  return read_element(at, end, element) && element->tag == tag;
}

bool is_oid(const der_element& element, const unsigned char* oid, std::size_t length) {
  return element.tag == 0x06 && element.length == length &&
         std::memcmp(element.body, oid, length) == 0;
}

constexpr unsigned char signed_data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr unsigned char indirect_data_oid[] = {0x2b, 0x06, 0x01, 0x04, 0x01,
                                               0x82, 0x37, 0x02, 0x01, 0x04};

// The digest algorithms a signature may name, by their OID's contents.
struct algorithm_name {
  const char* name;
  unsigned char oid[9];
  std::size_t oid_length;
  EVP_MD* digest_methods::*method;
};
const algorithm_name algorithms[] = {
    {"md5", {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, 8, &digest_methods::md5},
    {"sha1", {0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5, &digest_methods::sha1},
    {"sha256", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, &digest_methods::sha256},
    {"sha384", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, &digest_methods::sha384},
    {"sha512", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, &digest_methods::sha512},
};

// The algorithm and the digest that a PKCS#7 SignedData of Authenticode stores: false when the
// DER is not that shape.
bool stored_digest(const unsigned char* der, std::size_t length, const algorithm_name** algorithm,
                   der_element* digest) {
  const unsigned char* at = der;
  const unsigned char* end = der + length;
  der_element content_info, element;
  if (!expect(&at, end, 0x30, &content_info)) return false;
  at = content_info.body;
  end = content_info.body + content_info.length;
  if (!read_element(&at, end, &element) ||
      !is_oid(element, signed_data_oid, sizeof signed_data_oid))
    return false;
  der_element explicit_content, signed_data;
  if (!expect(&at, end, 0xa0, &explicit_content)) return false;
  at = explicit_content.body;
  if (!expect(&at, at + explicit_content.length, 0x30, &signed_data)) return false;
  at = signed_data.body;
  end = signed_data.body + signed_data.length;
  if (!expect(&at, end, 0x02, &element)) return false;  // version
  if (!expect(&at, end, 0x31, &element)) return false;  // digestAlgorithms
  der_element inner_info;
  if (!expect(&at, end, 0x30, &inner_info)) return false;  // contentInfo
  at = inner_info.body;
  end = inner_info.body + inner_info.length;
  if (!read_element(&at, end, &element) ||
      !is_oid(element, indirect_data_oid, sizeof indirect_data_oid))
    return false;
  if (!expect(&at, end, 0xa0, &explicit_content)) return false;
  der_element indirect;
  at = explicit_content.body;
  if (!expect(&at, at + explicit_content.length, 0x30, &indirect)) return false;
  at = indirect.body;
  end = indirect.body + indirect.length;
  if (!expect(&at, end, 0x30, &element)) return false;  // data: SpcAttributeTypeAndOptionalValue
  der_element digest_info, algorithm_identifier, oid;
  if (!expect(&at, end, 0x30, &digest_info)) return false;
  at = digest_info.body;
  end = digest_info.body + digest_info.length;
  if (!expect(&at, end, 0x30, &algorithm_identifier)) return false;
  if (!expect(&at, end, 0x04, digest)) return false;
  const unsigned char* inner = algorithm_identifier.body;
  if (!expect(&inner, inner + algorithm_identifier.length, 0x06, &oid)) return false;
  *algorithm = nullptr;
  for (const algorithm_name& known : algorithms)
    if (is_oid(oid, known.oid, known.oid_length)) *algorithm = &known;
  return true;
}

// The ranges the digest covers: everything but [skip[i].offset, + length), in order.
struct skipped {
  std::size_t offset;
  std::size_t length;
};

bool digest_image(const pe_view& view, const EVP_MD* method, const skipped* skips,
                  std::size_t skip_count, unsigned char* out, unsigned* out_length) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  bool ok = EVP_DigestInit_ex(context, method, nullptr) == 1;
  std::size_t at = 0;
  for (std::size_t i = 0; ok && i <= skip_count; ++i) {
    const std::size_t until = i < skip_count ? skips[i].offset : view.size;
    if (until > at) ok = EVP_DigestUpdate(context, view.data + at, until - at) == 1;
    if (i < skip_count) at = std::max(at, skips[i].offset + skips[i].length);
  }
  ok = ok && EVP_DigestFinal_ex(context, out, out_length) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

}  // namespace

bool prepare_identifiers() {
  if (methods.fetched) return true;
  methods.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  methods.sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  methods.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  methods.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  methods.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  methods.fetched = methods.sha256 != nullptr;
  return methods.fetched;
}

authenticode authenticode_of(const pe_view& view) {
  authenticode result;
  if (!prepare_identifiers()) return result;
  // The skipped fields, each cut to the file: the checksum, then the certificate table's entry.
  skipped skips[3];
  std::size_t skip_count = 0;
  const auto skip = [&](std::size_t offset, std::size_t length) {
    if (offset >= view.size) return;
    skips[skip_count++] = {offset, std::min(length, view.size - offset)};
  };
  skip(view.optional_offset + 64, 4);
  std::uint32_t table_offset = 0, table_size = 0;
  if (view.directories.size() > 4) {
    skip(view.directories[4].entry_offset, 8);
    table_offset = view.directories[4].address;  // a file offset, not an address
    table_size = view.directories[4].size;
  }
  if (table_offset != 0 && table_size != 0) {
    if (std::uint64_t{table_offset} + table_size > view.size) {
      result.signature = signature_state::outside_file;
    } else {
      result.signature = signature_state::malformed;
      skip(table_offset, table_size);
    }
  }
  // At most three ranges, in order of offset.
  for (std::size_t i = 1; i < skip_count; ++i)
    for (std::size_t j = i; j > 0 && skips[j].offset < skips[j - 1].offset; --j)
      std::swap(skips[j], skips[j - 1]);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_length = 0;
  if (!digest_image(view, methods.sha256, skips, skip_count, digest, &digest_length)) return result;
  result.sha256 = hex_text(digest, digest_length);
  if (result.signature != signature_state::malformed) return result;

  // The first certificate: WIN_CERTIFICATE's length, revision and type (2, PKCS#7 SignedData).
  const unsigned char* certificate = view.data + table_offset;
  if (table_size < 8) return result;
  const std::uint32_t length = load_u32(certificate);
  if (length < 8 || length > table_size || load_u16(certificate + 6) != 2) return result;
  const algorithm_name* algorithm = nullptr;
  der_element stored;
  // A digest is at most 64 bytes (SHA-512); a longer one is no digest of a known algorithm.
  if (!stored_digest(certificate + 8, length - 8, &algorithm, &stored) || stored.length > 64)
    return result;
  result.stored_digest = hex_text(stored.body, stored.length);
  if (algorithm == nullptr) return result;
  result.stored_algorithm = algorithm->name;
  const EVP_MD* method = methods.*(algorithm->method);
  if (method == nullptr) return result;
  if (method != methods.sha256 &&
      !digest_image(view, method, skips, skip_count, digest, &digest_length))
    return result;
  result.signature =
      stored.length == digest_length && std::memcmp(stored.body, digest, digest_length) == 0
          ? signature_state::matches
          : signature_state::differs;
  return result;
}
