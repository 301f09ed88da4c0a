// The class framework of the streaming indicators (indicator.indicators.*):
// one extension type per indicator, made from a small numerical core.
//
// A core is a plain C++ struct that says what it takes and what it keeps:
//
//   struct SMA {
//     static constexpr char name[] = "SMA";
//     static constexpr const char* inputs[] = {"value"};        // to_next's floats
//     static constexpr bc::ind::Param params[] = {bc::ind::period("period", 30)};
//     static constexpr const char* outputs[] = {"sma"};         // one: a float, more: a tuple
//     static constexpr char layout[] = "count:i32 sum:f64 window:f64[period]";
//     bc::rolling::WindowSum window;                   // blocks of bc::rolling
//     bool configure(const bc::ind::Arg* args, const char* func);  // false: exception set
//     int32_t warmup() const;                          // inputs that give no value
//     bool step(const double* in, double* out);       // true: `out` holds the outputs
//     template <class V> bool visit(V& v);             // the state after the arguments
//   };
//
// A core is default-constructible and movable (its blocks own their arrays).
// configure() is called on a fresh one; visit() lists the fields with the
// visitor's i32, index (an int32 within a range), f64 and f64s(pointer,
// count), each returning false when a read fails or a value is out of its
// range (then the state is refused).
//
// and the module adds it with bc::ind::add_classes<Family, SMA, ...>(module).
// Every class gets:
//
// - `Name(params...)`: the arguments bound and checked as the interpreter's
//   own calls do (bc::bind), each parameter's range checked with one message;
//   calling __init__ again starts over.
// - `to_next(inputs...)`: each input converted as a float argument and refused
//   when it is not finite (before any state changes); the result, or None
//   while the core warms up, is appended to `line` and returned.
// - `line` (a list, or None: then to_next raises AttributeError after the state
//   moved on, as the older indicators do), `warmup` and one read-only property
//   per parameter.
// - `Name.bulk(inputs..., params...)`: a static method over 1-d arrays of
//   float64 (anything NumPy converts safely), running the same core step by
//   step, so that its values equal to_next's bit for bit; NaN in the warm-up.
// - pickling through bc::pickling: the state tuple is (line, state), `state`
//   the bytes of the arguments and the core's fields, little-endian and of
//   fixed width (int32 and IEEE doubles), so that x86_64 and 32-bit ARM store
//   the same bytes; an instance made by __new__ alone stores b""; the checksum is a hash of the class name, its parameters
//   and `layout`, written by the core to describe what visit() stores: change
//   one and the checksum changes. A state that does not parse, or parses to
//   values the core cannot hold, is refused with ValueError and changes
//   nothing.
#pragma once
#include "args.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "pickling.hpp"
#include "ref.hpp"
#include "types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#ifndef BC_INDICATOR_NO_NUMPY
#include <numpy/arrayobject.h>
#endif

namespace bc::ind {

// The largest period (or any window length) an indicator takes: its buffers
// stay a few megabytes.
inline constexpr int32_t kMaxPeriod = 1 << 20;

// ---------------------------------------------------------------- compile-time text

// A NUL-terminated text built at compile time (names of the operations,
// signature lines).
template <std::size_t N>
struct Text {
  char s[N]{};
  std::size_t at = 0;
  constexpr const char* c_str() const { return s; }
  constexpr void put(const char* p) {
    for (std::size_t i = 0; p[i]; ++i) s[at++] = p[i];
  }
  constexpr void put_int(int32_t v) {
    char rev[12] = {};
    int n = 0;
    do {
      rev[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) s[at++] = rev[--n];
  }
  // `digits` lower-case hexadecimal digits of v, leading zeros kept.
  constexpr void put_hex(uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) s[at++] = "0123456789abcdef"[(v >> shift) & 0xf];
  }
};

constexpr std::size_t text_length(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <std::size_t N, class... Parts>
constexpr Text<N> join(const Parts*... parts) {
  Text<N> out{};
  for (const char* p : {parts...}) out.put(p);
  return out;
}

// 28 bits of FNV-1a over the text: a stored-format checksum.
constexpr uint32_t fnv28(const char* s) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; s[i]; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  return (h ^ (h >> 28)) & 0x0fffffffu;
}

// ---------------------------------------------------------------- parameters

enum class ParamKind : int32_t {
  integer,  // int32 in [lo, hi]: periods
  real,     // finite double in [dlo, dhi]
  choice,   // exactly a str among `choices`; held as its index
};

struct Param {
  const char* name;
  ParamKind kind;
  bool has_default;
  int32_t lo, hi, idefault;
  double dlo, dhi, ddefault;
  const char* const* choices;  // choice: names, nullptr-terminated
  const char* shown;           // real: the default as the signature writes it
};

// A period: an int in [lo, hi], with a default when one is given.
constexpr Param period(const char* name, int32_t def, int32_t lo = 1, int32_t hi = kMaxPeriod) {
  return {name, ParamKind::integer, true, lo, hi, def, 0.0, 0.0, 0.0, nullptr, nullptr};
}
constexpr Param required_period(const char* name, int32_t lo = 1, int32_t hi = kMaxPeriod) {
  return {name, ParamKind::integer, false, lo, hi, 0, 0.0, 0.0, 0.0, nullptr, nullptr};
}
// A finite float in [lo, hi]; `shown` is the default as written in the
// signature ("2.0").
constexpr Param real(const char* name, double def, const char* shown, double lo, double hi) {
  return {name, ParamKind::real, true, 0, 0, 0, lo, hi, def, nullptr, shown};
}
// One of `choices` (a nullptr-terminated list), by default the one at `def`.
constexpr Param choice(const char* name, const char* const* choices, int32_t def = 0) {
  int32_t n = 0;
  while (choices[n]) ++n;
  return {name, ParamKind::choice, true, 0, n - 1, def, 0.0, 0.0, 0.0, choices, nullptr};
}

// One bound argument: integer and choice parameters use `i`, real ones `d`.
struct Arg {
  int32_t i = 0;
  double d = 0.0;
};

// A float as repr() writes it, for the messages.
inline PyObject* float_repr(double v) {
  char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) return nullptr;
  PyObject* s = PyUnicode_FromString(text);
  PyMem_Free(text);
  return s;
}

// Converts and checks one argument of `func` (for the messages).
inline bool bind_param(const Param& p, PyObject* o, const char* func, Arg& out) {
  switch (p.kind) {
    case ParamKind::integer: {
      int32_t v;
      if (!as_int32(o, v)) return false;
      if (v < p.lo || v > p.hi) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be between %d and %d, got %d", func, p.name,
                     static_cast<int>(p.lo), static_cast<int>(p.hi), static_cast<int>(v));
        return false;
      }
      out.i = v;
      return true;
    }
    case ParamKind::real: {
      double v;
      if (!as_double(o, v)) return false;
      if (!(v >= p.dlo && v <= p.dhi)) {
        Ref lo = Ref::steal(float_repr(p.dlo)), hi = Ref::steal(float_repr(p.dhi)), got = Ref::steal(float_repr(v));
        if (lo && hi && got)
          PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be between %U and %U, got %U", func, p.name,
                       lo.get(), hi.get(), got.get());
        return false;
      }
      out.d = v;
      return true;
    }
    case ParamKind::choice: {
      if (!PyUnicode_CheckExact(o)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                     PyUnicode_Type.tp_name, Py_TYPE(o)->tp_name);
        return false;
      }
      for (int32_t i = 0; p.choices[i]; ++i)
        if (PyUnicode_CompareWithASCIIString(o, p.choices[i]) == 0) {
          out.i = i;
          return true;
        }
      std::string names;
      for (int32_t i = 0; p.choices[i]; ++i) {
        if (i) names += p.choices[i + 1] ? ", " : " or ";
        names += '\'';
        names += p.choices[i];
        names += '\'';
      }
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s, got %R", func, p.name, names.c_str(), o);
      return false;
    }
  }
  return false;
}

inline Arg default_arg(const Param& p) {
  Arg a;
  if (p.kind == ParamKind::real)
    a.d = p.ddefault;
  else
    a.i = p.idefault;
  return a;
}

inline PyObject* param_value(const Param& p, const Arg& a) {
  switch (p.kind) {
    case ParamKind::integer:
      return PyLong_FromLong(a.i);
    case ParamKind::real:
      return PyFloat_FromDouble(a.d);
    case ParamKind::choice:
      return PyUnicode_FromString(p.choices[a.i]);
  }
  return nullptr;
}

// The index of the first value of `v` that is NaN or infinite, or n. The
// test is on the exponent bits, which every such value has all set.
inline Py_ssize_t first_not_finite(const double* v, Py_ssize_t n) {
  constexpr uint64_t exponent = 0x7ff0000000000000u;
  constexpr Py_ssize_t block = 256;
  for (Py_ssize_t start = 0; start < n; start += block) {
    const Py_ssize_t end = start + block < n ? start + block : n;
    bool any = false;
    for (Py_ssize_t k = start; k < end; ++k) any |= (std::bit_cast<uint64_t>(v[k]) & exponent) == exponent;
    if (any)
      for (Py_ssize_t k = start; k < end; ++k)
        if ((std::bit_cast<uint64_t>(v[k]) & exponent) == exponent) return k;
  }
  return n;
}

// A value fed to an indicator must be finite: NaN would stay in its sums.
inline bool finite_input(double v, const char* func, const char* name) {
  if (std::isfinite(v)) return true;
  Ref got = Ref::steal(float_repr(v));
  if (got) PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be finite, got %U", func, name, got.get());
  return false;
}

// ---------------------------------------------------------------- stored state

// The state bytes: little-endian int32 and IEEE 754 doubles, written and read
// by the same visit() of the core. Every method returns false when a read
// fails: too few bytes left, or an index outside its range.
class Writer {
  std::string bytes_;

  void put(uint64_t bits, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }

 public:
  static constexpr bool reading = false;
  bool i32(const int32_t& v) {
    put(static_cast<uint32_t>(v), 4);
    return true;
  }
  // An int32 that must lie in [lo, hi] (checked when reading).
  bool index(const int32_t& v, int32_t, int32_t) { return i32(v); }
  bool f64(const double& v) {
    put(std::bit_cast<uint64_t>(v), 8);
    return true;
  }
  bool f64s(const double* v, int32_t n) {
    for (int32_t k = 0; k < n; ++k) f64(v[k]);
    return true;
  }
  const std::string& bytes() const { return bytes_; }
};

class Reader {
  const unsigned char* p_;
  std::size_t left_;

  bool take(uint64_t& bits, int width) {
    if (left_ < static_cast<std::size_t>(width)) return false;
    bits = 0;
    for (int i = 0; i < width; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    left_ -= static_cast<std::size_t>(width);
    return true;
  }

 public:
  static constexpr bool reading = true;
  Reader(const char* p, std::size_t n) : p_(reinterpret_cast<const unsigned char*>(p)), left_(n) {}
  bool i32(int32_t& v) {
    uint64_t b;
    if (!take(b, 4)) return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(b));
    return true;
  }
  bool index(int32_t& v, int32_t lo, int32_t hi) { return i32(v) && v >= lo && v <= hi; }
  bool f64(double& v) {
    uint64_t b;
    if (!take(b, 8)) return false;
    v = std::bit_cast<double>(b);
    return true;
  }
  bool f64s(double* v, int32_t n) {
    for (int32_t k = 0; k < n; ++k)
      if (!f64(v[k])) return false;
    return true;
  }
  bool done() const { return left_ == 0; }
};

// ---------------------------------------------------------------- the class

// What every class of one module shares: its ModuleInfo and its dotted path.
//   struct Family { static constexpr char path[] = "indicator.indicators.averages";
//                   static inline bc::ModuleInfo& module = g_module; };

template <class F, class C>
struct Class;

// The pickling scheme of class C: a variable of its own, as the scheme's
// entry points take it as a template argument.
template <class F, class C>
inline pickling::Scheme scheme_of{F::module, Class<F, C>::names(), Class<F, C>::layout()};

template <class F, class C>
struct Class {
  static constexpr int NI = static_cast<int>(std::size(C::inputs));
  static constexpr int NP = static_cast<int>(std::size(C::params));
  static constexpr int NO = static_cast<int>(std::size(C::outputs));
  static_assert(NI > 0 && NO > 0);

  struct Object {
    PyObject_HEAD
    PyObject* line;  // list or None
    bool configured;  // __init__ ran, or a state was restored
    Arg args[NP > 0 ? NP : 1];
    C core;
  };

  // ------------------------------------------------ names

  static constexpr std::size_t kNameRoom = text_length(F::path) + text_length(C::name) + 64;
  static constexpr auto type_name = join<kNameRoom>(F::path, ".", C::name);
  static constexpr auto q_init = join<kNameRoom>(F::path, ".", C::name, ".__init__");
  static constexpr auto q_to_next = join<kNameRoom>(F::path, ".", C::name, ".to_next");
  static constexpr auto q_bulk = join<kNameRoom>(F::path, ".", C::name, ".bulk");
  static constexpr auto q_line_set = join<kNameRoom>(F::path, ".", C::name, ".line.__set__");
  static constexpr auto q_get = join<kNameRoom>(F::path, ".", C::name, ".__get__");
  static constexpr auto q_reduce = join<kNameRoom>(F::path, ".", C::name, ".__reduce__");
  static constexpr auto q_setstate = join<kNameRoom>(F::path, ".", C::name, ".__setstate__");
  static constexpr auto fn_unpickle = join<kNameRoom>("__pyx_unpickle_", C::name);
  static constexpr auto q_unpickle = join<kNameRoom>(F::path, ".__pyx_unpickle_", C::name);

  // The checksum covers the name, each parameter's name and kind, and the
  // core's layout text.
  static constexpr std::size_t layout_room() {
    std::size_t n = text_length(C::name) + text_length(C::layout) + 8;
    for (const Param& p : C::params) n += text_length(p.name) + 4;
    return n;
  }
  static constexpr auto layout_text = [] {
    Text<layout_room()> t{};
    t.put(C::name);
    t.put("(");
    for (const Param& p : C::params) {
      t.put(p.name);
      t.put(p.kind == ParamKind::real ? ":f64 " : ":i32 ");
    }
    t.put(") ");
    t.put(C::layout);
    return t;
  }();
  static constexpr uint32_t checksum = fnv28(layout_text.c_str());
  static constexpr auto mismatch = [] {
    Text<64> t{};
    t.put("Incompatible checksums (0x%x vs (0x");
    t.put_hex(checksum, 7);
    t.put(") = (line, state))");
    return t;
  }();

  // ------------------------------------------------ signatures

  static constexpr auto param_names = [] {
    std::array<const char*, NP + 1> n{};
    for (int i = 0; i < NP; ++i) n[i] = C::params[i].name;
    return n;
  }();
  static constexpr auto bulk_names = [] {
    std::array<const char*, NI + NP> n{};
    for (int i = 0; i < NI; ++i) n[i] = C::inputs[i];
    for (int i = 0; i < NP; ++i) n[NI + i] = C::params[i].name;
    return n;
  }();
  static constexpr Py_ssize_t nrequired_params() {
    Py_ssize_t n = 0;
    while (n < NP && !C::params[n].has_default) ++n;
    return n;
  }

  // A Signature over names held in a constexpr array.
  template <std::size_t N>
  struct Sig : Signature {
    PyObject* key_storage[N > 0 ? N : 1] = {};
    Sig(const char* f, const char* const* list, Py_ssize_t required) : Signature(f) {
      this->names = list;
      this->nparams = static_cast<Py_ssize_t>(N);
      this->nrequired = required;
      this->keys = key_storage;
    }
  };
  static inline Sig<NP> init_sig{"__init__", param_names.data(), nrequired_params()};
  static inline Params<NI> to_next_sig{"to_next", C::inputs, NI};
  static inline Sig<NI + NP> bulk_sig{"bulk", bulk_names.data(), NI + nrequired_params()};

  static Object* self_of(PyObject* op) { return reinterpret_cast<Object*>(op); }


#define BC_IND_TRACEBACK(qual, line)                      \
  do {                                                    \
    static ::bc::TraceSite bc_site_{(qual).c_str(), (line)}; \
    ::bc::add_traceback(F::module, bc_site_);             \
  } while (0)

  // Binds the parameters from `given` (nullptr: the default) into `out`.
  static bool bind_params(PyObject* const* given, const char* func, Arg* out) {
    for (int i = 0; i < NP; ++i) {
      if (given[i] == nullptr)
        out[i] = default_arg(C::params[i]);
      else if (!bind_param(C::params[i], given[i], func, out[i]))
        return false;
    }
    return true;
  }

  // ------------------------------------------------ construction

  static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    Object* self = self_of(op);
    self->line = none();
    self->configured = false;
    for (Arg& a : self->args) a = Arg{};
    new (&self->core) C();
    return op;
  }

  static void tp_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_TRASHCAN_BEGIN(op, tp_dealloc)
    release(self_of(op)->line);
    self_of(op)->core.~C();
    type->tp_free(op);
    Py_DECREF(type);
    Py_TRASHCAN_END
  }

  static int tp_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self_of(op)->line);
    return 0;
  }

  static int tp_clear(PyObject* op) {
    store(self_of(op)->line, Py_None);
    return 0;
  }

  // The arguments are converted first (a conversion can run Python code,
  // even this __init__ again); the instance changes only once all are good.
  static int tp_init(PyObject* op, PyObject* args, PyObject* kwds) {
    Object* self = self_of(op);
    PyObject* bound[NP > 0 ? NP : 1] = {};
    Ref held[NP > 0 ? NP : 1];
    if (!detail::bind_tuple_dict(init_sig, args, kwds, bound)) {
      BC_IND_TRACEBACK(q_init, 1);
      return -1;
    }
    for (int i = 0; i < NP; ++i) held[i] = Ref::borrow(bound[i]);
    Arg a[NP > 0 ? NP : 1];
    if (!bind_params(bound, "__init__", a)) {
      BC_IND_TRACEBACK(q_init, 2);
      return -1;
    }
    C fresh;
    if (!fresh.configure(a, "__init__")) {
      BC_IND_TRACEBACK(q_init, 3);
      return -1;
    }
    PyObject* line = PyList_New(0);
    if (!line) {
      BC_IND_TRACEBACK(q_init, 4);
      return -1;
    }
    self->core = std::move(fresh);
    for (int i = 0; i < NP; ++i) self->args[i] = a[i];
    self->configured = true;
    store_steal(self->line, line);
    return 0;
  }

  // ------------------------------------------------ to_next

  // The outputs as an object: a float, or a tuple of floats. The tuple holds
  // floats only, which can take part in no reference cycle, so it leaves the
  // cyclic collector's lists at once (as the collector itself would untrack
  // it at its first pass): `line` keeps one a call, and every collection
  // would otherwise walk all of those made since the last.
  static PyObject* value_of(const double* out) {
    if constexpr (NO == 1) {
      return PyFloat_FromDouble(out[0]);
    } else {
      PyObject* t = PyTuple_New(NO);
      if (!t) return nullptr;
      for (int i = 0; i < NO; ++i) {
        PyObject* f = PyFloat_FromDouble(out[i]);
        if (!f) {
          Py_DECREF(t);
          return nullptr;
        }
        PyTuple_SET_ITEM(t, i, f);
      }
      PyObject_GC_UnTrack(t);
      return t;
    }
  }

  [[gnu::noinline]] static PyObject* not_configured() {
    PyErr_Format(PyExc_RuntimeError, "%s.__init__() was not called", C::name);
    return nullptr;
  }

  static PyObject* to_next(PyObject* op, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Object* self = self_of(op);
    PyObject* a[NI];
    double in[NI];
    if (!bind(to_next_sig, args, nargs_of(nargsf), kwnames, a)) {
      BC_IND_TRACEBACK(q_to_next, 1);
      return nullptr;
    }
    for (int i = 0; i < NI; ++i)
      if (!as_double(a[i], in[i]) || !finite_input(in[i], "to_next", C::inputs[i])) {
        BC_IND_TRACEBACK(q_to_next, 2);
        return nullptr;
      }
    if (!self->configured) {
      not_configured();
      BC_IND_TRACEBACK(q_to_next, 3);
      return nullptr;
    }
    double out[NO];
    PyObject* value;
    if (self->core.step(in, out)) {
      value = value_of(out);
      if (!value) {
        BC_IND_TRACEBACK(q_to_next, 4);
        return nullptr;
      }
    } else {
      value = none();
    }
    if (!append_to(self->line, value)) {
      Py_DECREF(value);
      BC_IND_TRACEBACK(q_to_next, 5);
      return nullptr;
    }
    return value;
  }

  // ------------------------------------------------ bulk

#ifndef BC_INDICATOR_NO_NUMPY
  // The steps of the bulk form over a core of its own: its address is never
  // taken outside this loop, so the compiler knows that the stores of the
  // outputs leave its fields alone and keeps them in registers from one step
  // to the next (through the caller's core, whose address configure() took,
  // an output store could be a store to the core, and every step would
  // reload what the last one wrote). The arithmetic is the same step as
  // to_next's.
  static void run_bulk(C&& configured, npy_intp n, const double* const* in_data, double* const* out_data) {
    C core = std::move(configured);
    for (npy_intp k = 0; k < n; ++k) {
      double in[NI], out[NO];
      for (int i = 0; i < NI; ++i) in[i] = in_data[i][k];
      if (core.step(in, out)) [[likely]] {
        for (int j = 0; j < NO; ++j) out_data[j][k] = out[j];
      } else {
        for (int j = 0; j < NO; ++j) out_data[j][k] = NAN;
      }
    }
  }

  static PyObject* bulk(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[NI + NP];
    if (!bind(bulk_sig, args, nargs_of(nargsf), kwnames, a)) {
      BC_IND_TRACEBACK(q_bulk, 1);
      return nullptr;
    }
    Arg p[NP > 0 ? NP : 1];
    if (!bind_params(a + NI, "bulk", p)) {
      BC_IND_TRACEBACK(q_bulk, 2);
      return nullptr;
    }
    // The arrays are made before the core: a conversion can run Python code.
    Ref arrays[NI];
    const double* in_data[NI];
    npy_intp n = 0;
    for (int i = 0; i < NI; ++i) {
      arrays[i] = Ref::steal(PyArray_FROMANY(a[i], NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
      if (!arrays[i]) {
        BC_IND_TRACEBACK(q_bulk, 3);
        return nullptr;
      }
      auto* arr = reinterpret_cast<PyArrayObject*>(arrays[i].get());
      const npy_intp len = PyArray_DIM(arr, 0);
      if (i == 0) {
        n = len;
      } else if (len != n) {
        PyErr_Format(PyExc_ValueError, "bulk() argument '%s' has %zd values, '%s' has %zd", C::inputs[i],
                     static_cast<Py_ssize_t>(len), C::inputs[0], static_cast<Py_ssize_t>(n));
        BC_IND_TRACEBACK(q_bulk, 4);
        return nullptr;
      }
      in_data[i] = static_cast<const double*>(PyArray_DATA(arr));
    }
    Ref outs[NO];
    double* out_data[NO];
    for (int j = 0; j < NO; ++j) {
      outs[j] = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
      if (!outs[j]) {
        BC_IND_TRACEBACK(q_bulk, 5);
        return nullptr;
      }
      out_data[j] = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(outs[j].get())));
    }
    C core;
    if (!core.configure(p, "bulk")) {
      BC_IND_TRACEBACK(q_bulk, 6);
      return nullptr;
    }
    // The inputs are checked in a pass of their own (a loop without a
    // dependency between its steps), so that the steps run without a test.
    for (int i = 0; i < NI; ++i) {
      const npy_intp bad = first_not_finite(in_data[i], n);
      if (bad < n) {
        Ref got = Ref::steal(float_repr(in_data[i][bad]));
        if (got)
          PyErr_Format(PyExc_ValueError, "bulk() argument '%s' must be finite, got %U at index %zd", C::inputs[i],
                       got.get(), static_cast<Py_ssize_t>(bad));
        BC_IND_TRACEBACK(q_bulk, 7);
        return nullptr;
      }
    }
    run_bulk(std::move(core), n, in_data, out_data);
    if constexpr (NO == 1) {
      return outs[0].release();
    } else {
      PyObject* t = PyTuple_New(NO);
      if (!t) {
        BC_IND_TRACEBACK(q_bulk, 8);
        return nullptr;
      }
      for (int j = 0; j < NO; ++j) PyTuple_SET_ITEM(t, j, outs[j].release());
      return t;
    }
  }
#endif

  // ------------------------------------------------ properties

  static PyObject* get_line(PyObject* op, void*) { return Py_NewRef(self_of(op)->line); }

  static int set_line(PyObject* op, PyObject* value, void*) {
    if (value == nullptr) value = Py_None;
    if (!list_or_none(value)) {
      BC_IND_TRACEBACK(q_line_set, 1);
      return -1;
    }
    store(self_of(op)->line, value);
    return 0;
  }

  static PyObject* get_warmup(PyObject* op, void*) {
    Object* self = self_of(op);
    if (!self->configured) return none();
    PyObject* v = PyLong_FromLong(self->core.warmup());
    if (!v) BC_IND_TRACEBACK(q_get, 1);
    return v;
  }

  // A parameter's value (None before __init__). `closure` is its index.
  static PyObject* get_param(PyObject* op, void* closure) {
    Object* self = self_of(op);
    if (!self->configured) return none();
    const auto i = reinterpret_cast<std::intptr_t>(closure);
    PyObject* v = param_value(C::params[i], self->args[i]);
    if (!v) BC_IND_TRACEBACK(q_get, 2);
    return v;
  }

  // ------------------------------------------------ pickling

  // The arguments, then the core's fields.
  struct Stored {
    Object* self;
    template <class V>
    bool visit(V& v) {
      for (int i = 0; i < NP; ++i) {
        if (C::params[i].kind == ParamKind::real)
          v.f64(self->args[i].d);
        else
          v.i32(self->args[i].i);
      }
      return self->core.visit(v);
    }
  };

  static PyObject* state_bytes(Object* self) {
    if (!self->configured) return PyBytes_FromStringAndSize("", 0);
    Writer w;
    Stored{self}.visit(w);
    return PyBytes_FromStringAndSize(w.bytes().data(), static_cast<Py_ssize_t>(w.bytes().size()));
  }

  static PyObject* state_of(PyObject* op) {
    Object* self = self_of(op);
    Ref bytes = Ref::steal(state_bytes(self));
    if (!bytes) return nullptr;
    return PyTuple_Pack(2, self->line, bytes.get());
  }

  static bool holds_objects(PyObject* op) { return self_of(op)->line != Py_None; }

  [[gnu::noinline]] static bool invalid_state() {
    PyErr_Format(PyExc_ValueError, "invalid %s state", C::name);
    return false;
  }

  // Parses the whole state into a fresh core, then moves it in: a state
  // refused leaves the instance as it was.
  static bool set_state_bytes(PyObject* op, PyObject* value) {
    if (!PyBytes_CheckExact(value)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(value)->tp_name);
      return false;
    }
    Object* self = self_of(op);
    const Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size == 0) {
      self->core = C();
      self->configured = false;
      return true;
    }
    Reader r(PyBytes_AS_STRING(value), static_cast<std::size_t>(size));
    Arg a[NP > 0 ? NP : 1];
    for (int i = 0; i < NP; ++i) {
      const Param& p = C::params[i];
      if (p.kind == ParamKind::real) {
        if (!r.f64(a[i].d) || !(a[i].d >= p.dlo && a[i].d <= p.dhi)) return invalid_state();
      } else if (!r.index(a[i].i, p.lo, p.hi)) {
        return invalid_state();
      }
    }
    C fresh;
    if (!fresh.configure(a, "__setstate__")) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
      PyErr_Clear();
      return invalid_state();
    }
    if (!fresh.visit(r) || !r.done()) return invalid_state();
    self->core = std::move(fresh);
    for (int i = 0; i < NP; ++i) self->args[i] = a[i];
    self->configured = true;
    return true;
  }

  static inline const pickling::FieldSetter setters[] = {
      pickling::list_field<Object, &Object::line>,
      set_state_bytes,
  };

  static pickling::Names names() {
    return {.function = fn_unpickle.c_str(),
            .reduce = q_reduce.c_str(),
            .setstate = q_setstate.c_str(),
            .unpickle = q_unpickle.c_str()};
  }
  static pickling::Layout layout() {
    return {.checksums = {static_cast<Py_ssize_t>(checksum), static_cast<Py_ssize_t>(checksum),
                          static_cast<Py_ssize_t>(checksum)},
            .mismatch = mismatch.c_str(),
            .state = state_of,
            .holds_objects = holds_objects,
            .setters = setters,
            .nfields = 2};
  }


  static PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pickling::reduce<scheme_of<F, C>>(self, args, nargsf, kwnames);
  }
  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pickling::setstate<scheme_of<F, C>>(self, args, nargsf, kwnames);
  }

  // ------------------------------------------------ the type

  static constexpr auto to_next_doc = [] {
    Text<512> t{};
    t.put("to_next($self, /");
    for (const char* n : C::inputs) {
      t.put(", ");
      t.put(n);
    }
    t.put(")\n--\n\n");
    return t;
  }();

  // The parameters as a signature line writes them ("period=30, seed='sma'"),
  // after a comma unless `first`.
  static constexpr void put_params(Text<512>& t, bool first) {
    for (int i = 0; i < NP; ++i) {
      const Param& p = C::params[i];
      if (!first || i > 0) t.put(", ");
      t.put(p.name);
      if (!p.has_default) continue;
      t.put("=");
      if (p.kind == ParamKind::choice) {
        t.put("'");
        t.put(p.choices[p.idefault]);
        t.put("'");
      } else if (p.kind == ParamKind::integer) {
        t.put_int(p.idefault);
      } else {
        t.put(p.shown);
      }
    }
  }

  static constexpr auto class_doc = [] {
    Text<512> t{};
    t.put(C::name);
    t.put("(");
    put_params(t, true);
    t.put(")\n--\n\n");
    return t;
  }();

  static constexpr auto bulk_doc = [] {
    Text<512> t{};
    t.put("bulk(");
    for (int i = 0; i < NI; ++i) {
      if (i) t.put(", ");
      t.put(C::inputs[i]);
    }
    put_params(t, false);
    t.put(")\n--\n\n");
    return t;
  }();

  // Filled by add(), where the class is complete.
  static inline PyMethodDef methods[5] = {};

  static inline PyGetSetDef getset[NP + 3] = {};

  static inline PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(class_doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_init, reinterpret_cast<void*>(tp_init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };

  static inline PyType_Spec type_description{type_name.c_str(), sizeof(Object), 0,
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
                                                 Py_TPFLAGS_HAVE_GC,
                                             slots};
  static inline Global type;

  static bool add(PyObject* module) {
    int m = 0;
    methods[m++] = {"to_next", fastcall(to_next), METH_FASTCALL | METH_KEYWORDS, to_next_doc.c_str()};
#ifndef BC_INDICATOR_NO_NUMPY
    methods[m++] = {"bulk", fastcall(bulk), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, bulk_doc.c_str()};
#endif
    methods[m++] = {"__reduce__", fastcall(reduce), METH_FASTCALL | METH_KEYWORDS, "__reduce__($self, /)\n--\n\n"};
    methods[m++] = {"__setstate__", fastcall(setstate), METH_FASTCALL | METH_KEYWORDS,
                    "__setstate__($self, /, __pyx_state)\n--\n\n"};
    methods[m] = {nullptr, nullptr, 0, nullptr};
    int g = 0;
    for (int i = 0; i < NP; ++i)
      getset[g++] = {C::params[i].name, get_param, nullptr, nullptr,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(i))};
    getset[g++] = {"line", get_line, set_line, nullptr, nullptr};
    getset[g++] = {"warmup", get_warmup, nullptr, nullptr, nullptr};
    getset[g] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    PyTypeObject* t = add_type(module, &type_description, type);
    return t && pickling::install<scheme_of<F, C>>(module, t);
  }
#undef BC_IND_TRACEBACK
};

// Adds the classes of cores Cs to the module of family F.
template <class F, class... Cs>
bool add_classes(PyObject* module) {
  return (Class<F, Cs>::add(module) && ...);
}

}  // namespace bc::ind
