# Front door. `make example` and `make install` build the module alone, optimised, in
# $(BUILD)/release; `make check` installs what the test matrix needs and configures
# $(BUILD) afresh each time with every column required, so whatever ran before it (or
# was installed since) cannot leave a column out.
BUILD ?= build
JOBS ?= $(shell nproc)
# extra configure options for the test build
CMAKE_ARGS ?=
# ON adds the checks on real ARM kernels (armhf-vm.* and aarch64-vm.*: qemu-system-arm,
# Debian's armmp and arm64 kernels): the launcher check and the whole suite on each
VM ?= OFF
RELEASE = $(BUILD)/release

# Every column the README names, required: configure fails naming what is missing.
CHECK_ARGS = -DRUNWRIGHT_REQUIRE_ALL=ON -DRUNWRIGHT_LUA5X=ON -DRUNWRIGHT_ARMHF=ON -DRUNWRIGHT_AARCH64=ON
CHECK_ARGS += -DRUNWRIGHT_ARMHF_VM=$(VM) -DRUNWRIGHT_AARCH64_VM=$(VM)
ifeq ($(shell id -u),0)
CHECK_ARGS += -DRUNWRIGHT_NOBODY=ON
endif

.PHONY: all deps configure build check memcheck bench bench-vm example release install deb rock clean

all: build

# Host packages, then the armhf and arm64 runtimes the cross columns run on
# (.deps/armhf-sysroot, .deps/aarch64-sysroot).
deps:
	@sh tools/deps.sh
	@sh tools/sysroot.sh armhf
	@sh tools/sysroot.sh aarch64
	@if [ "$(VM)" = ON ]; then sh tools/vm.sh armhf --prepare && sh tools/vm.sh aarch64 --prepare; fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CHECK_ARGS) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite under valgrind memcheck (slow; CI runs it besides check).
memcheck: build
	cd $(BUILD) && ctest -C memcheck -L memcheck --output-on-failure -j $(JOBS)

# Full benchmarks: the module against its peers (about 2 minutes, about 1.3 GB of memory),
# then the supervisors (about 30 s), the example's restarts (about 10 s), the log sink
# (about 20 s) and the service options (about 1 minute); figures in bench/README.md.
# VM=ON adds the core ratios in the ARM guests (bench-vm).
bench:
	sh bench/run.sh $(BUILD)
	sh bench/supervise.sh $(BUILD)
	sh bench/restart.sh $(BUILD)
	lua5.1 bench/waitset.lua --build $(BUILD)
	sh bench/logs.sh $(BUILD)
	lua5.1 bench/options.lua --build $(BUILD)
	@if [ "$(VM)" = ON ]; then sh bench/core.sh $(BUILD); fi

# The core ratios against C on the host and inside the armhf and aarch64 guests
# (Debian's kernels under qemu-system), about 3 minutes; figures in bench/README.md.
bench-vm:
	sh bench/core.sh $(BUILD)

# The module alone: a C++ compiler, CMake and the Lua 5.1 headers; no tests, no LuaJIT
# build, nothing installed from Debian's archive.
release:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLUAJIT_INCLUDE_DIR=
	cmake --build $(RELEASE) -j $(JOBS)

# The supervisor example in its self-running demo mode (installs its packages when
# missing).
example:
	@sh tools/deps.sh example
	@$(MAKE) --no-print-directory release
	LUA_CPATH='$(RELEASE)/lua51/?.so;;' lua5.1 examples/supervisor.lua --demo

# Installs runwright.so into $(PREFIX)/lib/lua/5.1 and the reference into
# $(PREFIX)/share/doc/runwright; DESTDIR stages the tree in another folder.
PREFIX ?= /usr/local
install: release
	DESTDIR='$(DESTDIR)' cmake --install $(RELEASE) --prefix '$(PREFIX)'

# runwright_VERSION_amd64.deb and runwright_VERSION_armhf.deb in $(BUILD)/deb.
deb:
	@sh tools/deps.sh deb
	@sh tools/armhf-sysroot.sh
	sh tools/deb.sh $(BUILD)/deb

# runwright-VERSION-1.src.rock in $(BUILD)/rock, from the tracked files, fetching nothing.
rock:
	sh tools/rock.sh $(BUILD)/rock

clean:
	rm -rf $(BUILD)
