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

// Index of the parameter named `key` in [from, to), or -1. Identity first
// (interned names), then string equality.
inline Py_ssize_t find_param(const Signature& s, PyObject* key, Py_ssize_t from, Py_ssize_t to) {
  for (Py_ssize_t i = from; i < to; ++i)
    if (s.keys[i] == key) return i;
  for (Py_ssize_t i = from; i < to; ++i)
    if (PyUnicode_Compare(key, s.keys[i]) == 0) return i;
  return -1;
}

// Classifies a keyword that did not fill a parameter at or after `nargs`.
// Returns false with the matching TypeError set.
inline bool reject_keyword(const Signature& s, PyObject* key, Py_ssize_t nargs) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.func);
    return false;
  }
  if (find_param(s, key, 0, nargs) >= 0)
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.func, key);
  else
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.func, key);
  return false;
}

// Keyword sources: the kwnames tuple of a vectorcall, or a dict.
struct KwTuple {
  PyObject* names;
  PyObject* const* values;
  Py_ssize_t size() const { return PyTuple_GET_SIZE(names); }
  PyObject* lookup(PyObject* name) const {
    const Py_ssize_t n = size();
    for (Py_ssize_t j = 0; j < n; ++j)
      if (PyTuple_GET_ITEM(names, j) == name) return values[j];
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* k = PyTuple_GET_ITEM(names, j);
      if (PyUnicode_Check(k) && PyUnicode_Compare(k, name) == 0) return values[j];
    }
    return nullptr;
  }
  template <class F>
  bool each_key(F&& f) const {
    const Py_ssize_t n = size();
    for (Py_ssize_t j = 0; j < n; ++j)
      if (!f(PyTuple_GET_ITEM(names, j))) return false;
    return true;
  }
};

struct KwDict {
  PyObject* dict;
  Py_ssize_t size() const { return PyDict_GET_SIZE(dict); }
  PyObject* lookup(PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    return v;  // borrowed; nullptr with or without an error
  }
  template <class F>
  bool each_key(F&& f) const {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
      if (!f(k)) return false;
    return true;
  }
};

template <class Kw>
bool bind_keywords(const Signature& s, const Kw& kw, Py_ssize_t nargs, PyObject** out) {
  Py_ssize_t left = kw.size();
  for (Py_ssize_t i = nargs; i < s.nparams; ++i) {
    if (left == 0 && i >= s.nrequired) break;
    PyObject* v = kw.lookup(s.keys[i]);
    if (v) {
      out[i] = v;
      --left;
    } else if (PyErr_Occurred()) {
      return false;
    } else if (i < s.nrequired) {
      return count_error(s, i);
    }
  }
  if (left == 0) return true;
  // Some keywords filled nothing: find the first and say why.
  return kw.each_key([&](PyObject* key) {
    if (PyUnicode_Check(key) && find_param(s, key, nargs, s.nparams) >= 0) return true;
    return reject_keyword(s, key, nargs);
  });
}

}  // namespace detail

namespace detail {

// Everything bind() does not settle inline: keywords, defaults and errors.
[[gnu::noinline]] inline bool bind_general(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames, PyObject** out) {
  if (nargs > s.nparams) return detail::count_error(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (nargs < s.nrequired) return detail::count_error(s, nargs);
    for (Py_ssize_t i = nargs; i < s.nparams; ++i) out[i] = nullptr;
    return true;
  }
  for (Py_ssize_t i = nargs; i < s.nparams; ++i) out[i] = nullptr;
  return detail::bind_keywords(s, detail::KwTuple{kwnames, args + nargs}, nargs, out);
}

}  // namespace detail

// Binds a vectorcall/FASTCALL argument vector. `out` receives borrowed
// references, nullptr for an optional parameter not given.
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

// Binds a tuple and an optional dict, as tp_new and tp_init receive them.
inline bool bind(const Signature& s, PyObject* args, PyObject* kwds, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > s.nparams) return detail::count_error(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < s.nparams; ++i) out[i] = nullptr;
  if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
    if (nargs < s.nrequired) return detail::count_error(s, nargs);
    return true;
  }
  return detail::bind_keywords(s, detail::KwDict{kwds}, nargs, out);
}

// For a vectorcall entry point: the positional count without the offset flag.
inline Py_ssize_t nargs_of(size_t nargsf) { return PyVectorcall_NARGS(nargsf); }

}  // namespace bc
