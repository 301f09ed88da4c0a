// NumPy's native array interface for the modules that load it at import.
// Include in one source file per module: the header gives that module its
// own copy of NumPy's function table (PyArray_API).
#pragma once
#include "ref.hpp"

#include <numpy/arrayobject.h>

namespace bc {

// Loads the array interface. Whatever goes wrong (NumPy missing, a broken
// install, an incompatible C-API version) fails with ImportError, the
// original error kept as its cause.
static inline bool import_numpy() {
  if (_import_array() >= 0) return true;
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
  PyObject* exc = PyErr_GetRaisedException();
  PyException_SetContext(exc, Py_XNewRef(cause));
  PyException_SetCause(exc, cause);
  PyErr_SetRaisedException(exc);
  return false;
}

}  // namespace bc
