// indicator.indicators.trend: the direction and strength of a move, fed one
// bar at a time (ADX with +DI and -DI, ParabolicSAR, Aroon, LinRegSlope,
// Supertrend), each with its bulk form over arrays. The classes come from
// bc::ind (include/barcore/indicator.hpp), the windows and averages from
// bc::rolling; this file holds what each indicator makes of them, in the
// order of operations of the batch library the values are checked against.
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>
#include <barcore/numpy.hpp>
#include <barcore/rolling.hpp>

#include <cmath>
#include <cstdint>

namespace {

using bc::ind::Arg;

bc::ModuleInfo g_module{"indicator.indicators.trend", "trend", "indicator/indicators/trend"};

struct Family {
  static constexpr char path[] = "indicator.indicators.trend";
  static inline bc::ModuleInfo& module = g_module;
};

constexpr const char* kFirstBar[] = {"skip", "range", nullptr};

// ---------------------------------------------------------------- ADX

// Wilder's directional movement system. From the second bar on, the up move
// (high - previous high) and the down move (previous low - low) give +DM
// (the up move, when it is positive and the larger) or -DM (the down move,
// likewise), and the bar gives its true range. Each of the three is kept
// as Wilder's running total (the first period - 1 summed, then
// s - s / period + x); +DI and -DI are 100 * DM / TR (0 when the total
// range is 0), DX is 100 * |+DI - -DI| / (+DI + -DI), and ADX the mean of
// the first `period` DX, then Wilder's average of them (a bar whose DI sum
// is 0 has no DX: the mean counts it as 0, the average keeps its value).
struct ADX {
  static constexpr char name[] = "ADX";
  static constexpr const char* inputs[] = {"high", "low", "close"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14)};
  static constexpr const char* outputs[] = {"adx", "plus_di", "minus_di"};
  static constexpr char layout[] =
      "high:f64 low:f64 range:TrueRange plus:WilderSum minus:WilderSum tr:WilderSum dx_sum:f64 dx_count:i32 "
      "adx:f64";

  double high = 0.0, low = 0.0;  // the previous bar's
  bc::rolling::TrueRange range;
  bc::rolling::WilderSum plus, minus, tr;
  double dx_sum = 0.0;
  int32_t dx_count = 0;  // DX seen, saturating at `period`
  double adx = 0.0;
  int32_t period = 1;

  bool configure(const Arg* a, const char*) {
    period = a[0].i;
    range.init(false);
    plus.init(period);
    minus.init(period);
    tr.init(period);
    return true;
  }
  int32_t warmup() const { return 2 * period - 1; }
  bool step(const double* in, double* out) {
    const double h = in[0], l = in[1];
    const bool first = !range.seen();
    double bar_range;
    range.push(h, l, in[2], bar_range);
    const double up = h - high, down = low - l;
    high = h;
    low = l;
    if (first) return false;
    double plus_dm = 0.0, minus_dm = 0.0;
    if (down > 0.0 && up < down)
      minus_dm = down;
    else if (up > 0.0 && up > down)
      plus_dm = up;
    plus.push(plus_dm);
    minus.push(minus_dm);
    if (!tr.push(bar_range)) return false;
    double plus_di = 0.0, minus_di = 0.0, dx = 0.0;
    bool has_dx = false;
    if (tr.value() != 0.0) {
      minus_di = 100.0 * (minus.value() / tr.value());
      plus_di = 100.0 * (plus.value() / tr.value());
      const double sum = minus_di + plus_di;
      if (sum != 0.0) {
        dx = 100.0 * (std::fabs(minus_di - plus_di) / sum);
        has_dx = true;
      }
    }
    if (dx_count < period) {
      if (has_dx) dx_sum += dx;
      if (++dx_count < period) return false;
      adx = dx_sum / static_cast<double>(period);
    } else if (has_dx) {
      adx = (adx * static_cast<double>(period - 1) + dx) / static_cast<double>(period);
    }
    out[0] = adx;
    out[1] = plus_di;
    out[2] = minus_di;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return v.f64(high) && v.f64(low) && range.visit(v) && plus.visit(v) && minus.visit(v) && tr.visit(v) &&
           v.f64(dx_sum) && v.index(dx_count, 0, period) && v.f64(adx);
  }
};

// ---------------------------------------------------------------- ParabolicSAR

// Wilder's stop and reverse. The second bar sets it up: long unless its low
// fell below the first bar's by more than its high rose (a -DM), the stop
// at the first bar's low (long) or high (short), the extreme point at the
// second bar's high or low. Each bar then yields the stop; a low at or
// below it (long) or a high at or above it (short) reverses: the stop
// jumps to the extreme point and the factor starts again. Otherwise a new
// extreme raises the factor by `acceleration` up to `maximum`, and the next
// stop moves toward the extreme by the factor, never into this bar's or
// the previous bar's range.
struct ParabolicSAR {
  static constexpr char name[] = "ParabolicSAR";
  static constexpr const char* inputs[] = {"high", "low"};
  static constexpr bc::ind::Param params[] = {bc::ind::real("acceleration", 0.02, "0.02", 0.0, 1.0),
                                              bc::ind::real("maximum", 0.2, "0.2", 0.0, 1.0)};
  static constexpr const char* outputs[] = {"sar"};
  static constexpr char layout[] = "bars:i32 long:i32 sar:f64 ep:f64 af:f64 high:f64 low:f64";

  int32_t bars = 0;  // bars seen, saturating at 2
  int32_t is_long = 1;
  double sar = 0.0, ep = 0.0, af = 0.0;
  double high = 0.0, low = 0.0;  // the previous bar's
  double step_af = 0.02, max_af = 0.2;

  // An acceleration above the maximum is the maximum, at the start and at
  // every reversal.
  bool configure(const Arg* a, const char*) {
    max_af = a[1].d;
    step_af = a[0].d > max_af ? max_af : a[0].d;
    return true;
  }
  int32_t warmup() const { return 1; }
  // Keeps `sar` out of the previous and this bar's range.
  void below(double prev_low, double l) {
    if (sar > prev_low) sar = prev_low;
    if (sar > l) sar = l;
  }
  void above(double prev_high, double h) {
    if (sar < prev_high) sar = prev_high;
    if (sar < h) sar = h;
  }
  bool step(const double* in, double* out) {
    const double h = in[0], l = in[1];
    double prev_high = high, prev_low = low;
    if (bars == 0) {
      bars = 1;
      high = h;
      low = l;
      return false;
    }
    if (bars == 1) {
      bars = 2;
      const double up = h - high, down = low - l;
      is_long = !(down > 0.0 && up < down);
      sar = is_long ? low : high;
      ep = is_long ? h : l;
      af = step_af;
      prev_high = h;  // the first step has no earlier bar: this one stands in
      prev_low = l;
    }
    high = h;
    low = l;
    if (is_long) {
      if (l <= sar) {
        is_long = 0;
        sar = ep;
        above(prev_high, h);
        out[0] = sar;
        af = step_af;
        ep = l;
        sar = sar + af * (ep - sar);
        above(prev_high, h);
      } else {
        out[0] = sar;
        if (h > ep) {
          ep = h;
          af += step_af;
          if (af > max_af) af = max_af;
        }
        sar = sar + af * (ep - sar);
        below(prev_low, l);
      }
    } else if (h >= sar) {
      is_long = 1;
      sar = ep;
      below(prev_low, l);
      out[0] = sar;
      af = step_af;
      ep = h;
      sar = sar + af * (ep - sar);
      below(prev_low, l);
    } else {
      out[0] = sar;
      if (l < ep) {
        ep = l;
        af += step_af;
        if (af > max_af) af = max_af;
      }
      sar = sar + af * (ep - sar);
      above(prev_high, h);
    }
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return v.index(bars, 0, 2) && v.index(is_long, 0, 1) && v.f64(sar) && v.f64(ep) && v.f64(af) && v.f64(high) &&
           v.f64(low);
  }
};

// ---------------------------------------------------------------- Aroon

// How recent the highest high and the lowest low of the last period + 1
// bars are: 100 * (period - bars since) / period (100: this bar, 0: the
// oldest). On ties the most recent counts.
struct Aroon {
  static constexpr char name[] = "Aroon";
  static constexpr const char* inputs[] = {"high", "low"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14, 1, bc::ind::kMaxPeriod - 1)};
  static constexpr const char* outputs[] = {"up", "down"};
  static constexpr char layout[] = "highs:RollingMax lows:RollingMin";

  bc::rolling::RollingMax highs;
  bc::rolling::RollingMin lows;
  double factor = 1.0;
  int32_t period = 1;

  bool configure(const Arg* a, const char*) {
    period = a[0].i;
    factor = 100.0 / static_cast<double>(period);
    return highs.init(period + 1) && lows.init(period + 1);
  }
  int32_t warmup() const { return period; }
  bool step(const double* in, double* out) {
    highs.push(in[0]);
    if (!lows.push(in[1])) return false;
    out[0] = factor * static_cast<double>(period - highs.age());
    out[1] = factor * static_cast<double>(period - lows.age());
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return highs.visit(v) && lows.visit(v);
  }
};

// ---------------------------------------------------------------- LinRegSlope

// The slope, per bar, of the least-squares line through the last `period`
// values.
struct LinRegSlope {
  static constexpr char name[] = "LinRegSlope";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14, 2)};
  static constexpr const char* outputs[] = {"slope"};
  static constexpr char layout[] = "window:WindowLine";

  bc::rolling::WindowLine window;

  bool configure(const Arg* a, const char*) { return window.init(a[0].i); }
  int32_t warmup() const { return window.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!window.push(in[0])) return false;
    out[0] = window.slope();
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// ---------------------------------------------------------------- Supertrend

// Bands `multiplier` average true ranges (over `period`) above and below
// the bar's middle (high + low) / 2. The upper band only falls (it follows
// a lower basic band, or any once a close went above it), the lower band
// only rises, likewise. The line is the upper band in a down trend and the
// lower band in an up trend: a close above the upper band turns the trend
// up, a close below the lower band turns it down. The first bar with an
// average starts both bands at their basic values, the trend down unless
// the close is above the upper band. Outputs the line and the direction
// (1.0 up, -1.0 down).
struct Supertrend {
  static constexpr char name[] = "Supertrend";
  static constexpr const char* inputs[] = {"high", "low", "close"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 10),
                                              bc::ind::real("multiplier", 3.0, "3.0", 0.0, 1e6),
                                              bc::ind::choice("first_bar", kFirstBar)};
  static constexpr const char* outputs[] = {"supertrend", "direction"};
  static constexpr char layout[] = "atr:AverageTrueRange started:i32 up:i32 upper:f64 lower:f64 close:f64";

  bc::rolling::AverageTrueRange atr;
  int32_t started = 0;
  int32_t up = 0;  // the trend: the line is the lower band
  double upper = 0.0, lower = 0.0;
  double close = 0.0;  // the previous bar's
  double k = 3.0;

  bool configure(const Arg* a, const char*) {
    atr.init(a[0].i, a[2].i == 1);
    k = a[1].d;
    return true;
  }
  int32_t warmup() const { return atr.warmup(); }
  bool step(const double* in, double* out) {
    const double c = in[2];
    double range;
    const bool ready = atr.push(in[0], in[1], c, range);
    const double previous = close;
    close = c;
    if (!ready) return false;
    const double middle = (in[0] + in[1]) / 2.0;
    const double basic_upper = middle + k * range, basic_lower = middle - k * range;
    if (!started) {
      started = 1;
      upper = basic_upper;
      lower = basic_lower;
      up = c > upper;
    } else {
      if (basic_upper < upper || previous > upper) upper = basic_upper;
      if (basic_lower > lower || previous < lower) lower = basic_lower;
      if (up ? c < lower : c > upper) up = !up;
    }
    out[0] = up ? lower : upper;
    out[1] = up ? 1.0 : -1.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return atr.visit(v) && v.index(started, 0, 1) && v.index(up, 0, 1) && v.f64(upper) && v.f64(lower) &&
           v.f64(close);
  }
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  return bc::ind::add_classes<Family, ADX, ParabolicSAR, Aroon, LinRegSlope, Supertrend>(module) ? 0 : -1;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_trend, g_module, exec_module)
