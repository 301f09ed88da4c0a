// Conversions between interpreter objects and the C field types.
#pragma once
#include "ref.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace bc {

// Signed 32-bit integer: an int is taken directly, any other object goes
// through its __int__ slot. Returns false with an exception set.
inline bool as_int32(PyObject* o, int32_t& out) {
  long v;
  if (PyLong_Check(o)) {
    v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
  } else {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    Ref r = Ref::steal(nb->nb_int(o));
    if (!r) return false;
    if (!PyLong_CheckExact(r.get())) {
      if (!PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(r.get())->tp_name);
        return false;
      }
      if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                           "__int__ returned non-int (type %.200s).  The ability to return "
                           "an instance of a strict subclass of int is deprecated, and may "
                           "be removed in a future version of Python.",
                           Py_TYPE(r.get())->tp_name) < 0)
        return false;
    }
    v = PyLong_AsLong(r.get());
    if (v == -1 && PyErr_Occurred()) return false;
  }
#if LONG_MAX > INT32_MAX
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
#endif
  out = static_cast<int32_t>(v);
  return true;
}

// Signed machine integer (Py_ssize_t wide: 32 bits on 32-bit targets).
inline bool as_ssize(PyObject* o, Py_ssize_t& out) {
  Ref r;
  if (!PyLong_Check(o)) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    r = Ref::steal(nb->nb_int(o));
    if (!r) return false;
    if (!PyLong_Check(r.get())) {
      PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                   Py_TYPE(r.get())->tp_name);
      return false;
    }
    o = r.get();
  }
  Py_ssize_t v = PyLong_AsSsize_t(o);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// 64-bit float: an exact float directly, anything else through the
// interpreter's float conversion. -1.0 is an error only with an exception set.
inline bool as_double(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Round to the nearest single-precision value (ties to even; beyond the
// single-precision range, an infinity of the same sign). The build turns the
// SLP vectoriser off: it merges two adjacent narrowing stores and loses the
// rounding of each.
inline float to_float32(double d) noexcept { return static_cast<float>(d); }

inline bool as_float32(PyObject* o, float& out) {
  double d;
  if (!as_double(o, d)) return false;
  out = to_float32(d);
  return true;
}

// A single-precision value held in a double, as stored by the 32-bit fields.
inline bool as_double_via_float32(PyObject* o, double& out) {
  float f;
  if (!as_float32(o, f)) return false;
  out = static_cast<double>(f);
  return true;
}

// "Argument '...' has incorrect type": None or an instance of `type`
// (exactly, when `exact`).
inline bool arg_type_ok(PyObject* o, PyTypeObject* type, const char* name, bool exact) {
  if (o == Py_None || Py_TYPE(o) == type) return true;
  if (!exact && PyObject_TypeCheck(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

inline bool str_or_none(PyObject* o, const char* name) {
  return arg_type_ok(o, &PyUnicode_Type, name, true);
}

// "Expected list/tuple, got ..." for fields holding exactly a list (or None).
inline bool expect_exact(PyObject* o, PyTypeObject* type, const char* what, bool allow_none) {
  if (Py_TYPE(o) == type || (allow_none && o == Py_None)) return true;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what, Py_TYPE(o)->tp_name);
  return false;
}

inline bool list_or_none(PyObject* o) { return expect_exact(o, &PyList_Type, "list", true); }
inline bool exact_tuple(PyObject* o) { return expect_exact(o, &PyTuple_Type, "tuple", false); }

// The message the interpreter gives for a method call on None.
inline void none_has_no_attribute(const char* name) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
}

// list.append on a field that may hold None. While the list has room the
// item goes straight into its next slot, as list.append itself does; growing
// is left to the interpreter.
[[gnu::always_inline]] inline bool append_to(PyObject* list, PyObject* item) {
  if (list == Py_None) {
    none_has_no_attribute("append");
    return false;
  }
#ifndef Py_GIL_DISABLED
  if (PyList_CheckExact(list)) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t n = Py_SIZE(l);
    if (n < l->allocated) {
      l->ob_item[n] = Py_NewRef(item);
      Py_SET_SIZE(l, n + 1);
      return true;
    }
  }
#endif
  return PyList_Append(list, item) == 0;
}

// del list[0] on a non-empty list, handing back the removed item (a new
// reference): the items after it move down one slot, as the deletion does.
inline PyObject* take_first(PyObject* list) {
  auto* l = reinterpret_cast<PyListObject*>(list);
  const Py_ssize_t n = Py_SIZE(l);
  PyObject* first = l->ob_item[0];
  std::memmove(l->ob_item, l->ob_item + 1, static_cast<size_t>(n - 1) * sizeof(PyObject*));
  Py_SET_SIZE(l, n - 1);
  return first;
}

}  // namespace bc
