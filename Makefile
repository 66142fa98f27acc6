PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: all deps build test test-cpp test-python demo bench bench-gemm check-install clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing; that must fail, so it is not special-cased.
# One worker per core the process may use (xdist's "auto" counts the machine's): the tests keep
# to their own temporary folders and displays.
test-python:
	$(PYTHON) -m pytest tests -n $(JOBS)

# The build's output is shown only when it fails, and one line says when there is a build to
# wait for (ninja's dry run tells); the demo prints its own few lines.
demo: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || \
	  ! cmake --build $(BUILD_DIR) -- -n 2>/dev/null | grep -q "no work to do"; then \
	  echo "building the C++ core, about 2 minutes"; fi
	@log=$$(mktemp); \
	if ! $(MAKE) --no-print-directory build >"$$log" 2>&1; then cat "$$log"; rm -f "$$log"; exit 1; fi; \
	rm -f "$$log"
	@$(PYTHON) examples/demo.py

bench: deps build
	@for b in bench/*.py; do echo "== $$b"; $(PYTHON) $$b || exit 1; done

# The MLP products on one thread beside libxsmm and oneDNN (needs libxsmm-dev and libdnnl-dev).
bench-gemm: build
	@cmake --build $(BUILD_DIR) --target gemm_libraries >/dev/null 2>&1 || \
	  { echo "bench-gemm needs libxsmm-dev and libdnnl-dev: apt-get install -y libxsmm-dev libdnnl-dev, then rm -rf $(BUILD_DIR)"; exit 1; }
	@taskset -c $$(nproc --ignore=1) $(BUILD_DIR)/gemm_libraries

# The README's venv recipe from a fresh clone of what is committed (needs `make deps` first).
check-install: deps
	@PYTHON=$(PYTHON) scripts/check-install.sh

clean:
	rm -rf $(BUILD_DIR) python/klvrkit/*.so python/klvrkit/.libs
