# Front door.  Everything goes through CMake; this only names the jobs.
#   make run    set up, build, and run the firmware
#   make test   set up, build, and run every test
BUILD ?= build
JOBS  ?= $(shell nproc)
ELF   := $(BUILD)/firmware/demo.elf

.PHONY: all setup configure build run test memmap clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/tools/memmap $(ELF)

memmap: build
	@$(BUILD)/tools/memmap $(ELF)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD)
