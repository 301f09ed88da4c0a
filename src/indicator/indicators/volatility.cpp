// indicator.indicators.volatility: how far prices spread, fed one bar at a
// time (StdDev, BollingerBands, TrueRange, ATR, DonchianChannel,
// KeltnerChannel), each with its bulk form over arrays. The classes come
// from bc::ind (include/barcore/indicator.hpp), the windows and averages
// from bc::rolling; this file holds what each indicator makes of them.
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>
#include <barcore/numpy.hpp>
#include <barcore/rolling.hpp>

#include <cstdint>

namespace {

using bc::ind::Arg;
using bc::rolling::Seed;

bc::ModuleInfo g_module{"indicator.indicators.volatility", "volatility", "indicator/indicators/volatility"};

struct Family {
  static constexpr char path[] = "indicator.indicators.volatility";
  static inline bc::ModuleInfo& module = g_module;
};

// The first bar of the true range: no range ("skip", as the batch library
// does) or its high - low ("range", as Wilder and the incremental library
// do).
constexpr const char* kFirstBar[] = {"skip", "range", nullptr};
constexpr bc::ind::Param kFirstBarParam = bc::ind::choice("first_bar", kFirstBar);
constexpr double kMaxMultiplier = 1e6;

constexpr const char* kBands[] = {"upper", "middle", "lower"};

// ---------------------------------------------------------------- StdDev

// The population standard deviation of the last `period` values.
struct StdDev {
  static constexpr char name[] = "StdDev";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 20)};
  static constexpr const char* outputs[] = {"stddev"};
  static constexpr char layout[] = "window:WindowMoments";

  bc::rolling::WindowMoments window;

  bool configure(const Arg* a, const char*) { return window.init(a[0].i); }
  int32_t warmup() const { return window.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!window.push(in[0])) return false;
    out[0] = window.stddev();
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// ---------------------------------------------------------------- BollingerBands

// The mean of the last `period` values and the bands `stddevs` population
// standard deviations above and below it.
struct BollingerBands {
  static constexpr char name[] = "BollingerBands";
  static constexpr const char* inputs[] = {"value"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 20),
                                              bc::ind::real("stddevs", 2.0, "2.0", 0.0, kMaxMultiplier)};
  static constexpr const char* outputs[] = {kBands[0], kBands[1], kBands[2]};
  static constexpr char layout[] = "window:WindowMoments";

  bc::rolling::WindowMoments window;
  double k = 2.0;

  bool configure(const Arg* a, const char*) {
    k = a[1].d;
    return window.init(a[0].i);
  }
  int32_t warmup() const { return window.ring().capacity() - 1; }
  bool step(const double* in, double* out) {
    if (!window.push(in[0])) return false;
    const double middle = window.mean();
    const double width = k * window.stddev();
    out[0] = middle + width;
    out[1] = middle;
    out[2] = middle - width;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return window.visit(v);
  }
};

// ---------------------------------------------------------------- TrueRange

struct TrueRange {
  static constexpr char name[] = "TrueRange";
  static constexpr const char* inputs[] = {"high", "low", "close"};
  static constexpr bc::ind::Param params[] = {kFirstBarParam};
  static constexpr const char* outputs[] = {"tr"};
  static constexpr char layout[] = "range:TrueRange";

  bc::rolling::TrueRange range;

  bool configure(const Arg* a, const char*) {
    range.init(a[0].i == 1);
    return true;
  }
  int32_t warmup() const { return range.warmup(); }
  bool step(const double* in, double* out) { return range.push(in[0], in[1], in[2], out[0]); }
  template <class V>
  bool visit(V& v) {
    return range.visit(v);
  }
};

// ---------------------------------------------------------------- ATR

struct ATR {
  static constexpr char name[] = "ATR";
  static constexpr const char* inputs[] = {"high", "low", "close"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14), kFirstBarParam};
  static constexpr const char* outputs[] = {"atr"};
  static constexpr char layout[] = "range:TrueRange mean:WilderMean";

  bc::rolling::AverageTrueRange atr;

  bool configure(const Arg* a, const char*) {
    atr.init(a[0].i, a[1].i == 1);
    return true;
  }
  int32_t warmup() const { return atr.warmup(); }
  bool step(const double* in, double* out) { return atr.push(in[0], in[1], in[2], out[0]); }
  template <class V>
  bool visit(V& v) {
    return atr.visit(v);
  }
};

// ---------------------------------------------------------------- DonchianChannel

// The highest high and the lowest low of the last `period` bars, and the
// middle between them.
struct DonchianChannel {
  static constexpr char name[] = "DonchianChannel";
  static constexpr const char* inputs[] = {"high", "low"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 20)};
  static constexpr const char* outputs[] = {kBands[0], kBands[1], kBands[2]};
  static constexpr char layout[] = "highs:RollingMax lows:RollingMin";

  bc::rolling::RollingMax highs;
  bc::rolling::RollingMin lows;

  bool configure(const Arg* a, const char*) { return highs.init(a[0].i) && lows.init(a[0].i); }
  int32_t warmup() const { return highs.capacity() - 1; }
  bool step(const double* in, double* out) {
    highs.push(in[0]);
    if (!lows.push(in[1])) return false;
    out[0] = highs.value();
    out[2] = lows.value();
    out[1] = (out[0] + out[2]) / 2.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return highs.visit(v) && lows.visit(v);
  }
};

// ---------------------------------------------------------------- KeltnerChannel

// The exponential average of the closes (seeded by the mean of the first
// `period`) and the bands `multiplier` average true ranges (over
// `atr_period`) above and below it; values once both averages have one.
struct KeltnerChannel {
  static constexpr char name[] = "KeltnerChannel";
  static constexpr const char* inputs[] = {"high", "low", "close"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 20), bc::ind::period("atr_period", 10),
                                              bc::ind::real("multiplier", 2.0, "2.0", 0.0, kMaxMultiplier),
                                              kFirstBarParam};
  static constexpr const char* outputs[] = {kBands[0], kBands[1], kBands[2]};
  static constexpr char layout[] = "ema:Ema range:TrueRange mean:WilderMean";

  bc::rolling::Ema ema;
  bc::rolling::AverageTrueRange atr;
  double k = 2.0;

  bool configure(const Arg* a, const char*) {
    ema.init(a[0].i, Seed::sma);
    atr.init(a[1].i, a[3].i == 1);
    k = a[2].d;
    return true;
  }
  int32_t warmup() const {
    const int32_t a = ema.warmup(), b = atr.warmup();
    return a > b ? a : b;
  }
  bool step(const double* in, double* out) {
    const bool average = ema.push(in[2]);
    double range;
    if (!atr.push(in[0], in[1], in[2], range) || !average) return false;
    const double middle = ema.value();
    const double width = k * range;
    out[0] = middle + width;
    out[1] = middle;
    out[2] = middle - width;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return ema.visit(v) && atr.visit(v);
  }
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  return bc::ind::add_classes<Family, StdDev, BollingerBands, TrueRange, ATR, DonchianChannel, KeltnerChannel>(module)
             ? 0
             : -1;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_volatility, g_module, exec_module)
