# make run  : install what is missing, build, start quillmate
# make test : install what is missing, build and run every test: the ASan/UBSan tree (the program built with the
#             address and undefined-behaviour checkers, every suite, the end-to-end and page tests against that
#             program, the Windows text service under Wine, the fuzz targets), then the ThreadSanitizer suites.
#             Before them it compiles the shipped program and signature checker with g++ (the optimised tree of
#             `make run` and `make bench`), so that a fault only g++ sees stops the run.
BUILD_DIR ?= build
SAN_DIR ?= build-san
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all deps configure build program sanitize-configure sanitize-build tsan-configure tsan-build run test bench \
        clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The shipped build of the program and the signature checker, with g++ as released; its tests run in the trees below.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmate tallyseal

# ASan + UBSan with clang 16: the program, every suite and the libFuzzer targets.
sanitize-configure: deps
	@if [ ! -f $(SAN_DIR)/build.ninja ]; then \
	  CC=clang-16 CXX=clang++-16 cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON; \
	fi

sanitize-build: sanitize-configure
	cmake --build $(SAN_DIR) -j $(JOBS)

# ThreadSanitizer with clang 16: the Coordinator, dictation and hotkey suites, the worker lanes and the runtime's lanes.
tsan-configure: deps
	@if [ ! -f $(TSAN_DIR)/build.ninja ]; then \
	  CC=clang-16 CXX=clang++-16 cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE_THREAD=ON; \
	fi

tsan-build: tsan-configure
	cmake --build $(TSAN_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quillmate

test: program sanitize-build tsan-build
	cd $(SAN_DIR) && ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600
	cd $(TSAN_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Benchmarks that state a goal add a line per goal (met or MISSED) to the summary file; the summary is printed at the
# end, and a missed goal makes the target fail once every benchmark has run.
BENCH_SUMMARY = $(abspath $(BUILD_DIR))/bench/goals.txt
bench: export QM_BENCH_SUMMARY = $(BENCH_SUMMARY)
bench: build
	cmake --build $(BUILD_DIR) --target benchmarks
	@rm -f $(BENCH_SUMMARY)
	./$(BUILD_DIR)/bench/tallyseal_bench
	./$(BUILD_DIR)/bench/bridge_stress_bench
	./$(BUILD_DIR)/bench/bridge_answer_bench
	./$(BUILD_DIR)/bench/command_lanes_bench
	./$(BUILD_DIR)/bench/hotkey_latency_bench
	bash tests/hotkeys/x11/run_with_xvfb.sh ./$(BUILD_DIR)/bench/hotkey_latency_bench --x11 1000
	cmake --build $(BUILD_DIR) --target pages_bench
	./$(BUILD_DIR)/bench/polish_bench
	./$(BUILD_DIR)/bench/medical_bench
	./$(BUILD_DIR)/bench/chat_reply_bench
	./$(BUILD_DIR)/bench/insertion_bench
	./$(BUILD_DIR)/bench/stylepacks_bench
	./$(BUILD_DIR)/bench/audio_bench
	./$(BUILD_DIR)/bench/dictation_bench
	./$(BUILD_DIR)/bench/end_pipeline_bench
	./$(BUILD_DIR)/bench/sherpa_bench
	./$(BUILD_DIR)/bench/qa_agent_bench
	./$(BUILD_DIR)/bench/download_bench
	/usr/bin/python3 bench/remote_input/phones_bench.py ./$(BUILD_DIR)/tests/remote_server/phone_server_harness
	bash tests/hotkeys/x11/run_with_xvfb.sh ./$(BUILD_DIR)/bench/settings_bench
	./$(BUILD_DIR)/bench/update_verify_bench
	./$(BUILD_DIR)/bench/foundry_bench
	./$(BUILD_DIR)/bench/preferences_bench
	./$(BUILD_DIR)/bench/vocabulary_bench
	./$(BUILD_DIR)/bench/hotword_preset_bench
	@echo "== benchmark goals"
	@cat $(BENCH_SUMMARY) 2>/dev/null || echo "no benchmark reported a goal"
	@if grep -q MISSED $(BENCH_SUMMARY) 2>/dev/null; then echo "== a benchmark goal was MISSED"; exit 1; fi

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)
