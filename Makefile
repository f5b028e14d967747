# A doorway to the CMake presets: `make run`, `make test`, `make trace`, `make bench`,
# `make verify`, `make package`, `make lint`, and `make deps`, which installs what a
# preset's checks need.
# PRESET picks the variant: default (g++), clang, sanitize (ASan + UBSan), musl (the program on
# musl), or a Debian architecture: arm64, riscv64, s390x, ppc64el, i386, mips64el (cross g++,
# run under qemu-user).

SHELL := bash
.SHELLFLAGS := -o pipefail -c

PRESET ?= default
BUILD := build/$(PRESET)
SOURCES := $(wildcard src/*.cpp interposer/*.cpp interposer/*.hpp harness/*.cpp harness/*.hpp tests/*.cpp tests/*.hpp trace/*.cpp trace/*.hpp bench/*.cpp bench/*.hpp)

.PHONY: all build run test trace bench verify package lint deps clean

comma := ,
need = $(if $(shell command -v $(1)),,$(error $(1) not found: apt-get install $(2)$(comma) or make deps))
ifneq ($(filter-out deps clean,$(or $(MAKECMDGOALS),all)),)
$(call need,cmake,cmake)
$(call need,ninja,ninja-build)
endif

all: build

$(BUILD)/CMakeCache.txt:
	cmake --preset $(PRESET)

build: $(BUILD)/CMakeCache.txt
	cmake --build --preset $(PRESET)

# What runs the target's binaries in a cross build (nothing for a native one), as CMake has it.
emulator = $(subst ;, ,$(shell sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' $(BUILD)/CMakeCache.txt))

# A cross build's programs need the emulator that its toolchain file names.
no_emulator = $(firstword $(emulator)) not found: apt-get install qemu-user-static$(comma) or make deps PRESET=$(PRESET)
have_emulator = $(if $(emulator),@command -v $(firstword $(emulator)) >/dev/null || { echo "$(no_emulator)" >&2; exit 1; })

run: build
	$(have_emulator)
	@$(emulator) $(BUILD)/sigexit

# Why the build has no tests (GoogleTest missing for the target), as configure said it.
left_out = $(shell sed -n 's/^SIGEXIT_TESTS_LEFT_OUT:INTERNAL=//p' $(BUILD)/CMakeCache.txt)

# CTest lists the tests it skipped; each one's own output says why, and that is shown too.
test: build
	@$(if $(left_out),echo '$(left_out)' >&2; exit 1)
	ctest --preset $(PRESET) | tee $(BUILD)/ctest-output.txt; status=$$?; \
	  bash cmake/skipped.sh $(BUILD)/ctest-output.txt $(BUILD)/Testing/Temporary/LastTest.log; exit $$status

# One run under the tracer: each thread's timeline and the measured hand-offs. ARGS passes
# options: --runs N, --json, --svg FILE.
trace: build
	$(have_emulator)
	@$(emulator) $(BUILD)/trace/sigexit_trace $(ARGS)

# RUNS sets how many runs the benchmark times (20 unless given); ARGS passes more options.
bench: build
	$(BUILD)/bench/sigexit_bench $(if $(RUNS),--runs $(RUNS)) $(ARGS)

# The protocol checked with Spin over every interleaving, traced runs replayed against the
# model, and runs drawn from the model made by the program: the glibc build's (PRESET's) and
# the musl build's. ARGS passes options: --runs N, --simulations N, --variant NAME (a broken
# step: its counterexample), --variant NAME --real (and the variant's program run in it).
verify: build
	@test -f build/musl/CMakeCache.txt || cmake --preset musl
	cmake --build --preset musl
	python3 model/verify.py --tracer $(BUILD)/trace/sigexit_trace $(if $(filter musl,$(PRESET)),,--tracer build/musl/trace/sigexit_trace) $(ARGS)

# A Debian package of the binary and its manual page, in $(BUILD).
package: build
	cmake --build --preset $(PRESET) --target package

lint: build/default/CMakeCache.txt
	clang-format --dry-run --Werror $(SOURCES)
	@# clang-tidy counts the warnings it suppressed in system headers; only findings matter.
	@# One file per clang-tidy, as many at once as there are processors.
	printf '%s\n' $(filter %.cpp,$(SOURCES)) | xargs -P $(shell nproc) -n 1 clang-tidy --quiet -p build/default 2>&1 | \
	  { grep -v ' warnings generated\.$$' || true; }
	@# cppcheck cannot see a table's members being read through GetParam(). It reads no system
	@# header, so it is told which C library to check the program for: glibc, the host's.
	cppcheck -j $(shell nproc) --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ -D__GLIBC__ \
	  --enable=warning,style,performance,portability --library=googletest \
	  --suppress=missingIncludeSystem \
	  --suppress=unmatchedSuppression --suppress='unusedStructMember:tests/*' -I interposer -I harness -I tests -I trace -I bench src interposer harness tests trace bench

# The Debian packages that the checks of PRESET need (one or more presets), with apt-get.
deps:
	bash cmake/deps.sh install $(PRESET)

clean:
	rm -rf build
