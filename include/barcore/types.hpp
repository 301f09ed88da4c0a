// Helpers for the extension types: heap type creation and field accessors.
#pragma once
#include "module.hpp"
#include "ref.hpp"

namespace bc {

// A doc slot that holds only the class's signature line ("Name(params)",
// "--", an empty line) gives __text_signature__ and no docstring. The
// interpreter stores what follows the signature as the class's __doc__, here
// an empty text; the class gets None instead, as one without a doc slot has.
// The signature itself stays readable: it is taken from the slot, not from
// __doc__.
inline bool doc_none_after_signature(PyTypeObject* type) {
  PyObject* doc;
  const int found = PyDict_GetItemStringRef(type->tp_dict, "__doc__", &doc);
  if (found <= 0) return found == 0;
  const bool empty = PyUnicode_Check(doc) && PyUnicode_GET_LENGTH(doc) == 0;
  Py_DECREF(doc);
  if (!empty) return true;
  if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) return false;
  PyType_Modified(type);
  return true;
}

// Creates a heap type bound to `module` and adds it to the module namespace
// under its short name. The returned type is borrowed from the namespace.
inline PyTypeObject* add_type(PyObject* module, PyType_Spec* type_spec, Global& slot) {
  PyObject* type = PyType_FromMetaclass(nullptr, module, type_spec, nullptr);
  if (!type) return nullptr;
  slot.reset(type);
  if (!doc_none_after_signature(reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type);
}

// A METH_FASTCALL | METH_KEYWORDS function as a method table entry wants it.
inline PyCFunction fastcall(PyCFunctionFastWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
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

// Slots of a GC type whose object fields are listed as `Fields`: allocation
// leaves every field None (numbers zero); traversal visits the type and the
// fields; clearing for the collector stores None, never NULL, so methods
// read the fields without checking; deallocation releases them.
template <class T, PyObject* T::*... Fields>
void set_none(PyObject* self) {
  ((reinterpret_cast<T*>(self)->*Fields = none()), ...);
}
template <class T, PyObject* T::*... Fields>
PyObject* new_with_none(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  set_none<T, Fields...>(self);
  return self;
}
template <class T, PyObject* T::*... Fields>
int traverse_fields(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  for (PyObject* field : {reinterpret_cast<T*>(self)->*Fields...}) Py_VISIT(field);
  return 0;
}
template <class T, PyObject* T::*... Fields>
int clear_fields(PyObject* self) {
  (store(reinterpret_cast<T*>(self)->*Fields, Py_None), ...);
  return 0;
}
// The trashcan defers the release of a long chain of instances (one held in
// another's field) instead of recursing once per link.
template <class T, PyObject* T::*... Fields>
void dealloc_fields(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, (dealloc_fields<T, Fields...>))
  (release(reinterpret_cast<T*>(self)->*Fields), ...);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

}  // namespace bc
