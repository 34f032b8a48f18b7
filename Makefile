# The two set-up commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
PACKAGE_DIR := build/package
FUZZ_DIR := build/fuzz
# How long `make fuzz` fuzzes each target, and `make test` after the unit tests.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5
# The API server the proxy signs for and forwards to: a host name, or host:port.
API_HOST ?= api.twitter.com

.PHONY: deps run test bench package fuzz clean

# The libFuzzer targets of fuzz/ alone, optimized (clang, ASan+UBSan), for `make fuzz`.
define fuzz_build
cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_FUZZ=ON -DPELLIX_TESTS=OFF
cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
endef

deps:
	@scripts/install-deps.sh

# The one release build, without tests: `make run` starts it, `make package`
# packs it, so that one after the other builds once.
define release_build
cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DAPI_HOST=$(API_HOST)
cmake --build $(RELEASE_DIR) -j $(JOBS)
endef

run: deps
	$(release_build)
	scripts/run-proxy.sh $(RELEASE_DIR)/proxy/oauth_pellix

# One clang build, ASan+UBSan with libFuzzer's coverage hooks, holds both the
# tests and the fuzz targets, so every source is compiled once. Line tables are
# all the debug information a sanitizer report or a failed assertion needs.
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DPELLIX_SANITIZE=ON -DPELLIX_FUZZ=ON -DPELLIX_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/run-tests.sh $(TEST_DIR) $(JOBS)
	scripts/run-fuzz.sh $(TEST_DIR) $(FUZZ_TEST_SECONDS)

# nginx and Xvfb are for the proxy benchmark only, never for run or test.
bench: deps
	scripts/install-bench-deps.sh
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DPELLIX_TESTS=OFF -DPELLIX_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	for b in $(BENCH_DIR)/bench/bench_*; do $$b; done
	cmake --build $(BENCH_DIR) --target proxy_bench

# The Debian package build/package/oauth-pellix_<version>_amd64.deb, packed
# from the release build of `make run` (built first when there is none, or
# brought up to date when the sources changed).
package: deps
	$(release_build)
	cpack -G DEB --config $(RELEASE_DIR)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR))

fuzz: deps
	$(fuzz_build)
	scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
