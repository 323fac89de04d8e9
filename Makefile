# Two entry points for a new user: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
ARM_BUILD ?= build-arm
MIPS_BUILD ?= build-mips

.PHONY: demo test test-arm arm-tests test-mips mips-tests deps build bench tree-before

deps:
	@sh scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The demo: root and the demo's settings checked before anything else, then
# only what it needs installed (no cross toolchains) and built (the lab's
# programs).
demo:
	@sh scripts/demo.sh --check
	@sh scripts/deps.sh demo
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target qz_lab_programs
	@sh scripts/demo.sh $(BUILD)

# Every test: the plain build, then the unit tests again under ASan/UBSan,
# the thread-sanitized subset, each fuzz target for a bounded time, the
# 32-bit ARM cross build with its unit tests under qemu-user, and the radio
# module's big-endian MIPS tree under qemu-user. Nothing may write into the
# source tree: what git reports afterwards must have been there before the run.
TREE_STATUS = git status --porcelain --untracked-files=all 2>/dev/null || true
test: tree-before build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=address -DQZ_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=thread -DQZ_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target qz_tsan_tests qz_simbin
	@ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600 --no-tests=ignore
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qz_fuzzers qz_simbin
	@ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure -L fuzz
	@$(MAKE) --no-print-directory arm-tests
	@$(MAKE) --no-print-directory mips-tests
	@{ $(TREE_STATUS); } | grep -vxF -f $(BUILD)/tree-before.txt > $(BUILD)/tree-new.txt; \
	if [ -s $(BUILD)/tree-new.txt ]; then echo "the run wrote into the source tree:"; cat $(BUILD)/tree-new.txt; exit 1; fi

tree-before:
	@mkdir -p $(BUILD) && { $(TREE_STATUS); } > $(BUILD)/tree-before.txt

# The 32-bit ARM step alone.
test-arm: deps
	@$(MAKE) --no-print-directory arm-tests

arm-tests:
	@cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=Release -DQZ_BENCH=OFF >/dev/null
	@cmake --build $(ARM_BUILD) -j $(JOBS)
	@ctest --test-dir $(ARM_BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The radio module's big-endian step alone: its libraries and programs and
# the module tests that need no network namespace.
test-mips: deps
	@$(MAKE) --no-print-directory mips-tests

mips-tests:
	@cmake -S . -B $(MIPS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(MIPS_BUILD) -j $(JOBS)
	@ctest --test-dir $(MIPS_BUILD) -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target bench/all
	@sh scripts/bench.sh $(BUILD)
