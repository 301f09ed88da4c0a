"""A run fed in pieces, stored and restored between them (through pickle, in another
process), equals the run fed in one piece, to the bit."""

import contextlib
import os
import pickle
import sys
import textwrap

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import strategies.steady_climb as steady_climb  # noqa: E402
from conftest import hang_guard, run_python  # noqa: E402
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
                                  timeout=hang_guard(300))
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


@contextlib.contextmanager
def strategy_file(tmp_path, name, text):
    """A strategy module imported from its file under its own name, as the command line
    does (a child process imports it again from the file)."""
    import importlib.util

    path = tmp_path / f"{name}.py"
    path.write_text(text)
    found = importlib.util.spec_from_file_location(f"{name}_file", path)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[found.name]


def test_a_strategy_file_with_module_state_resumes(tmp_path):
    with strategy_file(tmp_path, "reverser_strategy", REVERSER) as module:
        bars = generated_bars(7, 3000, 0.0001)
        kwargs = dict(session=sessions.UTC_DAYS, initial_cash=10_000.0, commission_rate=0.00002,
                      params={"quantity": 10_000})
        whole = outcome(run(bars, module, **kwargs))
        assert len(whole["orders"]["id"]) > 100 and {"SELL", "BUY"} <= set(whole["orders"]["direction"])
        for cuts in ([1, 1500], [17, 999, 2998]):
            result, _ = in_pieces(lambda: Engine(module, **kwargs), bars, cuts, tmp_path)
            assert_same(outcome(result), whole)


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


# ---------------------------------------------------------------- a host that keeps the history

IDLE = '''
from runner import Parameter


def init(ctx):
    ctx.instrument = "EURUSD"
    ctx.str_name = "idle"
    ctx.parameters = {"quantity": Parameter(1, 1, 1)}


def on_new_bar(ctx, bar):
    pass


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    return None
'''


def walk(n, seed=3):
    """Hourly bars, each opening at the previous close (as a new period's opening price
    taken ahead of its first bar would be)."""
    rng = np.random.default_rng(seed)
    close = 1.1 + np.cumsum(rng.normal(0, 0.001, n))
    open_ = np.concatenate(([1.1], close[:-1]))
    reach = rng.uniform(0, 0.002, (2, n))
    frame = pd.DataFrame({"open": open_, "high": np.maximum(open_, close) + reach[0],
                          "low": np.minimum(open_, close) - reach[1], "close": close, "volume": 1.0},
                         index=pd.date_range("2024-03-01", periods=n, freq="h", tz="UTC"))
    return load(frame, spread=0.0001)


KWARGS = dict(initial_cash=10_000.0, commission_rate=0.00003, params={"quantity": 100_000})


def test_without_history_the_stored_state_stays_the_size_of_what_the_strategy_holds(bundled, tmp_path):
    with strategy_file(tmp_path, "idle_strategy", IDLE) as module:
        sizes = {}
        for history in (True, False):
            engine = Engine(module, session=sessions.FX, history=history)
            for i in range(len(bundled)):
                engine.feed(bundled.slice(i, i + 1))
                if not history:
                    engine.take_equity()
                if i + 1 in (300, 3000):
                    sizes[history, i + 1] = len(pickle.dumps(engine))
    assert sizes[True, 3000] > 5 * sizes[True, 300]  # every bar fed is in it
    assert abs(sizes[False, 3000] - sizes[False, 300]) <= 8  # a counter's width at most


def test_without_history_pieces_through_pickle_finish_as_the_whole_run(bundled):
    kwargs = dict(session=sessions.FX, **KWARGS)
    whole = outcome(run(bundled, steady_climb, **kwargs))
    engine = Engine(steady_climb, history=False, **kwargs)
    equity = []
    for i, j in ((0, 1), (1, 700), (700, 2222), (2222, 5000)):
        engine.feed(bundled.slice(i, j))
        equity.append(engine.take_equity())
        engine = pickle.loads(pickle.dumps(engine))
    engine.feed(bundled.slice(5000, len(bundled)))  # its equity not taken: finish() takes it
    assert_same(outcome(engine.finish(bundled, np.concatenate(equity))), whole)


def test_without_history_the_host_gives_the_bars_and_their_equity(bundled):
    engine = Engine(steady_climb, session=sessions.FX, history=False)
    engine.feed(bundled.slice(0, 10))
    assert len(engine.take_equity()) == 10 and len(engine.take_equity()) == 0
    with pytest.raises(TypeError, match="finishes with the bars fed and their equity"):
        engine.finish()
    with pytest.raises(InputError, match="finish\\(\\) got 9 bars; 10 were fed"):
        engine.finish(bundled.slice(0, 9), np.zeros(9))
    with pytest.raises(InputError, match="got the equity of 8 bars; 10 were fed"):
        engine.finish(bundled.slice(0, 10), np.zeros(8))
    with pytest.raises(RunError, match="for an engine made with history=False"):
        Engine(steady_climb, session=sessions.FX).take_equity()


@pytest.mark.parametrize("session", [sessions.FX, sessions.UTC_DAYS])
def test_periods_closed_ahead_of_their_first_bar_at_its_open_are_the_whole_run(session):
    """Each period's periodic call made before its first bar, with that bar's opening
    prices (here the last close) and time, the engine stored and restored after some:
    the run of the bars in one piece, to the bit."""
    bars = walk(24 * 45)
    whole = outcome(run(bars, steady_climb, session=session, **KWARGS))
    engine = Engine(steady_climb, session=session, history=False, **KWARGS)
    day = session.day_of(bars.start)
    equity, closes = [], 0
    assert not engine.close_period(1.1, 1.1, bars.start[0])  # nothing to close before a bar
    for i in range(len(bars)):
        if i and day[i] != day[i - 1]:
            assert engine.close_period(bars.ask_close[i - 1], bars.bid_close[i - 1], bars.start[i])
            assert engine.period_closed and not engine.close_period(1.0, 1.0, bars.start[i])
            closes += 1
            if closes % 7 == 0:
                engine = pickle.loads(pickle.dumps(engine))
                assert engine.period_closed
        engine.feed(bars.slice(i, i + 1))
        assert not engine.period_closed
        equity.append(engine.take_equity())
    assert closes > 30 and whole["calls"] == closes
    assert_same(outcome(engine.finish(bars, np.concatenate(equity))), whole)


def test_a_bar_of_a_period_closed_ahead_is_refused_and_nothing_applied():
    bars = walk(30)  # 2024-03-01 00:00 to 03-02 05:00, UTC days
    engine = Engine(steady_climb, session=sessions.UTC_DAYS, history=False, **KWARGS)
    engine.feed(bars.slice(0, 20))
    engine.close_period(bars.ask_close[19], bars.bid_close[19], bars.start[24])
    events = engine.take_events()
    assert [e["kind"] for e in events] == ["order"] and events[0]["time"] == bars.start[24]
    with pytest.raises(InputError, match="the bar at 2024-03-01 20:00 UTC belongs to the period closed ahead"):
        engine.feed(bars.slice(20, 21))
    assert engine.last_start == bars.start[19] and engine.period_closed
    engine.feed(bars.slice(24, 30))
    assert not engine.period_closed and engine.broker._periodic_calls == 1


# ---------------------------------------------------------------- a host that keeps the closed orders

def test_closed_orders_handed_over_finish_as_the_whole_run(tmp_path):
    """take_closed() at every cut, the engine through pickle: the result of the rows and
    Trades handed over plus the engine's rest is the whole run's, and the stored state
    stays the size of what is still working or open."""
    # Without its RSI (whose line grows with every bar): the strategy's own state stays put.
    reverser = REVERSER.replace("rsi.to_next(bar.bid_open, bar.bid_close)", "0.0")
    with strategy_file(tmp_path, "reverser_taken", reverser) as module:
        bars = generated_bars(7, 3000, 0.0001)
        kwargs = dict(session=sessions.UTC_DAYS, initial_cash=10_000.0, commission_rate=0.00002,
                      params={"quantity": 10_000})
        whole_engine = Engine(module, **kwargs)
        whole_engine.feed(bars)
        whole_events = whole_engine.take_events()
        whole = outcome(whole_engine.finish())
        engine = Engine(module, history=False, **kwargs)
        equity, events, rows, trades, sizes = [], [], [], [], []
        for i, j in ((0, 1), (1, 500), (500, 1700), (1700, 2999)):
            engine.feed(bars.slice(i, j))
            equity.append(engine.take_equity())
            taken_events, taken_rows, taken_trades = engine.take_closed()
            events += taken_events
            rows += taken_rows
            trades += taken_trades
            assert all(row[6] not in ("working", "open") for row in taken_rows)
            assert engine.broker.closed_trades == [] and len(engine.take_closed()[1]) == 0
            blob = pickle.dumps(engine)
            sizes.append(len(blob))
            engine = pickle.loads(blob)
        engine.feed(bars.slice(2999, len(bars)))
        events += engine.take_events()
        result = engine.finish(bars, np.concatenate(equity), closed=(rows, trades))
    assert len(whole["orders"]["id"]) > 300 and len(rows) > 300
    assert_same(outcome(result), whole)
    assert events == whole_events
    # The working and open orders only: hundreds of orders were done between these cuts.
    assert abs(sizes[3] - sizes[1]) < 1000


def test_a_trade_handed_over_is_no_order_of_the_run_again():
    class Twice:
        __name__ = "twice"

        def init(self, ctx):
            ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "twice", {}

        def on_new_bar(self, ctx, bar):
            pass

        def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
            return None

    from trade.trade import Direction, OrderType, Trade

    bars = walk(6)
    engine = Engine(Twice(), session=sessions.UTC_DAYS, history=False)
    first = engine.broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 1, Direction.BUY, entry_type=OrderType.Market))
    engine.feed(bars.slice(0, 2))
    engine.broker.close(first)
    engine.feed(bars.slice(2, 4))
    _, rows, trades = engine.take_closed()
    assert trades == [first] and [r[0] for r in rows] == [1] and rows[0][6] == "closed"
    with pytest.raises(RunError, match=r"refused: the Trade was placed before \(its state is EXITED\)"):
        engine.broker.submit(first)
    engine = Engine(Twice(), session=sessions.UTC_DAYS, history=False)
    engine.feed(bars.slice(0, 1))
    kept = engine.broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 1, Direction.BUY, entry_type=OrderType.Market))
    skipped = engine.broker.submit(Trade("EURUSD", 1.0, 0.0, 0.0, 1, Direction.BUY, entry_type=OrderType.Limit))
    engine.broker.cancel(skipped)
    engine.take_closed()
    later = engine.broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 1, Direction.SELL, entry_type=OrderType.Market))
    assert (kept.id, skipped.id, later.id) == (1, 2, 3)  # the ids go on counting
    engine.feed(bars.slice(1, 3))
    result = engine.finish(bars.slice(0, 3), np.zeros(0), closed=([], None))
    assert result.orders.id.tolist() == [1, 3] and result.trades == [kept, later]
    with pytest.raises(InputError, match=r"finish\(closed=...\): 1 Trades for 0 rows"):
        Engine(Twice(), session=sessions.UTC_DAYS).finish(closed=([], [kept]))


def test_a_halted_run_stays_halted_across_a_store():
    """Bar 1 closes the account at 1.5 + (7.75 - 8.125) x 4 = 0; the close exits on bar 2 at
    the bid open 8 (cash 1.0), and the order bar 2 submits is skipped: so too when the
    engine was stored and restored between bars 1 and 2."""
    from test_broker import B0, BUY, FLAT, MARKET, Script, make_bars

    bars = make_bars([B0, (8, 8.25, 7.75, 7.75), FLAT, FLAT, FLAT])

    def make():
        return Engine(Script(orders={0: [(BUY, MARKET)], 2: [(BUY, MARKET)]}, close_at=[1]),
                      session=sessions.UTC_DAYS, initial_cash=1.5, commission_rate=0.0)

    whole = make()
    whole.feed(bars)
    engine = make()
    engine.feed(bars.slice(0, 2))
    engine = pickle.loads(pickle.dumps(engine))
    engine.feed(bars.slice(2, len(bars)))
    for result in (whole.finish(), engine.finish()):
        assert result.orders.status.tolist() == ["closed", "skipped"]
        assert (result.halted_at, result.final_equity) == (bars.start[1], 1.0)
