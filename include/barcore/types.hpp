// Helpers for the extension types: heap type creation and field accessors.
#pragma once
#include "module.hpp"
#include "ref.hpp"

namespace bc {

// Creates a heap type bound to `module` and adds it to the module namespace
// under its short name. The returned type is borrowed from the namespace.
inline PyTypeObject* add_type(PyObject* module, PyType_Spec* spec, Global& slot) {
  PyObject* type = PyType_FromMetaclass(nullptr, module, spec, nullptr);
  if (!type) return nullptr;
  slot.reset(type);
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type);
}

// Read-write attribute over an object field; deleting it stores None.
template <class T, PyObject* T::*F>
PyObject* get_object_field(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<T*>(self)->*F);
}
template <class T, PyObject* T::*F>
int set_object_field(PyObject* self, PyObject* value, void*) {
  store(reinterpret_cast<T*>(self)->*F, value ? value : Py_None);
  return 0;
}

}  // namespace bc
