# barcore: build, test and demo from a fresh clone.
#   make test   set up .venv, build and install both distributions, run the suite
#   make demo   run the bundled backtest

SHELL := /bin/bash
PYTHON ?= $(shell ls -d /root/.pyenv/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1 || true)
ifeq ($(strip $(PYTHON)),)
PYTHON := $(shell command -v python3.13 || echo /usr/bin/python3.13)
endif
VENV := .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip
STAMP := $(VENV)/.barcore-installed
# cmake and ninja come from the venv (requirements-dev.txt).
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: all venv install test demo clean test-asan

all: install

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

venv: $(VPY)
	$(PIP) install -q -r requirements-dev.txt

# Both distributions, built from this checkout (non-editable).
install: venv
	$(PIP) install -q --no-build-isolation ./host .
	@touch $(STAMP)

test: install
	$(VPY) -m pytest -q tests

demo: install
	$(VPY) -m runner.demo

# The whole suite against a build with AddressSanitizer and UBSan, the runtimes
# preloaded into the ordinary interpreter. Any report stops the run.
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-asan: venv
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DBARCORE_HOST=ON -DBARCORE_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VENV)/bin/cmake --build build/asan
	$(VENV)/bin/cmake --install build/asan --prefix build/asan/site
	cd build && env LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=$(abspath build/asan/site) $(abspath $(VPY)) -m pytest -q -p no:cacheprovider $(abspath tests)

clean:
	rm -rf build out dist wheels $(VENV)
