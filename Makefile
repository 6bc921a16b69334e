# Facade over the real build: CMake + Ninja for the program, Vite for the user interface.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
CTEST_ARGS ?=

.PHONY: all deps build build-cpp build-frontend test run bench install package clean windows-deps

all: build

deps:
	bash scripts/install_deps.sh
	bash scripts/fetch_onnxruntime.sh
	cd frontend && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; }

build: build-cpp build-frontend

build-cpp:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR)

build-frontend:
	cd frontend && npm run build

test: deps build
	bash scripts/make_test_fixtures.sh $(BUILD_DIR)/testdata
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 $(CTEST_ARGS)

run: deps build
	./$(BUILD_DIR)/larkmoor --no-window

bench: deps build
	bash scripts/run_benchmarks.sh $(BUILD_DIR)

# Installs the program with its resources under PREFIX (see cmake/install.cmake for the layout).
install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# A Debian package of the same layout under /usr, written to $(BUILD_DIR).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# What the Windows build links against (MinGW-w64, npm's Windows DLLs, static libraries built from
# Debian's sources), once per machine into third_party/windows/. The Windows build itself is
# still to come.
windows-deps:
	bash scripts/fetch_onnxruntime.sh
	bash scripts/windows/deps.sh

clean:
	rm -rf $(BUILD_DIR) frontend/dist
