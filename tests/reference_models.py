"""Plain-Python models of the two streaming indicators, and an exact,
NaN-aware comparison of their outputs.

Single precision is modelled by rounding through struct: rounding each double
result of +, -, * or / on single-precision operands gives exactly the
single-precision result, so the models need no float32 type.
"""

import math
import struct
from collections import deque


def f32(x):
    """`x` rounded to the nearest single-precision value and widened back."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:  # rounds beyond the single-precision range
        return math.copysign(math.inf, x)


def same(a, b):
    """Equal as stored values: None with None, NaN with NaN, and floats with
    the same value and the same sign (so 0.0 and -0.0 differ)."""
    if a is None or b is None:
        return a is b
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return type(a) is type(b) and a == b


def same_series(a, b):
    return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))


def gradient_series(values, length, stored=float):
    """The slope series by its definition: for the k-th value (from 1) None
    while k < length, else (x(k) - x(k - length + 1)) / length in double
    precision, rounded to single. `stored` is what the window keeps of a
    value (a float32 window rounds it; the newest value is used as given)."""
    xs = [float(v) for v in values]
    out = []
    for k in range(len(xs)):
        if k < length - 1:
            out.append(None)
        else:
            out.append(f32((xs[k] - stored(xs[k - length + 1])) / length))
    return out


def rsi_run(bars, period):
    """Feeds (open, close) bars to a model of the RSI: single-precision moves
    and running sums over a sliding window, the value up / (up + down) taken
    before the oldest move leaves the sums, and no retirement when the sums
    show no movement. Returns (outputs, (up, down, window))."""
    up = down = 0.0
    window = deque()
    out = []
    for open_, close in bars:
        move = f32(f32(close) - f32(open_))
        if move > 0:
            up = f32(up + move)
        else:
            down = f32(down - move)
        window.append(move)
        if len(window) < period:
            out.append(None)
            continue
        oldest = window.popleft()
        total = f32(up + down)
        if not total > 0:
            out.append(None)
            continue
        out.append(f32(up / total))
        if oldest > 0:
            up = f32(up - oldest)
        else:
            down = f32(down + oldest)
    return out, (up, down, list(window))
