# Front door.  Everything goes through CMake; this only names the jobs.
#   make run      set up, build, and boot the firmware on the simulated board,
#                 with USART0 on this terminal (Ctrl-] quits)
#   make test     set up, build, and run every test
#   make image    an image of one's own, from template/ (SRC=my.cpp: from those sources)
# More: run-pty, debug, web, memmap, flash, term, fuzz, bench (see README.md).
SHELL   := bash
BUILD   ?= build
JOBS    ?= $(shell nproc)
ELF     := $(BUILD)/firmware/demo.elf
SIM     := $(BUILD)/sim/efr32sim
GDBPORT ?= 3333
WEBPORT ?= 0

.PHONY: all setup configure build build-firmware build-sim run run-pty debug web memmap flash term test fuzz bench image clean

all: build

setup:
	@bash scripts/setup.sh

# The first configure also says which Unicorn the build uses (and whether it
# was fetched); build/configure.log keeps CMake's whole output.
configure: setup
	@first=$$([ -f $(BUILD)/CMakeCache.txt ] || echo yes); \
	[ -z "$$first" ] || echo "build: configuring $(BUILD)/ (the first time only)"; \
	mkdir -p $(BUILD) && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(BUILD)/configure.log 2>&1 || \
	    { cat $(BUILD)/configure.log; exit 1; }; \
	[ -z "$$first" ] || sed -n -e 's/^\(unicorn: .*\)/build: \1/p' -e 's/^-- \(Unicorn .*\)/build: \1/p' $(BUILD)/configure.log

# One line says what is being built; the build's own chatter goes to a log,
# shown when something fails.  $(1): what, $(2): the targets, empty for all.
define cmake_build
	@echo "build: $(1)"
	@cmake --build $(BUILD) -j $(JOBS) $(if $(2),--target $(2)) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }
endef
define built
	@echo "built $(ELF) ($$(stat -c %s $(BUILD)/firmware/demo.bin) bytes of flash)$(1)"
endef

build: configure
	$(call cmake_build,the firmware (arm-none-eabi-g++),firmware)
	$(call cmake_build,the simulator and the tests (a few minutes the first time),)
	$(call built, and all tests)

# The firmware alone, for the commands of a real board.
build-firmware: configure
	$(call cmake_build,the firmware (arm-none-eabi-g++),firmware)
	$(call built,)

# The simulator and the firmware it runs.
build-sim: build-firmware
	$(call cmake_build,the simulator (a minute the first time),efr32sim memmap)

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

flash: build-firmware
	@bash scripts/flash.sh $(ELF)

term:
	@bash scripts/term.sh

# A failing test's output is printed in full, a passing test takes one line:
# on a terminal --progress rewrites that line in place; elsewhere (CI, a log)
# ctest's "Start" lines are left out.  Either way ctest's summary ends it.
test: build
	@cd $(BUILD) && if [ -t 1 ]; then \
	    ctest -j $(JOBS) --progress --output-on-failure; \
	else \
	    ctest -j $(JOBS) --output-on-failure | sed -u '/^ *Start  *[0-9]*: /d'; \
	    exit $${PIPESTATUS[0]}; \
	fi

# An image of one's own: SRC's sources (default: template/main.cpp) with the
# template's start-up, linker script and the terminal library, built for the
# FPU into $(BUILD)/images/NAME.elf (NAME: the first source's name, or
# "template").  Its own build folder, so the project's build is untouched.
SRC ?=
empty :=
space := $(empty) $(empty)
IMAGE_SRC  = $(abspath $(if $(SRC),$(SRC),template/main.cpp))
IMAGE_NAME = $(if $(NAME),$(NAME),$(if $(SRC),$(basename $(notdir $(firstword $(SRC)))),template))
IMAGE_DIR  = $(BUILD)/images
image: setup
	@for f in $(IMAGE_SRC); do [ -f "$$f" ] || { echo "make image: no source $$f" >&2; exit 2; }; done
	@mkdir -p $(IMAGE_DIR)/$(IMAGE_NAME).build
	@echo "build: $(IMAGE_DIR)/$(IMAGE_NAME).elf from $(or $(SRC),template/main.cpp)"
	@{ cmake -S template -B $(IMAGE_DIR)/$(IMAGE_NAME).build -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	      -DEFR32_ROOT=$(CURDIR) "-DSOURCES=$(subst $(space),;,$(strip $(IMAGE_SRC)))" -DIMAGE_NAME=$(IMAGE_NAME) \
	      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(abspath $(IMAGE_DIR)) && \
	  cmake --build $(IMAGE_DIR)/$(IMAGE_NAME).build -j $(JOBS); } >$(IMAGE_DIR)/$(IMAGE_NAME).log 2>&1 || \
	    { cat $(IMAGE_DIR)/$(IMAGE_NAME).log; exit 1; }
	@grep -h 'warning:' $(IMAGE_DIR)/$(IMAGE_NAME).log || true
	@echo "built $(IMAGE_DIR)/$(IMAGE_NAME).elf; run it with: $(SIM) $(IMAGE_DIR)/$(IMAGE_NAME).elf$$([ -x $(SIM) ] || echo ' (after make build-sim)')"

# FUZZ_SECONDS: how long each target fuzzes; FUZZ_MINIMISE=1 also merges the
# kept corpus down to the smallest set with the same coverage.
FUZZ_SECONDS ?= 60
fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The figures, with the optimised programs of $(BUILD)/ that a person runs.
bench: configure
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
