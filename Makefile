# The README's two commands, make run and make test, work on a fresh Debian 12 machine from here.
BUILD_DIR ?= build
SAN_DIR   ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-tests configure configure-tests run test test-unit bench soak install package package-check fuzz tsan format format-check clean

PREFIX ?= /usr/local

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@test -f $(BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# What building and running need; deps-tests adds the test stack (scripts/install-deps says what).
deps:
	@scripts/install-deps

deps-tests:
	@scripts/install-deps --tests

# make run ARGS='--wave sine --pitch exact' passes options to tongen.
run: deps all
	./$(BUILD_DIR)/tongen $(ARGS)

# The tests are configured where GoogleTest is found: a build tree configured before the test stack was
# there (make run) is configured again.
configure-tests: configure
	@grep -qx 'TONGEN_TESTS:INTERNAL=ON' $(BUILD_DIR)/CMakeCache.txt || cmake $(BUILD_DIR)
	@grep -qx 'TONGEN_TESTS:INTERNAL=ON' $(BUILD_DIR)/CMakeCache.txt || \
		{ echo "make: $(BUILD_DIR) has no tests: GoogleTest was not found (scripts/install-deps --tests)" >&2; exit 1; }

# The layout check, the unit and scenario tests, then the end-to-end tests, then the unit and scenario tests
# under ASan + UBSan, then the threaded tests under TSan.
test: deps-tests configure-tests
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@$(MAKE) --no-print-directory format-check
	cd $(BUILD_DIR) && ctest --no-tests=error --output-on-failure -j $(JOBS) --timeout 900
	@test -f $(SAN_DIR)/CMakeCache.txt || cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug \
		-DTONGEN_SANITIZE=address,undefined -DTONGEN_E2E=OFF
	cmake --build $(SAN_DIR) -j $(JOBS) --target tongen_tests
	cd $(SAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS) -L unit --timeout 900
	@$(MAKE) --no-print-directory tsan

# The tests that run real threads against each other (tone queue and player, sinks), under ThreadSanitizer.
TSAN_DIR ?= build-tsan
tsan:
	@test -f $(TSAN_DIR)/CMakeCache.txt || cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTONGEN_SANITIZE=thread -DTONGEN_E2E=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tongen_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -R 'Threads|Sink' --timeout 900

test-unit: configure-tests
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --no-tests=error --output-on-failure -j $(JOBS) -L unit

bench: deps-tests all
	./$(BUILD_DIR)/tongen_bench

# The default sweep repeating on the null sink for SOAK_MINUTES minutes: memory, CPU and pace per run;
# then a tone held for a minute through a private PulseAudio server, recorded: no gap, no jump of phase;
# then the default sweep at speed 10 repeating by itself through three runs on a stock PulseAudio;
# then 440 Hz held for PIPEWIRE_HOLD_MINUTES on a private PipeWire through each SDL driver under load,
# with no drop-out allowed.
SOAK_MINUTES ?= 30
PIPEWIRE_HOLD_MINUTES ?= 15
soak: deps-tests all
	SOAK_MINUTES=$(SOAK_MINUTES) ./$(BUILD_DIR)/tongen_bench soak
	TONGEN_HOLD_SECONDS=60 /usr/bin/python3 tests/e2e/test_audio_pulse.py --build $(BUILD_DIR)
	TONGEN_REPEAT_SPEED=10 /usr/bin/python3 tests/e2e/test_audio_stock.py --build $(BUILD_DIR) -k repetition
	/usr/bin/python3 bench/pipewire_hold.py --build $(BUILD_DIR) --minutes $(PIPEWIRE_HOLD_MINUTES)

# make install PREFIX=/usr DESTDIR=/tmp/stage
install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in build/ whose dependencies are the run-time libraries the program links.
package: all
	cd $(BUILD_DIR) && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr

# The package installed on a clean Debian 12 system (debootstrap, as root), where tongen --version runs.
package-check: package
	scripts/package-check

# Each libFuzzer target for FUZZ_SECONDS, starting from its seed corpus in tests/fuzz/corpus/NAME.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps-tests
	@test -f $(FUZZ_DIR)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONGEN_FUZZ=ON -DTONGEN_SANITIZE=address,undefined -DTONGEN_E2E=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(notdir $(basename $(wildcard tests/fuzz/fuzz_*.cpp)))
	@set -e; for src in tests/fuzz/fuzz_*.cpp; do name=$$(basename $$src .cpp); \
		mkdir -p $(FUZZ_DIR)/corpus/$$name; \
		echo "== $$name for $(FUZZ_SECONDS) s"; \
		$(FUZZ_DIR)/$$name -artifact_prefix=$(FUZZ_DIR)/ -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			$(FUZZ_DIR)/corpus/$$name tests/fuzz/corpus/$$name; done

# The C++ sources in the layout of .clang-format (clang-format from Debian; scripts/install-deps --tests).
FORMAT_SOURCES = $(shell find app tuning reference sweep platform bench tests -name '*.cpp' -o -name '*.h' | sort)
format:
	clang-format -i $(FORMAT_SOURCES)

# Changes nothing; fails, naming each place, where a source differs from what make format would write.
format-check:
	clang-format --dry-run -Werror $(FORMAT_SOURCES)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
