# Front door.  Everything goes through CMake; this only names the jobs.
#   make run      set up, build, and boot the firmware on the simulated board,
#                 with USART0 on this terminal (Ctrl-] quits)
#   make test     set up, build, and run every test
# More: run-pty, debug, web, memmap, flash, term, fuzz, bench (see README.md).
BUILD   ?= build
JOBS    ?= $(shell nproc)
ELF     := $(BUILD)/firmware/demo.elf
SIM     := $(BUILD)/sim/efr32sim
GDBPORT ?= 3333
WEBPORT ?= 0

.PHONY: all setup configure build build-sim run run-pty debug web memmap flash term test fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The build's own chatter goes to a log; it is shown when something fails.
# $(1): the targets, empty for all.
define cmake_build
	@cmake --build $(BUILD) -j $(JOBS) $(if $(1),--target $(1)) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }
	@echo "built $(ELF) ($$(stat -c %s $(BUILD)/firmware/demo.bin) bytes of flash)$(if $(1),, and all tests)"
endef

build: configure
	$(call cmake_build,)

build-sim: configure
	$(call cmake_build,firmware efr32sim memmap)

run: build-sim
	@$(SIM) $(ELF)

run-pty: build-sim
	@$(SIM) --pty $(ELF)

# The simulator waits for gdb on 127.0.0.1:$(GDBPORT); connect from another
# terminal with: gdb-multiarch -x tools/efr32sim.gdb -ex 'target remote :$(GDBPORT)' $(ELF)
debug: build-sim
	@echo "In another terminal: gdb-multiarch -x tools/efr32sim.gdb -ex 'target remote 127.0.0.1:$(GDBPORT)' $(ELF)"
	@$(SIM) --gdb $(GDBPORT) --gdb-wait $(ELF)

# The board, gdb and a page that shows them, on 127.0.0.1 (WEBPORT=0: a free
# port; the address is printed).  Ctrl-C ends it.
web: build-sim
	@node web/server/main.js --elf $(ELF) --sim $(SIM) --port $(WEBPORT)

memmap: build-sim
	@$(BUILD)/tools/memmap $(ELF)

flash: build-sim
	@bash scripts/flash.sh $(ELF)

term:
	@bash scripts/term.sh

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# FUZZ_SECONDS: how long each target fuzzes; FUZZ_MINIMISE=1 also merges the
# kept corpus down to the smallest set with the same coverage.
FUZZ_SECONDS ?= 60
fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Its own optimised build without sanitizers (build-bench/), for honest speed figures.
bench: setup
	@bash scripts/bench.sh

clean:
	rm -rf $(BUILD)
