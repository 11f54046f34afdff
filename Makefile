# Front door: installs what is missing, configures, builds and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
# extra configure options, e.g. -DRUNWRIGHT_ARMHF=ON to make the armhf column required
CMAKE_ARGS ?=

.PHONY: all deps build check memcheck bench example clean

all: build

# Host packages, then the armhf and arm64 runtimes the cross columns run on
# (.deps/armhf-sysroot, .deps/aarch64-sysroot).
deps:
	@sh tools/deps.sh
	@sh tools/sysroot.sh armhf
	@sh tools/sysroot.sh aarch64

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The main job: the supervisor example in its self-running demo mode (only the base
# packages, only the Lua 5.1 module).
example:
	@sh tools/deps.sh base
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) --target runwright -j $(JOBS)
	LUA_CPATH='$(BUILD)/lua51/?.so;;' lua5.1 examples/supervisor.lua --demo

# The suite under valgrind memcheck (slow; CI runs it besides check).
memcheck: build
	cd $(BUILD) && ctest -C memcheck -L memcheck --output-on-failure -j $(JOBS)

# Full benchmark (about 2 minutes, about 1.3 GB of memory); figures in bench/README.md.
bench:
	sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Installs runwright.so into $(PREFIX)/lib/lua/5.1 and the reference into
# $(PREFIX)/share/doc/runwright; DESTDIR stages the tree in another folder.
PREFIX ?= /usr/local
.PHONY: install
install: build
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)'
