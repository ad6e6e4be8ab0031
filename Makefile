# Ludra for Claude: the two commands are `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make install PREFIX=/opt/ludra (default: ~/.local, no root needed)
PREFIX ?= $(HOME)/.local
CMAKE_FLAGS ?=
# Ninja schedules the two cores better than make; used when installed.
GENERATOR ?= $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all deps configure build run test check bench tools install format clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/bin/claude-ludra $(ARGS)

# Everything: unit, dialog, end-to-end and browser tests (CI runs this).
# Tests wait a third of their time (programs starting, browsers, timers): one
# more test than cores keeps the cores busy (2 cores: 149 s instead of 180 s).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) -LE 'fuzz|slow_manual'

# The fast unit set while developing.
check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) -L unit -LE 'fuzz|slow_manual'

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bash scripts/run-bench.sh $(BUILD_DIR)

tools: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target dialog_gallery

# The program, its extension folder and the import's desktop entry.
install: build
	@bash scripts/install-user.sh $(BUILD_DIR) $(PREFIX)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
