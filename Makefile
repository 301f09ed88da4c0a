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

.PHONY: all venv install test demo clean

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

clean:
	rm -rf build out dist wheels $(VENV)
