# barcore: build, test and demo from a fresh clone.
#   make test   set up .venv, build and install both distributions, run the suite
#   make demo   run the bundled backtest
#   make docs   build the documentation site into site/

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

.PHONY: all venv install test demo clean test-asan test-armhf

all: install

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

venv: $(VPY)
	$(PIP) install -q -r requirements-dev.txt

# Both distributions, built from this checkout (non-editable), the host with its
# research extra (pandas, pyarrow, matplotlib).
install: venv
	$(PIP) install -q --no-build-isolation './host[research]' .
	@touch $(STAMP)

# Parallel suites: pytest-xdist on every core (JOBS=0 runs them in one process). The
# browser test needs Debian's chromium: installed here where apt-get is (it skips without).
# JOBS: the cores this process may run on (nproc counts a taskset; xdist's auto does not).
JOBS ?= $(shell nproc)
test: install
	@command -v chromium >/dev/null || ! command -v apt-get >/dev/null || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium; } || \
	  echo "chromium could not be installed: the browser test will skip"
	$(VPY) -m pytest -q -n $(JOBS) --dist loadgroup tests

# The backtest of strategies.steady_climb on the bundled hourly EUR/USD bars, one
# standard lot (100000 units) per order, periods of the fx session (the default for
# currency pairs); the report goes to stdout and demo-output/.
demo: install
	$(VPY) -m runner.backtest -p quantity=100000 --json demo-output/backtest.json --chart demo-output/backtest.png

# The whole suite against a build with AddressSanitizer and UBSan, the runtimes
# preloaded into the ordinary interpreter. Any report stops the run.
# The suite spreads over ASAN_JOBS workers (about 0.75 GB each; 0 is one process).
# The leak tests then run in a fresh process of their own: on the system allocator
# they count bytes with tracemalloc, and in a worker that ran other tests first they
# would see caches still filling.
ASAN_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 4 ? 4 : n )))
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
ASAN_PYTEST = cd build && env LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=$(abspath build/asan/site) $(abspath $(VPY)) -m pytest -q -p no:cacheprovider
test-asan: install
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DBARCORE_HOST=ON -DBARCORE_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VENV)/bin/cmake --build build/asan
	$(VENV)/bin/cmake --install build/asan --prefix build/asan/site
	$(ASAN_PYTEST) -n $(ASAN_JOBS) --dist loadgroup --durations=20 --ignore=$(abspath tests/test_leaks.py) $(abspath tests)
	$(ASAN_PYTEST) $(abspath tests/test_leaks.py)

# 32-bit ARM hard-float: cross build against the target's CPython 3.13 and
# NumPy (folder made by scripts/armhf-sysroot.sh, kept between runs), then the
# whole suite with the target's interpreter under qemu-arm. Child interpreters
# go through the emulator too (BARCORE_SUBPROCESS_PREFIX, tests/conftest.py).
ARMHF := $(abspath build/armhf)
ARMHF_SYSROOT := $(ARMHF)/sysroot
ARMHF_EMULATOR := qemu-arm -L $(ARMHF_SYSROOT)
ARMHF_PYTHON := $(ARMHF_EMULATOR) $(ARMHF_SYSROOT)/usr/bin/python3.13
ARMHF_REPORT_ARGS := -p quantity=100000 --rows 100000
# Emulated workers: xdist starts each through qemu-arm (the target's interpreter
# cannot be started directly), one per core up to 8.
ARMHF_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? 8 : n )))
ARMHF_XDIST := --dist loadgroup --tx "$(ARMHF_JOBS)*popen//python=$(ARMHF_PYTHON)"
.PHONY: tools-armhf tools-valgrind
tools-armhf:
	@command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
	    g++-arm-linux-gnueabihf qemu-user; }
tools-valgrind:
	@command -v valgrind >/dev/null || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind; }
# QuickFIX for runner._fix (the live runner's FIX sessions); a build without it leaves
# the module out and its tests skip.
.PHONY: tools-fix
tools-fix:
	@test -e /usr/include/quickfix/Application.h || \
	  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q libquickfix-dev; }
# The barcore wheel for the board: cp313, linux_armv7l, built by scikit-build-core
# with the cross toolchain against the target folder, into build/armhf/wheels.
ARMHF_WHEELS := $(ARMHF)/wheels
.PHONY: wheel-armhf
wheel-armhf: install tools-armhf
	scripts/armhf-sysroot.sh $(ARMHF_SYSROOT)
	rm -rf $(ARMHF_WHEELS)
	env _PYTHON_HOST_PLATFORM=linux-armv7l $(PIP) wheel -q --no-build-isolation --no-deps . -w $(ARMHF_WHEELS) \
	  -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath cmake/armhf-toolchain.cmake) \
	  -Ccmake.define.BARCORE_ARMHF_SYSROOT=$(ARMHF_SYSROOT) -Cbuild-dir=$(ARMHF)/wheel-build
	@ls $(ARMHF_WHEELS)/barcore-*-cp313-cp313-linux_armv7l.whl

# The wheel as a user on the board gets it: pip of the target's interpreter installs it
# into a fresh venv (the target's NumPy, pytest and hypothesis from its system
# packages), and the host contract's example runs from there against a host of its
# own (no reference host in that venv). Then the whole suite, the reference host
# cross-built beside the modules; it installs the same wheel beside a host package
# (tests/test_contract_packaging.py, BARCORE_WHEELS).
ARMHF_VENV := $(ARMHF)/venv
test-armhf: wheel-armhf
	rm -rf $(ARMHF_VENV)
	$(ARMHF_PYTHON) -m venv --system-site-packages --without-pip $(ARMHF_VENV)
	$(ARMHF_EMULATOR) $(ARMHF_VENV)/bin/python -m pip --disable-pip-version-check install --no-index \
	  $(ARMHF_WHEELS)/barcore-*.whl
	$(ARMHF_EMULATOR) $(ARMHF_VENV)/bin/python -m pip --disable-pip-version-check show -f barcore
	cd build && env -u PYTHONPATH BARCORE_SUBPROCESS_PREFIX="$(ARMHF_EMULATOR)" \
	  $(ARMHF_EMULATOR) $(ARMHF_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	  -k own_host $(abspath tests/test_readme.py)
	$(VENV)/bin/cmake -S . -B $(ARMHF)/build -G Ninja -DBARCORE_HOST=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/armhf-toolchain.cmake) -DBARCORE_ARMHF_SYSROOT=$(ARMHF_SYSROOT)
	$(VENV)/bin/cmake --build $(ARMHF)/build
	rm -rf $(ARMHF)/site
	$(VENV)/bin/cmake --install $(ARMHF)/build --prefix $(ARMHF)/site
	PYTHONPATH=$(ARMHF)/site $(ARMHF_PYTHON) scripts/context-layout.py
	$(VPY) -m runner.backtest $(ARMHF_REPORT_ARGS) --json $(ARMHF)/backtest-x86_64.json >/dev/null
	cd build && start=$$(date +%s) && \
	  env PYTHONPATH=$(ARMHF)/site BARCORE_SUBPROCESS_PREFIX="$(ARMHF_EMULATOR)" BARCORE_WHEELS=$(ARMHF_WHEELS) \
	  BARCORE_REFERENCE_REPORT=$(ARMHF)/backtest-x86_64.json BARCORE_REFERENCE_ARGS="$(ARMHF_REPORT_ARGS)" \
	  BARCORE_OTHER_PYTHON=$(abspath $(VPY)) \
	  $(ARMHF_PYTHON) -m pytest -q -rs -p no:cacheprovider --durations=20 $(ARMHF_XDIST) \
	    $(abspath tests) && \
	  echo "test-armhf: suite under qemu-arm took $$(( $$(date +%s) - start )) s"

# The indicator and strategy tests under valgrind's memcheck, the interpreter
# on the system allocator (PYTHONMALLOC=malloc) and the modules built with
# debug information at the usual optimisation. Any invalid read or write or
# use of an uninitialised value fails the run; the interpreter's own false
# alarms are suppressed (tests/valgrind.supp). About 12 minutes on 15 cores beside the other checked runs.
VALGRIND_TESTS := tests/test_plaingradient.py tests/test_rsi.py tests/test_steady_climb.py tests/test_averages.py \
  tests/test_momentum.py tests/test_volatility.py tests/test_trend.py tests/test_volume.py
.PHONY: test-valgrind
test-valgrind: install tools-valgrind
	$(VENV)/bin/cmake -S . -B build/valgrind -G Ninja -DBARCORE_HOST=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VENV)/bin/cmake --build build/valgrind
	rm -rf build/valgrind/site
	$(VENV)/bin/cmake --install build/valgrind --prefix build/valgrind/site
	cd build && start=$$(date +%s) && \
	  env PYTHONMALLOC=malloc PYTHONPATH=$(abspath build/valgrind/site) \
	  valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --num-callers=40 \
	    --suppressions=$(abspath tests/valgrind.supp) \
	  $(abspath $(VPY)) -m pytest -q -p no:cacheprovider --durations=20 \
	    $(addprefix $(abspath .)/,$(VALGRIND_TESTS)) && \
	  echo "test-valgrind: took $$(( $$(date +%s) - start )) s"

# The two wheels as a user gets them: `pip wheel . ./host`, installed into a
# fresh environment in three steps: as they are (pip check; the strategy imports
# with the host's records, no pandas installed), with the host's backtest extra
# (pip check, the bundled backtest), then with its research extra, mypy and
# pandas-stubs (pip check, stubtest). Runs in build/ so that nothing of the
# checkout is importable.
WHEEL_VENV := build/wheel-venv
STUBTEST_MODULES := strategies.steady_climb runner.context indicator.indicators.rsi indicator.indicators.averages \
  indicator.indicators.momentum indicator.indicators.volatility indicator.indicators.trend indicator.indicators.volume \
  indicator.indicators.PlainGradient trade.trade quotation.bar runner
.PHONY: check-wheels
check-wheels:
	rm -rf wheels $(WHEEL_VENV)
	$(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install -q --upgrade pip
	$(WHEEL_VENV)/bin/python -m pip wheel -q --no-deps . ./host -w wheels
	$(WHEEL_VENV)/bin/python -m pip install -q wheels/barcore-*.whl wheels/barcore_host-*.whl
	$(WHEEL_VENV)/bin/python -m pip check
	cd build && wheel-venv/bin/python -c "import importlib.util, strategies.steady_climb, trade.trade, quotation.bar; \
	  assert importlib.util.find_spec('pandas') is None" && echo "check-wheels: the strategy and the records import without pandas"
	$(WHEEL_VENV)/bin/python -m pip install -q "$$(ls wheels/barcore_host-*.whl)[backtest]"
	$(WHEEL_VENV)/bin/python -m pip check
	cd build && wheel-venv/bin/python -m runner.backtest >/dev/null && echo "check-wheels: runner.backtest ran"
	$(WHEEL_VENV)/bin/python -m pip install -q "$$(ls wheels/barcore_host-*.whl)[research]" mypy pandas-stubs
	$(WHEEL_VENV)/bin/python -m pip check
	cd build && wheel-venv/bin/python -m mypy.stubtest $(STUBTEST_MODULES)

# The documentation site, into site/ (open site/index.html; it needs no network): MkDocs
# with warnings as errors (links, anchors, references), then the check that the API
# reference names every public name of the modules (scripts/check-reference.py).
.PHONY: docs
docs: install
	NO_MKDOCS_2_WARNING=1 $(VENV)/bin/mkdocs build --strict --clean --quiet
	$(VPY) scripts/check-reference.py site/objects.inv

clean:
	rm -rf build out dist wheels site $(VENV)

# Per-call cost against the interpreter's floor, pure Python and the incremental
# indicator libraries found on PyPI (each one that does not install is left out).
# Prints the table; the JSON goes to bench/results.json.
BENCH_LIBS := talipp TA-Lib streaming_indicators
.PHONY: bench
bench: install
	@for lib in $(BENCH_LIBS); do \
	  $(PIP) install -q $$lib >/dev/null 2>&1 || echo "bench: $$lib did not install from PyPI; its row is left out"; \
	done
	$(VPY) bench/bench.py

# The backtest end to end (load / run / report) on the bundled year and on generated
# minute bars up to 10^6, against the floor (read + Bar + on_new_bar per bar) and the
# backtesting libraries that install from PyPI (each one that does not is left out);
# the peak memory of the command line. Prints one table; JSON in bench/backtest-results.json.
# The peers of bench-backtest, from bench/requirements-peers.txt (its own requirements).
BENCH_BACKTEST_LIBS := $(shell grep -v '^\s*\#' bench/requirements-peers.txt)
.PHONY: bench-backtest
bench-backtest: install
	@for lib in $(BENCH_BACKTEST_LIBS); do \
	  $(PIP) install -q $$lib >/dev/null 2>&1 || echo "bench-backtest: $$lib did not install from PyPI; its column is left out"; \
	done
	$(VPY) bench/backtest.py
	$(VPY) bench/orders.py

# The engine per bar with the order types compiled in, against the commit before them
# built here the same way (bench/orders.py; also the last step of bench-backtest).
.PHONY: bench-orders
bench-orders: install
	$(VPY) bench/orders.py

# The engine per bar against other builds in one run (OTHER="NAME=SITE ...": install
# prefixes, e.g. a CMake build's site of the previous main), and an instrument's and a
# commission callable's cost on this build.
.PHONY: bench-against
bench-against: install
	$(VPY) bench/engine_against.py $(OTHER)

# Sweep speed side by side: a grid of 250 combinations on the bundled year and on
# 200,000 generated minute bars: our whole command (its own choice, in its process,
# forked pools of 4 and 16, local clusters of 1, 4 and 16), our sweep from Python
# (here, on a pool, on a cluster already up), the workers' start, and the peers of
# bench/requirements-sweep.txt (backtesting.py's optimize, vectorbt's broadcast
# simulate; one that does not install is left out); the aims as ratios; then the same
# TPE seed on 1, 2 and 4 workers. Prints the tables; JSON in bench/sweep-results.json.
.PHONY: bench-sweep
bench-sweep: install
	@$(PIP) install -q -r bench/requirements-sweep.txt >/dev/null 2>&1 || \
	  echo "bench-sweep: bench/requirements-sweep.txt did not install from PyPI; a peer that is missing is left out"
	$(VPY) bench/bench_sweep.py

# Paper trading: bars a second through the runner from a file (a commit per bar, and
# group commit) against the backtest on the same files, and the latency from a line
# written to its bar journaled. Prints the tables; JSON in bench/paper-results.json.
.PHONY: bench-paper
bench-paper: install
	$(VPY) bench/paper.py

# Live trading through the simulated FIX venue: bar arrival to order on the wire, and
# ExecutionReport to applied state, median and p99; JSON in bench/live-results.json.
.PHONY: bench-live
bench-live: install
	$(VPY) bench/live.py

# The engine's per-bar cost with 10^5 orders done behind it against none (fed one bar
# at a time, as the paper runner does; stored every bar with and without take_closed).
# Prints the table; JSON in bench/growth-results.json.
.PHONY: bench-growth
bench-growth: install
	$(VPY) bench/growth.py

# The broker's share of the strategy guide's crossover (its reads counted and each one
# timed), and the compiled statistics against their NumPy definitions on 1M and 5M
# generated minute bars. Prints the lines bench-backtest ends with.
.PHONY: bench-views-stats
bench-views-stats: install
	$(VPY) bench/views_stats.py
