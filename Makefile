# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Most tests wait on servers, browsers and sockets rather than the processor: twice as many at
# once as there are cores (a browser test counts as two).
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

.PHONY: run test deps build build-dev build-fuzz fuzz bench tsan clean package crash
FUZZ_SECONDS ?= 600

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-dev: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# Starts the desktop window when a display is available, the server alone otherwise.
run: build
	@scripts/run-app

# The whole suite, the fuzz targets replayed over their seeds and kept failures included.
test: build-dev
	ctest --preset dev -j $(TEST_JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# The long runs that try to break it: each fuzz target for a short run from its seeds and kept
# failures, then every target for FUZZ_SECONDS, two at a time, from a fresh copy of the seeds;
# then the crash run below.
fuzz: build-fuzz
	ctest --preset fuzz -j $(JOBS)
	scripts/run-fuzz $(FUZZ_SECONDS)
	$(MAKE) crash

# The Debian package of the optimised build: build/voramo_<version>_amd64.deb.
package: build
	cd build/release && cpack -B $(CURDIR)/build >/dev/null
	rm -rf build/_CPack_Packages
	@ls -1 build/voramo_*.deb

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@scripts/run-benchmarks

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The long crash run: the server killed 100 times mid-campaign and 30 times mid-autoresponder pass
# (the test suite runs 15 and 5 kills).
# VORAMO_CRASH_SEED=<seed> replays a run; the seed is printed first.
crash: build-dev
	VORAMO_CRASH_KILLS=$${VORAMO_CRASH_KILLS:-100} VORAMO_CRASH_REPLY_KILLS=$${VORAMO_CRASH_REPLY_KILLS:-30} \
	  build/dev/bin/system_tests --gtest_filter='CrashInjection.*'

clean:
	rm -rf build
