# Front door: installs what is missing, configures, builds and runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build check example clean

all: build

deps:
	@sh tools/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

example: build
	LUA_CPATH='$(BUILD)/lua51/?.so;;' lua5.1 examples/run_command.lua

clean:
	rm -rf $(BUILD)
