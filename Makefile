# Front door: `make` builds everything (server, tests, micro benchmarks), `make run` builds the
# server alone and serves, `make test` runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build server run test deps test-deps clean sanitize bench microbench soak

all: build

deps:
	@scripts/install-deps.sh build

test-deps:
	@scripts/install-deps.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The server alone: the tests and benchmarks take minutes more to compile.
server: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target fanout

run: server
	$(BUILD)/bin/fanout

test: test-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Load benchmark in a private network namespace; BENCH_ARGS=--quick for 2 s runs. For the
# cost of the head parser and the reply writer alone, see `make microbench` below.
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target fanout
	python3 bench/run.py $(BUILD)/bin/fanout $(BENCH_ARGS)

# Micro benchmarks (Google Benchmark) of the request-head parser and the reply writer, in
# process; MICRO_ARGS passes options on, such as --benchmark_filter=Reply or
# --benchmark_min_time=0.2.
microbench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFANOUT_MICRO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target micro_bench
	$(BUILD)/bin/micro_bench $(MICRO_ARGS)

# Soak run in a private network namespace: thousands of keep-alive callers, then an audit of
# what every backend received; SOAK_ARGS="--seconds 60 --connections 1000" for a shorter one.
soak:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target fanout
	python3 bench/soak.py $(BUILD)/bin/fanout $(SOAK_ARGS)

# The whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, each in a build directory of its own; any report fails the run.
SANITIZERS ?= asan tsan
SAN_asan := address,undefined
SAN_tsan := thread
export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1

sanitize: test-deps
	@set -e; for s in $(SANITIZERS); do \
	  cmake -S . -B build-$$s -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DFANOUT_SANITIZE=$$( [ $$s = asan ] && echo "$(SAN_asan)" || echo "$(SAN_tsan)" ); \
	  cmake --build build-$$s -j $(JOBS); \
	  (cd build-$$s && ctest --output-on-failure -j $(JOBS)); \
	done

# Every build directory the targets here make: the normal one (with the .deb files), one per
# sanitizer and the fuzz build.
clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)

# Fuzz targets, built with clang's libFuzzer into build-fuzz/ apart from the normal build. The
# saved reproducers in fuzz/crashes/ are replayed first, then each target runs FUZZ_SECONDS
# (default 60) on its corpus in build-fuzz/corpus, seeded from fuzz/corpus/<target>; findings
# land in build-fuzz/artifacts/<target>/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: fuzz
fuzz:
	@scripts/install-deps.sh fuzz
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for t in $$(tr ';' ' ' < $(FUZZ_BUILD)/targets.txt); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts/$$t; \
	  if [ -d fuzz/crashes/$$t ]; then \
	    out=$$($(FUZZ_BUILD)/bin/fuzz_$$t fuzz/crashes/$$t/* 2>&1) || { echo "$$out"; exit 1; }; \
	    echo "fuzz_$$t: replayed fuzz/crashes/$$t"; \
	  fi; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t/ $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

# Shipping. `make install` puts the server, its systemd unit and its manual page under PREFIX
# (DESTDIR for staging). `make deb` builds the Debian package from a copy of the tree and
# leaves the .deb files in $(BUILD)/deb; `make deb-check` builds it and checks what it
# installs (DEB=path checks a package already built). `make demo` runs the server against
# three demo backends in a private network namespace and shows a few replies.
PREFIX  ?= /usr/local
DEB_DIR := $(BUILD)/deb
DEB_SRC := $(DEB_DIR)/src/fanout

.PHONY: install deb deb-check demo

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

deb:
	@scripts/install-deps.sh build
	@scripts/install-deps.sh deb
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_SRC)
	tar -c --exclude='./build*' --exclude=./.git --exclude=./fuzz/out --exclude=__pycache__ . \
	  | tar -x -C $(DEB_SRC)
	cd $(DEB_SRC) && dpkg-buildpackage -b -us -uc -J$(JOBS)
	mv $(DEB_DIR)/src/*.deb $(DEB_DIR)/src/*.buildinfo $(DEB_DIR)/src/*.changes $(DEB_DIR)/
	rm -rf $(DEB_DIR)/src
	@ls -1 $(DEB_DIR)/*.deb

deb-check: $(if $(DEB),,deb)
	@scripts/install-deps.sh deb
	tests/package/check_deb.sh $(or $(DEB),$(DEB_DIR)/fanout_*_$(shell dpkg --print-architecture).deb)

demo: server
	@scripts/install-deps.sh demo
	scripts/demo.sh $(BUILD)/bin/fanout
