"""The two streaming indicators in plain Python, for the benchmark.

Same semantics as the compiled classes, step by step: the same filling and
rolling phases, the same ring arithmetic, the same single-precision rounding
at every step (a one-element array('f') rounds a float to the nearest
single-precision value exactly as a C cast does: ties to even, infinity past
the range, NaN kept). The suite checks that both give identical outputs and
state, so the benchmark compares like with like.

Written the way a careful Python developer would write them for speed:
__slots__, plain lists, locals, the rounding inlined.
"""

from array import array

__all__ = ["PlainGradient", "RSI"]


def _as_double(x):
    """The interpreter's float conversion without text parsing."""
    if isinstance(x, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(x).__name__}")
    return float(x)


class PlainGradient:
    """Slope of a value over a window of `length`: (newest - oldest) / length."""

    __slots__ = ("window", "length", "current", "line", "_f32")

    def __init__(self, length):
        self.length = length = int(length)
        if length < 0:
            raise ValueError("negative dimensions are not allowed")
        self.window = [0.0] * length
        self.current = 0
        self.line = []
        self._f32 = array("f", [0.0])

    def to_next(self, data):
        d = data if type(data) is float else _as_double(data)
        current = self.current
        length = self.length
        window = self.window
        if current < length:
            window[current] = d
            self.current = current = current + 1
            if current != length:
                self.line.append(None)
                return None
            index = 0
        else:
            if length == 0:
                raise ZeroDivisionError("integer division or modulo by zero")
            index = current % length
            self.current = current + 1
            window[index] = d
            index = index - length + 1
        f32 = self._f32
        f32[0] = (d - window[index]) / length
        slope = f32[0]
        self.line.append(slope)
        return slope


class RSI:
    """Windowed up-share up / (up + down) of bar moves close - open, all in 32 bits."""

    __slots__ = ("period", "line", "up", "down", "window", "_f32")

    def __init__(self, period):
        self.up = 0.0
        self.down = 0.0
        self.window = []
        self.line = []
        self._f32 = array("f", [0.0])
        self.period = int(period)

    def to_next(self, new_open, new_close):
        f32 = self._f32
        f32[0] = new_open if type(new_open) is float else _as_double(new_open)
        o = f32[0]
        f32[0] = new_close if type(new_close) is float else _as_double(new_close)
        f32[0] = f32[0] - o
        delta = f32[0]
        if delta > 0:
            f32[0] = self.up + delta
            self.up = f32[0]
        else:
            f32[0] = self.down - delta
            self.down = f32[0]
        window = self.window
        window.append(delta)
        if len(window) < self.period:
            self.line.append(None)
            return None
        last = window.pop(0)
        f32[0] = last if type(last) is float else _as_double(last)
        last = f32[0]
        up = self.up
        f32[0] = up + self.down
        rs = f32[0]
        if not rs > 0:
            self.line.append(None)
            return None
        f32[0] = up / rs
        rsi = f32[0]
        if last > 0:
            f32[0] = up - last
            self.up = f32[0]
        else:
            f32[0] = self.down + last
            self.down = f32[0]
        self.line.append(rsi)
        return rsi
