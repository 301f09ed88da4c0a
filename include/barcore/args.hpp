// Argument binding for vectorcall/FASTCALL entry points and for tp_new/tp_init,
// with the interpreter-compatible messages of the calling conventions.
#pragma once
#include "ref.hpp"

#include <array>
#include <cstddef>

namespace bc {

// A function's parameter list. Declared as a static object next to the
// function; its names are interned once by intern_signatures() at module exec.
struct Signature {
  const char* func;                // name used in the messages
  const char* const* names;        // parameter names, in order
  Py_ssize_t nparams;
  Py_ssize_t nrequired;            // leading parameters without a default
  PyObject** keys;                 // interned names, filled at module exec
  Signature* next = nullptr;

  template <std::size_t N>
  Signature(const char* f, const char* (&n)[N], Py_ssize_t required, PyObject* (&k)[N])
      : func(f), names(n), nparams(static_cast<Py_ssize_t>(N)), nrequired(required), keys(k) {
    next = head();
    head() = this;
  }
  Signature(const char* f) : func(f), names(nullptr), nparams(0), nrequired(0), keys(nullptr) {
    next = head();
    head() = this;
  }
  static Signature*& head() {
    static Signature* h = nullptr;
    return h;
  }
};

// A signature with its own storage for the names and the interned keys.
template <std::size_t N>
struct Params : Signature {
  const char* name_storage[N];
  PyObject* key_storage[N] = {};
  Params(const char* f, const char* const (&n)[N], Py_ssize_t required)
      : Signature(f, name_storage, required, key_storage) {
    for (std::size_t i = 0; i < N; ++i) name_storage[i] = n[i];
  }
};

struct NoParams : Signature {
  explicit NoParams(const char* f) : Signature(f) {}
};

inline bool intern_signatures() {
  for (Signature* s = Signature::head(); s; s = s->next)
    for (Py_ssize_t i = 0; i < s->nparams; ++i)
      if (!s->keys[i]) {
        s->keys[i] = PyUnicode_InternFromString(s->names[i]);
        if (!s->keys[i]) return false;
      }
  return true;
}

namespace detail {

inline bool count_error(const Signature& s, Py_ssize_t given) {
  const bool exact = s.nrequired == s.nparams;
  Py_ssize_t expected;
  const char* how;
  if (given < s.nrequired) {
    expected = s.nrequired;
    how = "at least";
  } else {
    expected = s.nparams;
    how = "at most";
  }
  if (exact) how = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.func,
               how, expected, expected == 1 ? "" : "s", given);
  return false;
}

// The parameter a keyword names, or -1. As the interpreter's own argument
// parsing matches them: identity with the interned names first, then
// equality of the key's text. A str subclass's __eq__ and __hash__ play no
// part, and no Python code runs.
inline Py_ssize_t find_param(const Signature& s, PyObject* key) {
  for (Py_ssize_t i = 0; i < s.nparams; ++i)
    if (s.keys[i] == key) return i;
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < s.nparams; ++i)
    if (PyUnicode_Compare(key, s.keys[i]) == 0) return i;
  return -1;
}

// Raises the TypeError for a keyword that filled nothing; `param` is what
// find_param() gave for it.
inline bool reject_keyword(const Signature& s, PyObject* key, Py_ssize_t param) {
  if (!PyUnicode_Check(key))
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.func);
  else if (param >= 0)
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.func, key);
  else
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.func, key);
  return false;
}

// Binds the keywords to the parameters from `nargs` on; `out` holds the
// positional arguments and nullptr after them. Every keyword is matched on
// its own: one that names no parameter, or one already given (by position
// or by an earlier keyword), is an error, never ignored. A required
// parameter still missing is reported first, then the first such keyword.
// `for_each(f)` calls f(key, value) for every keyword, in order.
template <class ForEach>
bool bind_keywords(const Signature& s, Py_ssize_t nargs, PyObject** out, ForEach&& for_each) {
  PyObject* rejected = nullptr;
  Py_ssize_t rejected_param = -1;
  for_each([&](PyObject* key, PyObject* value) {
    const Py_ssize_t i = find_param(s, key);
    if (i >= nargs && out[i] == nullptr) {
      out[i] = value;
    } else if (rejected == nullptr) {
      rejected = key;
      rejected_param = i;
    }
  });
  for (Py_ssize_t i = nargs; i < s.nrequired; ++i)
    if (out[i] == nullptr) return count_error(s, i);
  return rejected == nullptr || reject_keyword(s, rejected, rejected_param);
}

// Everything bind() does not settle inline: keywords, defaults and errors.
[[gnu::noinline]] inline bool bind_general(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames, PyObject** out) {
  if (nargs > s.nparams) return count_error(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t i = nargs; i < s.nparams; ++i) out[i] = nullptr;
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (nargs < s.nrequired) return count_error(s, nargs);
    return true;
  }
  PyObject* const* values = args + nargs;
  return bind_keywords(s, nargs, out, [&](auto&& f) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < n; ++j) f(PyTuple_GET_ITEM(kwnames, j), values[j]);
  });
}

// A tuple and an optional dict, as tp_new and tp_init receive them. `out`
// receives borrowed references (see OwnedArgs).
inline bool bind_tuple_dict(const Signature& s, PyObject* args, PyObject* kwds, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > s.nparams) return count_error(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < s.nparams; ++i) out[i] = nullptr;
  if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
    if (nargs < s.nrequired) return count_error(s, nargs);
    return true;
  }
  return bind_keywords(s, nargs, out, [&](auto&& f) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) f(key, value);
  });
}

}  // namespace detail

// Binds a vectorcall/FASTCALL argument vector. `out` receives borrowed
// references, nullptr for an optional parameter not given: the caller keeps
// the vector's objects alive for the whole call.
inline bool bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
  return detail::bind_general(s, args, nargs, kwnames, out);
}

// The same for a parameter list of known length: the usual call, every
// parameter by position and no keyword, is settled inline.
template <std::size_t N>
[[gnu::always_inline]] inline bool bind(const Params<N>& s, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames, PyObject** out) {
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) out[i] = args[i];
    return true;
  }
  return detail::bind_general(s, args, nargs, kwnames, out);
}

// Arguments bound from a tuple and a dict, owned for the whole call: the
// caller's dict is reachable from Python code (a conversion, a destructor
// run by a field store) that may empty it while the call goes on. nullptr
// for an optional parameter not given.
template <std::size_t N>
class OwnedArgs {
  PyObject* v_[N] = {};

 public:
  OwnedArgs() noexcept = default;
  OwnedArgs(const OwnedArgs&) = delete;
  OwnedArgs& operator=(const OwnedArgs&) = delete;
  ~OwnedArgs() {
    for (PyObject* p : v_) Py_XDECREF(p);
  }
  PyObject* operator[](std::size_t i) const noexcept { return v_[i]; }
  PyObject* const* data() const noexcept { return v_; }

  // Takes a new reference to each of `bound`, releasing what was held.
  void hold(PyObject* const (&bound)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      Py_XINCREF(bound[i]);
      PyObject* old = std::exchange(v_[i], bound[i]);
      Py_XDECREF(old);
    }
  }
};

// Binds a tuple and an optional dict, as tp_new and tp_init receive them.
template <std::size_t N>
bool bind(const Params<N>& s, PyObject* args, PyObject* kwds, OwnedArgs<N>& out) {
  PyObject* bound[N];
  if (!detail::bind_tuple_dict(s, args, kwds, bound)) return false;
  out.hold(bound);
  return true;
}

// For a vectorcall entry point: the positional count without the offset flag.
inline Py_ssize_t nargs_of(size_t nargsf) { return PyVectorcall_NARGS(nargsf); }

}  // namespace bc
