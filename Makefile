# Facade over the real build: CMake + Ninja for the program, Vite for the user interface.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
CTEST_ARGS ?=
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_DEPS ?= $(CURDIR)/third_party/windows
VERSION := $(shell sed -n 's/^project.larkmoor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

.PHONY: all deps build build-cpp build-frontend test run bench install package clean windows-deps windows

all: build

deps:
	bash scripts/install_deps.sh
	bash scripts/fetch_onnxruntime.sh
	cd frontend && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; }

build: build-cpp build-frontend

build-cpp:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DLARKMOOR_WINDOWS_BUILD_DIR=$(if $(wildcard $(WINDOWS_BUILD_DIR)/Larkmoor/larkmoor.exe),$(abspath $(WINDOWS_BUILD_DIR)),)
	cmake --build $(BUILD_DIR)

build-frontend:
	cd frontend && npm run build

# The Windows build is made first so that its tests (under Wine) run with the Linux ones.
test: deps windows build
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
# Debian's sources), once per machine into third_party/windows/.
windows-deps:
	bash scripts/fetch_onnxruntime.sh
	LARKMOOR_WINDOWS_DEPS=$(WINDOWS_DEPS) bash scripts/windows/deps.sh

# The Windows program, cross-built: $(WINDOWS_BUILD_DIR)/Larkmoor/ (portable), its zip and the
# installer Larkmoor-$(VERSION)-setup.exe.
windows: windows-deps build-frontend
	cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw64.cmake \
	  -DLARKMOOR_WINDOWS_PREFIX=$(WINDOWS_DEPS)/prefix -DLARKMOOR_BUILD_BENCH=ON
	cmake --build $(WINDOWS_BUILD_DIR)
	LARKMOOR_WINDOWS_DEPS=$(WINDOWS_DEPS) bash scripts/windows/package.sh $(WINDOWS_BUILD_DIR) $(VERSION)

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR) frontend/dist
