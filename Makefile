# Wraps CMake: `make` builds, `make run FILE=...` reports on a file, `make test` runs every test.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps run test bench clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

deps:
	scripts/install-deps

# With no FILE, reports on a small sample executable written by the build.
run: deps all
ifeq ($(strip $(FILE)),)
	$(BUILD)/write_sample $(BUILD)/sample.exe
	$(BUILD)/vaskol $(BUILD)/sample.exe
else
	$(BUILD)/vaskol "$(FILE)"
endif

test: deps all
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Digest and scan throughput against OpenSSL, then the whole program against its peers.
bench: deps all
	$(BUILD)/bench/digest_bench
	BUILD=$(BUILD) bench/compare-programs

clean:
	rm -rf $(BUILD)
