"""The interactive HTML report in a real browser: headless Chromium, driven over its
DevTools protocol, opens the file from disk with every network name unresolvable and
every proxy refused; the test waits until the plots say they are drawn, reads the page
(the figures' shadow DOM included), hovers over a trade and reads the tooltip, and
fails on any script error or on any request that leaves the file."""

import json
import os
import shutil
import subprocess
import time
import urllib.request

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("bokeh", reason="the HTML report needs bokeh (barcore-host[research])")
websocket = pytest.importorskip("websocket", reason="the browser test talks to Chromium with websocket-client")

from conftest import hang_guard  # noqa: E402
from runner.backtest import Backtest  # noqa: E402
from runner.data import bundled_data  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [
    pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH: make test installs Debian's chromium "
                                                "where apt-get is available"),
    pytest.mark.timeout(hang_guard(180)),
    pytest.mark.suites("plain", reason="the page and the browser, nothing compiled beyond the report's run"),
]
PANELS = ("price", "money", "drawdown", "rsi", "gradient")
# The browser runs without the sanitizer runtimes that make test-asan preloads into
# this interpreter (it hangs with them): it is not what that run checks.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


class Browser:
    """One headless Chromium page over the DevTools protocol, recording script errors,
    console errors and every request the page makes."""

    def __init__(self, profile):
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={profile}",
             "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9", "--window-size=1400,1500",
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=BROWSER_ENV)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + hang_guard(60)
        while not (os.path.exists(port_file) and len(open(port_file).read().split()) >= 2):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("chromium did not open its DevTools port")
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=hang_guard(10)) as answer:
            page = next(t for t in json.load(answer) if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=hang_guard(30), suppress_origin=True)
        self.next_id, self.errors, self.requests, self.console = 0, [], [], []
        for domain in ("Runtime", "Log", "Page", "Network"):
            self.call(f"{domain}.enable")

    def _event(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.errors.append(params["exceptionDetails"].get("exception", {}).get("description")
                               or params["exceptionDetails"]["text"])
        elif method == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
            self.console.append(text)
            if params["type"] in ("error", "assert"):
                self.errors.append(text)
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.errors.append(params["entry"]["text"])
        elif method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                assert "error" not in message, message
                return message["result"]
            self._event(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def wait_for(self, expression, seconds=60):
        deadline = time.monotonic() + hang_guard(seconds)
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"the page never got to {expression!r}; console: {self.console}")

    def close(self):
        if getattr(self, "ws", None) is not None:
            self.ws.close()
        self.proc.kill()
        self.proc.wait(timeout=30)


@pytest.fixture
def browser(tmp_path):
    b = Browser(str(tmp_path / "profile"))
    yield b
    b.close()


# Everything below is read through the shadow roots Bokeh draws into.
_WALK = """
const all = [];
const walk = root => root.querySelectorAll('*').forEach(e => { all.push(e); if (e.shadowRoot) walk(e.shadowRoot); });
walk(document);
"""

_STATE = _WALK + """
const doc = Bokeh.documents[0];
const names = %s;
const root = [...Bokeh.index.roots][0];
const find = (v, model) => v.model === model ? v : [...(v.child_views || [])].map(c => find(c, model)).find(Boolean);
const panels = {};
for (const name of names) {
  const model = doc.get_model_by_name(name);
  const view = model && find(root, model);
  const rect = view ? view.canvas_view.el.getBoundingClientRect() : null;
  panels[name] = rect ? [rect.width, rect.height] : null;
}
const data = doc.get_model_by_name('entries').data_source.data;
const canvases = all.filter(e => e.tagName === 'CANVAS' && e.width > 100 && e.height > 50);
const inked = canvases.filter(c => {
  const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < px.length; i += 4 * 97) if (px[i] && (px[i - 3] < 200 || px[i - 2] < 200)) return true;
  return false;
}).length;
const rows = [...document.querySelectorAll('#statistics tr')].map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]);
return JSON.stringify({panels, trades: data.id.length, inked, rows,
                       empty: names.filter(n => doc.get_model_by_name(n + '-empty'))
                                   .map(n => doc.get_model_by_name(n + '-empty').text)});
"""

_HOVER_AT = _WALK + """
const doc = Bokeh.documents[0];
const root = [...Bokeh.index.roots][0];
const find = (v, model) => v.model === model ? v : [...(v.child_views || [])].map(c => find(c, model)).find(Boolean);
const view = find(root, doc.get_model_by_name('price'));
const data = doc.get_model_by_name('entries').data_source.data;
const rect = view.canvas_view.el.getBoundingClientRect();
const i = %d;
return JSON.stringify([view.frame.x_scale.compute(data.fill_at[i]) + rect.left,
                       view.frame.y_scale.compute(data.fill_price[i]) + rect.top]);
"""

_TOOLTIPS = _WALK + """
return all.filter(e => String(e.className).includes('bk-Tooltip') && e.shadowRoot)
  .map(e => [...e.shadowRoot.children].filter(c => c.tagName !== 'STYLE').map(c => c.textContent).join(' '))
  .join('\\n');
"""


def _js(body):
    return "(() => {" + body + "})()"


def _open(browser, path):
    browser.call("Page.navigate", url=path.as_uri())
    # Bokeh logs "document idle" once every plot is drawn.
    deadline = time.monotonic() + hang_guard(60)
    while not any("document idle" in line for line in browser.console):
        assert time.monotonic() < deadline, f"no render within {hang_guard(60)} s; console: {browser.console}"
        browser.evaluate("1")
        time.sleep(0.2)
    return json.loads(browser.evaluate(_js(_STATE % json.dumps(PANELS))))


def _offline_only(browser):
    assert browser.requests, "the page made no request at all: was it opened?"
    away = [u for u in browser.requests if not u.startswith(("file:", "data:", "blob:"))]
    assert away == [], f"the page asked the network for {away[:3]}"


def test_the_report_renders_offline_with_panels_trades_hover_and_statistics(browser, tmp_path):
    result = Backtest(bundled_data(), spread=0.0001, session="fx").run(quantity=100_000)
    path = tmp_path / "report.html"
    result.to_html(path)
    state = _open(browser, path)

    assert set(state["panels"]) == set(PANELS)
    for name, size in state["panels"].items():
        assert size is not None and size[0] > 500 and size[1] > 50, (name, size)
    assert state["inked"] >= len(PANELS)           # each panel's canvas has something drawn on it
    closed = result.trades[result.trades["fill_index"] >= 0]
    assert state["trades"] == len(closed) == 93
    assert state["empty"] == []
    rows = dict(state["rows"])
    # Money to the cent, ratios to 3 places, the counts whole (the cancels among them).
    assert rows["net_money"] == f"{result.stats['net_money']:,.2f}" and rows["closed"] == "93"
    assert rows["final_equity"] == f"{result.stats['final_equity']:,.2f}" and rows["cancels"] == "0"
    assert rows["sharpe"] == f"{result.stats['sharpe']:.3f}"
    assert {"sharpe", "sortino", "sessions_per_year", "exposure_pct", "win_rate_pct"} <= set(rows)

    # Hover over a trade's entry: the tooltip gives the trade.
    x, y = json.loads(browser.evaluate(_js(_HOVER_AT % 40)))
    for dx in (-4, 0):
        browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=x + dx, y=y)
        time.sleep(0.2)
    tips = browser.wait_for(_js(_TOOLTIPS), seconds=10)
    assert "trade:" in tips and "filled:" in tips and "net money:" in tips and "return:" in tips, tips
    assert browser.errors == []
    _offline_only(browser)


_PRICE_AXIS = _WALK + """
const doc = Bokeh.documents[0];
const root = [...Bokeh.index.roots][0];
const find = (v, model) => v.model === model ? v : [...(v.child_views || [])].map(c => find(c, model)).find(Boolean);
const range = find(root, doc.get_model_by_name('price')).frame.y_scale.source_range;
return JSON.stringify([range.start, range.end]);
"""


def test_market_orders_without_a_bracket_keep_the_price_axis_on_the_bids(browser, tmp_path):
    # The strategy guide's Market-order example: no stop-loss, no target (levels of 0).
    from test_readme import GUIDE

    strategy = tmp_path / "ma_cross.py"
    strategy.write_text(GUIDE["ma_cross.py"])
    result = Backtest(bundled_data(), strategy=f"{strategy}:Crossover").run(fast=12)  # the guide's class
    assert (result.trades["stop"] == 0).all() and (result.trades["target"] == 0).all()
    path = tmp_path / "market.html"
    result.to_html(path)
    _open(browser, path)
    low, high = json.loads(browser.evaluate(_js(_PRICE_AXIS)))
    periods = result.engine.periods
    bid_low, bid_high = periods["bid_low"].min(), periods["bid_high"].max()
    margin = 0.2 * (bid_high - bid_low)
    assert bid_low - margin < low <= bid_low and bid_high <= high < bid_high + margin, (low, high)
    assert browser.errors == []


def test_a_short_run_says_its_indicator_panels_are_empty(browser, tmp_path):
    # Ten daily periods: RSI(14) has no value yet, the gradient(5) has.
    days = pd.date_range("2024-01-01", periods=10, freq="D", tz="UTC")
    close = 1.0 + 0.01 * np.sin(np.arange(10))
    frame = pd.DataFrame({"Open": close, "High": close + 0.01, "Low": close - 0.01, "Close": close}, index=days)
    path = tmp_path / "short.html"
    Backtest(frame, session="utc").run().to_html(path)
    state = _open(browser, path)
    assert all(state["panels"][name] is not None for name in PANELS)
    assert state["empty"] == ["RSI(14): no value yet: it needs 15 periods, the run has 10"]
    assert browser.errors == []
    _offline_only(browser)
