# The README's commands. `make test` sets up everything and runs every test.
# Python packages go into a virtual environment of the project's own, .venv/,
# made on the first run and reused afterwards.
SHELL := bash
.SHELLFLAGS := -o pipefail -c
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
FUZZ_LONG_SECONDS ?= 1200
VENV ?= .venv
PYTHON := $(VENV)/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PIP_ROOT_USER_ACTION := ignore
# pip's build runs CMake itself; this keeps it to JOBS as well.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
TIMED = scripts/timed.sh
# The tests' precompiled headers: without this ccache would not cache the
# objects built with them.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build build-asan build-fuzz install install-module wheel test test-cpp test-release test-asan test-python typecheck fuzz fuzz-long bench clean demo

deps:
	scripts/install-deps.sh $(VENV)

# One release tree serves the installed package, the test-only drivers
# pytest runs and the GoogleTest binaries that `make test` runs optimised:
# pip builds it with the tests switched on. Each GoogleTest binary is compiled
# once, in this tree or in the sanitizer tree (CMX_SANITIZED_TESTS in
# cmake/deps.cmake); TEST_BINARIES=ON (or `make build`) adds all of them here.
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps
# UNITY=OFF compiles the C++ tests file by file: more CPU time for a clean
# build, less for a rebuild after editing one test file.
UNITY ?= ON
TEST_BINARIES ?= UNSANITIZED
PIP_BUILD_FLAGS = --config-settings=build-dir=build/release \
	--config-settings=cmake.define.CMX_BUILD_TESTS=ON \
	--config-settings=cmake.define.CMX_TEST_BINARIES=$(TEST_BINARIES) \
	--config-settings=cmake.define.CMX_UNITY=$(UNITY)

build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMX_BUILD_TESTS=ON \
	  -DCMX_TEST_BINARIES=ON -DCMX_UNITY=$(UNITY)
	cmake --build build/release -j $(JOBS)

# One clang tree serves the C++ tests of the libraries that parse outside
# input or manage memory by hand, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the libFuzzer targets: the libraries are
# compiled once, with the fuzzers' coverage instrumentation, which the tests
# ignore; test code goes without it, and the drivers pytest runs are left
# out. -O1 with line tables keeps it quick to compile while traces keep line
# numbers.
build-asan:
	CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DCMX_FUZZ=ON -DCMX_BUILD_TESTS=ON -DCMX_UNITY=$(UNITY)
	cmake --build build/asan -j $(JOBS)

build-fuzz: build-asan

# Builds build/release incrementally and installs the package from it,
# showing the build tool's progress lines; the whole log is build/release.log.
install:
	@mkdir -p build
	@$(PIP_INSTALL) -v $(PIP_BUILD_FLAGS) . 2>&1 | tee build/release.log \
	  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '; true; } \
	  || { tail -n 60 build/release.log; echo "the build failed; its whole log is build/release.log"; exit 1; }

# A wheel for one's own project, built from the release tree into dist/.
wheel:
	@mkdir -p build dist
	@$(PYTHON) -m pip wheel --no-build-isolation --no-deps -w dist -v $(PIP_BUILD_FLAGS) . 2>&1 \
	  | tee build/wheel.log | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |Created wheel'; true; } \
	  || { tail -n 60 build/wheel.log; echo "the wheel build failed; its whole log is build/wheel.log"; exit 1; }

# The extension module alone, in a tree of its own, with the build tool's
# progress lines shown as it compiles.
install-module:
	@mkdir -p build
	@$(PIP_INSTALL) -v --config-settings=build-dir=build/module \
	  --config-settings=cmake.define.CMX_BUILD_TESTS=OFF . 2>&1 | tee build/module.log \
	  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '; true; } \
	  || { tail -n 60 build/module.log; echo "the build failed; its whole log is build/module.log"; exit 1; }

# Every C++ test of the optimised build, by hand.
test-cpp: build
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

# The C++ tests that `make test` runs optimised: those the sanitizer tree
# leaves out, built by `make install`.
test-release: install
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The drivers the tests run were built with the release tree: a missing one
# fails what needs it rather than skipping it. JOBS processes share the test
# files, each file's tests in one process, so that a file's shared fixtures
# are made once.
test-python: install
	CMX_BUILD_DIR=build/release CMX_REQUIRE_DRIVERS=1 $(PYTHON) -m pytest -q -n $(JOBS) --dist loadfile tests/python

# A user's typed script, checked by mypy against the shipped stub.
typecheck: install
	$(PYTHON) -m mypy --strict --no-incremental tests/typing

# Each fuzz target runs for FUZZ_SECONDS from its seed corpus, JOBS at a time.
fuzz: build-fuzz
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers.sh build/asan $(FUZZ_SECONDS)

# Every target for longer, as a soak (20 minutes each by default);
# FUZZ_TARGETS="formula recalc" picks some.
fuzz-long: build-fuzz
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers.sh build/asan $(FUZZ_LONG_SECONDS)

# Each step says when it starts and how long it took; the builds show the
# build tool's progress lines.
test:
	@$(TIMED) "set-up (Debian packages, .venv)" $(MAKE) --no-print-directory deps
	@$(TIMED) "package (release build, installed into $(VENV))" $(MAKE) --no-print-directory install
	@$(TIMED) "C++ tests of the release build" $(MAKE) --no-print-directory test-release
	@$(TIMED) "C++ tests under sanitizers (asan build)" $(MAKE) --no-print-directory test-asan
	@$(TIMED) "fuzzers (fuzz build)" $(MAKE) --no-print-directory fuzz
	@$(TIMED) "Python tests" $(MAKE) --no-print-directory test-python
	@$(TIMED) "type check of the stub" $(MAKE) --no-print-directory typecheck

bench: deps
	scripts/install-deps.sh $(VENV) --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMX_BUILD_BENCH=ON -DCMX_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	$(MAKE) install
	PYTHON=$(PYTHON) scripts/run-benches.sh build/bench

clean:
	rm -rf build

# The README's main job: from a fresh machine to the tour's output, building
# only the extension module, with each step's time.
demo:
	@$(TIMED) "set-up (Debian packages, .venv)" scripts/install-deps.sh $(VENV)
	@$(TIMED) "build and install the module" $(MAKE) --no-print-directory install-module
	@$(TIMED) "tour" $(PYTHON) examples/tour.py
