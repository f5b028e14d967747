# A doorway to the CMake presets: `make help` lists what each command does.

SHELL := bash
.SHELLFLAGS := -o pipefail -c

PRESET ?= default
BUILD := build/$(PRESET)
SOURCES := $(wildcard src/*.cpp interposer/*.cpp interposer/*.hpp harness/*.cpp harness/*.hpp tests/*.cpp tests/*.hpp trace/*.cpp trace/*.hpp bench/*.cpp bench/*.hpp)

.PHONY: all help build run check test trace bench verify docs package lint deps clean

# The tools that a command needs, each with the Debian package that brings it (TOOL:PACKAGE),
# checked before the command starts: what is missing is named in one line.
comma := ,
lacking = $(strip $(foreach pair,$(1),$(if $(shell command -v $(firstword $(subst :, ,$(pair)))),,$(pair))))
tools_of = $(foreach pair,$(1),$(firstword $(subst :, ,$(pair))))
packages_of = $(foreach pair,$(1),$(lastword $(subst :, ,$(pair))))
need = $(if $(call lacking,$(1)),$(error $(call tools_of,$(call lacking,$(1))) not found: \
  apt-get install $(call packages_of,$(call lacking,$(1)))$(comma) or make deps))
# make verify ARGS=--help prints the model checker's usage alone: nothing is configured or built.
verify_help := $(filter -h --help,$(ARGS))
ifneq ($(filter-out help deps clean $(if $(verify_help),verify),$(or $(MAKECMDGOALS),all)),)
$(call need,cmake:cmake ninja:ninja-build)
endif
ifneq ($(filter verify test check docs,$(MAKECMDGOALS)),)
$(call need,python3:python3)
endif
ifneq ($(filter $(if $(verify_help),,verify) docs,$(MAKECMDGOALS)),)
$(call need,spin:spin)
endif
ifneq ($(filter package,$(MAKECMDGOALS)),)
$(call need,file:file dpkg-shlibdeps:dpkg-dev)
endif
ifneq ($(filter lint,$(MAKECMDGOALS)),)
$(call need,clang-format:clang-format clang-tidy:clang-tidy cppcheck:cppcheck)
endif

all: build

# A command of make's own, echoed, and its output, on standard error: what make trace and make
# bench print on standard output is the tool's alone (ARGS=--json > FILE, a JSON document).
aside = @echo '$(1)' >&2; $(1) >&2

$(BUILD)/CMakeCache.txt:
	$(call aside,cmake --preset $(PRESET))

help:
	@echo 'make [COMMAND] [PRESET=NAME] [ARGS="..."] [RUNS=N]'
	@echo
	@echo 'Commands (each configures and builds what it needs first):'
	@echo '  run       build the program alone, and run it: it prints its line and exits 2 s later'
	@echo '  build     build the program alone, with what cmake --install installs beside it (the default)'
	@echo '  check     the quick check: build the tests and run those of the program'"'"'s behaviour alone (the'
	@echo '            normal run, its deadlines and late starts, the environments, the failures, the lost'
	@echo '            lines): 23 s on two processors here; no valgrind, emulation or proof'
	@echo '  test      build the rest (the tests, the tracer, the benchmark) and run the whole suite;'
	@echo '            list each skipped test, and why, then the failed ones grouped by why they failed'
	@echo '  trace     run the program once under the tracer: each thread'"'"'s timeline, the measured stretches'
	@echo '            (ARGS="--runs N", "--json", "--svg FILE", "--sigusr1 MODE", "--send-sigusr1 SECONDS";'
	@echo '            ARGS=--help says more)'
	@echo '  bench     time RUNS runs (20 unless given) against a floor, and say where the time goes'
	@echo '            (ARGS=--json; ARGS=--help says more)'
	@echo '  verify    check the protocol with Spin over every interleaving, replay traced runs against'
	@echo '            the model, and make the program (glibc'"'"'s build and musl'"'"'s) follow runs drawn'
	@echo '            from it (ARGS="--variant NAME": a broken step'"'"'s counterexample; with --real, the'
	@echo '            broken program run in it; ARGS=--help says more)'
	@echo '  docs      make every sample of the tools'"'"' output in docs/ again, from fresh runs'
	@echo '  package   a Debian package of the program and its manual page, in build/PRESET'
	@echo '  lint      clang-format, clang-tidy and cppcheck over the sources: no findings'
	@echo '  deps      install the Debian packages that PRESET'"'"'s checks need (as root, or through sudo)'
	@echo '  clean     remove every build tree (build/)'
	@echo '  help      this list'
	@echo
	@echo 'PRESET picks the build (default unless given; each has its tree, build/PRESET):'
	@echo '  default   g++, Release'
	@echo '  clang     clang++, Release'
	@echo '  sanitize  g++ with AddressSanitizer and UndefinedBehaviorSanitizer'
	@echo '  musl      the program and the interposer on musl instead of glibc'
	@echo '  arm64, armhf, armel, riscv64, s390x, ppc64el, i386, mips64el, mipsel'
	@echo '            a Debian architecture: cross g++, run under qemu-user (i386 natively)'
	@echo '  hppa, sparc64, alpha, m68k, ppc64 (powerpc, sh4: their runs fail under qemu-user)'
	@echo '            a port of Debian'"'"'s: the same (docs/architectures.md)'
	@echo 'ARGS passes options to the tracer (trace), the benchmark (bench) or the model checker (verify).'
	@echo 'RUNS sets how many runs the benchmark times.'

# The program alone, and its compressed manual page and changelog, which is what `cmake
# --install` installs: nothing that needs GoogleTest, and none of the program's deliberate
# breaks, which the tests make when they run.
build: $(BUILD)/CMakeCache.txt
	cmake --build --preset $(PRESET) --target sigexit compressed_docs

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

# Then each test that skipped, with the reason it gave, and the failed ones grouped by their
# reasons, each reason once, the most common first: from CTest's record of the run.
test: $(BUILD)/CMakeCache.txt
	@$(if $(left_out),echo '$(left_out)' >&2; exit 1)
	cmake --build --preset $(PRESET)
	@rm -f $(BUILD)/tests.xml
	ctest --preset $(PRESET) --output-junit tests.xml; status=$$?; \
	  python3 cmake/skipped.py $(BUILD)/tests.xml; exit $$status

# The tests of the program's behaviour, from the suite: what an edit of src/main.cpp meets
# first. The same record and list of reasons as make test.
behaviour := ^(NormalRun|Deadlines|LateStarts|Environments|MainFailures|ThreadFailures|LostLines)\.
check: $(BUILD)/CMakeCache.txt
	@$(if $(left_out),echo '$(left_out)' >&2; exit 1)
	cmake --build --preset $(PRESET) --target sigexit sigexit_tests
	@rm -f $(BUILD)/tests.xml
	ctest --preset $(PRESET) -R '$(behaviour)' --output-junit tests.xml; status=$$?; \
	  python3 cmake/skipped.py $(BUILD)/tests.xml; exit $$status

# One run under the tracer: each thread's timeline and the measured hand-offs. ARGS passes
# options: --runs N, --json, --svg FILE.
trace: $(BUILD)/CMakeCache.txt
	$(call aside,cmake --build --preset $(PRESET) --target sigexit_trace)
	$(have_emulator)
	@$(emulator) $(BUILD)/trace/sigexit_trace $(ARGS)

# RUNS sets how many runs the benchmark times (20 unless given); ARGS passes more options.
bench: $(BUILD)/CMakeCache.txt
	$(call aside,cmake --build --preset $(PRESET) --target sigexit_bench)
	@$(BUILD)/bench/sigexit_bench $(if $(RUNS),--runs $(RUNS)) $(ARGS)

# The protocol checked with Spin over every interleaving, traced runs replayed against the
# model, and a few runs drawn from the model in each environment made by the program: the
# glibc build's (PRESET's) and the musl build's. ARGS passes options: --runs N, --draws N
# (each environment's), --seed N (the runs drawn as a run that printed that seed drew them),
# --variant NAME (a broken step: its counterexample), --variant NAME --real (and the
# variant's program run in it), --json (the verdicts as one JSON document).
# A variant's program, for --real, is made from the program's source when it is asked for.
# What builds goes to standard error (aside): standard output is the report's alone (ARGS=--json).
ifneq ($(verify_help),)
verify:
	@python3 model/verify.py --help
else
verify: $(BUILD)/CMakeCache.txt
	$(call aside,cmake --build --preset $(PRESET) --target sigexit_trace)
	@test -f build/musl/CMakeCache.txt || { echo 'cmake --preset musl' >&2; cmake --preset musl >&2; }
	$(call aside,cmake --build --preset musl --target sigexit_trace)
	@python3 model/verify.py --tracer $(BUILD)/trace/sigexit_trace $(if $(filter musl,$(PRESET)),,--tracer build/musl/trace/sigexit_trace) $(ARGS)
endif

# Every sample of the tools' output in docs/ (the tracer's timeline and picture, the
# benchmark's table, make verify's report), made again from fresh runs; the suite's samples
# tests fail on one that is stale. make verify's sample has its musl line from the musl build.
docs: $(BUILD)/CMakeCache.txt
	cmake --build --preset $(PRESET) --target sigexit_trace sigexit_bench
	@test -f build/musl/CMakeCache.txt || cmake --preset musl
	cmake --build --preset musl --target sigexit_trace
	python3 cmake/samples.py update --build $(BUILD) --musl build/musl

# A Debian package of the binary and its manual page, in $(BUILD): what it holds is built,
# and nothing else (not the tests).
package: $(BUILD)/CMakeCache.txt
	cmake --build --preset $(PRESET) --target sigexit compressed_docs
	cd $(BUILD) && cpack -G DEB

lint: build/default/CMakeCache.txt
	clang-format --dry-run --Werror $(SOURCES)
	@# clang-tidy counts the warnings it suppressed in system headers; only findings matter.
	@# One file per clang-tidy, as many at once as there are processors.
	printf '%s\n' $(filter %.cpp,$(SOURCES)) | xargs -P $(shell nproc) -n 1 clang-tidy --quiet -p build/default 2>&1 | \
	  { grep -v ' warnings generated\.$$' || true; }
	@# cppcheck cannot see a table's members being read through GetParam(). It reads no system
	@# header, so it is told which C library to check the program for: glibc, the host's. Its
	@# googletest library does not know a table's instantiation, and reads one with no prefix
	@# as a syntax error: it is told to read it as nothing.
	cppcheck -j $(shell nproc) --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ -D__GLIBC__ \
	  '-DINSTANTIATE_TEST_SUITE_P(prefix,suite,...)=' \
	  --enable=warning,style,performance,portability --library=googletest \
	  --suppress=missingIncludeSystem \
	  --suppress=unmatchedSuppression --suppress='unusedStructMember:tests/*' -I interposer -I harness -I tests -I trace -I bench src interposer harness tests trace bench
	@echo 'make lint: clang-format, clang-tidy and cppcheck found nothing'

# The Debian packages that the checks of PRESET need (one or more presets), with apt-get.
deps:
	bash cmake/deps.sh install $(PRESET)

clean:
	rm -rf build
