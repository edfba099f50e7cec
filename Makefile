# The README's two commands: `make run` and `make test`. Both install what is
# missing first (scripts/setup), then build.
BUILD ?= build
JOBS ?= $(shell nproc)
# Compile through ccache where it is installed; paths relative to the checkout
# so that another clone of the same sources reuses what this one compiled.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_MAXSIZE ?= 20G
LAUNCHER := -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif

.PHONY: setup configure build run test tidy bench clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(LAUNCHER) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run $(BUILD)

# clang-tidy over the sources this checkout changes, then every test.
test: build
	@bash scripts/tidy $(BUILD) --changed
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# clang-tidy over every src/ file (.clang-tidy); needs only the configured folder.
tidy: configure
	@bash scripts/tidy $(BUILD)

bench: build
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
