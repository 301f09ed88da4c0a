// indicator.indicators.averages: moving averages fed one value at a time
// (SMA, EMA, WMA, DEMA, TEMA, KAMA), each with its bulk form over arrays.
// The classes come from bc::ind (include/barcore/indicator.hpp); this file
// holds the arithmetic of each, in the order of operations of the batch
// library the values are checked against.
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>
#include <barcore/numpy.hpp>
#include <barcore/rolling.hpp>

#include <cmath>
#include <cstdint>

namespace {

using bc::ind::Arg;
using bc::rolling::Seed;

bc::ModuleInfo g_module{"indicator.indicators.averages", "averages", "indicator/indicators/averages"};

struct Family {
  static constexpr char path[] = "indicator.indicators.averages";
  static inline bc::ModuleInfo& module = g_module;
};

constexpr const char* kSeeds[] = {"sma", "first", nullptr};

// ---------------------------------------------------------------- SMA

// The mean of the last `period` values.
struct SMA {
  static constexpr char name[] = "SMA";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 30)};
  static constexpr const char* outputs[] = {"sma"};
  static constexpr char layout[] = "window:WindowSum";

  bc::rolling::WindowSum window;

  bool configure(const Arg* a, const char*) { return window.init(a[0].i); }
  int32_t warmup() const { return window.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!window.push(in[0])) return false;
    out[0] = window.mean();
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// ---------------------------------------------------------------- EMA and its chains

// `depth` exponential averages, each of the one before: the first of the
// values, the second of the first's values, and so on, combined by
// Derived::combine. With the SMA seed each average starts from the mean of
// its first `period` inputs, so the chain gives its first value after
// depth * (period - 1) inputs; with the first-value seed every average
// starts from its first input.
template <int depth, class Derived>
struct EmaChain {
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 30), bc::ind::choice("seed", kSeeds)};

  bc::rolling::Ema ema[depth];

  bool configure(const Arg* a, const char*) {
    for (auto& e : ema) e.init(a[0].i, static_cast<Seed>(a[1].i));
    return true;
  }
  int32_t warmup() const { return depth * ema[0].warmup(); }
  bool step(const double* in, double* out) {
    double v[depth];
    double x = in[0];
    for (int i = 0; i < depth; ++i) {
      if (!ema[i].push(x)) return false;
      x = v[i] = ema[i].value();
    }
    out[0] = Derived::combine(v);
    return true;
  }
  template <class V>
  bool visit(V& v) {
    for (auto& e : ema)
      if (!e.visit(v)) return false;
    return true;
  }
};

// The exponential average with k = 2 / (period + 1).
struct EMA : EmaChain<1, EMA> {
  static constexpr char name[] = "EMA";
  static constexpr const char* outputs[] = {"ema"};
  static constexpr char layout[] = "ema:Ema";
  static double combine(const double* v) { return v[0]; }
};

// Double exponential average: 2 * EMA - EMA(EMA).
struct DEMA : EmaChain<2, DEMA> {
  static constexpr char name[] = "DEMA";
  static constexpr const char* outputs[] = {"dema"};
  static constexpr char layout[] = "ema:Ema[2]";
  static double combine(const double* v) { return (2.0 * v[0]) - v[1]; }
};

// Triple exponential average: 3 * EMA - 3 * EMA(EMA) + EMA(EMA(EMA)).
struct TEMA : EmaChain<3, TEMA> {
  static constexpr char name[] = "TEMA";
  static constexpr const char* outputs[] = {"tema"};
  static constexpr char layout[] = "ema:Ema[3]";
  static double combine(const double* v) { return v[2] + ((3.0 * v[0]) - (3.0 * v[1])); }
};

// ---------------------------------------------------------------- WMA

// Weights period (the newest value) down to 1 (the oldest): the sliding
// least-squares sums hold sum(i * y) for i = 0 (oldest) to period - 1, so
// the weighted sum is that plus sum(y).
struct WMA {
  static constexpr char name[] = "WMA";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 30)};
  static constexpr const char* outputs[] = {"wma"};
  static constexpr char layout[] = "window:WindowLine";

  bc::rolling::WindowLine window;

  bool configure(const Arg* a, const char*) { return window.init(a[0].i); }
  int32_t warmup() const { return window.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!window.push(in[0])) return false;
    const double n = static_cast<double>(window.ring().capacity());
    bc::rolling::Sum weighted = window.sum_xy();
    weighted.add(window.sum_y());
    out[0] = weighted.value() / (n * (n + 1.0) / 2.0);
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// ---------------------------------------------------------------- KAMA

// Kaufman's adaptive average. The efficiency ratio er = |x - x[period ago]|
// / (sum of |moves| over the period), 1 when that sum is zero; the factor
// sc = (er * (2 / (fast + 1) - 2 / (slow + 1)) + 2 / (slow + 1))^2; and
// kama += (x - kama) * sc, starting from the value before the first one
// computed. The first value comes with the (period + 1)-th input.
struct KAMA {
  static constexpr char name[] = "KAMA";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 30), bc::ind::period("fast_period", 2),
                                              bc::ind::period("slow_period", 30)};
  static constexpr const char* outputs[] = {"kama"};
  static constexpr char layout[] = "window:Ring moves:Sum kama:f64";

  bc::rolling::Ring window;  // the last period + 1 values
  bc::rolling::Sum moves;    // sum of |x[i] - x[i-1]| over the window
  double kama = 0.0;
  double const_max = 0.0, const_diff = 0.0;

  bool configure(const Arg* a, const char*) {
    const_max = 2.0 / (static_cast<double>(a[2].i) + 1.0);
    const_diff = 2.0 / (static_cast<double>(a[1].i) + 1.0) - const_max;
    return window.init(a[0].i + 1);
  }
  int32_t warmup() const { return window.capacity() - 1; }
  bool step(const double* in, double* out) {
    const double x = in[0];
    const int32_t seen = window.count();
    const double previous = seen > 0 ? window.newest() : 0.0;
    if (seen > 0) moves.add(std::fabs(x - previous));
    double leaving;
    if (window.push(x, leaving)) {
      moves.sub(std::fabs(window.oldest() - leaving));
    } else {
      if (!window.full()) return false;
      kama = previous;  // the first value: the one before stands for the average
    }
    const double change = x - window.oldest();
    const double total = moves.value();
    double er;
    if (total <= change || (-1e-14 < total && total < 1e-14))
      er = 1.0;
    else
      er = std::fabs(change / total);
    double sc = (er * const_diff) + const_max;
    sc *= sc;
    kama = ((x - kama) * sc) + kama;
    out[0] = kama;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v) && moves.visit(v) && v.f64(kama);
  }
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  return bc::ind::add_classes<Family, SMA, EMA, WMA, DEMA, TEMA, KAMA>(module) ? 0 : -1;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_averages, g_module, exec_module)
