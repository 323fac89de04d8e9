# Two entry points for a new user: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
ARM_BUILD ?= build-arm
MIPS_BUILD ?= build-mips

.PHONY: help demo test test-arm arm-tests test-mips mips-tests deps build bench tree-before

help:
	@echo "make demo       as root: builds the lab's programs and runs the demo (a transmitter, a receiver"
	@echo "                and a phone in network namespaces; settings DEMO_RX, DEMO_SIZE, DEMO_FPS,"
	@echo "                DEMO_CODEC, DEMO_SECONDS, DEMO_PORT, DEMO_WAIT: see README.md)"
	@echo "make test       builds the six trees and runs every test (about an hour on two cores)"
	@echo "make test-arm   the 32-bit ARM tree's build and tests alone (qemu-user)"
	@echo "make test-mips  the radio module's big-endian MIPS tree alone (qemu-user)"
	@echo "make build      the plain tree (build/) only"
	@echo "make bench      the benchmarks (some as root)"
	@echo "make deps       installs the Debian packages make test needs"
	@echo "make help       this list"

deps:
	@sh scripts/deps.sh

build: deps
	@$(MAKE) --no-print-directory plain-build

# The demo: root and the demo's settings checked before anything else, then
# the build folder's lock taken (a second demo there stops at once), then
# only what it needs installed (no cross toolchains) and built (the lab's
# programs), all in one script that holds the lock to its end. The build
# runs under it, and it ends the whole of it on Ctrl-C, TERM (make passes
# it on) or a hang-up.
demo:
	@sh scripts/demo.sh --make $(BUILD) $(JOBS)

# Every test: the plain build, then the unit tests again under ASan/UBSan,
# the thread-sanitized subset, each fuzz target for a bounded time, the
# 32-bit ARM cross build with its unit tests under qemu-user, and the radio
# module's big-endian MIPS tree under qemu-user. The trees are built one
# after another and tested one after another, a tree's build running beside
# the tests of the tree before it, at the lowest priority until they are
# over: tests mostly wait on sockets, timers and their programs, and the
# compiler takes what they leave. Each step's output is printed whole when
# it ends; meanwhile a line when the run starts and then every
# PROGRESS_EVERY seconds says which trees build and test and how far
# (scripts/progress.sh; it ends with the run and leaves make's status
# alone). Nothing may write into the source tree: what
# git reports afterwards must have been there before the run. Ctrl-C, TERM
# or a hang-up stops the whole run (scripts/whole_run.sh).
TREE_STATUS = git status --porcelain --untracked-files=all 2>/dev/null || true
TREES = $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ARM_BUILD) $(MIPS_BUILD)
PROGRESS_EVERY ?= 60
test: tree-before deps
	@rm -rf $(addsuffix /progress,$(TREES)); \
	exec sh scripts/whole_run.sh sh -c 'sh scripts/progress.sh every $(PROGRESS_EVERY) $(TREES) & progress=$$!; \
	$(MAKE) --no-print-directory -j 2 --output-sync=target CHAIN=1 plain-tests asan-tests tsan-tests fuzz-tests arm-tests mips-tests; \
	rc=$$?; kill $$progress; wait $$progress; exit $$rc'
	@{ $(TREE_STATUS); } | grep -vxF -f $(BUILD)/tree-before.txt > $(BUILD)/tree-new.txt; \
	if [ -s $(BUILD)/tree-new.txt ]; then echo "the run wrote into the source tree:"; cat $(BUILD)/tree-new.txt; exit 1; fi

tree-before:
	@mkdir -p $(BUILD) && { $(TREE_STATUS); } > $(BUILD)/tree-before.txt

# Most tests wait rather than compute, even under the emulator: at least
# eight run at once, even on a two-core machine. The fuzz targets compute
# for a fixed time and run one a core.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -ge 8 ] || n=8; echo $$n)
CTEST = ctest --output-on-failure --timeout 600
# In the chained run a tree builds while the tree before it is tested: at
# the lowest priority until those tests are over (they leave tests-done in
# their tree), then at the normal priority.
BESIDE = $(if $(CHAIN),sh scripts/build_beside.sh $(1)/tests-done)
TESTS_OVER = rc=$$?; touch $(1)/tests-done; exit $$rc
# A step's output also kept in the tree, where the progress line reads it.
LOG = sh scripts/progress.sh log $(1)/progress/$(2).log

.PHONY: plain-build plain-tests asan-build asan-tests tsan-build tsan-tests fuzz-build fuzz-tests \
	arm-build mips-build

plain-build:
	@$(call LOG,$(BUILD),configure) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@rm -f $(BUILD)/tests-done
	@$(call LOG,$(BUILD),build) cmake --build $(BUILD) -j $(JOBS)
plain-tests: plain-build
	@$(call LOG,$(BUILD),test) $(CTEST) --test-dir $(BUILD) -j $(TEST_JOBS); $(call TESTS_OVER,$(BUILD))

asan-build:
	@$(call LOG,$(ASAN_BUILD),configure) cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=address -DQZ_BENCH=OFF >/dev/null
	@rm -f $(ASAN_BUILD)/tests-done
	@$(call LOG,$(ASAN_BUILD),build) $(call BESIDE,$(BUILD)) cmake --build $(ASAN_BUILD) -j $(JOBS)
asan-tests: asan-build
	@$(call LOG,$(ASAN_BUILD),test) $(CTEST) --test-dir $(ASAN_BUILD) -j $(TEST_JOBS); $(call TESTS_OVER,$(ASAN_BUILD))

tsan-build:
	@$(call LOG,$(TSAN_BUILD),configure) cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=thread -DQZ_BENCH=OFF >/dev/null
	@rm -f $(TSAN_BUILD)/tests-done
	@$(call LOG,$(TSAN_BUILD),build) $(call BESIDE,$(ASAN_BUILD)) cmake --build $(TSAN_BUILD) -j $(JOBS) --target qz_tsan_tests qz_simbin
tsan-tests: tsan-build
	@$(call LOG,$(TSAN_BUILD),test) $(CTEST) --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --no-tests=ignore; $(call TESTS_OVER,$(TSAN_BUILD))

fuzz-build:
	@CC=clang CXX=clang++ $(call LOG,$(FUZZ_BUILD),configure) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON >/dev/null
	@rm -f $(FUZZ_BUILD)/tests-done
	@$(call LOG,$(FUZZ_BUILD),build) $(call BESIDE,$(TSAN_BUILD)) cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qz_fuzzers qz_simbin
fuzz-tests: fuzz-build
	@$(call LOG,$(FUZZ_BUILD),test) $(CTEST) --test-dir $(FUZZ_BUILD) -j $(JOBS) -L fuzz; $(call TESTS_OVER,$(FUZZ_BUILD))

# The chain: builds in this order, tests in the same order, each tree's
# tests after its build and after the tests of the tree before.
ifdef CHAIN
asan-build: plain-build
tsan-build: asan-build
fuzz-build: tsan-build
arm-build: fuzz-build
mips-build: arm-build
asan-tests: plain-tests
tsan-tests: asan-tests
fuzz-tests: tsan-tests
arm-tests: fuzz-tests
mips-tests: arm-tests
endif

# The 32-bit ARM step alone.
test-arm: deps
	@$(MAKE) --no-print-directory arm-tests

arm-build:
	@$(call LOG,$(ARM_BUILD),configure) cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=Release -DQZ_BENCH=OFF >/dev/null
	@rm -f $(ARM_BUILD)/tests-done
	@$(call LOG,$(ARM_BUILD),build) $(call BESIDE,$(FUZZ_BUILD)) cmake --build $(ARM_BUILD) -j $(JOBS)
arm-tests: arm-build
	@$(call LOG,$(ARM_BUILD),test) $(CTEST) --test-dir $(ARM_BUILD) -j $(TEST_JOBS); $(call TESTS_OVER,$(ARM_BUILD))

# The radio module's big-endian step alone: its libraries and programs and
# the module tests that need no network namespace.
test-mips: deps
	@$(MAKE) --no-print-directory mips-tests

mips-build:
	@$(call LOG,$(MIPS_BUILD),configure) cmake -S . -B $(MIPS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(call LOG,$(MIPS_BUILD),build) $(call BESIDE,$(ARM_BUILD)) cmake --build $(MIPS_BUILD) -j $(JOBS)
mips-tests: mips-build
	@$(call LOG,$(MIPS_BUILD),test) $(CTEST) --test-dir $(MIPS_BUILD) -j $(TEST_JOBS)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target bench/all
	@sh scripts/bench.sh $(BUILD)
