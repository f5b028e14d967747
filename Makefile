## make [COMMAND] [PRESET=NAME] [ARGS="..."] [RUNS=N]
##
## Commands (each configures and builds what it needs first):
# A doorway to the CMake presets: `make help` prints the lines that begin with two #.

SHELL := bash
.SHELLFLAGS := -o pipefail -c
makefile := $(lastword $(MAKEFILE_LIST))

PRESET ?= default
BUILD := build/$(PRESET)
SOURCES := $(wildcard src/*.cpp interposer/*.cpp interposer/*.hpp harness/*.cpp harness/*.hpp tests/*.cpp tests/*.hpp trace/*.cpp trace/*.hpp bench/*.cpp bench/*.hpp)

.PHONY: all help build run check test trace bench verify docs package lint deps clean

# The tools that a command needs, each with the Debian package that brings it (TOOL:PACKAGE),
# checked before the command starts: what is missing is named in one line. Every command but
# help, deps, clean and make verify ARGS=--help (which prints the model checker's usage alone,
# configuring and building nothing) needs cmake and ninja.
verify_help := $(filter -h --help,$(ARGS))
goals := $(or $(MAKECMDGOALS),all)
needs_cmake := $(if $(filter-out help deps clean $(if $(verify_help),verify),$(goals)),cmake:cmake ninja:ninja-build)
needs_test := python3:python3
needs_check := python3:python3
needs_verify := python3:python3 $(if $(verify_help),,spin:spin)
needs_docs := python3:python3 spin:spin
needs_package := file:file dpkg-shlibdeps:dpkg-dev
needs_lint := clang-format:clang-format clang-tidy:clang-tidy cppcheck:cppcheck
comma := ,
lacking := $(foreach pair,$(sort $(needs_cmake) $(foreach goal,$(goals),$(needs_$(goal)))),\
  $(if $(shell command -v $(firstword $(subst :, ,$(pair)))),,$(pair)))
ifneq ($(strip $(lacking)),)
$(error $(foreach pair,$(lacking),$(firstword $(subst :, ,$(pair)))) not found: \
  apt-get install $(foreach pair,$(lacking),$(lastword $(subst :, ,$(pair))))$(comma) or make deps)
endif

all: build

# A command of make's own, echoed, and its output, on standard error: what make trace and make
# bench print on standard output is the tool's alone (ARGS=--json > FILE, a JSON document).
aside = @echo '$(1)' >&2; $(1) >&2
# The targets TARGETS of the build tree of PRESET, built aside: $(call built,PRESET,TARGETS).
built = $(call aside,cmake --build --preset $(1) --target $(2))

build/%/CMakeCache.txt:
	$(call aside,cmake --preset $*)

# What runs the target's binaries in a cross build (nothing for a native one), as CMake has
# it; a cross build's programs need it.
emulator = $(subst ;, ,$(shell sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' $(BUILD)/CMakeCache.txt))
no_emulator = $(firstword $(emulator)) not found: apt-get install qemu-user-static$(comma) or make deps PRESET=$(PRESET)
have_emulator = $(if $(emulator),@command -v $(firstword $(emulator)) >/dev/null || { echo "$(no_emulator)" >&2; exit 1; })

##   run       build the program alone, and run it: it prints its line and exits 2 s later
run: build
	$(have_emulator)
	@$(emulator) $(BUILD)/sigexit

##   build     build the program alone, with what cmake --install installs beside it (the default)
# That is its compressed manual page and changelog: nothing that needs GoogleTest, and none of
# the program's deliberate breaks, which the tests make when they run.
build: $(BUILD)/CMakeCache.txt
	cmake --build --preset $(PRESET) --target sigexit compressed_docs

# Why the build has no tests (GoogleTest missing for the target), as configure said it.
left_out = $(shell sed -n 's/^SIGEXIT_TESTS_LEFT_OUT:INTERNAL=//p' $(BUILD)/CMakeCache.txt)
# $(call suite,TARGETS,TESTS): TARGETS built (all unless given), then the tests that CTest's
# arguments TESTS pick, recorded afresh; then each that skipped, with the reason it gave, and
# the failed ones grouped by their reasons, each once, the most common first.
define suite
@$(if $(left_out),echo '$(left_out)' >&2; exit 1,rm -f $(BUILD)/tests.xml)
cmake --build --preset $(PRESET) $(if $(1),--target $(1))
ctest --preset $(PRESET) $(2) --output-junit tests.xml; status=$$?; \
  python3 cmake/skipped.py $(BUILD)/tests.xml; exit $$status
endef

##   check     the quick check: build the tests and run those of the program's behaviour alone (the
##             normal run, its deadlines and late starts, the environments, the failures, the lost
##             lines): 20 s on two cores once built; no valgrind, emulation or proof
behaviour := ^(NormalRun|Deadlines|LateStarts|Environments|MainFailures|ThreadFailures|LostLines)\.
check: $(BUILD)/CMakeCache.txt
	$(call suite,sigexit sigexit_tests,-R '$(behaviour)')

##   test      build the rest (the tests, the tracer, the benchmark) and run the whole suite;
##             list each skipped test, and why, then the failed ones grouped by why they failed
test: $(BUILD)/CMakeCache.txt
	$(call suite)

##   trace     run the program once under the tracer: each thread's timeline, the measured stretches
##             (ARGS="--runs N", "--json", "--svg FILE", "--sigusr1 MODE", "--send-sigusr1 SECONDS";
##             ARGS=--help says more)
trace: $(BUILD)/CMakeCache.txt
	$(call built,$(PRESET),sigexit_trace)
	$(have_emulator)
	@$(emulator) $(BUILD)/trace/sigexit_trace $(ARGS)

##   bench     time RUNS runs (20 unless given) against a floor (ARGS=--json; ARGS=--help says
##             more); make trace ARGS="--runs N" says where the time goes
bench: $(BUILD)/CMakeCache.txt
	$(call built,$(PRESET),sigexit_bench)
	@$(BUILD)/bench/sigexit_bench $(if $(RUNS),--runs $(RUNS)) $(ARGS)

##   verify    check the protocol with Spin over every interleaving, replay traced runs against
##             the model, and make the program (glibc's build and musl's) follow runs drawn
##             from it (ARGS="--variant NAME": a broken step's counterexample; with --real, the
##             broken program run in it; ARGS=--help says more)
# The glibc build's tracer is PRESET's. A variant's program, for --real, is made from the
# program's source when it is asked for. What builds goes to standard error (aside): standard
# output is the report's alone (ARGS=--json).
ifneq ($(verify_help),)
verify:
	@python3 model/verify.py --help
else
verify: $(BUILD)/CMakeCache.txt build/musl/CMakeCache.txt
	$(call built,$(PRESET),sigexit_trace)
	$(call built,musl,sigexit_trace)
	@python3 model/verify.py --tracer $(BUILD)/trace/sigexit_trace $(if $(filter musl,$(PRESET)),,--tracer build/musl/trace/sigexit_trace) $(ARGS)
endif

##   docs      make every sample of the tools' output in docs/ again, from fresh runs
# The suite's samples tests fail on one that is stale. make verify's sample has its musl line
# from the musl build.
docs: $(BUILD)/CMakeCache.txt build/musl/CMakeCache.txt
	$(call built,$(PRESET),sigexit_trace sigexit_bench)
	$(call built,musl,sigexit_trace)
	python3 cmake/samples.py update --build $(BUILD) --musl build/musl

##   package   a Debian package of the program and its manual page, in build/PRESET
package: build
	cd $(BUILD) && cpack -G DEB

##   lint      clang-format, clang-tidy and cppcheck over the sources: no findings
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

##   deps      install the Debian packages that PRESET's checks need (as root, or through sudo)
deps:
	bash cmake/deps.sh install $(PRESET)

##   clean     remove every build tree (build/)
clean:
	rm -rf build

##   help      this list
##
## ARGS passes options to the tracer (trace), the benchmark (bench) or the model checker (verify).
## RUNS sets how many runs the benchmark times.
## PRESET picks the build, default unless given; each has its tree, build/PRESET
## (docs/architectures.md says more of the architectures):
help:
	@sed -n 's/^## \{0,1\}//p' $(makefile)
	@cmake --list-presets 2>/dev/null | sed -n 's/^  "\([^"]*\)" *- /  \1\t/p' | expand -t 12 || echo '  cmake lists them: apt-get install cmake'
