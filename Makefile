# SPDX-License-Identifier: GPL-3.0-or-later
# Wraps CMake: `make` builds, `make run FILE=...` reports on a file, `make test` runs every test.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
TEST_FUZZ_SECONDS ?= 20
# The long campaign: the report's target and libbfd's, 30 minutes each on 8 workers, past
# every finding.
FUZZ_LONG_SECONDS ?= 1800
FUZZ_LONG_WORKERS ?= 8
FUZZ_LONG_TARGETS ?= report_fuzz sections_fuzz
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps test-deps with-tests run test check check-sanitize fuzz bench install dist package clean \
  windows package-windows check-windows fuzz-build fuzz-long

# The programs and the sample only; the tests and benchmarks are built by `check` and `bench`.
all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vaskol vaskol-batch vaskol-index write_sample

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

# What building and running need; test-deps adds what the tests and benchmarks need. Each
# target below installs what it needs and no more (scripts/install-deps says what).
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps tests

# Turns the tests and benchmarks on in the release build (libbfd's build is kept).
with-tests: test-deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DVASKOL_TESTS=ON -DVASKOL_BENCHMARKS=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

# With no FILE, reports on a small sample executable written by the build.
run: deps all
ifeq ($(strip $(FILE)),)
	$(BUILD)/write_sample $(BUILD)/sample.exe
	$(BUILD)/vaskol $(BUILD)/sample.exe
else
	$(BUILD)/vaskol "$(FILE)"
endif

# Everything: the tests of the release build, the same tests built with AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows build under wine, and a short run of every
# fuzz target.
test: check check-sanitize check-windows
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

# The release build's tests only (the big-endian check among them), without the Windows
# build's.
check: with-tests
	ctest --test-dir $(BUILD) -LE windows --output-on-failure --no-tests=error -j $(JOBS)

# LeakSanitizer is on in every test's own process; the program turns it off in its sandbox,
# which no ASAN_OPTIONS here may override.
check-sanitize: test-deps
	test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOL_SANITIZE=ON -DVASKOL_TESTS=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS on FUZZ_WORKERS processes, in a clang build with the
# sanitizers, libbfd instrumented as well.
fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# The long campaign; the corpus in $(FUZZ_BUILD)/fuzz-corpus grows from run to run.
fuzz-long: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(FUZZ_LONG_SECONDS) $(FUZZ_LONG_WORKERS) $(FUZZ_LONG_TARGETS)

fuzz-build:
	scripts/install-deps fuzz
	test -f $(FUZZ_BUILD)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKOL_FUZZ=ON -DVASKOL_SANITIZE=ON \
	  -DVASKOL_TESTS=OFF -DVASKOL_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Digest and scan throughput against OpenSSL, the batch records and walk, then the programs
# against their peers, then vaskol-dask on Dask clusters of this machine against vaskol-batch.
bench: with-tests
	$(BUILD)/bench/digest_bench
	$(BUILD)/bench/records_bench
	$(BUILD)/bench/inputs_bench
	BUILD=$(BUILD) bench/compare-programs
	BUILD=$(BUILD) bench/compare-batch
	BUILD=$(BUILD) bench/compare-identifiers
	BUILD=$(BUILD) bench/compare-engines

# Honours DESTDIR for staged installs.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The committed source in $(BUILD): vaskol-<version>.tar.gz, which CMake alone builds. It
# is made from HEAD, and says so when the tree holds changes that it leaves out; in an
# unpacked tarball, which has no git, from the tree as it is, but for its build directories.
dist:
	scripts/install-deps dist
	$(MAKE) $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target dist

# A Debian package in $(BUILD): vaskol_<version>_<arch>.deb.
package:
	scripts/install-deps package
	$(MAKE) all
	cd $(BUILD) && cpack

# The program cross-built for 64-bit Windows with mingw-w64: $(WINDOWS_BUILD)/vaskol.exe.
windows:
	scripts/install-deps windows
	$(MAKE) $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target vaskol

$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  --toolchain cmake/toolchains/windows-x86_64.cmake

# The zip for Windows, and the source tarball to hand out beside it, in $(WINDOWS_BUILD):
# vaskol-<version>-win64.zip and vaskol-<version>.tar.gz.
package-windows:
	scripts/install-deps package-windows
	$(MAKE) windows
	cmake --build $(WINDOWS_BUILD) --target package_windows

# The Windows program and its zip under wine, against the release build (label "windows").
check-windows: package-windows with-tests
	scripts/install-deps windows-tests
	cmake -S . -B $(BUILD) -DVASKOL_WINDOWS_PROGRAM=$(abspath $(WINDOWS_BUILD))/vaskol.exe > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target windows_test
	ctest --test-dir $(BUILD) -L windows --output-on-failure --no-tests=error -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
