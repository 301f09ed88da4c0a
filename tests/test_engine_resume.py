"""A run fed in pieces, stored and restored between them (through pickle, in another
process), equals the run fed in one piece, to the bit."""

import os
import pickle
import sys
import textwrap

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import strategies.steady_climb as steady_climb  # noqa: E402
from conftest import run_python  # noqa: E402
from runner import sessions  # noqa: E402
from runner.data import bundled_data, load  # noqa: E402
from runner.data import InputError  # noqa: E402
from runner.engine import Engine, RunError, run  # noqa: E402
from test_engine import generated_bars, same_bits  # noqa: E402

# A position-aware strategy in a file, with its state in module globals: the previous
# close, the open trade, and an RSI of the closes (which pickles in its own format).
REVERSER = '''
from indicator.indicators.rsi import RSI
from runner import Parameter
from trade.trade import Direction, OrderType, Trade

previous = None
held = None
rsi = None


def init(ctx):
    global previous, held, rsi
    ctx.instrument = "EURUSD"
    ctx.str_name = "reverser"
    ctx.parameters = {"quantity": Parameter(1_000_000, 1, 1000)}
    previous, held, rsi = None, None, RSI(5)


def on_new_bar(ctx, bar):
    global previous, held
    if held is not None and held.state >= 2:   # exited by its stop, or skipped
        held = None
    value = rsi.to_next(bar.bid_open, bar.bid_close)
    if previous is not None and value is not None:
        want = Direction.BUY if bar.bid_close > previous else Direction.SELL
        if held is None or held.direction != want:
            if held is not None:
                ctx.broker.close(held)
            qty = ctx.parameters_instance["quantity"]
            stop = bar.bid_close * (0.99 if want == Direction.BUY else 1.01)
            held = ctx.broker.submit(Trade("EURUSD", 0.0, stop, 0.0, qty, want, entry_type=OrderType.Market))
    previous = bar.bid_close


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    return None
'''


def outcome(result):
    """Everything a run gives, as plain values (pickles across processes)."""
    return {"orders": result.orders.to_dict("list"), "equity": result.equity.tobytes(),
            "periods": result.periods.drop(columns=["date"]).to_dict("list"),
            "final": result.final_equity, "halted_at": result.halted_at, "calls": result.periodic_calls,
            "trades": [(t.id, int(t.state), t.exit_price, t.commission, t.profit, t.entry_datetime,
                        t.exit_datetime) for t in result.trades]}


def assert_same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if key in ("orders", "periods"):
            assert a[key].keys() == b[key].keys()
            for name in a[key]:
                x, y = a[key][name], b[key][name]
                if any(isinstance(v, float) for v in x):
                    assert same_bits(x, y), name
                else:
                    assert x == y, name
        else:
            assert a[key] == b[key], key


# The child feeds the middle piece of a stored engine and stores it again.
CHILD = textwrap.dedent('''
    import pickle, sys
    engine, bars, i, j = pickle.loads(sys.stdin.buffer.read())
    engine.feed(bars.slice(i, j))
    sys.stdout.buffer.write(pickle.dumps((engine, engine.take_events())))
''')


def in_pieces(make, bars, cuts, tmp_path):
    """Feeds bars[:cuts[0]] here, each later piece alternately in a child process and
    here, the engine going through pickle at every cut."""
    engine = make()
    edges = [0, *cuts, len(bars)]
    engine.feed(bars.slice(edges[0], edges[1]))
    events = engine.take_events()
    for n, (i, j) in enumerate(zip(edges[1:-1], edges[2:])):
        blob = pickle.dumps(engine)
        if n % 2 == 0:
            import subprocess

            from conftest import subprocess_prefix
            env_path = [str(tmp_path), *sys.path]
            proc = subprocess.run(subprocess_prefix() + [sys.executable, "-c", CHILD],
                                  input=pickle.dumps((pickle.loads(blob), bars, i, j)), capture_output=True,
                                  env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in env_path if p)},
                                  timeout=300)
            assert proc.returncode == 0, proc.stderr.decode()
            engine, more = pickle.loads(proc.stdout)
        else:
            engine = pickle.loads(blob)
            engine.feed(bars.slice(i, j))
            more = engine.take_events()
        events += more
    return engine.finish(), events


@pytest.fixture(scope="module")
def bundled():
    return load(bundled_data())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_steady_climb_split_at_random_bars(bundled, seed, tmp_path):
    kwargs = dict(session=sessions.FX, initial_cash=10_000.0, commission_rate=0.00003, params={"quantity": 100_000})
    rng = np.random.default_rng(seed)
    cuts = sorted(rng.choice(np.arange(1, len(bundled)), size=3, replace=False).tolist())
    whole = Engine(steady_climb, **kwargs)
    whole.feed(bundled)
    events = whole.take_events()
    result, pieces_events = in_pieces(lambda: Engine(steady_climb, **kwargs), bundled, cuts, tmp_path)
    assert_same(outcome(result), outcome(whole.finish()))
    assert pieces_events == events and len(events) > 300


def test_a_strategy_file_with_module_state_resumes(tmp_path):
    path = tmp_path / "reverser_strategy.py"
    path.write_text(REVERSER)
    # Imported from its file under its own name, as the command line does; the child
    # process imports it again from the file.
    import importlib.util

    spec = importlib.util.spec_from_file_location("reverser_strategy_file", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
        bars = generated_bars(7, 3000, 0.0001)
        kwargs = dict(session=sessions.UTC_DAYS, initial_cash=10_000.0, commission_rate=0.00002,
                      params={"quantity": 10_000})
        whole = outcome(run(bars, module, **kwargs))
        assert len(whole["orders"]["id"]) > 100 and {"SELL", "BUY"} <= set(whole["orders"]["direction"])
        for cuts in ([1, 1500], [17, 999, 2998]):
            result, _ = in_pieces(lambda: Engine(module, **kwargs), bars, cuts, tmp_path)
            assert_same(outcome(result), whole)
    finally:
        del sys.modules[spec.name]


def test_feeding_rules(bundled):
    engine = Engine(steady_climb, session=sessions.FX)
    assert engine.last_start is None and engine.take_events() == []
    engine.feed(bundled.slice(0, 10))
    assert engine.last_start == bundled.start[9]
    for piece in (bundled.slice(5, 20), bundled.slice(9, 10)):
        with pytest.raises(InputError, match="bars are not in time order"):
            engine.feed(piece)
    engine.feed(bundled.slice(10, 10))  # nothing to apply
    result = engine.finish()
    assert engine.finish() is result and len(result.equity) == 10
    with pytest.raises(RunError, match="the run has finished"):
        engine.feed(bundled.slice(10, 20))
    with pytest.raises(TypeError, match="a finished Engine cannot be stored"):
        pickle.dumps(engine)
    with pytest.raises(InputError, match="no bars were fed"):
        Engine(steady_climb, session=sessions.FX).finish()


def test_a_stored_engine_restores_in_a_fresh_interpreter(bundled, tmp_path):
    engine = Engine(steady_climb, session=sessions.FX, params={"quantity": 1000})
    engine.feed(bundled.slice(0, 700))
    (tmp_path / "engine.pickle").write_bytes(pickle.dumps(engine))
    proc = run_python(f'''
        import pickle
        from runner.data import bundled_data, load
        engine = pickle.loads(open({str(tmp_path / "engine.pickle")!r}, "rb").read())
        assert engine.broker is engine.context.broker
        engine.feed(load(bundled_data()).slice(700, 5000))
        print(repr(engine.finish().final_equity))
    ''')
    assert proc.returncode == 0, proc.stderr
    expected = run(bundled, steady_climb, session=sessions.FX, params={"quantity": 1000}).final_equity
    assert proc.stdout.strip() == repr(expected)
