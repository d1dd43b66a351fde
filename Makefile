# Velmora Karaoke: the two promised commands are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

configure:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: deps build
	@bash scripts/run.sh $(BUILD) $(RUN_ARGS)

test: deps build
	@bash scripts/test.sh $(BUILD)

bench: deps build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
