// runner._columns (reference host): the columns pyarrow's CSV reader made,
// gathered into the float64 columns of Bars and checked in the same pass.
//
// `checked(time, prices, volume, spread, out)` takes each column as the list
// of its chunks (1-d int64 or float64 arrays, what pyarrow's buffers hold) and
// copies them a block of rows at a time into the rows of `out`, each block
// checked while it is in the cache: timestamps between 1900 and 2262 and each
// after the one before, prices finite and above 0, low at most open and close
// and high at least, a finite volume, the ask at least the bid (or the bid
// plus `spread` finite, that ask made), and returns the least step between
// timestamps (0 for one bar). It returns None when a check fails or
// a chunk is of another type: runner.data.checks then reads the columns again
// and names the problem. The numbers are the ones NumPy's conversions give
// (an int64 made a double, the bid plus the spread, the start plus the bar's
// length): the same bits either way.
#include <barcore/barcore.hpp>
#include <barcore/types.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using bc::Ref;

bc::ModuleInfo g_module{"runner._columns", "_columns", "runner/_columns"};

// The seconds of 1900-01-01 and the last second of 2262-04-11 23:47:16
// (runner.data.checks: _EPOCH_MIN, _LAST).
constexpr double kEpochMin = -2208988800.0;
constexpr double kLast = 9223372036.0;
constexpr Py_ssize_t kBlock = 4096;
constexpr double kTiny = std::numeric_limits<double>::denorm_min();  // the least double above 0

struct Chunk {
  Py_buffer view{};
  bool held = false;
  bool integer = false;
  Py_ssize_t length = 0;
  Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    if (held) PyBuffer_Release(&view);
  }
};

// One column: its chunks, read in order from a cursor.
struct Column {
  std::vector<Chunk> chunks;
  size_t at = 0;
  Py_ssize_t offset = 0;
  Py_ssize_t length = 0;

  // Copies the next `n` values, made doubles, into `out`.
  void take(double* out, Py_ssize_t n) {
    while (n > 0) {
      Chunk& c = chunks[at];
      const Py_ssize_t m = std::min(n, c.length - offset);
      if (c.integer) {
        const int64_t* p = static_cast<const int64_t*>(c.view.buf) + offset;
        for (Py_ssize_t i = 0; i < m; ++i) out[i] = static_cast<double>(p[i]);
      } else {
        std::memcpy(out, static_cast<const double*>(c.view.buf) + offset, static_cast<size_t>(m) * sizeof(double));
      }
      out += m;
      n -= m;
      offset += m;
      if (offset == c.length) {
        ++at;
        offset = 0;
      }
    }
  }
};

// The chunks of `list` (a sequence) into `col`; false with an exception set
// when it is not a sequence, true with `ok` false when a chunk is not a 1-d
// int64 or float64 array.
bool read_column(PyObject* list, Column& col, bool& ok) {
  Ref items = Ref::steal(PySequence_Tuple(list));
  if (!items) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  col.chunks = std::vector<Chunk>(static_cast<size_t>(count));
  for (Py_ssize_t k = 0; k < count; ++k) {
    Chunk& c = col.chunks[static_cast<size_t>(k)];
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(items.get(), k), &c.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
      return false;
    c.held = true;
    const char* f = c.view.format ? c.view.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (c.view.ndim != 1 || c.view.itemsize != 8 || f[0] == '\0' || f[1] != '\0' ||
        (f[0] != 'd' && f[0] != 'q' && f[0] != 'l')) {
      ok = false;
      return true;
    }
    c.integer = f[0] != 'd';
    c.length = c.view.shape ? c.view.shape[0] : c.view.len / 8;
    col.length += c.length;
  }
  return true;
}


// The checks: two rows at a time where SSE2 is (x86_64), one at a time
// elsewhere; comparisons combined with & rather than &&, no branch a row. A NaN
// fails every comparison.
#if defined(__SSE2__)
struct All {
  __m128d acc = _mm_castsi128_pd(_mm_set1_epi32(-1));
  bool tail = true;
  void add(__m128d mask) { acc = _mm_and_pd(acc, mask); }
  bool ok() const { return tail && _mm_movemask_pd(acc) == 3; }
};
#endif

// Every value in [lo, hi].
bool within(const double* v, Py_ssize_t n, double lo, double hi) {
  Py_ssize_t i = 0;
#if defined(__SSE2__)
  All all;
  const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(v + i);
    all.add(_mm_and_pd(_mm_cmple_pd(l, x), _mm_cmple_pd(x, h)));
  }
  bool ok = all.ok();
#else
  bool ok = true;
#endif
  for (; i < n; ++i) ok &= (lo <= v[i]) & (v[i] <= hi);
  return ok;
}

// Low at most open and close, high at least.
bool in_order(const double* o, const double* h, const double* lo, const double* c, Py_ssize_t n) {
  Py_ssize_t i = 0;
#if defined(__SSE2__)
  All all;
  for (; i + 2 <= n; i += 2) {
    const __m128d vo = _mm_loadu_pd(o + i), vh = _mm_loadu_pd(h + i), vl = _mm_loadu_pd(lo + i),
                  vc = _mm_loadu_pd(c + i);
    all.add(_mm_and_pd(_mm_and_pd(_mm_cmple_pd(vl, vo), _mm_cmple_pd(vo, vh)),
                       _mm_and_pd(_mm_cmple_pd(vl, vc), _mm_cmple_pd(vc, vh))));
  }
  bool ok = all.ok();
#else
  bool ok = true;
#endif
  for (; i < n; ++i) ok &= (lo[i] <= o[i]) & (o[i] <= h[i]) & (lo[i] <= c[i]) & (c[i] <= h[i]);
  return ok;
}

// Every x at least its b.
bool not_below(const double* x, const double* b, Py_ssize_t n) {
  Py_ssize_t i = 0;
#if defined(__SSE2__)
  All all;
  for (; i + 2 <= n; i += 2) all.add(_mm_cmple_pd(_mm_loadu_pd(b + i), _mm_loadu_pd(x + i)));
  bool ok = all.ok();
#else
  bool ok = true;
#endif
  for (; i < n; ++i) ok &= b[i] <= x[i];
  return ok;
}

// x = b + s, each finite.
bool plus(double* x, const double* b, double s, Py_ssize_t n) {
  Py_ssize_t i = 0;
#if defined(__SSE2__)
  All all;
  const __m128d vs = _mm_set1_pd(s), h = _mm_set1_pd(DBL_MAX), l = _mm_set1_pd(-DBL_MAX);
  for (; i + 2 <= n; i += 2) {
    const __m128d y = _mm_add_pd(_mm_loadu_pd(b + i), vs);
    _mm_storeu_pd(x + i, y);
    all.add(_mm_and_pd(_mm_cmple_pd(l, y), _mm_cmple_pd(y, h)));
  }
  bool ok = all.ok();
#else
  bool ok = true;
#endif
  for (; i < n; ++i) {
    x[i] = b[i] + s;
    ok &= (-DBL_MAX <= x[i]) & (x[i] <= DBL_MAX);
  }
  return ok;
}

// t[1..n) each after the one before; `least` lowered to the least step.
bool rising(const double* t, Py_ssize_t n, double& least) {
  Py_ssize_t i = 1;
  double m = least;
#if defined(__SSE2__)
  All all;
  const __m128d zero = _mm_setzero_pd();
  __m128d vm = _mm_set1_pd(least);
  for (; i + 2 <= n; i += 2) {
    const __m128d step = _mm_sub_pd(_mm_loadu_pd(t + i), _mm_loadu_pd(t + i - 1));
    all.add(_mm_cmplt_pd(zero, step));
    vm = _mm_min_pd(vm, step);
  }
  double pair[2];
  _mm_storeu_pd(pair, vm);
  m = std::min(pair[0], pair[1]);
  bool ok = all.ok();
#else
  bool ok = true;
#endif
  for (; i < n; ++i) {
    const double step = t[i] - t[i - 1];
    ok &= step > 0.0;
    m = std::min(m, step);
  }
  least = m;
  return ok;
}

bc::Params<5> checked_params{"checked", {"time", "prices", "volume", "spread", "out"}, 5};

PyObject* checked(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!bc::bind(checked_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  Ref prices_seq = Ref::steal(PySequence_Tuple(a[1]));
  if (!prices_seq) return nullptr;
  const Py_ssize_t sides = PyTuple_GET_SIZE(prices_seq.get());
  if (sides != 4 && sides != 8) {
    PyErr_SetString(PyExc_ValueError, "checked: prices holds the 4 bid columns, or the 4 bid and 4 ask columns");
    return nullptr;
  }
  const bool two_sided = sides == 8;
  double spread = 0.0;
  if (!two_sided) {
    spread = PyFloat_AsDouble(a[3]);
    if (spread == -1.0 && PyErr_Occurred()) return nullptr;
  } else if (a[3] != Py_None) {
    PyErr_SetString(PyExc_ValueError, "checked: spread applies to bid columns only");
    return nullptr;
  }
  // time, the prices, the volume
  std::vector<Column> cols;
  try {
    cols = std::vector<Column>(static_cast<size_t>(sides + 2));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  bool ok = true;
  const bool has_volume = a[2] != Py_None;
  try {
    if (!read_column(a[0], cols[0], ok)) return nullptr;
    for (Py_ssize_t s = 0; s < sides && ok; ++s)
      if (!read_column(PyTuple_GET_ITEM(prices_seq.get(), s), cols[static_cast<size_t>(s + 1)], ok)) return nullptr;
    if (has_volume && ok && !read_column(a[2], cols[static_cast<size_t>(sides + 1)], ok)) return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const Py_ssize_t n = cols[0].length;
  for (Py_ssize_t s = 1; s <= sides + (has_volume ? 1 : 0) && ok; ++s) ok = cols[static_cast<size_t>(s)].length == n;
  if (!ok || n == 0) return bc::none();

  // start, end, bid open/high/low/close, ask open/high/low/close, volume: the
  // rows of `out`
  constexpr int kOut = 11;
  Chunk out;
  if (PyObject_GetBuffer(a[4], &out.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  out.held = true;
  const char* f = out.view.format ? out.view.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  if (out.view.ndim != 2 || out.view.itemsize != 8 || f[0] != 'd' || f[1] != '\0' || out.view.shape[0] != kOut ||
      out.view.shape[1] != n) {
    PyErr_SetString(PyExc_ValueError, "checked: out must be a float64 array of 11 rows of the columns' length");
    return nullptr;
  }
  double* d[kOut];
  for (int k = 0; k < kOut; ++k) d[k] = static_cast<double*>(out.view.buf) + k * n;
  double* start = d[0];
  double* bid[4] = {d[2], d[3], d[4], d[5]};
  double* ask[4] = {d[6], d[7], d[8], d[9]};
  double* volume = d[10];
  double least_step = INFINITY;
  for (Py_ssize_t i0 = 0; i0 < n && ok; i0 += kBlock) {
    const Py_ssize_t m = std::min(kBlock, n - i0);
    double* t = start + i0;
    cols[0].take(t, m);
    ok &= within(t, m, kEpochMin, kLast);
    // each block's first step is from the last row of the block before
    ok &= i0 == 0 ? rising(t, m, least_step) : rising(t - 1, m + 1, least_step);
    for (int f = 0; f < 4; ++f) {
      cols[static_cast<size_t>(1 + f)].take(bid[f] + i0, m);
      ok &= within(bid[f] + i0, m, kTiny, DBL_MAX);  // finite and above 0
    }
    ok &= in_order(bid[0] + i0, bid[1] + i0, bid[2] + i0, bid[3] + i0, m);
    for (int f = 0; f < 4; ++f) {
      if (two_sided) {
        cols[static_cast<size_t>(5 + f)].take(ask[f] + i0, m);
        ok &= within(ask[f] + i0, m, kTiny, DBL_MAX) && not_below(ask[f] + i0, bid[f] + i0, m);
      } else {
        ok &= plus(ask[f] + i0, bid[f] + i0, spread, m);
      }
    }
    if (two_sided) ok &= in_order(ask[0] + i0, ask[1] + i0, ask[2] + i0, ask[3] + i0, m);
    double* v = volume + i0;
    if (has_volume) {
      cols[static_cast<size_t>(sides + 1)].take(v, m);
      ok &= within(v, m, -DBL_MAX, DBL_MAX);
    } else {
      std::fill(v, v + m, 0.0);
    }
  }
  if (!ok) return bc::none();
  const double bar_seconds = n > 1 ? least_step : 0.0;
  double* end = d[1];
  for (Py_ssize_t i = 0; i < n; ++i) end[i] = start[i] + bar_seconds;
  return PyFloat_FromDouble(bar_seconds);
}

PyMethodDef module_functions[] = {
    {"checked", bc::fastcall(checked), METH_FASTCALL | METH_KEYWORDS,
     "checked(time, prices, volume, spread, out)\n--\n\n"
     "The chunks of each column (1-d int64 or float64 arrays) gathered into the rows of `out` (start, end, bid "
     "open, high, low, close, ask open, high, low, close, volume) and checked: the bar's length in seconds, or None "
     "when a check fails or a chunk is of another type (what `out` then holds is of no use)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) { return PyModule_AddFunctions(module, module_functions); }

}  // namespace

BC_DEFINE_MODULE(PyInit__columns, g_module, exec_module)
