// runner._stats (reference host): the statistics of a run in few passes.
//
// summary(...) computes every figure runner.stats.KEYS names from the
// orders' columns and the equity of each bar, as runner.stats defined them
// over NumPy arrays, to the bit: the sums and means NumPy takes are its
// pairwise sums (in its blocks of eight lanes and 128 items), the money
// totals math.fsum's correctly rounded sums, the powers the interpreter's
// float ** with its errors. The curve is read three times (its peaks, falls,
// spells and the count of returns; the sums of the returns; the squares of
// their deviations), the orders once, and nothing as long as the bars is
// made: a sweep's run costs its engine's own memory traffic.
#include <barcore/barcore.hpp>
#include <barcore/numpy.hpp>
#include <barcore/types.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

namespace {

using bc::Ref;

bc::ModuleInfo g_module{"runner._stats", "_stats", "runner/_stats"};

constexpr double kYear = 365.25 * 86400.0;
constexpr double kDay = 86400.0;
const double kNaN = std::nan("");

// ---------------------------------------------------------------- NumPy's arithmetic

// np.maximum and np.minimum of two floats: NaN when either is NaN.
double np_max(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
double np_min(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }

// The largest (smallest) of a sequence as ndarray.max() (.min()) gives it: the
// first NaN when any item is NaN.
struct Extreme {
  double value = kNaN, nan = 0.0;
  bool any = false, has_nan = false;
  [[gnu::always_inline]] void add(double x, bool largest) {
    if (std::isnan(x)) {
      if (!has_nan) nan = x, has_nan = true;
    } else if (!any) {
      value = x, any = true;
    } else {
      value = (largest ? x >= value : x <= value) ? x : value;  // ties to the later, as NumPy's short loops
    }
  }
  double get() const { return has_nan ? nan : value; }
};

// NumPy's pairwise sum of `n` items taken in order from `next`, K sums at
// once (each item is K values): below 8 items one by one from 0.0, up to 128
// in eight lanes, above that the two halves (the first a multiple of 8).
template <int K, class Next>
void pairwise(Py_ssize_t n, Next& next, double* out) {
  double x[K];
  if (n < 8) {
    for (int k = 0; k < K; ++k) out[k] = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      next(x);
      for (int k = 0; k < K; ++k) out[k] += x[k];
    }
  } else if (n <= 128) {
    double r[8][K];
    for (int j = 0; j < 8; ++j) next(r[j]);
    Py_ssize_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (int j = 0; j < 8; ++j) {
        next(x);
        for (int k = 0; k < K; ++k) r[j][k] += x[k];
      }
    for (int k = 0; k < K; ++k) out[k] = ((r[0][k] + r[1][k]) + (r[2][k] + r[3][k])) + ((r[4][k] + r[5][k]) + (r[6][k] + r[7][k]));
    for (; i < n; ++i) {
      next(x);
      for (int k = 0; k < K; ++k) out[k] += x[k];
    }
  } else {
    Py_ssize_t half = n / 2;
    half -= half % 8;
    double a[K], b[K];
    pairwise<K>(half, next, a);
    pairwise<K>(n - half, next, b);
    for (int k = 0; k < K; ++k) out[k] = a[k] + b[k];
  }
}

// ndarray.sum() of the `n` items of `next`: the reduction starts from 0.0.
template <int K, class Next>
void np_sums(Py_ssize_t n, Next next, double* out) {
  pairwise<K>(n, next, out);
  for (int k = 0; k < K; ++k) out[k] = 0.0 + out[k];
}

double np_sum(const std::vector<double>& v) {
  size_t i = 0;
  double out;
  np_sums<1>(static_cast<Py_ssize_t>(v.size()), [&](double* x) { x[0] = v[i++]; }, &out);
  return out;
}

// math.fsum: Shewchuk's exact partials, rounded once; its errors as it
// raises them (an overflow on the way, inf - inf).
class Fsum {
  std::vector<double> p_;
  double special_ = 0.0, inf_ = 0.0;
  bool overflow_ = false;

 public:
  void add(double x) {
    if (overflow_) return;
    const double saved = x;
    size_t i = 0;
    for (size_t j = 0; j < p_.size(); ++j) {
      double y = p_[j];
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0) p_[i++] = lo;
      x = hi;
    }
    p_.resize(i);
    if (x == 0.0) return;
    if (!std::isfinite(x)) {
      if (std::isfinite(saved)) {
        overflow_ = true;
        return;
      }
      if (std::isinf(saved)) inf_ += saved;
      special_ += saved;
      p_.clear();
    } else {
      p_.push_back(x);
    }
  }
  // The sum, or false with the exception math.fsum raises.
  bool get(double& out) const {
    if (overflow_) {
      PyErr_SetString(PyExc_OverflowError, "intermediate overflow in fsum");
      return false;
    }
    if (special_ != 0.0) {
      if (std::isnan(inf_)) {
        PyErr_SetString(PyExc_ValueError, "-inf + inf in fsum");
        return false;
      }
      out = special_;
      return true;
    }
    double hi = 0.0, lo = 0.0;
    size_t n = p_.size();
    if (n > 0) {
      hi = p_[--n];
      while (n > 0) {
        const double x = hi, y = p_[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
      }
      // Half-even rounding across the partials.
      if (n > 0 && ((lo < 0.0 && p_[n - 1] < 0.0) || (lo > 0.0 && p_[n - 1] > 0.0))) {
        const double y = lo * 2.0, x = hi + y;
        if (y == x - hi) hi = x;
      }
    }
    out = hi;
    return true;
  }
};

// `base ** exponent` as the interpreter's float ** gives it for a base of at
// least 0, OverflowError (errno's) when the result overflows.
bool py_pow(double base, double exponent, double& out) {
  if (exponent == 0.0) return out = 1.0, true;
  if (std::isnan(base)) return out = base, true;
  if (std::isnan(exponent)) return out = base == 1.0 ? 1.0 : exponent, true;
  if (base == 1.0) return out = 1.0, true;
  if (base == 0.0 && exponent < 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "zero to a negative power");
    return false;
  }
  if (std::isinf(exponent) || std::isinf(base) || base == 0.0) return out = std::pow(base, exponent), true;
  errno = 0;
  out = std::pow(base, exponent);
  if (std::isinf(out)) {
    errno = ERANGE;
    PyErr_SetFromErrno(PyExc_OverflowError);
    return false;
  }
  return true;
}

// num / den, NaN for a denominator of 0 (runner.stats' _ratio).
double ratio(double num, double den) { return den != 0.0 ? num / den : kNaN; }

// ---------------------------------------------------------------- the ratios

// (volatility %, Sharpe, Sortino) of the `count` returns `next` gives, one a
// call, taken `per_year` times a year: NumPy's std (n - 1) and means, as
// runner.stats' _ratios. The returns are taken twice over (a copy of `next`
// for the squares of their deviations): a division costs less than an array
// of them written and read again.
template <class Next>
bool ratios(Next next, Py_ssize_t count, double per_year, double risk_free, double* out) {
  out[0] = out[1] = out[2] = kNaN;
  if (!(per_year > 0) || count == 0) return true;
  double rf;
  if (!py_pow(1.0 + risk_free, 1.0 / per_year, rf)) return false;
  rf -= 1.0;
  const double annual = std::sqrt(per_year);
  // The returns, the excess returns and the squares of the excess below 0.
  Next again = next;
  double sums[3];
  if (rf != 0.0) {
    np_sums<3>(count, [&](double* x) {
      const double r = next();
      const double e = r - rf, below = np_min(e, 0.0);
      x[0] = r, x[1] = e, x[2] = below * below;
    }, sums);
  } else {  // x - 0.0 is x: the excess returns are the returns
    double two[2];
    np_sums<2>(count, [&](double* x) {
      const double r = next();
      const double below = np_min(r, 0.0);
      x[0] = r, x[1] = below * below;
    }, two);
    sums[0] = sums[1] = two[0], sums[2] = two[1];
  }
  const double n = static_cast<double>(count);
  double std_dev = kNaN;
  if (count > 1) {
    const double mean = sums[0] / n;
    double squares;
    np_sums<1>(count, [&](double* x) {
      const double d = again() - mean;
      x[0] = d * d;
    }, &squares);
    std_dev = std::sqrt(squares / static_cast<double>(count - 1));
  }
  const double downside = std::sqrt(sums[2] / n);
  const double mean = sums[1] / n;
  out[0] = std_dev * annual * 100.0;
  out[1] = count > 1 ? ratio(mean, std_dev) * annual : kNaN;
  out[2] = ratio(mean, downside) * annual;
  return true;
}

// Whether value / base - 1 is a return runner.stats keeps: the base above 0 and
// the result a number (NaN for a NaN value, or an infinity over an infinity).
bool has_return(double base, double value) {
  return base > 0 && !std::isnan(value) && !(std::isinf(base) && std::isinf(value));
}

// The returns of the curve (the initial cash, then each bar's equity) there
// are, one a call.
struct BarReturns {
  double before;
  const double* equity;
  npy_intp k = 0;
  double operator()() {
    for (;;) {
      const double base = before, value = equity[k++];
      before = value;
      if (has_return(base, value)) return value / base - 1.0;
    }
  }
};

// The same of the session closes.
struct Returns {
  const double* values;
  Py_ssize_t i = 1;
  double operator()() {
    for (;; ++i) {
      const double base = values[i - 1], value = values[i];
      if (has_return(base, value)) return ++i, value / base - 1.0;
    }
  }
};

// ---------------------------------------------------------------- the arguments

bc::Params<21> summary_params{"summary",
                              {"status", "quantity", "fill_index", "fill_time", "fill_price", "exit_time",
                               "exit_reason", "commission", "gross_price", "net_money", "equity", "start", "end",
                               "day", "initial_cash", "final_equity", "first_ask_open", "last_bid_close",
                               "risk_free", "lot", "swap"},
                              21};

// `o` as a 1-d C-contiguous array of `type` (cast as ndarray.astype would).
bool as_array(PyObject* o, int type, Ref& out, npy_intp& length, const char* name) {
  PyArray_Descr* descr = PyArray_DescrFromType(type);
  if (!descr) return false;
  out = Ref::steal(PyArray_FromAny(o, descr, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST,
                                   nullptr));
  if (!out) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyObject* cause = PyErr_GetRaisedException();
      PyErr_Format(PyExc_TypeError, "summary: %s must be a 1-d array of %s", name,
                   type == NPY_OBJECT ? "str" : type == NPY_INT64 ? "int64" : "float64");
      PyObject* exc = PyErr_GetRaisedException();
      PyException_SetCause(exc, cause);
      PyException_SetContext(exc, Py_NewRef(cause));
      PyErr_SetRaisedException(exc);
    }
    return false;
  }
  length = PyArray_DIM(reinterpret_cast<PyArrayObject*>(out.get()), 0);
  return true;
}

template <class T>
const T* data_of(const Ref& a) {
  return static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// Whether `o` is the str `name` (the engine's interned names compare by identity).
bool is_name(PyObject* o, PyObject* name) {
  if (o == name) return true;
  return PyUnicode_Check(o) && PyUnicode_Compare(o, name) == 0;
}

enum Name { CLOSED, EXPIRED, SKIPPED, CANCELLED, REFUSED, STOP, TARGET, END_OF_DATA, CLOSE, MARGIN_CALL, NNAMES };
const char* const kNames[NNAMES] = {"closed", "expired", "skipped", "cancelled", "refused",
                                    "stop", "target", "end of data", "close", "margin call"};
bc::Global g_names[NNAMES];

// Appends `value` (stolen) to the tuple being filled.
struct Out {
  PyObject* tuple;
  Py_ssize_t at = 0;
  bool put(PyObject* value) {
    if (!value) return false;
    PyTuple_SET_ITEM(tuple, at++, value);
    return true;
  }
  bool f(double x) { return put(PyFloat_FromDouble(x)); }
  bool i(long long x) { return put(PyLong_FromLongLong(x)); }
};

// The keys of runner.stats.KEYS, in its order: what summary() returns, a tuple.
constexpr Py_ssize_t kKeys = 46;

PyObject* summary_impl(PyObject* const* a) {
  // The orders' columns.
  enum { STATUS, QUANTITY, FILL_INDEX, FILL_TIME, FILL_PRICE, EXIT_TIME, EXIT_REASON, COMMISSION, GROSS, NET };
  Ref col[10];
  npy_intp m = -1;
  for (int c = 0; c < 10; ++c) {
    const bool names = c == STATUS || c == EXIT_REASON;
    npy_intp len;
    if (!as_array(a[c], names ? NPY_OBJECT : NPY_FLOAT64, col[c], len, summary_params.names[c])) return nullptr;
    if (m >= 0 && len != m) {
      PyErr_SetString(PyExc_ValueError, "summary: the orders' columns differ in length");
      return nullptr;
    }
    m = len;
  }
  Ref eq, st, en, dy;
  npy_intp n, n_start, n_end, n_day;
  if (!as_array(a[10], NPY_FLOAT64, eq, n, "equity") || !as_array(a[11], NPY_FLOAT64, st, n_start, "start") ||
      !as_array(a[12], NPY_FLOAT64, en, n_end, "end") || !as_array(a[13], NPY_INT64, dy, n_day, "day"))
    return nullptr;
  if (n_start != n || n_end != n || n_day != n) {
    PyErr_SetString(PyExc_ValueError, "summary: equity, start, end and day differ in length");
    return nullptr;
  }
  double initial, final_equity, first_ask, last_bid, risk_free, lot;
  if (!bc::as_double(a[14], initial) || !bc::as_double(a[15], final_equity) || !bc::as_double(a[16], first_ask) ||
      !bc::as_double(a[17], last_bid) || !bc::as_double(a[18], risk_free) || !bc::as_double(a[19], lot))
    return nullptr;
  // Each order's financing, or none at all (an empty swap).
  Ref sw;
  npy_intp n_swap;
  if (!as_array(a[20], NPY_FLOAT64, sw, n_swap, "swap")) return nullptr;
  if (n_swap != 0 && n_swap != m) {
    PyErr_SetString(PyExc_ValueError, "summary: swap has one value an order, or none");
    return nullptr;
  }
  const double* swap = n_swap ? data_of<double>(sw) : nullptr;
  PyObject* const* status = data_of<PyObject*>(col[STATUS]);
  PyObject* const* reason = data_of<PyObject*>(col[EXIT_REASON]);
  const double* quantity = data_of<double>(col[QUANTITY]);
  const double* fill_index = data_of<double>(col[FILL_INDEX]);
  const double* fill_time = data_of<double>(col[FILL_TIME]);
  const double* fill_price = data_of<double>(col[FILL_PRICE]);
  const double* exit_time = data_of<double>(col[EXIT_TIME]);
  const double* commission = data_of<double>(col[COMMISSION]);
  const double* gross = data_of<double>(col[GROSS]);
  const double* net = data_of<double>(col[NET]);
  const double* equity = data_of<double>(eq);
  const double* start = data_of<double>(st);
  const double* end = data_of<double>(en);
  const int64_t* day = data_of<int64_t>(dy);
  PyObject* const* names = reinterpret_cast<PyObject* const*>(g_names);

  // The orders, once: the counts, the money of the closed ones, what is
  // open when (for the exposure).
  long long counts[NNAMES] = {}, fills = 0, wins = 0;
  Fsum gross_sum, per_unit_sum, money_sum, commission_sum, net_sum, gains, pains, swap_sum;
  Extreme best, worst;
  std::vector<double> trade_pct, held;
  std::vector<std::pair<double, double>> spans;  // (fill time, exit time or the end) of each fill
  const double first = n ? start[0] : kNaN, last = n ? end[n - 1] : kNaN;
  for (npy_intp k = 0; k < m; ++k) {
    for (int s = CLOSED; s <= REFUSED; ++s)
      if (is_name(status[k], names[s])) {
        counts[s] += 1;
        break;
      }
    const bool to_the_end = is_name(reason[k], names[END_OF_DATA]);
    if (fill_index[k] >= 0) {
      fills += 1;
      const double e = exit_time[k];
      spans.emplace_back(fill_time[k], std::isnan(e) || to_the_end ? last : e);
    }
    if (!is_name(status[k], names[CLOSED])) continue;  // counted above
    for (int r = STOP; r <= MARGIN_CALL; ++r)
      if (r == END_OF_DATA ? to_the_end : is_name(reason[k], names[r])) counts[r] += 1;
    const double x = net[k], q = quantity[k] * lot;  // in the instrument's units
    if (swap) swap_sum.add(swap[k]);
    wins += x > 0;
    gross_sum.add(gross[k]);
    per_unit_sum.add(x / q);
    money_sum.add(gross[k] * q);
    commission_sum.add(commission[k]);
    net_sum.add(x);
    if (x > 0) gains.add(x);
    if (x < 0) pains.add(x);
    const double pct = x / (fill_price[k] * q) * 100.0;
    trade_pct.push_back(pct);
    best.add(pct, true);
    worst.add(pct, false);
    held.push_back((exit_time[k] - fill_time[k]) / kDay);
  }
  const long long closed = counts[CLOSED];

  // The curve, first pass: the running peak (NaN points skipped, as
  // np.fmax.accumulate), the falls below it, the spells under it, the returns
  // there are, the session closes. What the definitions take at each point is
  // taken once a spell where the order of the points allows it: the largest
  // fall under one peak over that peak (a division by one number keeps the
  // order), the latest time of a spell less its peak's time (so does a
  // subtraction). A NaN point is no spell's and its fall is NaN; its
  // fraction is 0, and so is that of a peak at or below 0.
  double peak = initial;
  double max_fall = 0.0, first_nan_fall = 0.0, max_fraction = 0.0, spell_fall = 0.0;
  bool nan_fall = false;
  auto note_fall = [&](double f) {  // a fall that is not below the peak: 0, or NaN
    if (std::isnan(f) && !nan_fall) first_nan_fall = f, nan_fall = true;
  };
  auto end_peak = [&] {  // the peak moves on: its spell's largest fall counts
    if (spell_fall > max_fall) max_fall = spell_fall;
    if (peak > 0 && spell_fall > 0) max_fraction = std::max(max_fraction, spell_fall / peak);
    spell_fall = 0.0;
  };
  Extreme span;
  bool under = false, any_under = false;
  double peak_time = n ? start[0] : kNaN, latest = kNaN;  // latest: the spell's latest time so far
  bool nan_time = false;
  auto end_spell = [&] {  // its points' spans: the latest one's is the longest
    span.add(latest - peak_time, true);
    under = false;
  };
  note_fall(std::isnan(initial) ? kNaN - initial : initial - initial);
  Py_ssize_t bar_returns = 0;
  std::vector<double> closes;
  closes.push_back(initial);
  double before = initial;
  double lowest = initial;  // np.nanmin of the curve: NaN only when every point is
  for (npy_intp k = 0; k < n; ++k) {
    const double v = equity[k], t = start[k];
    if (v < lowest || std::isnan(lowest)) lowest = v;
    bar_returns += has_return(before, v);
    before = v;
    if (k + 1 == n || day[k] != day[k + 1]) closes.push_back(v);
    if (v < peak) {  // under: neither is NaN, and the fall is above 0
      const double f = peak - v;
      if (f > spell_fall) spell_fall = f;
      if (std::isnan(t)) nan_time = true;
      if (!under) under = any_under = true, latest = t;
      else if (!(t <= latest)) latest = t;
      continue;
    }
    if (std::isnan(v)) {
      note_fall(kNaN - v);
    } else {
      const double raised = std::fmax(peak, v);
      if (std::memcmp(&raised, &peak, sizeof raised) != 0) end_peak();
      peak = raised;
      note_fall(peak - v);
    }
    if (under) {
      end_spell();
      span.add(t - peak_time, true);  // the first point back at the peak
    }
    peak_time = t;
  }
  end_peak();
  if (under) end_spell();
  if (nan_time) span.add(kNaN, true);
  if (nan_fall) max_fall = first_nan_fall;
  const double max_dd_pct = max_fraction * 100.0;
  const double max_dd_days = any_under ? span.get() / kDay : 0.0;

  const double years = n ? (last - first) / kYear : 0.0;
  double per_bar[3], daily[3];
  if (!ratios(BarReturns{initial, equity}, bar_returns, ratio(static_cast<double>(n), years), risk_free, per_bar))
    return nullptr;
  Py_ssize_t session_returns = 0;
  for (size_t i = 1; i < closes.size(); ++i) session_returns += has_return(closes[i - 1], closes[i]);
  const double sessions = n ? ratio(static_cast<double>(closes.size() - 1), years) : kNaN;
  if (!ratios(Returns{closes.data()}, session_returns, sessions, risk_free, daily)) return nullptr;

  double cagr = kNaN;
  if (initial > 0 && years > 0) {
    if (final_equity > 0) {
      if (!py_pow(final_equity / initial, 1.0 / years, cagr)) return nullptr;
      cagr = (cagr - 1.0) * 100.0;
    } else {
      cagr = -100.0;
    }
  }
  double hold = kNaN;
  if (n) {
    if (first_ask == 0.0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
      return nullptr;
    }
    hold = last_bid / first_ask - 1.0;
  }
  double money[5];
  if (!gross_sum.get(money[0]) || !per_unit_sum.get(money[1]) || !money_sum.get(money[2]) ||
      !commission_sum.get(money[3]) || !net_sum.get(money[4]))
    return nullptr;

  // The exposure: the positions in the order they opened (NaN last, ties as
  // they came), each adding what lies after every earlier one's end.
  double exposure = 0.0;
  const double whole = last - first;
  if (whole > 0 && !spans.empty()) {
    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto opens_earlier = [&](size_t x, size_t y) {
      const double p = spans[x].first, q = spans[y].first;
      return p < q || (!std::isnan(p) && std::isnan(q));
    };
    if (!std::is_sorted(order.begin(), order.end(), opens_earlier)) std::stable_sort(order.begin(), order.end(), opens_earlier);
    double reach = first;
    size_t i = 0;
    double open_time;
    np_sums<1>(static_cast<Py_ssize_t>(order.size()), [&](double* x) {
      const auto& [b, e] = spans[order[i++]];
      x[0] = np_max(e - np_max(b, reach), 0.0);
      reach = np_max(reach, e);
    }, &open_time);
    exposure = open_time / whole * 100.0;
  }

  double won, lost_sum;
  if (!gains.get(won) || !pains.get(lost_sum)) return nullptr;
  const double lost = -lost_sum;
  const double profit_factor = lost != 0.0 ? won / lost : won > 0 ? INFINITY : kNaN;
  const double win_rate = ratio(static_cast<double>(wins), static_cast<double>(closed));
  const double trades = static_cast<double>(trade_pct.size());

  Ref tuple = Ref::steal(PyTuple_New(kKeys));
  if (!tuple) return nullptr;
  Out o{tuple.get()};
  const bool ok =
      o.i(m) && o.i(fills) && o.i(counts[EXPIRED]) && o.i(counts[SKIPPED]) && o.i(closed) && o.i(wins) &&
      o.i(closed - wins) && o.f(win_rate) && o.i(counts[STOP]) && o.i(counts[TARGET]) && o.i(counts[END_OF_DATA]) &&
      o.f(money[0]) && o.f(money[1]) && o.f(money[2]) && o.f(money[3]) && o.f(money[4]) && o.f(max_fall) &&
      o.f(max_dd_pct) && o.f(initial) && o.f(final_equity) && o.f(ratio(final_equity - initial, initial) * 100.0) &&
      o.f(hold * 100.0) && o.f(cagr) && o.f(daily[0]) && o.f(daily[1]) && o.f(daily[2]) &&
      o.f(ratio(cagr, max_dd_pct)) && o.f(sessions) && o.f(per_bar[0]) && o.f(per_bar[1]) && o.f(per_bar[2]) &&
      o.f(exposure) && o.f(win_rate * 100.0) && o.f(profit_factor) && o.f(ratio(money[4], trades)) &&
      o.f(closed ? np_sum(trade_pct) / trades : kNaN) && o.f(closed ? best.get() : kNaN) &&
      o.f(closed ? worst.get() : kNaN) && o.f(max_dd_days) && o.f(closed ? np_sum(held) / trades : kNaN) &&
      o.i(counts[CANCELLED]) && o.i(counts[REFUSED]) && o.i(counts[CLOSE]) && o.i(counts[MARGIN_CALL]);
  if (!ok) return nullptr;
  double swaps;
  if (!swap_sum.get(swaps) || !o.f(swaps) || !o.f(lowest)) return nullptr;
  return tuple.release();
}

PyObject* summary(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[21];
  if (!bc::bind(summary_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  try {
    return summary_impl(a);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef module_functions[] = {
    {"summary", bc::fastcall(summary), METH_FASTCALL | METH_KEYWORDS,
     "summary(status, quantity, fill_index, fill_time, fill_price, exit_time, exit_reason, commission, "
     "gross_price, net_money, equity, start, end, day, initial_cash, final_equity, first_ask_open, "
     "last_bid_close, risk_free, lot, swap)\n--\n\n"
     "Every statistic of runner.stats.KEYS, in its order, as a tuple."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  for (int i = 0; i < NNAMES; ++i)
    if (!g_names[i].reset_checked(PyUnicode_InternFromString(kNames[i]))) return -1;
  return PyModule_AddFunctions(module, module_functions);
}

}  // namespace

BC_DEFINE_MODULE(PyInit__stats, g_module, exec_module)
