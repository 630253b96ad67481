# The two commands: `make test` and `make demo`. Both set up the machine first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Paths inside the tree are hashed relative to it, so builds in fresh clones (CI) reuse the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build test demo clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@echo "demo: built $(BUILD)"

clean:
	rm -rf $(BUILD)
