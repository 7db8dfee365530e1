// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-index serve: the page and its JSON over GNU libmicrohttpd. Every response is written
// here: the page's files, built in, and JSON, the one form in which bytes of the index leave the
// program. The page puts them in its document as text and attribute values through the DOM, never
// as markup, so no byte of the index passes through an HTML parser.
#include "index/serve.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "batch/json_records.h"
#include "index/database.h"
#include "index/output.h"
#include "index/serve_views.h"
#include "platform/sandbox.h"
#include "report/printable.h"

namespace {

// The page's files, embedded at build time from index/page/.
#include "serve_page.inc"

// Threads that answer requests, each with its own connection to the index.
constexpr unsigned pool_threads = 4;
// Connections held open at once: past `busy_connections` a request is answered 503 at once;
// past `most_connections` the connection is refused.
constexpr unsigned busy_connections = 64;
constexpr unsigned most_connections = 256;
// A request's line and headers must fit here, else libmicrohttpd answers 414 or 431.
constexpr std::size_t request_memory = 16 * 1024;
// An idle connection is closed after this many seconds.
constexpr unsigned idle_seconds = 10;
// The time one request's queries may take.
constexpr std::uint64_t query_milliseconds = 2000;
// A file's matches are ranked when at most this many sections share its digests (about 300 MB
// and 3 s, which the query time cuts short first), and one at a time past the lighter bound
// (about 6 MB); a request that waits for its turn spends its query time waiting.
constexpr std::uint64_t most_shared_sections = 1000000;
constexpr std::uint64_t light_shared_sections = 20000;
// Rows of a list page: 50 unless asked, at most 200.
constexpr std::uint64_t default_page_size = 50;
constexpr std::uint64_t largest_page_size = 200;
constexpr std::uint64_t largest_page = 10000000;

constexpr const char* security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'; "
    "require-trusted-types-for 'script'; trusted-types 'none'";

std::uint64_t now_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::uint64_t now_milliseconds() { return now_microseconds() / 1000; }

// A connection to the index, with the time by which its current request's queries must end.
struct reader {
  sqlite_handle db;
  std::uint64_t deadline_ms = 0;
  bool interrupted = false;  // the current request's queries ran past the deadline
};

// SQLite asks this every thousand steps of a statement: a nonzero answer interrupts it. It is
// noted, since a query that SQLite interrupts may report another error once its statement is
// reset.
int past_deadline(void* context) {
  reader& one = *static_cast<reader*>(context);
  if (now_milliseconds() <= one.deadline_ms) return 0;
  one.interrupted = true;
  return 1;
}

// The server's state, shared by its threads.
struct server {
  std::vector<reader> readers;
  std::vector<reader*> idle;  // readers that no request holds
  std::mutex lock;
  std::condition_variable freed;
  std::atomic<unsigned> connections{0};
  std::mutex heavy;                // held by the one request that ranks a heavy file's matches
  std::vector<std::string> hosts;  // the Host headers that name this server
};

// A reader for one request, given back when it ends. The pool has as many readers as threads,
// so one is always free for the thread that asks.
struct held_reader {
  server* owner;
  reader* held;
  explicit held_reader(server* s) : owner(s) {
    std::unique_lock<std::mutex> guard(owner->lock);
    owner->freed.wait(guard, [this] { return !owner->idle.empty(); });
    held = owner->idle.back();
    owner->idle.pop_back();
    held->deadline_ms = now_milliseconds() + query_milliseconds;
    held->interrupted = false;
  }
  ~held_reader() {
    {
      std::lock_guard<std::mutex> guard(owner->lock);
      owner->idle.push_back(held);
    }
    owner->freed.notify_one();
  }
  held_reader(const held_reader&) = delete;
  held_reader& operator=(const held_reader&) = delete;
};

// An answer: its status, type and body.
struct answer {
  unsigned status = MHD_HTTP_OK;
  const char* type = "application/json";
  std::string body;
  const unsigned char* fixed = nullptr;  // a built-in file, served in place of `body`
  std::size_t fixed_size = 0;
  const char* allow = nullptr;  // the Allow header of a 405
  std::string timing;           // the Server-Timing header of a view: its time in the server
};

// JSON that no browser can take for markup: '<', '>' and '&' appear in JSON only inside
// strings, where their escapes mean the same.
std::string guarded(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

enum MHD_Result send_answer(MHD_Connection* connection, const answer& reply) {
  MHD_Response* response;
  if (reply.fixed != nullptr) {
    response = MHD_create_response_from_buffer(
        reply.fixed_size, const_cast<unsigned char*>(reply.fixed), MHD_RESPMEM_PERSISTENT);
  } else {
    const std::string body =
        std::strcmp(reply.type, "application/json") == 0 ? guarded(reply.body) : reply.body;
    response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  const char* type = reply.type;
  std::string full_type = type;
  if (full_type.starts_with("text/") || full_type == "application/json" ||
      full_type == "image/svg+xml") {
    full_type += "; charset=utf-8";
  }
  MHD_add_response_header(response, "Content-Type", full_type.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", security_policy);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  MHD_add_response_header(response, "Cross-Origin-Opener-Policy", "same-origin");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (reply.allow != nullptr) MHD_add_response_header(response, "Allow", reply.allow);
  if (!reply.timing.empty())
    MHD_add_response_header(response, "Server-Timing", reply.timing.c_str());
  if (reply.status == MHD_HTTP_SERVICE_UNAVAILABLE) {
    MHD_add_response_header(response, "Retry-After", "1");
  }
  const enum MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

answer json_error(unsigned status, std::string_view message) {
  answer reply;
  reply.status = status;
  reply.body = "{\"error\":";
  append_text(&reply.body, message);
  reply.body += "}";
  return reply;
}

answer text_answer(unsigned status, const char* text) {
  answer reply;
  reply.status = status;
  reply.type = "text/plain";
  reply.body = text;
  return reply;
}

// The JSON writers of the views: every name or path through append_name (text when it is
// UTF-8, else its bytes in base64), every other text through append_text.

void put_number(std::string* out, std::uint64_t value) { *out += std::to_string(value); }

void put_hex(std::string* out, std::string_view bytes) {
  if (bytes.empty()) {
    *out += "null";
    return;
  }
  *out += '"';
  *out += hex_of(bytes);
  *out += '"';
}

void put_member_line(std::string* out, const member_line& member) {
  *out += "{\"number\":";
  put_number(out, member.member);
  *out += ",\"path\":";
  append_text(out, member.path);
  *out += ",\"name\":";
  append_name(out, member.name);
  *out += ",\"start\":";
  put_number(out, member.start);
  *out += ",\"length\":";
  put_number(out, member.length);
  *out += ",\"md5\":";
  put_hex(out, member.md5);
  *out += ",\"kind\":";
  append_text(out, member.kind);
  *out += '}';
}

// A holder's or match's member: {"path","name"} as the command line's JSON gives it, or null.
void put_member_of(std::string* out, std::uint64_t member, std::string_view path,
                   std::string_view name) {
  if (member == 0) {
    *out += "null";
    return;
  }
  *out += "{\"path\":";
  append_text(out, path);
  *out += ",\"name\":";
  append_name(out, name);
  *out += '}';
}

void put_page(std::string* out, const page_span& span, std::uint64_t total) {
  *out += "\"total\":";
  put_number(out, total);
  *out += ",\"page\":";
  put_number(out, span.offset / span.limit);
  *out += ",\"size\":";
  put_number(out, span.limit);
}

std::string counts_json(const index_counts& counts) {
  std::string out = "{\"files\":";
  put_number(&out, counts.files);
  out += ",\"members\":";
  put_number(&out, counts.members);
  out += ",\"sections\":";
  put_number(&out, counts.sections);
  out += ",\"errors\":";
  put_number(&out, counts.errors);
  out += ",\"links\":";
  put_number(&out, counts.links);
  out += ",\"specials\":";
  put_number(&out, counts.specials);
  out += '}';
  return out;
}

std::string files_json(const std::vector<file_line>& files, const page_span& span,
                       std::uint64_t total) {
  std::string out = "{";
  put_page(&out, span, total);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const file_line& file = files[i];
    out += i == 0 ? "{\"id\":" : ",{\"id\":";
    put_number(&out, static_cast<std::uint64_t>(file.id));
    out += ",\"path\":";
    append_name(&out, file.path);
    out += ",\"size\":";
    put_number(&out, file.size);
    out += ",\"md5\":";
    put_hex(&out, file.md5);
    out += ",\"format\":";
    append_null_or_text(&out, file.format);
    out += ",\"members\":";
    put_number(&out, file.members);
    out += '}';
  }
  out += "]}";
  return out;
}

// An entropy as a JSON number that reads back as the same double, or null.
void put_entropy_or_null(std::string* out, bool has, double entropy) {
  if (!has) {
    *out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", entropy);
  *out += text;
}

// A unit's identifiers, or null where the index has none for it.
void put_identifiers(std::string* out, const unit_view& view) {
  if (!view.has_identifiers) {
    *out += "null";
    return;
  }
  const unit_identifiers& ids = view.identifiers;
  *out += ids.pe ? "{\"pe\":true" : "{\"pe\":false";
  for (const auto& [key, value] : {std::pair{",\"imphash\":", &ids.imphash},
                                   {",\"rich\":", &ids.rich},
                                   {",\"authentihash\":", &ids.authentihash},
                                   {",\"ssdeep\":", &ids.ssdeep},
                                   {",\"tlsh\":", &ids.tlsh}}) {
    *out += key;
    append_null_or_text(out, *value);
  }
  *out += ",\"entropy\":";
  put_entropy_or_null(out, ids.has_entropy, ids.entropy);
  *out += '}';
}

std::string unit_json(const unit_view& view, const page_span& span) {
  std::string out = "{\"id\":";
  put_number(&out, static_cast<std::uint64_t>(view.id));
  out += ",\"path\":";
  append_name(&out, view.path);
  out += ",\"size\":";
  put_number(&out, view.size);
  out += ",\"md5\":";
  put_hex(&out, view.md5);
  out += ",\"sha256\":";
  put_hex(&out, view.sha256);
  for (const auto& [key, value] : {std::pair{",\"format\":", &view.format},
                                   {",\"target\":", &view.target},
                                   {",\"arch\":", &view.arch},
                                   {",\"archive_kind\":", &view.archive_kind}}) {
    out += key;
    append_null_or_text(&out, *value);
  }
  out += ",\"versions\":[";
  for (std::size_t i = 0; i < view.versions.size(); ++i) {
    const version_record& version = view.versions[i];
    out += i == 0 ? "{\"position\":" : ",{\"position\":";
    put_number(&out, version.position);
    out += ",\"version\":\"" + std::to_string(version.major) + "." + std::to_string(version.minor) +
           "." + std::to_string(version.build) + "." + std::to_string(version.revision) + "\"}";
  }
  out += "],\"identifiers\":";
  put_identifiers(&out, view);
  out += ",\"member\":";
  if (view.is_member) {
    put_member_line(&out, view.member);
  } else {
    out += "null";
  }
  out += ",\"sections\":[";
  for (std::size_t i = 0; i < view.sections.size(); ++i) {
    const section_line& section = view.sections[i];
    out += i == 0 ? "{\"number\":" : ",{\"number\":";
    put_number(&out, section.number);
    out += ",\"index\":";
    put_number(&out, section.index);
    out += ",\"name\":";
    append_name(&out, section.name);
    out += ",\"start\":";
    if (section.in_file) {
      put_number(&out, section.start);
    } else {
      out += "null";
    }
    out += ",\"length\":";
    put_number(&out, section.length);
    out += ",\"md5\":";
    put_hex(&out, section.md5);
    out += ",\"holders\":";
    put_number(&out, section.holders);
    out += ",\"entropy\":";
    put_entropy_or_null(&out, section.has_entropy, section.entropy);
    out += '}';
  }
  out += "],\"sections_total\":";
  put_number(&out, view.sections_total);
  out += ",\"holders_cap\":";
  put_number(&out, holder_count_cap);
  out += ",\"members\":[";
  for (std::size_t i = 0; i < view.members.size(); ++i) {
    if (i != 0) out += ',';
    put_member_line(&out, view.members[i]);
  }
  out += "],\"members_total\":";
  put_number(&out, view.members_total);
  out += ",\"members_page\":";
  put_number(&out, span.offset / span.limit);
  out += ",\"members_page_size\":";
  put_number(&out, span.limit);
  out += '}';
  return out;
}

// The holders of a digest (`kind` null, `digest` its bytes) or of an identifier (`kind` its
// column, `digest` its lowercase hexadecimal).
std::string holders_json(const char* kind, std::string_view digest,
                         const std::vector<holder_line>& holders, const page_span& span,
                         std::uint64_t total) {
  std::string out = "{";
  if (kind != nullptr) {
    out += "\"kind\":";
    append_text(&out, kind);
    out += ",\"digest\":";
    append_text(&out, digest);
  } else {
    out += "\"digest\":";
    put_hex(&out, digest);
  }
  out += ',';
  put_page(&out, span, total);
  out += ",\"holders\":[";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const digest_holder& holder = holders[i].holder;
    out += i == 0 ? "{\"file\":" : ",{\"file\":";
    put_number(&out, static_cast<std::uint64_t>(holders[i].file));
    out += ",\"member_number\":";
    put_number(&out, holder.member);
    out += ",\"path\":";
    append_name(&out, holder.path);
    out += ",\"member\":";
    put_member_of(&out, holder.member, holder.member_path, holder.member_name);
    out += ",\"section\":";
    if (holder.is_section) {
      out += "{\"index\":";
      put_number(&out, holder.section_index);
      out += ",\"name\":";
      append_name(&out, holder.section_name);
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// A number of match's ranking as the command line's JSON writes it.
void put_score(std::string* out, double score) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", score);
  *out += text;
}

// A page of matches as match --json gives them: the asked file's digests that the page's
// holders share (and the common ones), each once, numbered as match numbers them, with the
// asked sections that have it; then the holders, each with its units beneath it, which name
// the digests they share by number.
std::string matches_json(std::int64_t id, const match_page& page, const page_span& span) {
  const asked_file& asked = page.asked;
  const match_answer& answer = page.answer;
  std::string out = "{\"file\":{\"id\":";
  put_number(&out, static_cast<std::uint64_t>(id));
  out += ",\"path\":";
  append_name(&out, asked.path);
  out += "},";
  put_page(&out, span, page.total);
  std::uint64_t common = 0;
  for (const match_digest& digest : answer.digests) common += digest.common ? 1 : 0;
  out += ",\"files\":";
  put_number(&out, answer.indexed_files);
  out += ",\"digests_counted\":";
  put_number(&out, answer.digests.size());
  out += ",\"common\":";
  put_number(&out, common);
  std::vector<bool> shown(answer.digests.size(), false);
  for (std::size_t d = 0; d < answer.digests.size(); ++d) shown[d] = answer.digests[d].common;
  for (const holder_file& holder : answer.holders) {
    for (const holder_unit& unit : holder.units) {
      for (const shared_digest& shared : unit.shared) shown[shared.digest] = true;
    }
  }
  out += ",\"digests\":[";
  bool first = true;
  for (std::size_t d = 0; d < answer.digests.size(); ++d) {
    if (!shown[d]) continue;
    const match_digest& digest = answer.digests[d];
    out += first ? "{\"digest\":" : ",{\"digest\":";
    first = false;
    put_number(&out, d);
    out += ",\"md5\":";
    put_hex(&out, std::string_view(reinterpret_cast<const char*>(digest.md5.bytes), 16));
    out += ",\"bytes\":";
    put_number(&out, digest.bytes);
    out += ",\"files\":";
    put_number(&out, digest.files);
    out += ",\"weight\":";
    put_score(&out, digest.weight);
    out += digest.common ? ",\"common\":true" : ",\"common\":false";
    out += ",\"asked\":[";
    for (std::size_t a = 0; a < digest.sections.size(); ++a) {
      const asked_section& section = asked.sections[digest.sections[a]];
      out += a == 0 ? "{\"member\":" : ",{\"member\":";
      if (section.member == 0) {
        out += "null";
      } else {
        append_text(&out, section.member_path);
      }
      out += ",\"member_number\":";
      put_number(&out, section.member);
      out += ",\"number\":";
      put_number(&out, section.number);
      out += ",\"index\":";
      put_number(&out, section.index);
      out += ",\"name\":";
      append_name(&out, section.name);
      out += '}';
    }
    out += "]}";
  }
  out += "],\"matches\":[";
  for (std::size_t h = 0; h < answer.holders.size(); ++h) {
    const holder_file& holder = answer.holders[h];
    out += h == 0 ? "{\"file\":" : ",{\"file\":";
    put_number(&out, static_cast<std::uint64_t>(page.ids[h]));
    out += ",\"path\":";
    append_name(&out, holder.path);
    out += ",\"bytes\":";
    put_number(&out, holder.bytes);
    out += ",\"score\":";
    put_score(&out, holder.score);
    out += holder.identical ? ",\"identical\":true" : ",\"identical\":false";
    out += ",\"units_total\":";
    put_number(&out, page.units_total[h]);
    out += ",\"units\":[";
    for (std::size_t u = 0; u < holder.units.size(); ++u) {
      const holder_unit& unit = holder.units[u];
      out += u == 0 ? "{\"member_number\":" : ",{\"member_number\":";
      put_number(&out, unit.member);
      out += ",\"member\":";
      put_member_of(&out, unit.member, unit.member_path, unit.member_name);
      out += ",\"bytes\":";
      put_number(&out, unit.bytes);
      out += unit.identical ? ",\"identical\":true" : ",\"identical\":false";
      out += ",\"shared\":[";
      for (std::size_t i = 0; i < unit.shared.size(); ++i) {
        const shared_digest& shared = unit.shared[i];
        out += i == 0 ? "{\"digest\":" : ",{\"digest\":";
        put_number(&out, shared.digest);
        out += ",\"found\":[";
        for (std::size_t f = 0; f < shared.found.size(); ++f) {
          out += f == 0 ? "{\"index\":" : ",{\"index\":";
          put_number(&out, shared.found[f].index);
          out += ",\"name\":";
          append_name(&out, shared.found[f].name);
          out += '}';
        }
        out += "]}";
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// A page of the units like one, as similar --json gives them, with the thresholds and the
// asked unit's own fuzzy digests. Whatever similar comes to rank (a section's holders beside
// a whole file's), its holders are written here alone.
std::string similar_json(std::int64_t id, const similar_page& page, const page_span& span) {
  std::string out = "{\"file\":{\"id\":";
  put_number(&out, static_cast<std::uint64_t>(id));
  out += ",\"path\":";
  append_name(&out, page.asked.path);
  out += ",\"member_number\":";
  put_number(&out, page.member);
  out += ",\"member\":";
  put_member_of(&out, page.member, page.member_path, page.member_name);
  out += ",\"tlsh\":";
  append_null_or_text(&out, page.asked.tlsh);
  out += ",\"ssdeep\":";
  append_null_or_text(&out, page.asked.ssdeep);
  out += "},\"max_distance\":";
  put_number(&out, static_cast<std::uint64_t>(page.settings.max_distance));
  out += ",\"min_score\":";
  put_number(&out, static_cast<std::uint64_t>(page.settings.min_score));
  out += ",\"candidates\":";
  put_number(&out, page.candidates.candidates);
  out += ",\"section_candidates\":";
  put_number(&out, page.candidates.section_candidates);
  out += ",\"common_buckets\":";
  put_number(&out, page.candidates.common_buckets);
  out += ',';
  put_page(&out, span, page.total);
  out += ",\"similar\":[";
  for (std::size_t i = 0; i < page.holders.size(); ++i) {
    const similar_holder& holder = page.holders[i];
    out += i == 0 ? "{\"file\":" : ",{\"file\":";
    put_number(&out, static_cast<std::uint64_t>(page.ids[i]));
    out += ",\"member_number\":";
    put_number(&out, holder.member);
    out += ',';
    append_similar_fields(&out, page.asked, holder);
    out += '}';
  }
  out += "]}";
  return out;
}

// A path's parts between its slashes: "/file/3/member/2" is {"file", "3", "member", "2"}.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// A row id or member number: 1 to 18 decimal digits.
bool parse_id(std::string_view text, std::int64_t* id) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *id = value;
  return true;
}

// The page asked for by ?page=N&size=M, with the defaults and bounds above. False for a value
// that is not a number in range.
bool parse_span(MHD_Connection* connection, page_span* span) {
  std::int64_t page = 0;
  std::int64_t size = static_cast<std::int64_t>(default_page_size);
  const char* page_text = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "page");
  const char* size_text = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "size");
  if (page_text != nullptr &&
      (!parse_id(page_text, &page) || page > static_cast<std::int64_t>(largest_page))) {
    return false;
  }
  if (size_text != nullptr && (!parse_id(size_text, &size) || size == 0)) return false;
  span->limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), largest_page_size);
  span->offset = static_cast<std::uint64_t>(page) * span->limit;
  return true;
}

answer failed_query(const reader& one, const std::string& problem) {
  if (one.interrupted) {
    return json_error(MHD_HTTP_SERVICE_UNAVAILABLE, "the query ran past its time");
  }
  return json_error(MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot read the index: " + problem);
}

// The JSON view at `parts` (after "api").
answer api_answer(server* state, MHD_Connection* connection,
                  const std::vector<std::string_view>& parts) {
  page_span span;
  if (!parse_span(connection, &span)) {
    return json_error(MHD_HTTP_BAD_REQUEST, "page and size are whole numbers");
  }
  held_reader held(state);
  sqlite3* db = held.held->db.get();
  std::string problem;
  answer reply;
  const std::size_t count = parts.size();
  std::int64_t id = 0;
  std::int64_t member = 0;
  if (count == 2 && parts[1] == "stats") {
    index_counts counts;
    if (!read_counts(db, &counts, &problem)) return failed_query(*held.held, problem);
    reply.body = counts_json(counts);
    return reply;
  }
  const bool search = count == 2 && parts[1] == "search";
  const char* digest_text =
      search ? MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "digest") : nullptr;
  // An identifier searched for: ?imphash=HEX (rich, authentihash) or /api/identifier/KIND/HEX.
  const identifier_kind_name* identifier = nullptr;
  std::string_view identifier_text;
  for (const identifier_kind_name& kind : searched_identifiers) {
    const char* given =
        search ? MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, kind.column)
               : nullptr;
    if (given != nullptr || (count == 4 && parts[1] == "identifier" && parts[2] == kind.column)) {
      identifier = &kind;
      identifier_text = given != nullptr ? std::string_view(given) : parts[3];
    }
  }
  if (identifier != nullptr && digest_text == nullptr) {
    std::string value;
    if (identifier_text.size() != identifier->digits || !parse_digest(identifier_text, &value)) {
      return json_error(MHD_HTTP_BAD_REQUEST, std::string(identifier->column) + " takes " +
                                                  std::to_string(identifier->digits) +
                                                  " hexadecimal digits");
    }
    const std::string hex = hex_of(value);
    std::vector<holder_line> holders;
    std::uint64_t total = 0;
    if (!read_identified(db, identifier->column, hex, span, &holders, &total, &problem)) {
      return failed_query(*held.held, problem);
    }
    reply.body = holders_json(identifier->column, hex, holders, span, total);
    return reply;
  }
  if ((count == 2 && parts[1] == "files") || (search && digest_text == nullptr)) {
    const char* prefix = "";
    if (search) {
      prefix = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "path");
      if (prefix == nullptr) {
        return json_error(MHD_HTTP_BAD_REQUEST,
                          "search takes path=PREFIX, digest=HEX, imphash=HEX, rich=HEX or "
                          "authentihash=HEX");
      }
    }
    std::vector<file_line> files;
    std::uint64_t total = 0;
    if (!read_files(db, prefix, span, &files, &total, &problem))
      return failed_query(*held.held, problem);
    reply.body = files_json(files, span, total);
    return reply;
  }
  if (search || (count == 3 && parts[1] == "digest")) {
    std::string digest;
    if (!parse_digest(search ? std::string_view(digest_text) : parts[2], &digest)) {
      return json_error(MHD_HTTP_BAD_REQUEST,
                        "a digest is 32 hexadecimal digits (MD5) or 64 (SHA-256)");
    }
    std::vector<holder_line> holders;
    std::uint64_t total = 0;
    if (!read_holders(db, digest, span, &holders, &total, &problem)) {
      return failed_query(*held.held, problem);
    }
    reply.body = holders_json(nullptr, digest, holders, span, total);
    return reply;
  }
  const bool similar = (count == 3 || (count == 5 && parts[3] == "member")) &&
                       parts[1] == "similar" && parse_id(parts[2], &id) &&
                       (count == 3 || parse_id(parts[4], &member));
  if (similar) {
    similar_page page;
    switch (read_similar(db, id, static_cast<std::uint64_t>(member), span, &page, &problem)) {
      case view_status::found:
        reply.body = similar_json(id, page, span);
        return reply;
      case view_status::missing:
        return json_error(MHD_HTTP_NOT_FOUND, "no such file or member in the index");
      case view_status::failed:
        return failed_query(*held.held, problem);
    }
  }
  const bool file = (count == 3 || (count == 5 && parts[3] == "member")) && parts[1] == "file" &&
                    parse_id(parts[2], &id) && (count == 3 || parse_id(parts[4], &member));
  if (file) {
    unit_view view;
    switch (read_unit(db, id, static_cast<std::uint64_t>(member), span, &view, &problem)) {
      case view_status::found:
        reply.body = unit_json(view, span);
        return reply;
      case view_status::missing:
        return json_error(MHD_HTTP_NOT_FOUND, "no such file or member in the index");
      case view_status::failed:
        return failed_query(*held.held, problem);
    }
  }
  if (count == 3 && parts[1] == "matches" && parse_id(parts[2], &id)) {
    // Ranking holds every match in memory: a file whose digests many sections share ranks
    // alone, one at a time, and past the bound not at all.
    std::uint64_t shared = 0;
    if (!count_shared_sections(db, static_cast<std::int64_t>(id), most_shared_sections + 1, &shared,
                               &problem)) {
      return failed_query(*held.held, problem);
    }
    if (shared > most_shared_sections) {
      return json_error(MHD_HTTP_SERVICE_UNAVAILABLE,
                        "more than " + std::to_string(most_shared_sections) +
                            " sections share this file's digests: too many to rank here; "
                            "vaskol-index match ranks them");
    }
    std::unique_lock<std::mutex> alone(state->heavy, std::defer_lock);
    if (shared > light_shared_sections) alone.lock();
    match_page page;
    const view_status status = read_matches(db, id, span, &page, &problem);
    if (status == view_status::found) reply.body = matches_json(id, page, span);
    if (alone.owns_lock()) {
      // The heavy ranking's memory goes back to the system, not to this thread's arena, where
      // the next heavy one, on another thread, would not find it.
      page = {};
      malloc_trim(0);
    }
    switch (status) {
      case view_status::found:
        return reply;
      case view_status::missing:
        return json_error(MHD_HTTP_NOT_FOUND, "no such file in the index");
      case view_status::failed:
        return failed_query(*held.held, problem);
    }
  }
  return json_error(MHD_HTTP_NOT_FOUND, "no such view");
}

// Whether `parts` names one of the page's views, which the page's one document shows.
bool is_page_view(const std::vector<std::string_view>& parts) {
  std::int64_t id = 0;
  std::string digest;
  const std::size_t count = parts.size();
  if (count == 0) return true;
  if (count == 1) return parts[0] == "search";
  if (count == 2 && parts[0] == "digest") return parse_digest(parts[1], &digest);
  if (count == 3 && parts[0] == "identifier") {
    for (const identifier_kind_name& kind : searched_identifiers) {
      if (parts[1] == kind.column)
        return parts[2].size() == kind.digits && parse_digest(parts[2], &digest);
    }
    return false;
  }
  if (count == 2 && (parts[0] == "file" || parts[0] == "matches" || parts[0] == "similar")) {
    return parse_id(parts[1], &id);
  }
  return count == 4 && (parts[0] == "file" || parts[0] == "similar") && parse_id(parts[1], &id) &&
         parts[2] == "member" && parse_id(parts[3], &id);
}

answer fixed_answer(const char* type, const unsigned char* bytes, std::size_t size) {
  answer reply;
  reply.type = type;
  reply.fixed = bytes;
  reply.fixed_size = size;
  return reply;
}

// Whether the request's Host header names this server as the browser reached it: a page of
// another name that resolves to the loopback address (DNS rebinding) gets nothing.
bool host_allowed(const server& state, MHD_Connection* connection) {
  // One Host header, or none counts: with two, another reader could take the other one.
  int hosts = 0;
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* count, enum MHD_ValueKind, const char* key, const char*) {
        if (strcasecmp(key, "Host") == 0) ++*static_cast<int*>(count);
        return MHD_YES;
      },
      &hosts);
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  if (host == nullptr || hosts != 1) return false;
  const std::string_view given = host;
  for (const std::string& allowed : state.hosts) {
    if (given.size() != allowed.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < given.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(given[i])) == allowed[i];
    }
    if (same) return true;
  }
  return false;
}

answer route(server* state, MHD_Connection* connection, std::string_view method,
             std::string_view url) {
  if (method != "GET" && method != "HEAD") {
    answer reply = text_answer(MHD_HTTP_METHOD_NOT_ALLOWED, "GET and HEAD only\n");
    reply.allow = "GET, HEAD";
    return reply;
  }
  if (!host_allowed(*state, connection)) {
    return text_answer(MHD_HTTP_MISDIRECTED_REQUEST, "this server answers to its own address\n");
  }
  if (state->connections.load() > busy_connections) {
    return text_answer(MHD_HTTP_SERVICE_UNAVAILABLE, "busy: try again\n");
  }
  if (url.empty() || url[0] != '/') return text_answer(MHD_HTTP_NOT_FOUND, "not found\n");
  if (url == "/static/app.js") {
    return fixed_answer("text/javascript", page_app_js, sizeof page_app_js);
  }
  if (url == "/static/app.css") return fixed_answer("text/css", page_app_css, sizeof page_app_css);
  if (url == "/static/icon.svg" || url == "/favicon.ico") {
    return fixed_answer("image/svg+xml", page_icon_svg, sizeof page_icon_svg);
  }
  const std::vector<std::string_view> parts = parts_of(url);
  if (!parts.empty() && parts[0] == "api") {
    const std::uint64_t started = now_microseconds();
    answer reply = api_answer(state, connection, parts);
    const std::uint64_t spent = now_microseconds() - started;
    reply.timing =
        "view;dur=" + std::to_string(spent / 1000) + "." + std::to_string(spent % 1000 / 100);
    return reply;
  }
  if (is_page_view(parts)) {
    return fixed_answer("text/html", page_index_html, sizeof page_index_html);
  }
  return text_answer(MHD_HTTP_NOT_FOUND, "not found\n");
}

enum MHD_Result handle_request(void* context, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/,
                               const char* /*upload_data*/, std::size_t* upload_data_size,
                               void** request_state) {
  static int begun;
  server* state = static_cast<server*>(context);
  const std::string_view verb = method;
  if (*request_state == nullptr) {
    *request_state = &begun;
    // A method refused, or a body, which no request here takes, is answered at once, before
    // a byte of the body is read; the connection then closes.
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    const bool body =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr ||
        (length != nullptr && std::string_view(length) != "0");
    if (verb != "GET" && verb != "HEAD") {
      return send_answer(connection, route(state, connection, verb, url));
    }
    if (body) return send_answer(connection, text_answer(MHD_HTTP_BAD_REQUEST, "no body here\n"));
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  return send_answer(connection, route(state, connection, verb, url));
}

void count_connection(void* context, MHD_Connection* /*connection*/, void** /*socket_state*/,
                      enum MHD_ConnectionNotificationCode code) {
  server& state = *static_cast<server*>(context);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    ++state.connections;
  } else {
    --state.connections;
  }
}

// The options of serve.
struct serve_options {
  std::string address = "127.0.0.1";
  unsigned port = 0;
  bool help = false;
};

int serve_usage(const std::string& problem) {
  std::fprintf(stderr, "vaskol-index: %s\nTry 'vaskol-index --help' for more.\n", problem.c_str());
  return 2;
}

bool parse_serve_options(int argc, char** argv, int first, serve_options* options,
                         std::string* problem) {
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      options->help = true;
    } else if (argument.starts_with("--port=")) {
      std::int64_t port = 0;
      if (!parse_id(argument.substr(7), &port) || port > 65535) {
        *problem = "option --port takes a port number from 0 to 65535, not '" +
                   printable_name(argument.substr(7)) + "'";
        return false;
      }
      options->port = static_cast<unsigned>(port);
    } else if (argument.starts_with("--address=")) {
      options->address = argument.substr(10);
    } else {
      *problem = "serve takes --port=N and --address=A, not '" + printable_name(argument) + "'";
      return false;
    }
  }
  return true;
}

// A socket listening on `address` (an IPv4 or IPv6 address, not a name) and `port` (0: one
// the system chooses); -1, with `*problem`, when the address is none or the socket cannot be
// made. `*shown` gets the address as a URL writes it, `*bound` the port.
int listen_on(const std::string& address, unsigned port, std::string* shown, unsigned* bound,
              bool* v6, std::string* problem) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  std::string bare = address;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto* v4addr = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6addr = reinterpret_cast<sockaddr_in6*>(&storage);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, bare.c_str(), &v4addr->sin_addr) == 1) {
    v4addr->sin_family = AF_INET;
    v4addr->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4addr;
    inet_ntop(AF_INET, &v4addr->sin_addr, text, sizeof text);
    *shown = text;
    *v6 = false;
  } else if (inet_pton(AF_INET6, bare.c_str(), &v6addr->sin6_addr) == 1) {
    v6addr->sin6_family = AF_INET6;
    v6addr->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6addr;
    inet_ntop(AF_INET6, &v6addr->sin6_addr, text, sizeof text);
    *shown = std::string("[") + text + "]";
    *v6 = true;
  } else {
    *problem = "'" + printable_name(address) + "' is no IPv4 or IPv6 address";
    return -1;
  }
  const int listening = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    *problem = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (*v6) setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (bind(listening, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      listen(listening, 128) != 0) {
    *problem =
        "cannot listen on " + *shown + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(listening);
    return -1;
  }
  socklen_t got = sizeof storage;
  getsockname(listening, reinterpret_cast<sockaddr*>(&storage), &got);
  *bound = ntohs(*v6 ? v6addr->sin6_port : v4addr->sin_port);
  return listening;
}

}  // namespace

int run_serve(const std::string& db_path, int argc, char** argv, int first) {
  serve_options options;
  std::string problem;
  if (!parse_serve_options(argc, argv, first, &options, &problem)) return serve_usage(problem);
  if (options.help) {
    std::fputs(
        "Usage: vaskol-index DB serve [--port=N] [--address=127.0.0.1]\n"
        "serves a read-only page over DB, and its views as JSON under /api/, on the loopback\n"
        "address and a free port unless told; the URL is printed on standard error.\n",
        stdout);
    return 0;
  }
  server state;
  state.readers.resize(pool_threads);
  for (reader& one : state.readers) {
    one.db = open_index(db_path, index_access::read, &problem);
    if (!one.db) {
      std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
      return 3;
    }
    // An index may come from elsewhere: no schema of its may run a function or change the file
    // behind SQLite's back, and no value read may exceed what a page could show.
    sqlite3_db_config(one.db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(one.db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(one.db.get(), SQLITE_LIMIT_LENGTH, 16 * 1024 * 1024);
    // A smaller page cache than add's, since each thread has one: the system's cache of the
    // file is shared by all of them.
    sqlite3_exec(one.db.get(), "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
    sqlite3_progress_handler(one.db.get(), 1000, past_deadline, &one);
    // A first read opens the database's -wal and -shm files, which stay open after the sandbox
    // closes the file system.
    one.deadline_ms = now_milliseconds() + query_milliseconds;
    index_counts counts;
    if (!read_counts(one.db.get(), &counts, &problem)) {
      std::fprintf(stderr, "vaskol-index: cannot read %s: %s\n", printable_name(db_path).c_str(),
                   problem.c_str());
      return 3;
    }
    state.idle.push_back(&one);
  }
  std::string shown;
  unsigned port = 0;
  bool v6 = false;
  const int listening = listen_on(options.address, options.port, &shown, &port, &v6, &problem);
  if (listening < 0) {
    if (problem.starts_with("'")) return serve_usage(problem);
    std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
    return 4;
  }
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) state.hosts.push_back(name + suffix);
  std::string own = shown;
  for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  state.hosts.push_back(own + suffix);
  if (port == 80) {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) state.hosts.push_back(name);
    state.hosts.push_back(own);
  }
  if (shown != "127.0.0.1") {
    std::fprintf(stderr,
                 "vaskol-index: listening on %s as asked, not on 127.0.0.1: whoever can reach "
                 "that address can read the index's page\n",
                 shown.c_str());
  }
  // Confined before any thread starts: from here the process opens the database's own files
  // alone (the readers' connections, with the -wal and -shm that its first read left), runs no
  // program and makes no socket.
  std::vector<std::string> database_files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat status;
    const std::string path = db_path + suffix;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      database_files.push_back(path);
    }
  }
  const sandbox_layers wanted;
  const sandbox_layers entered = enter_server_sandbox(database_files);
  const std::string missing = missing_sandbox_layers(wanted, entered);
  if (!missing.empty() && sandbox_required()) {
    std::fprintf(stderr, "vaskol-index: no sandbox: %s\n", missing.c_str());
    return 4;
  }
  // SIGINT and SIGTERM are taken by sigwait below, on this thread alone: the server's threads
  // start with them blocked.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // A browser that goes away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // Requests are parsed strictly (HTTP/1.1 without a Host, bare line feeds and the like are
  // refused by libmicrohttpd itself), so that nothing between could read them otherwise.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
      nullptr, handle_request, &state, MHD_OPTION_LISTEN_SOCKET, listening,
      MHD_OPTION_THREAD_POOL_SIZE, pool_threads, MHD_OPTION_CONNECTION_LIMIT, most_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      request_memory, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION,
      count_connection, &state, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fputs("vaskol-index: the HTTP server did not start\n", stderr);
    return 4;
  }
  std::fprintf(stderr, "vaskol-index: serving %s on http://%s%s/\n",
               printable_name(db_path).c_str(), shown.c_str(), suffix.c_str());
  std::fflush(stderr);
  int signal_number = 0;
  while (sigwait(&stopping, &signal_number) != 0) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
