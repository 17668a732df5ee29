# make run  : install what is missing, build, start quillmate
# make test : install what is missing, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quillmate

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks
	./$(BUILD_DIR)/bench/tallyseal_bench
	./$(BUILD_DIR)/bench/hotkey_latency_bench
	bash tests/hotkeys/x11/run_with_xvfb.sh ./$(BUILD_DIR)/bench/hotkey_latency_bench --x11 1000

clean:
	rm -rf $(BUILD_DIR)
