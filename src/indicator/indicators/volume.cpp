// indicator.indicators.volume: price moves weighed by the traded volume,
// fed one bar at a time (OBV, MFI, VWAP), each with its bulk form over
// arrays. The classes come from bc::ind (include/barcore/indicator.hpp), the
// windows and sums from bc::rolling.
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>
#include <barcore/numpy.hpp>
#include <barcore/rolling.hpp>

#include <cmath>
#include <cstdint>

namespace {

using bc::ind::Arg;

bc::ModuleInfo g_module{"indicator.indicators.volume", "volume", "indicator/indicators/volume"};

struct Family {
  static constexpr char path[] = "indicator.indicators.volume";
  static inline bc::ModuleInfo& module = g_module;
};

// (high + low + close) / 3.
double typical(const double* in) { return (in[0] + in[1] + in[2]) / 3.0; }

constexpr const char* kStarts[] = {"volume", "zero", nullptr};
// The price a VWAP weighs: (high + low + close) / 3, the close, or
// (high + low) / 2.
constexpr const char* kPrices[] = {"typical", "close", "median", nullptr};

// ---------------------------------------------------------------- OBV

// On-balance volume: the first bar's volume (start='volume', as both peer
// libraries do) or 0 (start='zero'), then each bar's volume added when its
// close is above the previous close, taken away when below, and neither
// when equal. A plain running total, as the batch library keeps it: exact
// while the volumes are whole numbers and the total stays below 2^53.
struct OBV {
  static constexpr char name[] = "OBV";
  static constexpr const char* inputs[] = {"close", "volume"};
  static constexpr bc::ind::Param params[] = {bc::ind::choice("start", kStarts)};
  static constexpr const char* outputs[] = {"obv"};
  static constexpr char layout[] = "seen:i32 close:f64 obv:f64";

  int32_t seen = 0;
  double close = 0.0;
  double obv = 0.0;
  bool from_zero = false;

  bool configure(const Arg* a, const char*) {
    from_zero = a[0].i == 1;
    return true;
  }
  int32_t warmup() const { return 0; }
  bool step(const double* in, double* out) {
    const double c = in[0], v = in[1];
    if (!seen)
      obv = from_zero ? 0.0 : v;
    else if (c > close)
      obv += v;
    else if (c < close)
      obv -= v;
    seen = 1;
    close = c;
    out[0] = obv;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return v.index(seen, 0, 1) && v.f64(close) && v.f64(obv);
  }
};

// ---------------------------------------------------------------- MFI

// Money flow index: from the second bar on, the bar's money flow (typical
// price times volume) counts as positive when its typical price rose from
// the previous bar's, negative when it fell, and as neither when it stayed.
// A change within 2^-50 of the price is no change: three prices written in
// decimal whose sums are equal (1.11809 + 1.1173 + 1.11783 and 1.11832 +
// 1.11715 + 1.11775) come out an ulp apart in binary.
// the value is 100 * positive / (positive + negative) over the last
// `period` bars, and 50.0 when the window has no money flow at all (no
// volume, or no change of the typical price).
struct MFI {
  static constexpr char name[] = "MFI";
  static constexpr const char* inputs[] = {"high", "low", "close", "volume"};
  static constexpr bc::ind::Param params[] = {bc::ind::period("period", 14)};
  static constexpr const char* outputs[] = {"mfi"};
  static constexpr char layout[] = "seen:i32 typical:f64 positive:WindowSum negative:WindowSum";

  int32_t seen = 0;
  double previous = 0.0;  // the previous bar's typical price
  bc::rolling::WindowSum positive, negative;

  bool configure(const Arg* a, const char*) { return positive.init(a[0].i) && negative.init(a[0].i); }
  int32_t warmup() const { return positive.ring().capacity(); }
  bool step(const double* in, double* out) {
    const double price = typical(in);
    const double move = price - previous;
    const bool first = !seen;
    seen = 1;
    previous = price;
    if (first) return false;
    const double flow = price * in[3];
    const double noise = std::fabs(price) * 0x1p-50;
    positive.push(move > noise ? flow : 0.0);
    if (!negative.push(move < -noise ? flow : 0.0)) return false;
    const double total = positive.total() + negative.total();
    out[0] = total != 0.0 ? 100.0 * (positive.total() / total) : 50.0;
    return true;
  }
  template <class V>
  bool visit(V& v) {
    return v.index(seen, 0, 1) && v.f64(previous) && positive.visit(v) && negative.visit(v);
  }
};

// ---------------------------------------------------------------- VWAP

// The volume-weighted average price since the session began: sum(price *
// volume) / sum(volume) over the session's bars so far, the price being the
// typical price (the default), the close or the median (high + low) / 2. The
// session is a number the caller passes with each bar, the same for every
// bar of one session (a session day's index, say): when it changes, the
// sums start again with that bar. While the session has had no volume the
// value is None (NaN in the bulk form).
struct VWAP {
  static constexpr char name[] = "VWAP";
  static constexpr const char* inputs[] = {"high", "low", "close", "volume", "session"};
  static constexpr bc::ind::Param params[] = {bc::ind::choice("price", kPrices)};
  static constexpr const char* outputs[] = {"vwap"};
  static constexpr char layout[] = "seen:i32 session:f64 pv:Sum v:Sum";

  int32_t seen = 0;
  double session = 0.0;
  bc::rolling::Sum pv, v;
  int32_t price = 0;  // an index of kPrices

  bool configure(const Arg* a, const char*) {
    price = a[0].i;
    return true;
  }
  int32_t warmup() const { return 0; }
  bool step(const double* in, double* out) {
    if (!seen || in[4] != session) {
      pv.reset();
      v.reset();
      session = in[4];
      seen = 1;
    }
    const double p = price == 0 ? typical(in) : price == 1 ? in[2] : (in[0] + in[1]) / 2.0;
    pv.add_product(p, in[3]);
    v.add(in[3]);
    if (v.value() == 0.0) return false;
    out[0] = pv.value() / v.value();
    return true;
  }
  template <class Vis>
  bool visit(Vis& vis) {
    return vis.index(seen, 0, 1) && vis.f64(session) && pv.visit(vis) && v.visit(vis);
  }
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  return bc::ind::add_classes<Family, OBV, MFI, VWAP>(module) ? 0 : -1;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_volume, g_module, exec_module)
