# Front door over CMake. `make` builds, `make test` installs what is missing, builds and
# runs every test, `make demo` shows the system at work on sample rules and scripts
# (its build's output goes to $(BUILD)/build.log), `make package` makes the Debian
# package and `make install` installs onto this host (see README, "Installing on a host").
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo package install sanitize fuzz clean

all: build

# The packages `deps` installs: the build's and the tests' (test), or only the build's
# (build) for `make package` and `make install`, which build and nothing more (`make demo`
# installs the same through scripts/quiet-build.sh).
DEPS ?= test
package install: DEPS = build

deps:
	@bash scripts/install-deps.sh $(DEPS)

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo:
	@bash scripts/quiet-build.sh $(BUILD) $(JOBS) "$(CMAKE_FLAGS)"
	@bash scripts/demo.sh $(BUILD)

# zentrix-php-vexa_<version>_<arch>.deb in $(BUILD)/; PACKAGE_VERSION=8.7.1-1 names another.
PACKAGE_VERSION ?=
package: build
	@cd $(BUILD) && cpack --config CPackConfig.cmake \
	  $(if $(PACKAGE_VERSION),-D CPACK_VEXA_PACKAGE_VERSION=$(PACKAGE_VERSION))

install: build
	@cmake --install $(BUILD)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer; any
# undefined behaviour fails the test that shows it.
sanitize:
	@UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) BUILD=build-asan CMAKE_FLAGS="-DVEXA_SANITIZE=ON" test

# Every fuzz target for FUZZ_SECONDS each (clang, build-fuzz/), with coverage and executions;
# as many at once as there are cores.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= $(JOBS)
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	@rm -rf $(BUILD) build-asan build-fuzz
