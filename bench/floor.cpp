// The object-work floor of an indicator update, for bench/bench.py: bare
// compiled functions that take the floats an update takes (converted as
// to_next converts them) and return the float, or the tuple of floats, an
// update returns, with nothing computed in between. Built by the bench
// itself; not part of either distribution.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// Converts `n` arguments to doubles; false with an exception set.
bool floats(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t n, double* out) {
  if (nargs != n || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    PyErr_Format(PyExc_TypeError, "takes exactly %zd positional arguments", n);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = PyFloat_CheckExact(args[i]) ? PyFloat_AS_DOUBLE(args[i]) : PyFloat_AsDouble(args[i]);
    if (out[i] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* tuple_of(const double* v, Py_ssize_t n) {
  PyObject* t = PyTuple_New(n);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, f);
  }
  return t;
}

// `in` floats in; one float, or a tuple of `out` floats, back.
template <Py_ssize_t in, Py_ssize_t out>
PyObject* floor(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  double v[in > out ? in : out] = {};
  if (!floats(args, PyVectorcall_NARGS(nargsf), kwnames, in, v)) return nullptr;
  if constexpr (out == 1) {
    return PyFloat_FromDouble(v[0]);
  } else {
    for (Py_ssize_t i = in; i < out; ++i) v[i] = v[0];
    return tuple_of(v, out);
  }
}

template <Py_ssize_t in, Py_ssize_t out>
PyCFunction entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor<in, out>));
}

PyMethodDef methods[] = {
    {"floor1", entry<1, 1>(), METH_FASTCALL | METH_KEYWORDS, "floor1(x): x as a float"},
    {"floor1_3", entry<1, 3>(), METH_FASTCALL | METH_KEYWORDS, "floor1_3(x): (x, x, x)"},
    {"floor3", entry<3, 1>(), METH_FASTCALL | METH_KEYWORDS, "floor3(a, b, c): a as a float"},
    {"floor3_2", entry<3, 2>(), METH_FASTCALL | METH_KEYWORDS, "floor3_2(a, b, c): (a, b)"},
    {"floor3_3", entry<3, 3>(), METH_FASTCALL | METH_KEYWORDS, "floor3_3(a, b, c): (a, b, c)"},
    {"floor2", entry<2, 1>(), METH_FASTCALL | METH_KEYWORDS, "floor2(a, b): a as a float"},
    {"floor2_2", entry<2, 2>(), METH_FASTCALL | METH_KEYWORDS, "floor2_2(a, b): (a, b)"},
    {"floor2_3", entry<2, 3>(), METH_FASTCALL | METH_KEYWORDS, "floor2_3(a, b): (a, b, a)"},
    {"floor4", entry<4, 1>(), METH_FASTCALL | METH_KEYWORDS, "floor4(a, b, c, d): a as a float"},
    {"floor5", entry<5, 1>(), METH_FASTCALL | METH_KEYWORDS, "floor5(a, b, c, d, e): a as a float"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module{PyModuleDef_HEAD_INIT, "_bench_floor", nullptr, 0, methods};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModule_Create(&module); }
