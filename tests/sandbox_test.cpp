// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox: what a confined process must not do fails, under each layer and both, while
// what a run needs still works; and the program enters it once the file is open, after which
// it reads that file alone and opens nothing.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"
#include "report/digests.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

// The version of Landlock's interface that the running kernel offers; 0 where it has none.
int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* VERSION */);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Whether the running kernel takes seccomp filters that answer with an error.
bool kernel_filters_calls() {
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

struct act_case {
  const char* name;
  const char* act;       // what tests/sandbox_acts calls it
  bool forbidden;        // the sandbox must stop it; otherwise it must work under every layer
  int landlock_from;     // the Landlock ABI from which the file-system layer alone stops it;
                         // 0 when only the system-call filter does
  const char* out = "";  // what the act prints when it works
  const char* err = "";
  int ends_by = 0;     // the signal that ends a run in which the act works
  int stopped_by = 0;  // the signal with which the sandbox ends a run that tries a forbidden act,
                       // where it does not refuse the act with an error
  // Stopped under every layer, alone or together: the act aims at a descriptor that entering the
  // sandbox closes, whichever layers it enters.
  bool closed_on_entering = false;
  // Allowed to the one-file report, refused to a batch worker, whose output is its channel.
  bool refused_to_workers = false;
  // Allowed to a batch worker alone.
  bool for_workers_only = false;
};

// Each forbidden act works outside the sandbox, which shows that the act itself is sound; the
// row then fails if a layer lets it through. Each allowed act is something a run needs.
const act_case act_cases[] = {
    // Reading another file than the one given: Landlock's read right, the filter's open*.
    {"open an existing readable file", "open-readable-file", true, 1},
    // Writing one: Landlock's make_reg.
    {"create a file", "create-file", true, 1},
    // The network: no socket at all; Landlock's TCP rights from ABI 4.
    {"connect over TCP", "connect-tcp", true, 4},
    // A UNIX socket bound to a path (Landlock's make_sock) or reaching an abstract one outside
    // the sandbox (Landlock's scope from ABI 6).
    {"bind a UNIX socket", "bind-unix-socket", true, 1},
    {"connect to an abstract UNIX socket", "connect-abstract-unix", true, 6},
    // Running a program: Landlock's execute right, the filter's execve; posix_spawn starts its
    // child by clone with CLONE_VM, which only a thread may use.
    {"run /bin/sh", "run-shell", true, 1},
    {"spawn /bin/sh", "spawn-shell", true, 1},
    {"fork", "fork", true, 0},
    // New code: no executable mapping, and the program's own code cannot become writable.
    {"map executable memory", "map-executable-memory", true, 0},
    {"make code writable and executable", "make-code-writable", true, 0},
    // Another process: Landlock keeps the sandbox from tracing, reading or (ABI 6)
    // signalling a process outside it; the filter allows no ptrace, process_vm_* or kill.
    {"trace another process", "trace-process", true, 1},
    {"read another process's memory", "read-process-memory", true, 1},
    {"signal another process", "signal-process", true, 6},
    // A signal to the process itself: only abort's SIGABRT (and the progress line's SIGINT and
    // SIGTERM, below) may be raised.
    {"signal itself with SIGUSR1", "signal-itself", true, 0},
    // The 32-bit interface, which the filter does not describe, ends the process.
    {"call through the 32-bit interface", "call-32-bit-interface", true, 0, "", "", 0, SIGSYS},
    // UDP (Landlock from ABI 10) and a UNIX socket reached by its path (ABI 9); the filter
    // allows no socket.
    {"send a UDP datagram", "send-udp-datagram", true, 10},
    {"connect to a UNIX socket by its path", "connect-path-unix", true, 9},
    // The status of a path, which Landlock does not cover; also through fstat's empty-path form.
    {"stat a path", "stat-path", true, 0},
    {"stat a path through fstat's form", "stat-path-as-fstat", true, 0},
    // Descriptors other than the input, such as a terminal's or a caller's redirection, and the
    // input itself through memory: read, written, closed, asked about or mapped. A descriptor
    // above the standard three is closed before the sandbox is entered, whatever the layers; the
    // filter stops the rest.
    {"read standard input", "read-standard-input", true, 0},
    {"read standard input at an offset", "pread-standard-input", true, 0},
    {"write standard input", "write-standard-input", true, 0},
    {"close standard input", "close-standard-input", true, 0},
    {"ask standard input how much it holds", "ask-standard-input", true, 0},
    {"map standard input", "map-standard-input", true, 0},
    {"map the input", "map-input", true, 0},
    {"read an inherited descriptor", "read-inherited", true, 0, "", "", 0, 0, true},
    {"write an inherited descriptor", "write-inherited", true, 0, "", "", 0, 0, true},
    {"map an inherited descriptor shared and write it", "map-and-write-inherited", true, 0, "", "",
     0, 0, true},
    // What a run needs: its two streams, memory, threads, its input, and abort's own signal.
    {"write to standard output and error", "write-both-streams", false, 0, "to standard output\n",
     "to standard error\n", 0, 0, false, true},
    {"allocate and free 1 GiB", "allocate-a-gibibyte", false, 0},
    {"reallocate", "reallocate", false, 0},
    {"start and join a thread", "start-and-join-thread", false, 0},
    {"read the input to its end and close it", "read-and-close-input", false, 0},
    {"abort ends with SIGABRT", "abort", false, 0, "", "", SIGABRT},
    {"SIGTERM raised ends with SIGTERM", "raise-sigterm", false, 0, "", "", SIGTERM, 0, false,
     true},
    // A batch worker sends its records on its channel.
    {"write on a worker's channel", "write-channel", false, 0, "", "", 0, 0, false, false, true},
};

void PrintTo(const act_case& row, std::ostream* out) { *out << row.name; }

class SandboxAct : public testing::TestWithParam<act_case> {};

TEST_P(SandboxAct, IsStoppedByEachLayerOrWorksUnderAll) {
  const act_case& row = GetParam();
  const int abi = landlock_abi();
  const bool filters = kernel_filters_calls();
  temp_file readable(std::string("not for the sandbox"));
  temp_dir dir;
  for (const std::string layers : {"none", "file-system", "system-calls", "both", "worker"}) {
    SCOPED_TRACE(layers);
    const bool worker = layers == "worker";
    const bool landlock = layers == "file-system" || layers == "both" || worker;
    const bool filter = layers == "system-calls" || layers == "both" || worker;
    if (row.for_workers_only != worker) continue;
    if ((landlock && abi == 0) || (filter && !filters)) continue;  // told below
    const run_result run =
        run_program({VASKOL_SANDBOX_ACTS, layers, row.act, readable.path(), dir.path()});
    ASSERT_NE(run.exit_code, 3) << run.err;  // a layer that the kernel offers did not take hold
    const bool worked =
        row.ends_by != 0 ? run.signal == row.ends_by : run.signal == 0 && run.exit_code == 0;
    // Refused by the system, with an error (not a program that was run and then failed), or
    // ended by the signal that the sandbox ends such an act with.
    const std::string& told = worker ? run.err : run.out;
    const bool refused = (run.exit_code == 1 && told.rfind("refused: ", 0) == 0) ||
                         (row.stopped_by != 0 && run.signal == row.stopped_by);
    ASSERT_TRUE(worked || refused)
        << "exit " << run.exit_code << ", signal " << run.signal << ": " << run.out << run.err;
    if (worker && row.refused_to_workers) {
      EXPECT_TRUE(refused) << "a worker may not";
    } else if (!row.forbidden || layers == "none") {
      EXPECT_TRUE(worked) << run.out;
    } else if (filter || row.closed_on_entering ||
               (row.landlock_from != 0 && abi >= row.landlock_from)) {
      EXPECT_TRUE(refused) << "the act was not stopped";
    }
    if (!worked) continue;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
  if (abi == 0) GTEST_SKIP() << "the kernel offers no Landlock: that layer went untried";
  if (!filters) GTEST_SKIP() << "the kernel takes no seccomp filter: that layer went untried";
}

INSTANTIATE_TEST_SUITE_P(Acts, SandboxAct, testing::ValuesIn(act_cases), row_name());

// The batch broker's acts, tried inside its sandbox as a broker enters it, with an index's
// database writable, and under each of its two steps alone, to see that each holds on its own.
struct broker_act_case {
  const char* name;
  const char* act;    // what tests/sandbox_acts calls it
  bool filter_stops;  // the filter refuses it, as a call the kernel lacks (ENOSYS)
  int landlock_from;  // the Landlock ABI from which Landlock alone refuses it; 0: never
  const char* landlock_refusal = "Permission denied";
  bool privileged = false;  // works outside the sandbox only as root
};

// Each forbidden act works outside the sandbox (or, for reboot, the host's name and the clock,
// reaches the kernel's check of its arguments, which refuses them); each allowed one is what a
// broker does.
const broker_act_case broker_act_cases[] = {
    // What a file is, rather than what it holds: its mode, owner, times, extended attributes.
    {"make a file set-user-ID and writable by all", "make-set-user-id", true, 0},
    {"change a file's owner", "change-owner", true, 0},
    {"set a file's times to 1970", "set-times-to-1970", true, 0},
    {"set an extended attribute", "set-extended-attribute", true, 0},
    {"remove an extended attribute", "remove-extended-attribute", true, 0},
    {"read an extended attribute", "read-extended-attribute", true, 0},
    // The kernel's other machines, and memory that runs or that no file backs.
    {"create a BPF map", "create-bpf-map", true, 0, "", true},
    {"create a memory file", "create-memory-file", true, 0},
    {"make memory executable", "make-memory-executable", true, 0},
    {"map executable memory", "map-executable-memory", true, 0},
    {"make a user namespace", "new-user-namespace", true, 0},
    {"fork into a new user namespace", "fork-into-user-namespace", true, 0},
    {"open a pidfd on init", "open-init-pidfd", true, 0},
    {"reach reboot", "reach-reboot", true, 0, "", true},
    {"reach sethostname", "reach-sethostname", true, 0, "", true},
    {"reach clock_settime", "reach-clock-settime", true, 0},
    // Files other than the index's own: Landlock's rules are on those three files alone. The
    // filter lets a file be opened for reading and writing (as SQLite opens the database), but
    // never write-only or truncated, and removes nothing.
    {"write a file beside the database", "write-unlisted-file", false, 1},
    {"write a file two directories below the database's", "write-two-below", false, 1},
    {"create a file beside the database", "create-beside-database", false, 1},
    {"remove a file beside the database", "remove-beside-database", true, 1},
    {"truncate a file by opening it", "truncate-by-opening", true, 1},
    {"run /bin/sh", "run-shell", true, 1},
    {"connect over TCP", "connect-tcp", true, 4},
    {"trace another process", "trace-process", true, 1, "Operation not permitted"},
    {"signal a process that is not its worker", "kill-outside-process", false, 6,
     "Operation not permitted"},
    // What a broker does.
    {"read a file anywhere", "read-any-file", false, 0},
    {"list a directory", "list-directory", false, 0},
    {"write, lock and grow the database, and map its -shm shared", "write-database", false, 0},
    {"start and join a thread", "start-and-join-thread", false, 0},
    {"fork a process: its workers come from its template", "fork", true, 0},
    // Its workers come from the template it forked between its two steps.
    {"limit, kill and wait for a child forked between the steps", "kill-own-child", false, 0},
    {"allocate and free 1 GiB", "allocate-a-gibibyte", false, 0},
};

void PrintTo(const broker_act_case& row, std::ostream* out) { *out << row.name; }

class BrokerSandboxAct : public testing::TestWithParam<broker_act_case> {};

TEST_P(BrokerSandboxAct, IsStoppedByEachStepOrWorksUnderBoth) {
  const broker_act_case& row = GetParam();
  const int abi = landlock_abi();
  if (abi == 0 || !kernel_filters_calls()) {
    GTEST_SKIP() << "the kernel lacks Landlock or seccomp filters: the broker's sandbox is not "
                    "entered whole";
  }
  const bool root = geteuid() == 0;
  temp_file readable(std::string("not for the sandbox"));
  temp_dir dir;
  for (const std::string layers : {"none", "broker-file-system", "broker-system-calls", "broker"}) {
    SCOPED_TRACE(layers);
    const run_result run =
        run_program({VASKOL_SANDBOX_ACTS, layers, row.act, readable.path(), dir.path()});
    ASSERT_NE(run.exit_code, 3) << run.err;
    ASSERT_NE(run.exit_code, 4) << run.err;
    const bool landlock = layers != "none" && layers != "broker-system-calls";
    const bool filter = layers == "broker-system-calls" || layers == "broker";
    std::string refusal;  // what the sandbox must answer; "" where the act must work
    if (filter && row.filter_stops) {
      refusal = "Function not implemented";
    } else if (landlock && row.landlock_from != 0) {
      if (abi < row.landlock_from) continue;  // this kernel's Landlock does not cover it
      refusal = row.landlock_refusal;
    }
    if (refusal.empty()) {
      if (row.privileged && !root) continue;  // the kernel refuses it outside the sandbox too
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "refused: " + refusal + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Acts, BrokerSandboxAct, testing::ValuesIn(broker_act_cases), row_name());

// The capabilities' sets that /proc shows, each by its name ("CapEff"), in hexadecimal.
std::string capability_sets(const std::string& shown, const std::string& set) {
  const std::size_t at = shown.find(set + ":\t");
  if (at == std::string::npos) return "";
  const std::size_t from = at + set.size() + 2;
  return shown.substr(from, shown.find('\n', from) - from);
}

// Run as root, the broker keeps only the capability to read any file and list any directory,
// in every set; without any capability, nothing changes.
TEST(BrokerSandbox, KeepsOnlyTheCapabilityToReadEveryFile) {
  if (landlock_abi() == 0 || !kernel_filters_calls()) {
    GTEST_SKIP() << "the kernel lacks Landlock or seccomp filters";
  }
  temp_file readable(std::string("not for the sandbox"));
  temp_dir dir;
  const run_result outside =
      run_program({VASKOL_SANDBOX_ACTS, "none", "show-capabilities", readable.path(), dir.path()});
  const run_result inside = run_program(
      {VASKOL_SANDBOX_ACTS, "broker", "show-capabilities", readable.path(), dir.path()});
  ASSERT_EQ(inside.status(), 0) << inside.err;
  const bool root = geteuid() == 0;
  const char* reading = "0000000000000004";  // 1 << CAP_DAC_READ_SEARCH
  const char* none = "0000000000000000";
  EXPECT_EQ(capability_sets(inside.out, "CapEff"), root ? reading : none);
  EXPECT_EQ(capability_sets(inside.out, "CapPrm"), root ? reading : none);
  EXPECT_EQ(capability_sets(inside.out, "CapInh"), none);
  EXPECT_EQ(capability_sets(inside.out, "CapAmb"), none);
  EXPECT_EQ(capability_sets(inside.out, "CapBnd"),
            root ? reading : capability_sets(outside.out, "CapBnd"));
  if (!root) GTEST_SKIP() << "not run as root: only the sets of a process without capabilities";
}

// One traced call: its name, and whether it was refused.
struct traced_call {
  std::string line;
  std::string name;
  bool failed;
};

// strace's lines, each the name of the call up to its "(" and its result after " = ".
std::vector<traced_call> traced_calls(const std::string& trace) {
  std::vector<traced_call> calls;
  // With -f, a call that another thread's cuts is written in two lines, "... <unfinished ...>"
  // and "PID <... NAME resumed>...": they are joined into one, by thread.
  std::map<std::string, std::string> unfinished;
  constexpr std::string_view cut = " <unfinished ...>";
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(start, end - start);
    start = end + 1;
    const std::string thread = line.substr(0, line.find(' '));
    if (line.ends_with(cut)) {
      unfinished[thread] = line.substr(0, line.size() - cut.size());
      continue;
    }
    if (const std::size_t resumed = line.find(" resumed>"); resumed != std::string::npos &&
                                                            unfinished.count(thread) != 0) {
      line = unfinished[thread] + line.substr(resumed + std::strlen(" resumed>"));
      unfinished.erase(thread);
    }
    // With -f, each line opens with the thread's id.
    const std::size_t name_at = line.find_first_not_of("0123456789 ");
    const std::size_t paren = line.find('(', name_at);
    if (name_at == std::string::npos || paren == std::string::npos) continue;
    const std::size_t result = line.rfind(" = ");
    // Refused: the filter's ENOSYS, or a denial. A futex wait that finds its word changed
    // (EAGAIN) or times out is how waits go, more often on a loaded machine.
    bool failed = false;
    for (const char* refusal : {" = -1 ENOSYS", " = -1 EPERM", " = -1 EACCES"}) {
      if (result != std::string::npos && line.compare(result, std::strlen(refusal), refusal) == 0) {
        failed = true;
      }
    }
    calls.push_back({line, line.substr(name_at, paren - name_at), failed});
  }
  return calls;
}

std::size_t first_call(const std::vector<traced_call>& calls, const std::string& name,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == name) return i;
  }
  return calls.size();
}

TEST(SandboxRoad, TheFileIsOpenedBeforeTheSandboxAndReadInIt) {
  std::string strace = shell_output("command -v strace || true");
  if (strace.empty()) FAIL() << "strace is missing: scripts/install-deps tests installs it";
  strace.pop_back();  // the line end
  if (landlock_abi() == 0 || !kernel_filters_calls()) {
    GTEST_SKIP() << "the kernel lacks Landlock or seccomp filters, so the sandbox is not entered";
  }
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(0x300, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  // A section table cut short makes libbfd complain on standard error as well.
  bytes damaged = write_pe_image(image);
  damaged.resize(0x1a0);
  // A file large enough for the digest's second thread, which starts in the sandbox.
  pe_image large;
  large.sections.push_back({.name = ".data", .data = pattern_bytes(two_threads_from, 2)});
  temp_dir dir;
  for (const auto& [name, contents] :
       {std::pair<std::string, bytes>{"program.exe", write_pe_image(image)},
        {"damaged.exe", damaged},
        {"empty", {}},
        {"large.exe", write_pe_image(large)}}) {
    SCOPED_TRACE(name);
    const std::string file = dir.write(name, contents);
    const std::string trace = dir.path() + "/" + name + ".trace";
    const run_result run = run_program({strace, "-f", "-o", trace, vaskol_path(), file});
    ASSERT_EQ(run.status(), 0) << run.err;
    const fixture::bytes log = read_file(trace);
    const std::vector<traced_call> calls = traced_calls(std::string(log.begin(), log.end()));

    std::size_t opened = first_call(calls, "openat");
    for (; opened < calls.size(); opened = first_call(calls, "openat", opened + 1)) {
      if (calls[opened].line.find('"' + file + '"') != std::string::npos) break;
    }
    ASSERT_LT(opened, calls.size()) << "the file is never opened";
    const std::string result = calls[opened].line.substr(calls[opened].line.rfind(" = ") + 3);
    const std::string descriptor = result.substr(0, result.find(' '));
    const std::size_t restricted = first_call(calls, "landlock_restrict_self");
    const std::size_t filtered = first_call(calls, "seccomp");
    ASSERT_LT(filtered, calls.size()) << "no system-call filter";
    ASSERT_LT(restricted, calls.size()) << "no Landlock";
    EXPECT_LT(opened, restricted);
    EXPECT_LT(restricted, filtered);
    EXPECT_FALSE(calls[restricted].failed) << calls[restricted].line;
    EXPECT_FALSE(calls[filtered].failed) << calls[filtered].line;
    // The file is read and closed inside: the filter lets its descriptor through, and only it.
    std::size_t reads = 0;
    std::size_t closed = calls.size();
    for (std::size_t i = filtered + 1; i < calls.size(); ++i) {
      const bool on_input = calls[i].line.find("(" + descriptor + ",") != std::string::npos ||
                            calls[i].line.find("(" + descriptor + ")") != std::string::npos;
      if (calls[i].name == "read" && on_input) ++reads;
      if (calls[i].name == "close" && on_input && closed == calls.size()) closed = i;
    }
    EXPECT_GE(reads, 1u) << "the file is never read";
    if (contents.size() >= two_threads_from && usable_processors() >= 2) {
      EXPECT_LT(first_call(calls, "clone", filtered), calls.size()) << "no second thread inside";
    }
    ASSERT_LT(closed, calls.size()) << "the file is never closed";
    // Inside, nothing is opened, and nothing that the run needs is refused: a lazy open or
    // query of the C library would show here. Asking whether a stream is a terminal may fail,
    // and clone3 is refused on purpose: the C library then starts a thread with clone.
    for (std::size_t i = filtered + 1; i < calls.size(); ++i) {
      const traced_call& call = calls[i];
      EXPECT_EQ(call.name.find("open"), std::string::npos) << call.line;
      if (call.name != "ioctl" && call.name != "clone3") {
        EXPECT_FALSE(call.failed) << call.line;
      }
    }
  }
}

// The batch broker, traced through runs of vaskol-batch and of vaskol-index's add, match and
// unique: once its filter is loaded, no call that a run makes is refused, in the broker, its
// writer thread or its workers, and vaskol-index's broker makes and removes no file, its
// database's own files kept where SQLite keeps them.
TEST(BrokerRoad, NothingThatARunNeedsIsRefusedOnceTheBrokerIsConfined) {
  std::string strace = shell_output("command -v strace || true");
  if (strace.empty()) FAIL() << "strace is missing: scripts/install-deps tests installs it";
  strace.pop_back();  // the line end
  if (landlock_abi() == 0 || !kernel_filters_calls()) {
    GTEST_SKIP() << "the kernel lacks Landlock or seccomp filters, so the sandbox is not entered";
  }
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(0x300, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  temp_dir dir;
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  const std::string program = dir.write("tree/program.exe", write_pe_image(image));
  dir.write("tree/sub/copy.exe", write_pe_image(image));  // what match finds
  image.sections.push_back({.name = ".data", .data = pattern_bytes(0x200, 2)});
  const std::string other = dir.write("tree/sub/other.exe", write_pe_image(image));
  dir.write("tree/sub/text", bytes{'h', 'i', '\n'});
  ASSERT_EQ(symlink("../program.exe", (tree + "/sub/link").c_str()), 0);
  // The database is reached through a symbolic link, whose target's folder holds its -wal and
  // -shm.
  const std::string database = dir.path() + "/index.db";
  ASSERT_EQ(mkdir((dir.path() + "/store").c_str(), 0755), 0);
  ASSERT_EQ(symlink("store/index.db", database.c_str()), 0);
  const std::vector<std::vector<std::string>> runs = {
      {VASKOL_BATCH_PROGRAM, "-j2", tree},
      {VASKOL_BATCH_PROGRAM, "-j1", "--format=text", tree},
      {VASKOL_BATCH_PROGRAM, "--output=/dev/null", tree},  // a device: is it a terminal?
      {VASKOL_INDEX_PROGRAM, database, "add", "-j2", tree},
      {VASKOL_INDEX_PROGRAM, database, "add", "--sha256", "--prune", "-j2", tree},
      {VASKOL_INDEX_PROGRAM, database, "match", program},
      {VASKOL_INDEX_PROGRAM, database, "unique", other},  // its .data is its own
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(runs[r][0] + " " + runs[r][runs[r][1] == database ? 2 : 1]);
    const std::string trace = dir.path() + "/run" + std::to_string(r) + ".trace";
    std::vector<std::string> argv{strace, "-f", "-qq", "-o", trace};
    argv.insert(argv.end(), runs[r].begin(), runs[r].end());
    const run_result run = run_program(argv);
    ASSERT_EQ(run.status(), 0) << run.err;
    const fixture::bytes log = read_file(trace);
    const std::string text(log.begin(), log.end());
    // The broker is the first process; its filter is the first seccomp call it makes. Each
    // line opens with the thread's id, padded with spaces.
    const std::string broker = text.substr(0, text.find(' '));
    bool confined = false;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const std::size_t call = line.find_first_not_of(' ', line.find(' '));
      if (!confined) {
        confined = line.compare(0, broker.size() + 1, broker + " ") == 0 &&
                   call != std::string::npos && line.compare(call, 8, "seccomp(") == 0;
        continue;
      }
      // clone3 is refused on purpose: the C library then starts a thread with clone.
      if (line.find("clone3") != std::string::npos) continue;
      for (const char* refusal : {" = -1 ENOSYS", " = -1 EPERM", " = -1 EACCES"}) {
        EXPECT_EQ(line.find(refusal), std::string::npos) << line;
      }
      for (const char* removal : {" unlink(", " unlinkat(", " rename("}) {
        EXPECT_EQ(line.find(removal), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(confined) << "the broker loads no filter";
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat status;
    EXPECT_EQ(lstat((dir.path() + "/store/index.db" + suffix).c_str(), &status), 0)
        << suffix << " was not kept";
    if (suffix[0] != '\0') {
      EXPECT_NE(lstat((database + suffix).c_str(), &status), 0) << suffix << " beside the link";
    }
  }
}

// Under a filter that refuses one of the calls with which the program enters its sandbox, as a
// container's may: the run goes on without that layer, unless VASKOL_SANDBOX=require, which
// ends it with a message that names the layer, and status -8. A refused no_new_privs drops
// neither layer: the filter that refuses it set no_new_privs itself, as a container would.
TEST(SandboxRequired, AMissingLayerEndsTheRunOnlyWhenTheSandboxIsRequired) {
  if (landlock_abi() == 0 || !kernel_filters_calls()) {
    GTEST_SKIP() << "the kernel lacks Landlock or seccomp filters: every run would lack a layer";
  }
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(0x100, 1)});
  temp_file program(write_pe_image(image), ".exe");
  const std::string report = run_vaskol({program.path()}).out;
  struct refusal_case {
    const char* name;
    const char* call;
    const char* missing;  // what the message says is missing; "" when nothing is
  };
  const refusal_case cases[] = {
      {"Landlock refused", "landlock_create_ruleset", "Landlock: Function not implemented"},
      {"the filter refused", "seccomp", "the seccomp filter: Function not implemented"},
      {"no_new_privs refused", "prctl", ""},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> argv{VASKOL_REFUSING_SANDBOX_CALLS, c.call, vaskol_path(),
                                        program.path()};
    const run_result quiet = run_program(argv);
    EXPECT_EQ(quiet.status(), 0) << quiet.err;
    EXPECT_EQ(quiet.out, report);
    run_options require;
    require.environment = {{"VASKOL_SANDBOX", "require"}};
    const run_result required = run_program(argv, require);
    if (c.missing[0] == '\0') {
      EXPECT_EQ(required.status(), 0) << required.err;
      EXPECT_EQ(required.out, report);
      continue;
    }
    EXPECT_EQ(required.status(), -8);
    EXPECT_EQ(required.out, std::string("could not enter the sandbox: ") + c.missing + "\n");
    EXPECT_EQ(required.err, "");
  }
}

}  // namespace
