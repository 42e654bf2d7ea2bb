# Thin wrapper over CMake. `make run` builds and opens the window; `make test`
# installs what is missing, builds and runs every test (also under sanitizers);
# `make check` builds and runs the Release tests, for the edit loop.

BUILD       ?= build
SAN_BUILD   ?= build-sanitize
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD  ?= build-fuzz
TSAN_BUILD  ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 30

# Warnings are errors in every developer build, `make build` and `make test`
# alike: one setting for build/, so that going from one to the other never
# reconfigures it and rebuilds everything. `make run` builds apart, without.
WERROR      ?= ON
RUN_BUILD   ?= build-run
# The sanitizer tree is built at -O1, as AddressSanitizer's authors advise:
# its tests run several times faster than at -O0.
SAN_CXX_FLAGS ?= -g -O1

# What building and running the window needs (`make run`), and nothing more.
RUN_PACKAGES := build-essential cmake g++ pkg-config \
                qt6-base-dev qt6-translations-l10n libgl-dev libtsk-dev zlib1g-dev

# What the command line, the tests, lint, the benchmarks and fuzzing need on
# top of that (`make build`, `make test`, …).
TEST_PACKAGES := pkg-config libcli11-dev nlohmann-json3-dev libjpeg62-turbo-dev libssl-dev \
                 libgtest-dev libgmock-dev googletest \
                 clang clang-format clang-tidy libclang-rt-14-dev \
                 libjpeg-turbo-progs libimage-exiftool-perl imagemagick python3 \
                 mtools dosfstools ntfs-3g fuse3 e2fsprogs fuse2fs exfatprogs exfat-fuse fdisk gdisk \
                 mount sleuthkit \
                 xvfb xauth openbox x11-utils wmctrl fonts-dejavu-core time

.PHONY: all deps deps-run build check test-release lint lint-format test test-sanitize test-tsan run bench fuzz fuzz-smoke screenshots bench-peers clean

all: build

# Installs the packages of $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi
endef

deps-run:
	$(call install_missing,$(RUN_PACKAGES))

deps: deps-run
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKARVEX_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The Release tests of the build as it stands.
test-release:
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The edit loop: the build and the Release tests, nothing else.
check: build
	$(MAKE) --no-print-directory test-release

# Every check, in the order that shows a failure soonest: the build and its
# Release tests first, then lint, the sanitizer builds and their tests, and
# the fuzz smoke. Each step ends the run when it fails; each one's wall time
# is printed after it, and all of them at the end.
test:
	@mkdir -p $(BUILD); rm -f $(BUILD)/test-steps.txt; \
	for step in build test-release lint test-sanitize test-tsan fuzz-smoke; do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$step || { echo "make test: $$step failed"; exit 1; }; \
	  echo "make test: $$step took $$(( $$(date +%s) - start )) s" | tee -a $(BUILD)/test-steps.txt; \
	done; cat $(BUILD)/test-steps.txt

# The tracked sources against .clang-format.
lint-format:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# The tracked sources against .clang-format, and clang-tidy (.clang-tidy) over
# every source of the build's compile database but the generated ones. The
# compile database is g++'s: clang-tidy skips g++-only warning flags, and the
# sign conversions that clang's -Wconversion adds (g++'s leaves them out).
lint: build lint-format
	tools/check-layers.sh
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-sign-conversion '^(?!.*_autogen/)(?!.*/qrc_).*\.cpp$$' >$(BUILD)/clang-tidy.log 2>&1 \
	  || { grep -E 'warning:|error:' $(BUILD)/clang-tidy.log; echo "make lint: clang-tidy found the problems above (all of its output: $(BUILD)/clang-tidy.log)"; exit 1; }

# The engine and command-line tests again, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_CXX_FLAGS)" \
	      -DKARVEX_SANITIZE=ON -DKARVEX_WITH_UI=OFF -DKARVEX_WITH_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The tests labelled `threads` (scouts, copies behind the walk, the check
# queue, stops) under ThreadSanitizer: only their binary is built, the engine
# at -O1.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DKARVEX_TSAN=ON \
	      -DKARVEX_WITH_UI=OFF -DKARVEX_WITH_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target thread_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L threads

# For users: only what the window needs, in a build folder of its own.
run: deps-run
	cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=Release -DKARVEX_WITH_CLI=OFF \
	      -DKARVEX_BUILD_TESTS=OFF -DKARVEX_WITH_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_BUILD) -j $(JOBS) --target karvex
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display here (DISPLAY and WAYLAND_DISPLAY are unset); run it on a desktop, or under xvfb-run."; \
	  exit 1; \
	fi
	./$(RUN_BUILD)/karvex

bench: build
	./bench/run-bench.sh $(BUILD)

# Each libFuzzer target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600).
fuzz: deps
	./fuzz/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A few seconds of each target, the same inputs on every run, so the targets
# keep building and running (see fuzz/run-fuzz.sh).
fuzz-smoke: deps
	FUZZ_SMOKE=1 ./fuzz/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# karvex-cli beside photorec, foremost and scalpel (installed here when missing).
bench-peers: build
	./bench/run-peers.sh $(BUILD)

# Renders both windows off screen into docs/: the main window during a run
# and after a run over a small sample, and the about window.
screenshots: build
	QT_QPA_PLATFORM=offscreen $(BUILD)/karvex-screenshots docs

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RUN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
