// indicator.indicators.momentum: oscillators fed one bar at a time
// (WilderRSI, MACD, ROC, Momentum, Stochastic, WilliamsR, CCI), each with its
// bulk form over arrays. The classes come from bc::ind
// (include/barcore/indicator.hpp); this file holds the arithmetic of each,
// in the order of operations of the batch library the values are checked
// against, and that library's value where a ratio has a zero denominator
// (no movement, no range).
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>
#include <barcore/numpy.hpp>
#include <barcore/rolling.hpp>

#include <cmath>
#include <cstdint>

namespace {

using bc::ind::Arg;
using bc::rolling::Seed;

bc::ModuleInfo g_module{"indicator.indicators.momentum", "momentum", "indicator/indicators/momentum"};

struct Family {
  static constexpr char path[] = "indicator.indicators.momentum";
  static inline bc::ModuleInfo& module = g_module;
};

// A sum or an average this close to 0 counts as 0 (the batch library's test).
bool near_zero(double v) { return -1e-14 < v && v < 1e-14; }

// ---------------------------------------------------------------- WilderRSI

// Wilder's relative strength index, 0 to 100: 100 * gain / (gain + loss),
// gain and loss Wilder's averages of the rises and falls of the value,
// seeded by the means of the first `period` moves. 0 while both averages
// are 0: no movement since the start.
struct WilderRSI {
  static constexpr char name[] = "WilderRSI";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14)};
  static constexpr const char* outputs[] = {"rsi"};
  static constexpr char layout[] = "gain:WilderMean loss:WilderMean previous:f64 started:i32";

  bc::rolling::WilderMean gain, loss;
  double previous = 0.0;
  int32_t started = 0;  // 1 once a value came in (previous holds it)

  bool configure(const Arg* a, const char*) {
    gain.init(a[0].i, Seed::sma);
    loss.init(a[0].i, Seed::sma);
    return true;
  }
  int32_t warmup() const { return gain.period(); }
  bool step(const double* in, double* out) {
    const double x = in[0];
    if (!started) {
      started = 1;
      previous = x;
      return false;
    }
    const double move = x - previous;
    previous = x;
    const bool up = gain.push(move < 0.0 ? 0.0 : move);
    loss.push(move < 0.0 ? -move : 0.0);
    if (!up) return false;
    const double total = gain.value() + loss.value();
    out[0] = total != 0.0 ? 100.0 * (gain.value() / total) : 0.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return gain.visit(v) && loss.visit(v) && v.f64(previous) && v.index(started, 0, 1);
  }
};

// ---------------------------------------------------------------- MACD

constexpr const char* kMacdSeeds[] = {"aligned", "sma", "first", nullptr};

// MACD: fast EMA - slow EMA, its signal line (an EMA of it) and the
// histogram (MACD - signal). `seed` says how the averages start: 'aligned'
// (the batch library's): both price averages seeded by a mean and ready
// together at the slow_period-th value, the fast one over the fast_period
// values before; 'sma': each seeded by the mean of its own first values;
// 'first': each from its first value. The signal is seeded as the price
// averages ('aligned' and 'sma': by the mean of its first signal_period
// inputs).
struct MACD {
  static constexpr char name[] = "MACD";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("fast_period", 12), bc::ind::period("slow_period", 26),
                                              bc::ind::period("signal_period", 9),
                                              bc::ind::choice("seed", kMacdSeeds)};
  static constexpr const char* outputs[] = {"macd", "signal", "histogram"};
  static constexpr char layout[] = "fast:Ema slow:Ema signal:Ema skipped:i32";

  bc::rolling::Ema fast, slow, signal;
  int32_t skip = 0;     // values the fast average does not take (aligned)
  int32_t skipped = 0;  // of those, taken so far

  bool configure(const Arg* a, const char* func) {
    if (a[0].i > a[1].i) {
      PyErr_Format(PyExc_ValueError, "%s() argument 'fast_period' must not exceed slow_period (%d), got %d", func,
                   static_cast<int>(a[1].i), static_cast<int>(a[0].i));
      return false;
    }
    const Seed how = a[3].i == 2 ? Seed::first : Seed::sma;
    fast.init(a[0].i, how);
    slow.init(a[1].i, how);
    signal.init(a[2].i, how);
    skip = a[3].i == 0 ? a[1].i - a[0].i : 0;
    return true;
  }
  int32_t warmup() const { return slow.warmup() + signal.warmup(); }
  bool step(const double* in, double* out) {
    const double x = in[0];
    bool fast_ready = false;
    if (skipped < skip)
      ++skipped;
    else
      fast_ready = fast.push(x);
    if (!slow.push(x) || !fast_ready) return false;
    const double macd = fast.value() - slow.value();
    if (!signal.push(macd)) return false;
    out[0] = macd;
    out[1] = signal.value();
    out[2] = macd - signal.value();
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return fast.visit(v) && slow.visit(v) && signal.visit(v) && v.index(skipped, 0, skip);
  }
};

// ---------------------------------------------------------------- ROC and Momentum

// The value `period` updates ago, from a ring of period + 1 values.
struct Lagged {
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 10)};

  bc::rolling::Ring window;

  bool configure(const Arg* a, const char*) { return window.init(a[0].i + 1); }
  int32_t warmup() const { return window.capacity() - 1; }
  // True once x and the value `period` ago are there.
  bool push(double x) {
    double gone;
    window.push(x, gone);
    return window.full();
  }
  double then() const { return window.oldest(); }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// The rate of change in percent: (x / x[period ago] - 1) * 100; 0 when the
// value then was 0.
struct ROC : Lagged {
  static constexpr char name[] = "ROC";
  static constexpr const char* outputs[] = {"roc"};
  static constexpr char layout[] = "window:Ring";

  bool step(const double* in, double* out) {
    if (!push(in[0])) return false;
    const double before = then();
    out[0] = before != 0.0 ? ((in[0] / before) - 1.0) * 100.0 : 0.0;
    return true;
  }
};

// The change over `period` updates: x - x[period ago].
struct Momentum : Lagged {
  static constexpr char name[] = "Momentum";
  static constexpr const char* outputs[] = {"momentum"};
  static constexpr char layout[] = "window:Ring";

  bool step(const double* in, double* out) {
    if (!push(in[0])) return false;
    out[0] = in[0] - then();
    return true;
  }
};

// ---------------------------------------------------------------- Stochastic and Williams %R

constexpr const char* kHLC[] = {"high", "low", "close"};

// The highest high and the lowest low of the last `period` bars.
struct Range {
  bc::rolling::RollingMax highs;
  bc::rolling::RollingMin lows;

  bool init(int32_t period) { return highs.init(period) && lows.init(period); }
  bool push(double high, double low) {
    lows.push(low);
    return highs.push(high);
  }
  template <class V>
  bool visit(V& v) {
    return highs.visit(v) && lows.visit(v);
  }
};

// The stochastic oscillator: the raw %K = 100 * (close - lowest low) /
// (highest high - lowest low) over k_period bars (0 when that range is 0),
// %K its mean over k_smoothing values (1: the fast stochastic) and %D the
// mean of %K over d_period values. Gives (%K, %D) once %D has a value.
struct Stochastic {
  static constexpr char name[] = "Stochastic";
  static constexpr const char* inputs[] = {kHLC[0], kHLC[1], kHLC[2]};
  static constexpr bc::ind::Param params[] = {bc::ind::period("k_period", 5), bc::ind::period("k_smoothing", 3),
                                              bc::ind::period("d_period", 3)};
  static constexpr const char* outputs[] = {"k", "d"};
  static constexpr char layout[] = "range:Range k:WindowSum d:WindowSum";

  Range range;
  bc::rolling::WindowSum k, d;

  bool configure(const Arg* a, const char*) { return range.init(a[0].i) && k.init(a[1].i) && d.init(a[2].i); }
  int32_t warmup() const { return range.highs.capacity() - 1 + k.ring().capacity() - 1 + d.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!range.push(in[0], in[1])) return false;
    const double lowest = range.lows.value();
    const double diff = (range.highs.value() - lowest) / 100.0;
    if (!k.push(diff != 0.0 ? (in[2] - lowest) / diff : 0.0)) return false;
    const double slow_k = k.mean();
    if (!d.push(slow_k)) return false;
    out[0] = slow_k;
    out[1] = d.mean();
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return range.visit(v) && k.visit(v) && d.visit(v);
  }
};

// Williams %R, -100 to 0: -100 * (highest high - close) / (highest high -
// lowest low) over `period` bars; 0 when that range is 0.
struct WilliamsR {
  static constexpr char name[] = "WilliamsR";
  static constexpr const char* inputs[] = {kHLC[0], kHLC[1], kHLC[2]};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14)};
  static constexpr const char* outputs[] = {"r"};
  static constexpr char layout[] = "range:Range";

  Range range;

  bool configure(const Arg* a, const char*) { return range.init(a[0].i); }
  int32_t warmup() const { return range.highs.capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!range.push(in[0], in[1])) return false;
    const double highest = range.highs.value();
    const double diff = (highest - range.lows.value()) / -100.0;
    out[0] = diff != 0.0 ? (highest - in[2]) / diff : 0.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return range.visit(v);
  }
};

// ---------------------------------------------------------------- CCI

// The commodity channel index: (tp - mean) / (0.015 * mean deviation) over
// the typical prices tp = (high + low + close) / 3 of the last `period`
// bars; 0 when tp - mean or the deviation is within 1e-14 of 0 (the
// batch library's rule; a window without movement). The mean deviation
// depends on the mean of the very window, so an update is O(period). The
// sums run over the window's slots in storage order, in plain double
// arithmetic, as the batch library's do (so the values agree to the bit).
struct CCI {
  static constexpr char name[] = "CCI";
  static constexpr const char* inputs[] = {kHLC[0], kHLC[1], kHLC[2]};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14)};
  static constexpr const char* outputs[] = {"cci"};
  static constexpr char layout[] = "window:f64[period] next:i32 count:i32";

  bc::rolling::Buffer<double> window;
  int32_t next = 0;   // the slot of the next typical price
  int32_t count = 0;  // typical prices taken, saturating at period

  bool configure(const Arg* a, const char*) { return window.resize(a[0].i); }
  int32_t warmup() const { return window.size() - 1; }
  bool step(const double* in, double* out) {
    const int32_t n = window.size();
    const double tp = (in[0] + in[1] + in[2]) / 3;
    window[next] = tp;
    next = next + 1 == n ? 0 : next + 1;
    if (count < n && ++count < n) return false;
    double mean = 0.0;
    for (int32_t j = 0; j < n; ++j) mean += window[j];
    mean /= n;
    double deviation = 0.0;
    for (int32_t j = 0; j < n; ++j) deviation += std::fabs(window[j] - mean);
    const double off = tp - mean;
    out[0] = (!near_zero(off) && !near_zero(deviation)) ? off / (0.015 * (deviation / n)) : 0.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    const int32_t n = window.size();
    return v.f64s(window.data(), n) && v.index(next, 0, n - 1) && v.index(count, 0, n) &&
           (count == n || next == count);
  }
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  return bc::ind::add_classes<Family, WilderRSI, MACD, ROC, Momentum, Stochastic, WilliamsR, CCI>(module) ? 0 : -1;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_momentum, g_module, exec_module)
