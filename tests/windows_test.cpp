// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows build under wine, with the Linux build as its oracle: the same report on the
// same files, whether written here, made by clang and lld for other machines, archives of
// every kind, found among the machine's packages or damaged; what is the platform's own
// (wildcards, CR LF line ends, full exit statuses, UTF-8 file names, files over 4 GiB); and
// the zip it ships in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/digests.h"
#include "report/printable.h"
#include "tests/support/archive_files.h"
#include "tests/support/format_files.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using fixture::bytes;

const std::string windows_program = VASKOL_WINDOWS_PROGRAM;
const std::string windows_package = VASKOL_WINDOWS_PACKAGE;
const std::string wine_prefix = VASKOL_WINE_PREFIX;
const std::string wine_session = VASKOL_WINE_SESSION;
const std::string write_sample = VASKOL_WRITE_SAMPLE;
const std::string source_dir = VASKOL_SOURCE_DIR;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string without_cr_lf(const std::string& text) { return replaced(text, "\r\n", "\n"); }
std::string with_cr_lf(const std::string& text) { return replaced(text, "\n", "\r\n"); }

std::string text_of(const bytes& data) { return std::string(data.begin(), data.end()); }

// Runs `argv` with `directory` as its working directory, so that a relative name means the
// same file to both builds and both print it the same.
run_result run_in(const std::string& directory, std::vector<std::string> argv,
                  run_options options = {}) {
  argv.insert(argv.begin(),
              {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", directory});
  return run_program(argv, options);
}

run_result run_on_linux(const std::string& directory, const std::vector<std::string>& args,
                        const run_options& options = {}) {
  std::vector<std::string> argv{vaskol_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(directory, argv, options);
}

// The banner's documentation line names what each platform's package installs beside the
// program: the one line in which the two builds' output differs.
const char* const linux_documentation =
    "Documentation: the vaskol(1) manual page and the README in share/doc/vaskol\n";
const char* const windows_documentation =
    "Documentation: README.txt and vaskol.txt, beside vaskol.exe\n";

// The Linux build's output as the Windows program must print it (but for the line ends):
// the same, with the Windows banner's documentation line where the Linux one's stands.
std::string as_on_windows(std::string linux_out) {
  const std::size_t at = linux_out.find(linux_documentation);
  if (at != std::string::npos) {
    linux_out.replace(at, std::strlen(linux_documentation), windows_documentation);
  }
  return linux_out;
}

// Runs a Windows program under wine, quiet, in the tests' own prefix.
//
// Without address randomisation (setarch -R): Debian's wine64 has no preloader to reserve
// the low addresses that Windows needs before the kernel places the process's heap, which
// it puts at random anywhere in the GiB above wine's loader (0x7d000000). Now and then the
// heap lands where wine maps the shared user data (0x7ffe0000); the program then never
// starts, and wine ends with status 1, no output and, unless quiet, "failed to map the
// shared user data: c0000018". Unrandomised, the heap starts right above the loader.
//
// Under load, wine's own exit, after the program has ended and printed all, now and then
// trips an assertion of the dynamic loader ("Inconsistency detected by ld.so: dl-fini.c")
// and ends with status 127. That is wine's failure, never the program's: such a run is
// made again, at most twice.
run_result run_wine(const std::string& directory, const std::vector<std::string>& argv,
                    run_options options = {}) {
  options.environment.push_back({"WINEPREFIX", wine_prefix});
  options.environment.push_back({"WINEDEBUG", "-all"});
  std::vector<std::string> command{"setarch", "-R", "wine"};
  command.insert(command.end(), argv.begin(), argv.end());
  for (int run = 1;; ++run) {
    const run_result result = run_in(directory, command, options);
    if (run == 3 || result.exit_code != 127 ||
        result.err.find("Inconsistency detected by ld.so: dl-fini.c") == std::string::npos) {
      return result;
    }
    std::fprintf(stderr, "wine failed in its exit, once more: %s\n", result.err.c_str());
  }
}

run_result run_on_windows(const std::string& directory, const std::vector<std::string>& args,
                          const run_options& options = {},
                          const std::string& program = windows_program) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_wine(directory, argv, options);
}

// Why the Windows program cannot be tested here, with what to run about it; empty when it
// can. Starts the shared wine session (tests/wine-session) on the first call.
std::string windows_problem() {
  static const std::string problem = []() -> std::string {
    if (!std::filesystem::is_regular_file(windows_program)) {
      return "no Windows program at " + windows_program +
             ": build it with `make windows` (or run `make check-windows`)";
    }
    if (shell_output("command -v wine || true").empty()) {
      return "wine is missing: run scripts/install-deps windows-tests";
    }
    const run_result session = run_program({wine_session, "start", wine_prefix});
    if (session.exit_code != 0) {
      return "tests/wine-session could not start wine: " + session.err + session.out;
    }
    temp_dir dir;
    const run_result usage = run_on_windows(dir.path(), {});
    if (usage.exit_code != 255 || usage.out.find("Usage: vaskol") == std::string::npos) {
      return "wine cannot run " + windows_program + ": exit code " +
             std::to_string(usage.exit_code) + "\n" + usage.out + usage.err;
    }
    return "";
  }();
  return problem;
}

// Every test here fails, saying what to run, where the Windows program cannot be run.
class UnderWine : public testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = windows_problem();
    if (!problem.empty()) FAIL() << problem;
  }
};

// Where two texts first part, for messages shorter than two whole reports.
std::string first_difference(const std::string& windows, const std::string& linux_side) {
  std::istringstream a(windows);
  std::istringstream b(linux_side);
  std::string line_a;
  std::string line_b;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, line_a));
    const bool more_b = static_cast<bool>(std::getline(b, line_b));
    if (!more_a && !more_b) return "the same lines, but not the same bytes";
    if (!more_a || !more_b || line_a != line_b) {
      return "line " + std::to_string(line) + ":\n  Windows: " + (more_a ? line_a : "(end)") +
             "\n  Linux:   " + (more_b ? line_b : "(end)");
    }
  }
}

// A file to report on: its directory, its name there, and the environment of both runs.
struct subject {
  std::string directory;
  std::string name;
  run_options options = {};
};

// The subject's path and the GNUTARGET that both runs had, for failure messages.
std::string describe(const subject& file) {
  std::string gnutarget = "GNUTARGET unset";
  for (const auto& [name, value] : file.options.environment) {
    if (name == "GNUTARGET") gnutarget = value ? "GNUTARGET=\"" + *value + "\"" : "GNUTARGET unset";
  }
  return file.directory + "/" + file.name + " with " + gnutarget;
}

// libbfd's lines on standard error as the Linux build prints them: it escapes each line that
// libbfd writes while it reads the file (which names the file's own bytes), where the Windows
// build writes them as libbfd does. The program's own lines, escaped alike on both, begin
// "vaskol: " and are left as they are.
std::string as_linux_escapes_them(const std::string& err) {
  std::string escaped;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    escaped += line.starts_with("vaskol: ") ? line : printable_name(line);
    if (end < err.size()) escaped += '\n';
    start = end + 1;
  }
  return escaped;
}

// Both builds report on the subject: the Windows report's standard output with CR LF
// turned into LF must be the Linux one byte for byte, its status the same in the low 8
// bits that wine hands on, and libbfd's diagnostics on standard error the same.
void expect_same_report(const subject& file) {
  SCOPED_TRACE(describe(file));
  const run_result on_linux = run_on_linux(file.directory, {file.name}, file.options);
  const run_result on_windows = run_on_windows(file.directory, {file.name}, file.options);
  const std::string windows_out = without_cr_lf(on_windows.out);
  EXPECT_TRUE(windows_out == on_linux.out) << first_difference(windows_out, on_linux.out);
  EXPECT_EQ(on_windows.exit_code, on_linux.exit_code) << on_windows.out;
  const std::string windows_err = as_linux_escapes_them(without_cr_lf(on_windows.err));
  EXPECT_TRUE(windows_err == on_linux.err) << first_difference(windows_err, on_linux.err);
}

// --- The files -----------------------------------------------------------------------

std::string write(const temp_dir& dir, const std::string& name, const bytes& contents) {
  dir.write(name, contents);
  return name;
}

fixture::pe_section section(const std::string& name, bytes data,
                            std::uint32_t characteristics = fixture::data_section) {
  return {.name = name, .data = std::move(data), .characteristics = characteristics};
}

// Programs and objects of the fixture writer, the sample among them, and files that are
// no object file at all.
std::vector<subject> fixture_files(const temp_dir& dir) {
  using namespace fixture;
  std::vector<subject> files;
  const auto add = [&](const std::string& name, const bytes& contents) {
    files.push_back({dir.path(), write(dir, name, contents)});
  };
  if (run_program({write_sample, dir.path() + "/sample.exe"}).exit_code != 0) {
    throw std::runtime_error("write_sample failed");
  }
  files.push_back({dir.path(), "sample.exe"});

  pe_image long_names;
  long_names.sections = {section(".text", pattern_bytes(0x300, 1), code_section),
                         section(".debug_info_longer_than_eight", pattern_bytes(0x120, 2)),
                         section(".rdata$zzz", version_record(6, 1, 7601, 24545))};
  add("long-names.exe", write_pe_image(long_names));

  pe_image odd_names;
  odd_names.sections = {section(std::string("a\nb\tc\x01", 6), pattern_bytes(0x40, 3)),
                        section("\x7f\xff\xfe", pattern_bytes(0x40, 4)),
                        section("", pattern_bytes(0x40, 5))};
  add("odd-names.exe", write_pe_image(odd_names));

  pe_image sizes;
  sizes.sections = {
      section(".text", pattern_bytes(0x400, 6), code_section),
      {.name = ".bss", .characteristics = bss_section, .virtual_size = 0x12345},
      {.name = ".short", .data = pattern_bytes(0x400, 7), .virtual_size = 0x10},
      {.name = ".past", .data = pattern_bytes(0x40, 8), .raw_size = 0x10000},
      {.name = ".beyond", .raw_size = 0x200, .raw_offset = 0x7ffff000},
  };
  sizes.trailing = pattern_bytes(0x2000, 10);
  const bytes record = version_record(65535, 32768, 0, 1);
  sizes.trailing.insert(sizes.trailing.begin() + 0x1000, record.begin(), record.end());
  add("sizes-and-payload.exe", write_pe_image(sizes));

  pe_image no_sections;
  add("no-sections.exe", write_pe_image(no_sections));

  add("object.obj",
      write_coff_object({section(".text", pattern_bytes(0x80, 11), code_section),
                         section(".data$long_name", pattern_bytes(0x30, 12)),
                         {.name = ".bss", .characteristics = bss_section, .virtual_size = 0x100}}));
  add("empty", {});
  add("one-byte", {0x4d});
  const std::string text = "MZ is not enough\r\nto make a program\n";
  add("text.txt", bytes(text.begin(), text.end()));
  bytes records;
  for (int i = 0; i < 5; ++i) {
    const bytes one = version_record(i, i + 1, 65535 - i, 32767 + i);
    records.insert(records.end(), one.begin(), one.begin() + 16 + i * 3);
  }
  add("records-cut-short.bin", records);
  add("pattern.bin", pattern_bytes(3 * 1048576 + 7, 13));
  // Large enough for the digest's second thread.
  pe_image large;
  large.sections = {section(".text", pattern_bytes(two_threads_from / 2 + 5, 14), code_section),
                    section(".rsrc", version_record(7, 8, 9, 10)),
                    section(".data", pattern_bytes(two_threads_from / 2 + 3, 15))};
  add("large.exe", write_pe_image(large));
  return files;
}

// A small C program for the formats that the format table does not make.
const std::string small_program =
    "int counter = 3; const char text[] = \"hex\";\n"
    "int start(void) { return counter + text[1]; }\n";

// Compiles the small program for `clang_target` in `dir` as `object`.
void compile_small_program(const temp_dir& dir, const std::string& clang_target,
                           const std::string& object) {
  dir.write("small.c", bytes(small_program.begin(), small_program.end()));
  shell_output("cd " + shell_quote(dir.path()) + " && clang --target=" + clang_target +
               " -c small.c -o " + shell_quote(object));
}

// A row's name as a file name: "ARM64 PE image" is ARM64-PE-image.
std::string file_name_of(const format_case& row) {
  std::string name = row.name;
  std::replace(name.begin(), name.end(), ' ', '-');
  return name + (row.kind == layout::pe_image ? ".exe" : ".o");
}

// Objects and programs of other machines and formats: each format's program made by clang
// and lld, x86 ELF objects with S-records and hex files of one and an archive of two, and
// both builds' own programs.
std::vector<subject> other_format_files(const temp_dir& dir) {
  std::vector<subject> files;
  for (const format_case& row : format_cases()) {
    temp_dir scratch;
    const std::string made = build_format_case(row, scratch);
    files.push_back({dir.path(), write(dir, file_name_of(row), read_file(made))});
  }
  for (const char* target : {"x86_64-linux-gnu", "i686-linux-gnu", "x86_64-linux-gnux32"}) {
    const std::string object = std::string("small-") + target + ".o";
    compile_small_program(dir, target, object);
    files.push_back({dir.path(), object});
  }
  for (const char* format : {"srec", "symbolsrec", "ihex", "tekhex", "binary"}) {
    const std::string name = std::string("small.") + format;
    shell_output("cd " + shell_quote(dir.path()) + " && objcopy -O " + format +
                 " -j .text -j .data -j .rodata small-x86_64-linux-gnu.o " + name);
    files.push_back({dir.path(), name});
  }
  shell_output("cd " + shell_quote(dir.path()) +
               " && ar rcs library.a small-x86_64-linux-gnu.o small-i686-linux-gnu.o");
  files.push_back({dir.path(), "library.a"});
  files.push_back({dir.path(), write(dir, "vaskol-linux", read_file(vaskol_path()))});
  files.push_back({dir.path(), write(dir, "vaskol.exe", read_file(windows_program))});
  return files;
}

// The files of the Debian package `package` whose paths contain `part` and end in one of
// `suffixes` (every file when none is given), sorted.
std::vector<std::string> package_files(const std::string& package, const std::string& part,
                                       const std::vector<std::string>& suffixes = {}) {
  std::string listing;
  try {
    listing = shell_output("dpkg -L " + package + " 2>/dev/null");
  } catch (const std::runtime_error&) {
  }
  std::vector<std::string> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) == std::string::npos || !std::filesystem::is_regular_file(line)) continue;
    if (!suffixes.empty() && std::none_of(suffixes.begin(), suffixes.end(),
                                          [&](auto& suffix) { return line.ends_with(suffix); })) {
      continue;
    }
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

subject in_place(const std::string& path) {
  const std::filesystem::path p(path);
  return {p.parent_path().string(), p.filename().string()};
}

// Wine's own programs and libraries, Windows files built with MinGW-w64: every one, in
// shares of about sixty, so that CTest runs the shares side by side.
constexpr int wine_shares = 12;

std::vector<std::string> wine_files() {
  std::vector<std::string> files = package_files("libwine", "-windows/");
  std::vector<std::string> kept;
  for (const std::string& path : files) {
    const std::string directory = std::filesystem::path(path).parent_path().filename().string();
    if (directory == "x86_64-windows" || directory == "i386-windows") kept.push_back(path);
  }
  if (kept.size() < 100) {
    throw std::runtime_error("dpkg -L libwine lists " + std::to_string(kept.size()) +
                             " Windows files: install wine (scripts/install-deps windows-tests)");
  }
  return kept;
}

std::vector<subject> wine_share(const temp_dir&, int share) {
  const std::vector<std::string> files = wine_files();
  std::vector<subject> chosen;
  for (std::size_t i = static_cast<std::size_t>(share); i < files.size(); i += wine_shares) {
    chosen.push_back(in_place(files[i]));
  }
  return chosen;
}

const std::vector<std::string> launcher_names = {"t32.exe", "t64.exe",     "w32.exe",
                                                 "w64.exe", "t64-arm.exe", "w64-arm.exe"};

std::vector<std::string> launchers() {
  const std::vector<std::string> found = python_launchers(launcher_names);
  if (found.size() != launcher_names.size()) {
    throw std::runtime_error(
        "python3 finds " + std::to_string(found.size()) +
        " of distlib's six launcher stubs (t32.exe ... w64-arm.exe): install python3-distlib "
        "(scripts/install-deps tests does), or a pip that vendors them");
  }
  return found;
}

std::vector<subject> launcher_files(const temp_dir&) {
  std::vector<subject> files;
  for (const std::string& path : launchers()) files.push_back(in_place(path));
  return files;
}

// The MinGW-w64 i386 runtime's objects, the members of its libmingw32.a, and two of its
// archives, which are no object file themselves.
std::vector<subject> mingw_files(const temp_dir& dir) {
  const std::vector<std::string> objects = mingw_runtime_objects();
  if (objects.empty()) {
    throw std::runtime_error(
        "no MinGW-w64 i386 runtime objects: install mingw-w64-i686-dev "
        "(scripts/install-deps tests does)");
  }
  std::vector<subject> files;
  for (const std::string& path : objects) files.push_back(in_place(path));
  const std::vector<std::string> archives = package_files(
      "mingw-w64-i686-dev", "/lib/", {"/libmingw32.a", "/libmoldname.a", "/libkernel32.a"});
  if (archives.size() != 3) throw std::runtime_error("mingw-w64-i686-dev lacks its archives");
  for (const std::string& path : archives) files.push_back(in_place(path));
  const std::string members = dir.path() + "/members";
  std::filesystem::create_directory(members);
  const auto runtime = std::find_if(archives.begin(), archives.end(), [](const std::string& path) {
    return path.ends_with("/libmingw32.a");
  });
  shell_output("cd " + shell_quote(members) + " && ar x " + shell_quote(*runtime));
  for (const auto& entry : std::filesystem::directory_iterator(members)) {
    files.push_back(in_place(entry.path().string()));
  }
  return files;
}

// --- Damaged copies --------------------------------------------------------------------

std::uint16_t get_u16(const bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
std::uint32_t get_u32(const bytes& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(get_u16(b, at) | get_u16(b, at + 2) << 16)
                            : 0;
}
void set_u16(bytes& b, std::size_t at, std::uint16_t value) {
  if (at + 2 <= b.size()) fixture::put_u16(b, at, value);
}
void set_u32(bytes& b, std::size_t at, std::uint32_t value) {
  if (at + 4 <= b.size()) fixture::put_u32(b, at, value);
}
void set_u64(bytes& b, std::size_t at, std::uint64_t value) {
  set_u32(b, at, static_cast<std::uint32_t>(value));
  set_u32(b, at + 4, static_cast<std::uint32_t>(value >> 32));
}

bytes truncated(const bytes& file, std::size_t size) {
  return bytes(file.begin(),
               file.begin() + static_cast<std::ptrdiff_t>(std::min(size, file.size())));
}

struct damage {
  std::string name;
  bytes contents;
};

// Cuts and byte flips that suit any file: cut to half, to all but its last byte, to 64
// bytes; and a dozen copies with six bytes of the first KiB flipped, chosen by a fixed
// pseudo-random sequence.
std::vector<damage> generic_damage(const bytes& file) {
  std::vector<damage> copies = {{"cut-to-half", truncated(file, file.size() / 2)},
                                {"cut-by-one", truncated(file, file.size() - 1)},
                                {"cut-to-64", truncated(file, 64)}};
  std::uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1103515245u + 12345u; };
  const std::size_t span = std::min<std::size_t>(file.size(), 1024);
  for (int copy = 0; copy < 12; ++copy) {
    bytes flipped = file;
    for (int i = 0; i < 6; ++i) {
      const std::size_t at = (next() >> 8) % span;
      flipped[at] ^= static_cast<unsigned char>(1 + (next() >> 16) % 255);
    }
    copies.push_back({"flipped-" + std::to_string(copy), flipped});
  }
  return copies;
}

// The COFF header and section table, at `coff` in a PE image or at 0 in an object.
std::vector<damage> coff_damage(const bytes& file, std::size_t coff) {
  const std::uint16_t sections = get_u16(file, coff + 2);
  const std::size_t table = coff + 20 + get_u16(file, coff + 16);
  const std::size_t last = table + 40 * (sections == 0 ? 0 : sections - 1u);
  std::vector<damage> copies;
  const auto edit = [&](const std::string& name, auto change) {
    bytes copy = file;
    change(copy);
    copies.push_back({name, std::move(copy)});
  };
  for (const std::uint16_t machine : {0x0000, 0xffff, 0x014c, 0x8664, 0xaa64, 0x01c4}) {
    edit("machine-" + std::to_string(machine), [&](bytes& b) { set_u16(b, coff, machine); });
  }
  edit("no-sections", [&](bytes& b) { set_u16(b, coff + 2, 0); });
  edit("65535-sections", [&](bytes& b) { set_u16(b, coff + 2, 0xffff); });
  edit("one-more-section", [&](bytes& b) { set_u16(b, coff + 2, sections + 1); });
  edit("symbols-past-the-end", [&](bytes& b) {
    set_u32(b, coff + 8, static_cast<std::uint32_t>(b.size() - 4));
    set_u32(b, coff + 12, 0x7fffffff);
  });
  edit("symbol-table-at-4-gib", [&](bytes& b) { set_u32(b, coff + 8, 0xfffffff0); });
  edit("optional-header-0", [&](bytes& b) { set_u16(b, coff + 16, 0); });
  edit("optional-header-65535", [&](bytes& b) { set_u16(b, coff + 16, 0xffff); });
  edit("first-raw-data-at-4-gib", [&](bytes& b) { set_u32(b, table + 20, 0xfffffe00); });
  edit("first-raw-size-4-gib", [&](bytes& b) { set_u32(b, table + 16, 0xffffffff); });
  edit("first-virtual-size-4-gib", [&](bytes& b) { set_u32(b, table + 8, 0xffffffff); });
  edit("first-virtual-size-0", [&](bytes& b) { set_u32(b, table + 8, 0); });
  edit("first-relocations-everywhere", [&](bytes& b) {
    set_u32(b, table + 24, 0xfffffff0);
    set_u16(b, table + 32, 0xffff);
  });
  edit("first-name-in-no-string-table", [&](bytes& b) {
    const char name[8] = {'/', '9', '9', '9', '9', '9', '9', '9'};
    std::copy(name, name + 8, b.begin() + static_cast<std::ptrdiff_t>(table));
  });
  edit("first-name-of-control-bytes", [&](bytes& b) {
    const char name[8] = {'\n', '\r', '\t', 1, 0x7f, '\\', 'x', 0};
    std::copy(name, name + 8, b.begin() + static_cast<std::ptrdiff_t>(table));
  });
  edit("last-runs-past-the-end", [&](bytes& b) {
    set_u32(b, last + 20, static_cast<std::uint32_t>(b.size() - 16));
    set_u32(b, last + 16, 0x100000);
  });
  edit("no-characteristics", [&](bytes& b) {
    for (std::size_t i = 0; i < sections; ++i) set_u32(b, table + 40 * i + 36, 0);
  });
  copies.push_back({"cut-in-the-section-table", truncated(file, table + 40 * (sections / 2) + 17)});
  copies.push_back({"cut-after-the-section-table", truncated(file, table + 40 * sections)});
  copies.push_back({"cut-in-the-first-raw-data", truncated(file, get_u32(file, table + 20) + 1)});
  return copies;
}

// A PE image: the DOS header's pointer, the signature and the optional header, then the
// COFF header and section table.
std::vector<damage> pe_damage(const bytes& file) {
  const std::size_t pe = get_u32(file, 0x3c);
  const std::size_t optional = pe + 24;
  const std::uint16_t magic = get_u16(file, optional);
  const std::size_t directories = optional + (magic == 0x20b ? 108 : 92);
  std::vector<damage> copies = coff_damage(file, pe + 4);
  const auto edit = [&](const std::string& name, auto change) {
    bytes copy = file;
    change(copy);
    copies.push_back({name, std::move(copy)});
  };
  edit("pe-pointer-past-the-end",
       [&](bytes& b) { set_u32(b, 0x3c, static_cast<std::uint32_t>(b.size() + 16)); });
  edit("pe-pointer-at-4-gib", [&](bytes& b) { set_u32(b, 0x3c, 0xfffffff0); });
  edit("signature-broken", [&](bytes& b) { b[pe + 1] = 'F'; });
  edit("optional-magic-swapped",
       [&](bytes& b) { set_u16(b, optional, magic == 0x20b ? 0x10b : 0x20b); });
  edit("4-gib-data-directories", [&](bytes& b) { set_u32(b, directories, 0xffffffff); });
  copies.push_back({"cut-to-the-dos-header", truncated(file, 0x40)});
  copies.push_back({"cut-after-the-coff-header", truncated(file, pe + 24)});
  return copies;
}

// A little-endian ELF64 object: the section header table's place, count and string
// table, and the first real section's place and size.
std::vector<damage> elf64_damage(const bytes& file) {
  const std::size_t table = get_u32(file, 0x28);
  std::vector<damage> copies;
  const auto edit = [&](const std::string& name, auto change) {
    bytes copy = file;
    change(copy);
    copies.push_back({name, std::move(copy)});
  };
  edit("section-headers-past-the-end", [&](bytes& b) { set_u64(b, 0x28, b.size() + 64); });
  edit("section-headers-at-16-eib", [&](bytes& b) { set_u64(b, 0x28, 0xfffffffffffff000); });
  edit("section-header-size-1", [&](bytes& b) { set_u16(b, 0x3a, 1); });
  edit("65535-sections", [&](bytes& b) { set_u16(b, 0x3c, 0xffff); });
  edit("no-sections", [&](bytes& b) { set_u16(b, 0x3c, 0); });
  edit("name-table-beyond", [&](bytes& b) { set_u16(b, 0x3e, 0xfffe); });
  edit("class-32", [&](bytes& b) { b[4] = 1; });
  edit("big-endian", [&](bytes& b) { b[5] = 2; });
  edit("machine-0", [&](bytes& b) { set_u16(b, 0x12, 0); });
  edit("first-offset-at-16-eib", [&](bytes& b) { set_u64(b, table + 64 + 0x18, ~0ull); });
  edit("first-size-at-16-eib", [&](bytes& b) { set_u64(b, table + 64 + 0x20, ~0ull); });
  edit("first-name-beyond", [&](bytes& b) { set_u32(b, table + 64, 0xffffff00); });
  copies.push_back({"cut-in-the-section-headers", truncated(file, table + 100)});
  return copies;
}

// A 64-bit Mach-O object: its load commands' count and size, the first one's size.
std::vector<damage> mach_o_damage(const bytes& file) {
  std::vector<damage> copies;
  const auto edit = [&](const std::string& name, auto change) {
    bytes copy = file;
    change(copy);
    copies.push_back({name, std::move(copy)});
  };
  edit("4-gib-commands", [&](bytes& b) { set_u32(b, 16, 0xffffffff); });
  edit("commands-of-4-gib", [&](bytes& b) { set_u32(b, 20, 0xffffffff); });
  edit("first-command-size-0", [&](bytes& b) { set_u32(b, 36, 0); });
  edit("first-command-size-4-gib", [&](bytes& b) { set_u32(b, 36, 0xfffffff8); });
  edit("cpu-type-0", [&](bytes& b) { set_u32(b, 4, 0); });
  copies.push_back({"cut-in-the-commands", truncated(file, 32 + get_u32(file, 20) / 2)});
  return copies;
}

enum class kind { pe_image, coff_object, elf64_object, mach_o_object };

std::vector<subject> damaged_copies(const temp_dir& dir, const std::string& stem, const bytes& file,
                                    kind format) {
  std::vector<damage> copies = generic_damage(file);
  std::vector<damage> specific;
  switch (format) {
    case kind::pe_image:
      specific = pe_damage(file);
      break;
    case kind::coff_object:
      specific = coff_damage(file, 0);
      break;
    case kind::elf64_object:
      specific = elf64_damage(file);
      break;
    case kind::mach_o_object:
      specific = mach_o_damage(file);
      break;
  }
  copies.insert(copies.end(), specific.begin(), specific.end());
  std::vector<subject> files;
  for (const damage& copy : copies) {
    files.push_back({dir.path(), write(dir, stem + "-" + copy.name, copy.contents)});
  }
  return files;
}

std::string wine_program(const std::string& name) {
  for (const std::string& path : wine_files()) {
    if (path.ends_with("/x86_64-windows/" + name)) return path;
  }
  throw std::runtime_error("wine has no " + name +
                           ": install wine (scripts/install-deps windows-tests)");
}

std::string launcher(const std::string& name) {
  for (const std::string& path : launchers()) {
    if (path.ends_with("/" + name)) return path;
  }
  throw std::runtime_error("no launcher " + name);
}

std::string mingw_object(const std::string& name) {
  for (const std::string& path : mingw_runtime_objects()) {
    if (path.ends_with("/" + name)) return path;
  }
  throw std::runtime_error("no MinGW-w64 object " + name + ": install mingw-w64-i686-dev");
}

// The format table's object for `clang_target`, or the small program's.
bytes made_object(const std::string& clang_target) {
  temp_dir scratch;
  for (const format_case& row : format_cases()) {
    if (row.clang_target == clang_target && row.kind != layout::pe_image) {
      return read_file(build_format_case(row, scratch));
    }
  }
  compile_small_program(scratch, clang_target, "small.o");
  return read_file(scratch.path() + "/small.o");
}

std::vector<subject> damaged_wine_program(const temp_dir& dir) {
  return damaged_copies(dir, "notepad", read_file(wine_program("notepad.exe")), kind::pe_image);
}
std::vector<subject> damaged_i386_launcher(const temp_dir& dir) {
  return damaged_copies(dir, "t32", read_file(launcher("t32.exe")), kind::pe_image);
}
std::vector<subject> damaged_arm64_launcher(const temp_dir& dir) {
  return damaged_copies(dir, "w64-arm", read_file(launcher("w64-arm.exe")), kind::pe_image);
}
std::vector<subject> damaged_coff_object(const temp_dir& dir) {
  return damaged_copies(dir, "crt2", read_file(mingw_object("crt2.o")), kind::coff_object);
}
std::vector<subject> damaged_elf_object(const temp_dir& dir) {
  return damaged_copies(dir, "elf", made_object("aarch64-linux-gnu"), kind::elf64_object);
}
std::vector<subject> damaged_mach_o_object(const temp_dir& dir) {
  return damaged_copies(dir, "mach-o", made_object("arm64-apple-darwin"), kind::mach_o_object);
}
std::vector<subject> damaged_fixture_program(const temp_dir& dir) {
  if (run_program({write_sample, dir.path() + "/sample.exe"}).exit_code != 0) {
    throw std::runtime_error("write_sample failed");
  }
  return damaged_copies(dir, "sample", read_file(dir.path() + "/sample.exe"), kind::pe_image);
}

// Archives of every kind as the tools make them, and MinGW-w64's real libraries.
std::vector<subject> archive_files(const temp_dir& dir) {
  std::vector<subject> files;
  for (const made_archive& archive : made_archives()) {
    temp_dir scratch;
    std::string name = archive.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    files.push_back({dir.path(), write(dir, name, read_file(archive.make(scratch)))});
  }
  const std::vector<std::string> libraries = mingw_libraries({"libkernel32.a", "libmingwex.a"});
  if (libraries.size() != 4) {
    throw std::runtime_error(
        "MinGW-w64's x86-64 and i386 libraries: install "
        "g++-mingw-w64-x86-64-win32 and mingw-w64-i686-dev");
  }
  for (const std::string& path : libraries) files.push_back(in_place(path));
  return files;
}

// An ar archive's fields: its first member's header (name, size, end marker) broken, the
// second one's size past the end, and cuts in the second header and data.
std::vector<damage> ar_damage(const bytes& file) {
  constexpr std::size_t first = 8;  // after "!<arch>\n"
  const auto size_at = [&](std::size_t header) {
    return std::stoull(std::string(file.begin() + header + 48, file.begin() + header + 58));
  };
  const std::size_t second = first + 60 + size_at(first) + size_at(first) % 2;
  std::vector<damage> copies;
  const auto edit = [&](const std::string& name, std::size_t at, const std::string& text) {
    bytes copy = file;
    std::copy(text.begin(), text.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    copies.push_back({name, std::move(copy)});
  };
  edit("first-name-past-the-name-table", first, "/99999          ");
  edit("first-size-no-number", first + 48, "size      ");
  edit("first-size-past-the-end", first + 48, "9999999999");
  edit("first-end-marker-broken", first + 58, "!!");
  edit("second-size-past-the-end", second + 48, "999999    ");
  edit("second-size-0", second + 48, "0         ");
  copies.push_back({"cut-in-the-second-header", truncated(file, second + 30)});
  copies.push_back({"cut-in-the-second-data", truncated(file, second + 70)});
  return copies;
}

// Damaged copies of an ELF library, a Windows library and a universal static library:
// cut and flipped, and an ar archive's fields broken.
std::vector<subject> damaged_archives(const temp_dir& dir) {
  std::vector<subject> files;
  for (const made_archive& archive : made_archives()) {
    const std::string name = archive.name;
    if (name != "ELF objects, a text file and odd names" &&
        name != "Windows library of objects and short imports" &&
        name != "universal static library") {
      continue;
    }
    temp_dir scratch;
    const bytes file = read_file(archive.make(scratch));
    std::vector<damage> copies = generic_damage(file);
    if (file[0] == '!') {
      const std::vector<damage> fields = ar_damage(file);
      copies.insert(copies.end(), fields.begin(), fields.end());
    }
    const std::string stem = name.substr(0, name.find(' '));
    for (const damage& copy : copies) {
      files.push_back({dir.path(), write(dir, stem + "-" + copy.name, copy.contents)});
    }
  }
  return files;
}

// Formats chosen through GNUTARGET, by target name and by configuration triplet, and the
// names libbfd lacks, which fail the open (status -6); and a name that is no file (-2).
std::vector<subject> chosen_target_files(const temp_dir& dir) {
  if (run_program({write_sample, dir.path() + "/sample.exe"}).exit_code != 0) {
    throw std::runtime_error("write_sample failed");
  }
  const subject sample{dir.path(), "sample.exe"};
  const subject wine_dll = in_place(wine_program("kernel32.dll"));
  const subject elf{dir.path(), write(dir, "elf.o", made_object("x86_64-linux-gnu"))};
  std::vector<subject> files;
  for (const char* target :
       {"default", "binary", "pei-i386", "pe-i386", "i686-pc-mingw32", "pei-x86-64",
        "x86_64-w64-mingw32", "elf64-x86-64", "srec", "ihex", "tekhex", "no-such-target", ""}) {
    for (const subject& file : {sample, wine_dll, elf}) {
      subject chosen = file;
      chosen.options.environment = {{"GNUTARGET", target}};
      files.push_back(chosen);
    }
  }
  files.push_back({dir.path(), "no such file.exe"});
  return files;
}

struct file_group {
  const char* name;
  std::vector<subject> (*make)(const temp_dir&, int);
  int part = 0;
};

template <std::vector<subject> (*make)(const temp_dir&)>
std::vector<subject> whole(const temp_dir& dir, int) {
  return make(dir);
}

void PrintTo(const file_group& group, std::ostream* out) { *out << group.name; }

const file_group kGroups[] = {
    {"fixture programs", whole<fixture_files>},
    {"other formats", whole<other_format_files>},
    {"wine files 0", wine_share, 0},
    {"wine files 1", wine_share, 1},
    {"wine files 2", wine_share, 2},
    {"wine files 3", wine_share, 3},
    {"wine files 4", wine_share, 4},
    {"wine files 5", wine_share, 5},
    {"wine files 6", wine_share, 6},
    {"wine files 7", wine_share, 7},
    {"wine files 8", wine_share, 8},
    {"wine files 9", wine_share, 9},
    {"wine files 10", wine_share, 10},
    {"wine files 11", wine_share, 11},
    {"distlib launchers", whole<launcher_files>},
    {"MinGW runtime objects", whole<mingw_files>},
    {"damaged wine program", whole<damaged_wine_program>},
    {"damaged i386 launcher", whole<damaged_i386_launcher>},
    {"damaged ARM64 launcher", whole<damaged_arm64_launcher>},
    {"damaged COFF object", whole<damaged_coff_object>},
    {"damaged ELF object", whole<damaged_elf_object>},
    {"damaged Mach-O object", whole<damaged_mach_o_object>},
    {"damaged fixture program", whole<damaged_fixture_program>},
    {"chosen targets", whole<chosen_target_files>},
    {"archives", whole<archive_files>},
    {"damaged archives", whole<damaged_archives>},
};
static_assert(std::size(kGroups) == 12 + 14, "one group per share of wine's files");

class SameReport : public UnderWine, public testing::WithParamInterface<file_group> {};

TEST_P(SameReport, AsTheLinuxBuild) {
  // The Linux build is the oracle: on every file of the group, the Windows build must
  // print the same report (CR LF turned into LF), end with the same status (low 8 bits)
  // and leave the same libbfd diagnostics.
  const file_group& group = GetParam();
  temp_dir dir;
  const std::vector<subject> files = group.make(dir, group.part);
  ASSERT_FALSE(files.empty());
  for (const subject& file : files) expect_same_report(file);
}

INSTANTIATE_TEST_SUITE_P(Files, SameReport, testing::ValuesIn(kGroups), row_name());

// --- What is the platform's own ---------------------------------------------------------

void write_sample_to(const std::string& path) {
  ASSERT_EQ(run_program({write_sample, path}).exit_code, 0);
}

TEST_F(UnderWine, TheCRuntimeExpandsWildcards) {
  // "*.exe" matching one file reports on that file; two matches are two arguments, so the
  // banner and usage (status -1); no match leaves the pattern as typed, which names no
  // file (status -2). The Linux build, given what the expansion must give, is the oracle.
  struct expansion {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> linux_args;
    int status;
  };
  const expansion cases[] = {
      {"one match", {"only.exe", "other.dll"}, {"only.exe"}, 0},
      {"two matches", {"first.exe", "second.exe"}, {"first.exe", "second.exe"}, -1},
      {"no match", {"other.dll"}, {"*.exe"}, -2},
  };
  for (const expansion& row : cases) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    for (const std::string& file : row.files) write_sample_to(dir.path() + "/" + file);
    const run_result on_linux = run_on_linux(dir.path(), row.linux_args);
    const run_result on_windows = run_on_windows(dir.path(), {"*.exe"});
    EXPECT_EQ(without_cr_lf(on_windows.out), as_on_windows(on_linux.out));
    EXPECT_EQ(on_windows.exit_code, on_linux.exit_code);
    EXPECT_EQ(on_linux.status(), row.status);
  }
}

TEST_F(UnderWine, EveryLineEndsInCrLf) {
  // Standard output is in text mode: every "\n" the program writes comes out as CR LF, in
  // a report, the banner and usage and a message alike; the raw bytes are the Linux
  // output with each LF made CR LF.
  temp_dir dir;
  write_sample_to(dir.path() + "/sample.exe");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sample.exe"}, std::vector<std::string>{},
        std::vector<std::string>{"missing.exe"}}) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0]);
    const run_result on_windows = run_on_windows(dir.path(), args);
    ASSERT_FALSE(on_windows.out.empty());
    EXPECT_EQ(on_windows.out, with_cr_lf(as_on_windows(run_on_linux(dir.path(), args).out)));
  }
}

TEST_F(UnderWine, ExitStatusesKeepTheirFullValues) {
  // wine hands Linux only the low 8 bits; Windows itself keeps the whole value, as cmd's
  // %ERRORLEVEL% shows: -1 for usage, -2 for a missing file, -3 for a directory (which the
  // C runtime will not open), -6 for a target libbfd lacks, 0 for a report.
  temp_dir dir;
  write_sample_to(dir.path() + "/sample.exe");
  std::filesystem::copy_file(windows_program, dir.path() + "/vaskol.exe");
  std::filesystem::create_directory(dir.path() + "/folder");
  const std::string batch =
      "@echo off\r\n"
      "vaskol.exe > nul\r\n"
      "echo usage %ERRORLEVEL%\r\n"
      "vaskol.exe missing.exe > nul\r\n"
      "echo missing %ERRORLEVEL%\r\n"
      "vaskol.exe folder > nul\r\n"
      "echo folder %ERRORLEVEL%\r\n"
      "set GNUTARGET=no-such-target\r\n"
      "vaskol.exe sample.exe > nul\r\n"
      "echo target %ERRORLEVEL%\r\n"
      "set GNUTARGET=\r\n"
      "vaskol.exe sample.exe > nul\r\n"
      "echo report %ERRORLEVEL%\r\n";
  dir.write("statuses.cmd", bytes(batch.begin(), batch.end()));
  const run_result run = run_wine(dir.path(), {"cmd", "/c", "statuses.cmd"});
  EXPECT_EQ(without_cr_lf(run.out), "usage -1\nmissing -2\nfolder -3\ntarget -6\nreport 0\n")
      << run.err;
}

TEST_F(UnderWine, NamesOutsideTheAnsiCodePageOpenAndPrintAsTyped) {
  // The manifest makes UTF-8 the active code page, so names in Cyrillic, accented Latin or
  // Chinese reach the C runtime whole: a present file gets its report, a missing one the -2
  // message and a target libbfd lacks the -6 message, each naming the file as typed, as
  // the Linux build does.
  temp_dir dir;
  for (const std::string name : {"Отчёт.exe", "café-naïve-Ünïcödé.exe", "程序.exe"}) {
    SCOPED_TRACE(name);
    write_sample_to(dir.path() + "/" + name);
    expect_same_report({dir.path(), name});
    const run_result missing = run_on_windows(dir.path(), {"missing " + name});
    EXPECT_EQ(missing.out,
              "could not open file 'missing " + name + "': No such file or directory\r\n");
    EXPECT_EQ(missing.exit_code, 254);
    run_options unknown_target;
    unknown_target.environment = {{"GNUTARGET", "no-such-target"}};
    const run_result unopened = run_on_windows(dir.path(), {name}, unknown_target);
    EXPECT_TRUE(unopened.out.ends_with("\r\ncould not open file '" + name + "'\r\n"))
        << unopened.out;
    EXPECT_EQ(unopened.exit_code, 250);
  }
}

TEST_F(UnderWine, AFileOfMoreThan4GiBIsReportedWhole) {
  // Sparse: 4 GiB + 4 KiB of zeros with a version record 60 bytes before the end. The
  // size, md5sum's digest and the record past 4 GiB need 64-bit sizes throughout; with
  // GNUTARGET=binary libbfd makes the file one section whose length is the st_size that
  // the program's stat callback gave it, so a struct stat laid out otherwise in libbfd, or
  // a size cut to 32 bits, shows in the section line.
  constexpr std::uint64_t size = (std::uint64_t{1} << 32) + 4096;
  temp_dir dir;
  const std::string path = dir.path() + "/large.bin";
  write_sparse_file(path, size, {{size - 60, fixture::version_record(1, 2, 3, 4)}});

  run_options binary;
  binary.environment = {{"GNUTARGET", "binary"}};
  const run_result run = run_on_windows(dir.path(), {"large.bin"}, binary);
  EXPECT_EQ(without_cr_lf(run.out), general_information(size, md5sum_of(path)) +
                                        "Versions:\n"
                                        "\t@ 100000fd0: 1.2.3.4\n"
                                        "\n"
                                        "Sections:\n"
                                        "\t #  name           start     length    MD5\n"
                                        "\t 0  .data          00000000  100001000  "
                                        "d41d8cd98f00b204e9800998ecf8427e\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

// --- The zip -------------------------------------------------------------------------------

TEST_F(UnderWine, TheZipHoldsTheProgramItsDocumentsAndLicences) {
  // What a Windows user unpacks: one folder, vaskol-<version>-win64, holding the program
  // that was built, stripped, with its version record and no DLL to import that Windows
  // lacks; a README for Windows users, the manual page as plain text and the licences of
  // the program and of what is linked in, every text file with CR LF line ends; and the
  // program runs from where it was unpacked. The source tarball lies beside the zip.
  if (!std::filesystem::is_regular_file(windows_package)) {
    FAIL() << "no package at " << windows_package << ": run `make package-windows`";
  }
  temp_dir unpacked;
  shell_output("cd " + shell_quote(unpacked.path()) + " && cmake -E tar xf " +
               shell_quote(windows_package));
  const std::string folder = "vaskol-" VASKOL_VERSION "-win64";
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked.path())) {
    names.insert(std::filesystem::relative(entry.path(), unpacked.path()).string());
  }
  const std::set<std::string> text_files = {"README.txt",    "NEWS.txt",     "vaskol.txt",
                                            "COPYRIGHT.txt", "COPYING.txt",  "COPYING.LIB.txt",
                                            "zlib.txt",      "mingw-w64.txt"};
  std::set<std::string> expected = {folder, folder + "/vaskol.exe"};
  for (const std::string& name : text_files) expected.insert(folder + "/" + name);
  ASSERT_EQ(names, expected);
  const std::string dir = unpacked.path() + "/" + folder;

  // Stripping drops the symbols and debugging sections and moves the rest, whose bytes it
  // keeps: every section left must be one of the built program's, with the same digest
  // (but for uninitialised data, whose digest is over the headers at position 0).
  const std::string unpacked_program = dir + "/vaskol.exe";
  const run_result zipped = run_vaskol({unpacked_program});
  const std::vector<section_row> built = report_sections(run_vaskol({windows_program}).out);
  const std::vector<section_row> kept = report_sections(zipped.out);
  ASSERT_FALSE(kept.empty()) << zipped.out;
  for (const section_row& row : kept) {
    EXPECT_FALSE(row.name.starts_with(".debug")) << row.name;
    EXPECT_TRUE(std::any_of(built.begin(), built.end(),
                            [&](const section_row& original) {
                              return original.name == row.name && original.length == row.length &&
                                     (row.start == 0 || original.md5 == row.md5);
                            }))
        << row.name << " is not the built program's: run `make package-windows`";
  }
  EXPECT_NE(zipped.out.find(": " VASKOL_VERSION ".0\n"), std::string::npos) << zipped.out;

  // It needs no DLL that Windows does not ship: libstdc++ and libgcc are linked in.
  const std::set<std::string> system_dlls = {"kernel32.dll", "msvcrt.dll", "user32.dll",
                                             "advapi32.dll", "ntdll.dll"};
  std::istringstream headers(shell_output("objdump -p " + shell_quote(unpacked_program)));
  int imports = 0;
  for (std::string line; std::getline(headers, line);) {
    const std::size_t at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string dll = line.substr(at + 10);
    std::transform(dll.begin(), dll.end(), dll.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(system_dlls.count(dll), 1u) << "imports " << dll;
    ++imports;
  }
  EXPECT_GT(imports, 0);

  std::map<std::string, std::string> text;
  for (const std::string& name : text_files) {
    SCOPED_TRACE(name);
    const std::string raw = text_of(read_file(dir + "/" + name));
    EXPECT_EQ(raw, with_cr_lf(without_cr_lf(raw))) << "a line ends in a bare LF";
    EXPECT_EQ(raw.find("\r\r"), std::string::npos);
    text[name] = without_cr_lf(raw);
  }
  // A README for Windows users, not the developers' README.
  EXPECT_TRUE(text["README.txt"].starts_with("vaskol " VASKOL_VERSION " for Windows"))
      << text["README.txt"].substr(0, 200);
  for (const char* part :
       {"\nInstalling\n", "\nRunning\n", "\nLibraries and other archives\n",
        "\nDifferences from Linux\n", "\nSource\n", " vaskol-" VASKOL_VERSION ".tar.gz,"}) {
    EXPECT_NE(text["README.txt"].find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text["README.txt"].find("## Layout"), std::string::npos);
  EXPECT_EQ(text["COPYING.txt"], text_of(read_file(source_dir + "/COPYING")));
  EXPECT_EQ(text["NEWS.txt"], text_of(read_file(source_dir + "/NEWS")));
  EXPECT_TRUE(text["vaskol.txt"].starts_with("VASKOL(1)")) << text["vaskol.txt"].substr(0, 200);
  EXPECT_NE(text["vaskol.txt"].find("\nEXIT STATUS\n"), std::string::npos);
  EXPECT_EQ(text["vaskol.txt"].find_first_of("\b\x1b"), std::string::npos)
      << "overstrikes or escape sequences in the manual page";
  EXPECT_NE(text["COPYING.LIB.txt"].find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(text["zlib.txt"].find("Jean-loup Gailly and Mark Adler"), std::string::npos);
  EXPECT_NE(text["mingw-w64.txt"].find("License: ZPL-2.1"), std::string::npos);
  // The notice names every part linked in, with its licence, and the corresponding source:
  // the source tarball, and the exact binutils source, with our patches to it.
  const std::string binutils = shell_output("dpkg-query -W -f='${Version}' binutils-source");
  for (const std::string& line : std::vector<std::string>{
           "License: GPL-3+", "License: LGPL-2.1+", "License: GPL-3+ with GCC-exception-3.1",
           "License: Zlib", "License: ZPL-2.1",
           "Source: the vaskol " VASKOL_VERSION " source tarball, vaskol-" VASKOL_VERSION
           ".tar.gz,",
           " vaskol tarball's cmake/libbfd/patches/ applied:",
           " Debian's source package binutils " + binutils + ", "}) {
    EXPECT_NE(text["COPYRIGHT.txt"].find("\n" + line), std::string::npos) << line;
  }

  // The source tarball lies beside the zip, in a folder of its own.
  const std::string tarball = std::filesystem::path(windows_package).parent_path().string() +
                              "/vaskol-" VASKOL_VERSION ".tar.gz";
  ASSERT_TRUE(std::filesystem::is_regular_file(tarball)) << tarball;
  EXPECT_NE(shell_output("tar -tzf " + shell_quote(tarball))
                .find("\nvaskol-" VASKOL_VERSION "/packaging/windows/make-zip.cmake\n"),
            std::string::npos);

  // The banner names documents that lie beside the program in the folder (the names above).
  const run_result banner = run_on_windows(dir, {}, {}, unpacked_program);
  EXPECT_EQ(
      without_cr_lf(banner.out),
      std::string("vaskol " VASKOL_VERSION " - size, MD5, version records and sections of a file\n"
                  "Copyright (C) 2026 the Vaskol developers\n") +
          windows_documentation + "Usage: vaskol <file.exe>\n");
  write_sample_to(dir + "/sample.exe");
  const run_result report = run_on_windows(dir, {"sample.exe"}, {}, unpacked_program);
  EXPECT_EQ(without_cr_lf(report.out), run_on_linux(dir, {"sample.exe"}).out);
  EXPECT_EQ(report.exit_code, 0);
}

}  // namespace
