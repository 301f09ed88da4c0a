// The numerical building blocks of the streaming indicators: exact-product
// compensated sums, a ring buffer of fixed capacity, windowed sums and
// moments, EMA and Wilder steps with both seeding conventions, rolling
// maximum and minimum over a monotonic deque, and a sliding least-squares
// slope.
//
// Every block holds fixed-width fields (int32 and IEEE doubles, and arrays
// of them from the interpreter's allocator); a default-constructed block is
// empty, and blocks are moved, never copied. Each lists its fields to a
// state visitor, visit(v), in one fixed order: the visitor's i32, index
// (an int32 that must lie in a range), f64 and f64s(pointer, count) write
// or read them (bc::ind::Writer and Reader give little-endian bytes, the
// same on every platform), each returning false when a read fails. An
// array's length is not stored: init() sets it from the period before a
// state is read, and a read refuses an index or an order of entries that
// the block cannot hold, so a restored block never reads out of bounds.
//
// The arithmetic is plain IEEE double with no contraction (the build passes
// -ffp-contract=off), so a result is the same bits on x86_64 and 32-bit ARM.
// The inputs are expected finite: the indicators refuse NaN and infinities
// before they reach a block.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <utility>

namespace bc::rolling {

// ---------------------------------------------------------------- error-free sums

// a + b = s + e exactly.
inline void two_sum(double a, double b, double& s, double& e) noexcept {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// a * b = p + e exactly (Dekker's product: no fused multiply-add, which
// 32-bit ARM lacks and which would change the bits). Exact while |a|, |b| <
// 2^996 and the product does not underflow.
inline void two_prod(double a, double b, double& p, double& e) noexcept {
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double ca = split * a, cb = split * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  p = a * b;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// a * a = p + e exactly (one split for both factors).
inline void two_square(double a, double& p, double& e) noexcept {
  constexpr double split = 134217729.0;
  const double ca = split * a;
  const double ah = ca - (ca - a), al = a - ah;
  p = a * a;
  e = ((ah * ah - p) + 2.0 * ah * al) + al * al;
}

// A sum carried in two doubles: hi, the running sum of the values as
// doubles add them, and lo, the exact rounding error of each of those
// additions, summed (Neumaier's compensated sum). hi + lo holds about 106
// bits, so a running sum that adds and retires values for millions of
// updates keeps its error near 2^-100 of the magnitudes it has seen instead
// of drifting by one rounding per update; and an update costs one addition
// on the path from one update to the next (lo's are off it).
struct Sum {
  double hi = 0.0;
  double lo = 0.0;

  void reset() noexcept { hi = lo = 0.0; }
  void add(double x) noexcept {
    double s, e;
    two_sum(hi, x, s, e);
    hi = s;
    lo += e;
  }
  void sub(double x) noexcept { add(-x); }
  // Adds the exact product a * b.
  void add_product(double a, double b) noexcept {
    double p, e, s, f;
    two_prod(a, b, p, e);
    two_sum(hi, p, s, f);
    hi = s;
    lo += f + e;
  }
  // Adds (sign 1) or takes away (sign -1) the exact square a * a.
  void add_square(double a, double sign) noexcept {
    double p, e, s, f;
    two_square(a, p, e);
    two_sum(hi, sign * p, s, f);
    hi = s;
    lo += f + sign * e;
  }
  void add(const Sum& o) noexcept {
    add(o.hi);
    lo += o.lo;
  }
  void sub(const Sum& o) noexcept {
    add(-o.hi);
    lo -= o.lo;
  }
  double value() const noexcept { return hi + lo; }

  template <class V>
  bool visit(V& v) {
    return v.f64(hi) && v.f64(lo);
  }
};

// a * b - c * d for Sums a, c and doubles b, d, to within a few ulps of
// the result however much the two products cancel: each product's leading
// part is exact (two_prod), and when the two are close their difference is
// exact too (within a factor 2 of each other, the subtraction of doubles
// is); only the small terms round. `scale` gets |a * b|, for a caller that
// sets a difference lost in the rounding to 0.
inline double product_difference(const Sum& a, double b, const Sum& c, double d, double& scale) noexcept {
  double p1, e1, p2, e2;
  two_prod(a.hi, b, p1, e1);
  two_prod(c.hi, d, p2, e2);
  e1 += a.lo * b;
  e2 += c.lo * d;
  scale = std::fabs(p1);
  return (p1 - p2) + (e1 - e2);
}

// ---------------------------------------------------------------- storage

// An owned array of fixed length from the interpreter's allocator.
template <class T>
class Buffer {
  T* p_ = nullptr;
  int32_t n_ = 0;

 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~Buffer() { PyMem_Free(p_); }

  // `n` zeroed elements in place of the old ones; false with MemoryError set
  // (the old ones kept).
  bool resize(int32_t n) {
    T* fresh = static_cast<T*>(PyMem_Calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(T)));
    if (!fresh) {
      PyErr_NoMemory();
      return false;
    }
    PyMem_Free(std::exchange(p_, fresh));
    n_ = n > 0 ? n : 0;
    return true;
  }
  T& operator[](int32_t i) noexcept { return p_[i]; }
  const T& operator[](int32_t i) const noexcept { return p_[i]; }
  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  int32_t size() const noexcept { return n_; }
};

// ---------------------------------------------------------------- ring buffer

// The last `capacity` values, oldest first. head is where the next value
// goes; once the ring is full it is also the oldest value's slot.
class Ring {
  Buffer<double> values_;
  int32_t head_ = 0;
  int32_t count_ = 0;

 public:
  bool init(int32_t capacity) {
    head_ = count_ = 0;
    return values_.resize(capacity);
  }
  void clear() noexcept { head_ = count_ = 0; }
  int32_t capacity() const noexcept { return values_.size(); }
  int32_t count() const noexcept { return count_; }
  bool full() const noexcept { return count_ == values_.size(); }

  // Appends x. When the ring was full, the value x replaces (the oldest)
  // goes to `evicted` and the result is true.
  bool push(double x, double& evicted) noexcept {
    const int32_t cap = values_.size();
    const bool was_full = count_ == cap;
    evicted = values_[head_];
    values_[head_] = x;
    head_ = head_ + 1 == cap ? 0 : head_ + 1;
    if (!was_full) ++count_;
    return was_full;
  }
  // The value `age` updates old (0: the newest); age < count().
  double at_age(int32_t age) const noexcept {
    const int32_t cap = values_.size();
    int32_t i = head_ - 1 - age;
    if (i < 0) i += cap;
    return values_[i];
  }
  double newest() const noexcept { return at_age(0); }
  double oldest() const noexcept { return at_age(count_ - 1); }

  template <class V>
  bool visit(V& v) {
    const int32_t cap = values_.size();
    return v.index(head_, 0, cap > 0 ? cap - 1 : 0) && v.index(count_, 0, cap) && v.f64s(values_.data(), cap);
  }
};

// ---------------------------------------------------------------- windowed sums

// The sum and the mean of the last `period` values.
class WindowSum {
  Ring ring_;
  Sum sum_;

 public:
  bool init(int32_t period) {
    sum_.reset();
    return ring_.init(period);
  }
  // Takes x in; true once the window holds `period` values.
  bool push(double x) noexcept {
    double old;
    if (ring_.push(x, old)) sum_.sub(old);
    sum_.add(x);
    return ring_.full();
  }
  bool ready() const noexcept { return ring_.full(); }
  const Ring& ring() const noexcept { return ring_; }
  const Sum& sum() const noexcept { return sum_; }
  double total() const noexcept { return sum_.value(); }
  double mean() const noexcept { return sum_.value() / static_cast<double>(ring_.capacity()); }

  template <class V>
  bool visit(V& v) {
    return ring_.visit(v) && sum_.visit(v);
  }
};

// Mean and population variance of the last `period` values, from the sums
// of the values and of their exact squares: n * sum(x^2) - sum(x)^2 is
// formed in Sum precision, so the cancellation of a small spread around a
// large level (prices) costs nothing visible. A difference within 2^-90 of
// n * sum(x^2) is below what the sums hold and counts as 0: a window of
// equal values has a variance of exactly 0.
class WindowMoments {
  Ring ring_;
  Sum s1_;
  Sum s2_;

 public:
  bool init(int32_t period) {
    s1_.reset();
    s2_.reset();
    return ring_.init(period);
  }
  bool push(double x) noexcept {
    double old;
    if (ring_.push(x, old)) {
      s1_.sub(old);
      s2_.add_square(old, -1.0);
    }
    s1_.add(x);
    s2_.add_square(x, 1.0);
    return ring_.full();
  }
  bool ready() const noexcept { return ring_.full(); }
  const Ring& ring() const noexcept { return ring_; }
  double mean() const noexcept { return s1_.value() / static_cast<double>(ring_.capacity()); }
  double variance() const noexcept {
    const double n = static_cast<double>(ring_.capacity());
    double scale;
    const double diff = product_difference(s2_, n, s1_, s1_.hi, scale) - s1_.lo * s1_.hi;
    if (!(diff > scale * 0x1p-90)) return 0.0;
    return diff / (n * n);
  }
  double stddev() const noexcept { return std::sqrt(variance()); }

  template <class V>
  bool visit(V& v) {
    return ring_.visit(v) && s1_.visit(v) && s2_.visit(v);
  }
};

// ---------------------------------------------------------------- recursive averages

// How a recursive average starts.
enum class Seed : int32_t {
  sma = 0,    // the mean of the first `period` values: ready at the period-th
  first = 1,  // the first value itself: ready at once
};

// A recursive average: seeded (by the mean of the first `period` values or
// by the first value), then stepped by the rule of Step, one of the two
// below; the rules are the batch libraries' arithmetic.
template <class Step>
class Recursive {
  Sum seed_;
  double v_ = 0.0;
  double k_ = 1.0;     // the rule's factor, from the period
  int32_t period_ = 1;
  int32_t count_ = 0;  // values taken in, saturating at `period`
  int32_t how_ = 0;    // a Seed

  int32_t warm() const noexcept { return how_ == static_cast<int32_t>(Seed::first) ? 1 : period_; }

 public:
  void init(int32_t period, Seed how) noexcept { init(period, how, Step::factor(period)); }
  void init(int32_t period, Seed how, double k) noexcept {
    seed_.reset();
    v_ = 0.0;
    k_ = k;
    period_ = period;
    count_ = 0;
    how_ = static_cast<int32_t>(how);
  }
  // Takes x in; true when value() is an average.
  bool push(double x) noexcept {
    if (count_ >= warm()) {
      v_ = Step::next(v_, x, k_, period_);
      if (count_ < period_) ++count_;
      return true;
    }
    ++count_;
    if (how_ == static_cast<int32_t>(Seed::first)) {
      v_ = x;
      return true;
    }
    seed_.add(x);
    if (count_ < period_) return false;
    v_ = seed_.value() / static_cast<double>(period_);
    return true;
  }
  bool ready() const noexcept { return count_ >= warm(); }
  int32_t period() const noexcept { return period_; }
  Seed seed() const noexcept { return static_cast<Seed>(how_); }
  // Values that give no average.
  int32_t warmup() const noexcept { return warm() - 1; }
  double value() const noexcept { return v_; }

  template <class V>
  bool visit(V& v) {
    return seed_.visit(v) && v.index(count_, 0, period_) && v.f64(v_);
  }
};

// Exponential: v = (x - v) * k + v, k = 2 / (period + 1) unless given.
struct EmaStep {
  static double factor(int32_t period) noexcept { return 2.0 / (static_cast<double>(period) + 1.0); }
  static double next(double v, double x, double k, int32_t) noexcept { return (x - v) * k + v; }
};
// Wilder's, as an average: v = (v * (period - 1) + x) / period (the form of
// the average true range).
struct WilderStep {
  static double factor(int32_t) noexcept { return 0.0; }
  static double next(double v, double x, double, int32_t period) noexcept {
    const double n = static_cast<double>(period);
    return (v * (n - 1.0) + x) / n;
  }
};

using Ema = Recursive<EmaStep>;
using WilderMean = Recursive<WilderStep>;

// Wilder's smoothing as a running total, the form +DM, -DM and the true
// range take in the directional movement system: the plain sum of the first
// period - 1 values, then from the period-th value on s = s - s / period + x.
class WilderSum {
  double s_ = 0.0;
  int32_t period_ = 1;
  int32_t count_ = 0;  // values taken in, saturating at `period`

 public:
  void init(int32_t period) noexcept {
    s_ = 0.0;
    period_ = period;
    count_ = 0;
  }
  // Takes x in; true from the period-th value on.
  bool push(double x) noexcept {
    if (count_ + 1 < period_) {
      s_ += x;
      ++count_;
      return false;
    }
    s_ = s_ - s_ / static_cast<double>(period_) + x;
    if (count_ < period_) ++count_;
    return true;
  }
  bool ready() const noexcept { return count_ >= period_; }
  double value() const noexcept { return s_; }

  template <class V>
  bool visit(V& v) {
    return v.f64(s_) && v.index(count_, 0, period_);
  }
};

// ---------------------------------------------------------------- rolling extremes

// The largest (Max) or smallest (Min) of the last `period` values and how
// many updates ago it came, over a monotonic deque: each value enters and
// leaves it once, so an update is O(1) amortised, and the deque never holds
// more than `period` entries. On ties the newest value wins.
struct Greater {
  static bool dominates(double a, double b) noexcept { return a >= b; }
};
struct Less {
  static bool dominates(double a, double b) noexcept { return a <= b; }
};

template <class Order>
class Extreme {
  // The deque, circular from front_: the values and the slot of the window
  // (update number modulo the period) each came in at. The front is the
  // extreme; from front to back the values fall (Max) and the entries get
  // newer.
  Buffer<double> values_;
  Buffer<int32_t> slots_;
  int32_t front_ = 0;
  int32_t size_ = 0;
  int32_t next_ = 0;   // the slot of the next update
  int32_t count_ = 0;  // updates taken in, saturating at the period

  int32_t at(int32_t i) const noexcept {
    const int32_t j = front_ + i;
    return j >= values_.size() ? j - values_.size() : j;
  }
  // Updates between the one in `slot` and the newest.
  int32_t age_of(int32_t slot) const noexcept {
    int32_t a = next_ - 1 - slot;
    return a < 0 ? a + values_.size() : a;
  }

 public:
  bool init(int32_t period) {
    front_ = size_ = next_ = count_ = 0;
    return values_.resize(period) && slots_.resize(period);
  }
  int32_t capacity() const noexcept { return values_.size(); }

  // Takes x in; true once `period` values have been seen.
  bool push(double x) noexcept {
    const int32_t cap = values_.size();
    while (size_ > 0 && Order::dominates(x, values_[at(size_ - 1)])) --size_;
    if (size_ > 0 && slots_[front_] == next_) {  // the front is `period` updates old: it leaves
      front_ = front_ + 1 == cap ? 0 : front_ + 1;
      --size_;
    }
    const int32_t back = at(size_);
    values_[back] = x;
    slots_[back] = next_;
    ++size_;
    next_ = next_ + 1 == cap ? 0 : next_ + 1;
    if (count_ < cap) ++count_;
    return count_ == cap;
  }
  bool ready() const noexcept { return count_ == values_.size(); }
  double value() const noexcept { return values_[front_]; }
  // Updates since the extreme came in (0: the newest value).
  int32_t age() const noexcept { return age_of(slots_[front_]); }

  template <class V>
  bool visit(V& v) {
    const int32_t cap = values_.size();
    const int32_t last = cap > 0 ? cap - 1 : 0;
    if (!(v.index(count_, 0, cap) && v.index(front_, 0, last) && v.index(size_, count_ > 0 ? 1 : 0, cap) &&
          v.index(next_, 0, last)))
      return false;
    for (int32_t i = 0; i < size_; ++i) {
      const int32_t k = at(i);
      if (!v.f64(values_[k]) || !v.index(slots_[k], 0, last)) return false;
    }
    if constexpr (V::reading) {
      // The entries must be within the updates seen, oldest first, and
      // ordered as the deque keeps them.
      if (count_ < cap && next_ != count_) return false;
      for (int32_t i = 0; i < size_; ++i) {
        const int32_t k = at(i);
        if (age_of(slots_[k]) >= count_) return false;
        if (i > 0) {
          const int32_t p = at(i - 1);
          if (age_of(slots_[k]) >= age_of(slots_[p]) || Order::dominates(values_[k], values_[p])) return false;
        }
      }
      if (size_ > 0 && age_of(slots_[at(size_ - 1)]) != 0) return false;  // the newest is always in
    }
    return true;
  }
};

using RollingMax = Extreme<Greater>;
using RollingMin = Extreme<Less>;

// ---------------------------------------------------------------- least squares

// The least-squares line through the last `period` values at x = 0 (oldest)
// to period - 1 (newest). The sums of y and of x * y slide in O(1): when the
// window moves by one every x drops by one, so sum(x y) loses sum(y) less
// the value that leaves and gains (period - 1) times the new one. The
// numerator n sum(x y) - sum(x) sum(y) is formed in Sum precision; one
// within 2^-90 of its terms counts as 0, so a window of equal values has a
// slope of exactly 0.
class WindowLine {
  Ring ring_;
  Sum sy_;
  Sum sxy_;

 public:
  bool init(int32_t period) {
    sy_.reset();
    sxy_.reset();
    return ring_.init(period);
  }
  bool push(double x) noexcept {
    double old;
    const int32_t before = ring_.count();
    if (ring_.push(x, old)) {
      sxy_.sub(sy_);
      sxy_.add(old);
      sy_.sub(old);
      sxy_.add_product(static_cast<double>(ring_.capacity() - 1), x);
    } else {
      sxy_.add_product(static_cast<double>(before), x);
    }
    sy_.add(x);
    return ring_.full();
  }
  bool ready() const noexcept { return ring_.full(); }
  double slope() const noexcept {
    const double n = static_cast<double>(ring_.capacity());
    if (n < 2.0) return 0.0;
    const double sx = n * (n - 1.0) / 2.0;
    double terms;
    const double d = product_difference(sxy_, n, sy_, sx, terms);
    if (!(std::fabs(d) > terms * 0x1p-90)) return 0.0;
    return d / (n * n * (n * n - 1.0) / 12.0);
  }
  const Ring& ring() const noexcept { return ring_; }
  const Sum& sum_y() const noexcept { return sy_; }
  // sum(x y), x = 0 for the oldest value.
  const Sum& sum_xy() const noexcept { return sxy_; }
  // The mean of the window (the line's value at its middle).
  double mean() const noexcept { return sy_.value() / static_cast<double>(ring_.capacity()); }

  template <class V>
  bool visit(V& v) {
    return ring_.visit(v) && sy_.visit(v) && sxy_.visit(v);
  }
};

// ---------------------------------------------------------------- bars

// The true range of a bar: the largest of high - low and the distances of
// high and low from the previous close (the batch libraries' arithmetic).
// The first bar has no previous close: it gives no range, or with
// `first_range` its own high - low.
class TrueRange {
  double close_ = 0.0;  // the previous bar's
  int32_t seen_ = 0;    // a previous bar exists
  int32_t first_range_ = 0;

 public:
  void init(bool first_range) noexcept {
    close_ = 0.0;
    seen_ = 0;
    first_range_ = first_range;
  }
  // Bars that give no range: 1, or 0 with `first_range`.
  int32_t warmup() const noexcept { return first_range_ ? 0 : 1; }
  // Takes a bar in; true when `range` holds its true range.
  bool push(double high, double low, double close, double& range) noexcept {
    const bool had = seen_ != 0;
    const double previous = close_;
    close_ = close;
    seen_ = 1;
    range = high - low;
    if (!had) return first_range_ != 0;
    const double up = std::fabs(previous - high);
    if (up > range) range = up;
    const double down = std::fabs(previous - low);
    if (down > range) range = down;
    return true;
  }
  bool seen() const noexcept { return seen_ != 0; }
  double previous_close() const noexcept { return close_; }

  template <class V>
  bool visit(V& v) {
    return v.f64(close_) && v.index(seen_, 0, 1);
  }
};

// The true range smoothed by Wilder's average, seeded by the mean of the
// first `period` ranges.
class AverageTrueRange {
  TrueRange range_;
  WilderMean mean_;

 public:
  void init(int32_t period, bool first_range) noexcept {
    range_.init(first_range);
    mean_.init(period, Seed::sma);
  }
  // Bars that give no average.
  int32_t warmup() const noexcept { return range_.warmup() + mean_.warmup(); }
  // Takes a bar in; true when `atr` holds the average.
  bool push(double high, double low, double close, double& atr) noexcept {
    double tr;
    if (!range_.push(high, low, close, tr) || !mean_.push(tr)) return false;
    atr = mean_.value();
    return true;
  }

  template <class V>
  bool visit(V& v) {
    return range_.visit(v) && mean_.visit(v);
  }
};

}  // namespace bc::rolling
