// Pickling for extension types whose fields travel as a state tuple: the
// reduce value, __setstate__, and the module-level reconstruction function
// guarded by a layout checksum.
//
// A module describes its class once in a static Scheme (names, checksums,
// how to build the state tuple, one setter per state element), puts
// reduce_def<S>() and setstate_def<S>() in the class's method table, and
// calls install<S>() at module exec after creating the class, which binds the
// reconstruction function in the module namespace.
#pragma once
#include "args.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "ref.hpp"
#include "types.hpp"

#include <cstdint>
#include <string>

namespace bc::pickling {

// Stores one state element in its field; false with an exception set.
using FieldSetter = bool (*)(PyObject* self, PyObject* value);

struct Names {
  const char* function;  // the reconstruction function, "__pyx_unpickle_RSI"
  // Traceback entries of the three operations.
  const char* reduce;    // "indicator.indicators.rsi.RSI.__reduce__"
  const char* setstate;  // "indicator.indicators.rsi.RSI.__setstate__"
  const char* unpickle;  // "indicator.indicators.rsi.__pyx_unpickle_RSI"
};

struct Layout {
  Py_ssize_t checksums[3];  // accepted; the first is the one emitted
  const char* mismatch;     // PickleError message, one %x for the checksum given
  PyObject* (*state)(PyObject* self);     // new tuple of the fields, in state order
  bool (*holds_objects)(PyObject* self);  // an object field is set (not None)
  const FieldSetter* setters;             // one per field, in state order
  Py_ssize_t nfields;
};

struct Scheme {
  ModuleInfo& module;
  Names names;
  Layout layout;
  NoParams reduce_params{"__reduce__"};
  Params<1> setstate_params{"__setstate__", {"__pyx_state"}, 1};
  Params<3> unpickle_params;
  PyTypeObject* type = nullptr;  // the class, set by install()
  Global function_name, dict_name, new_name, update_name, pickle_error_name;
  std::string function_doc;  // the reconstruction function's signature line
  PyMethodDef function_def[2] = {};

  Scheme(ModuleInfo& m, Names n, Layout l)
      : module(m), names(n), layout(l), unpickle_params{n.function, {"__pyx_type", "__pyx_checksum", "__pyx_state"}, 3} {}
};

// Adds the traceback entry at `line` of operation `op` (reduce, setstate or
// unpickle) of scheme `s`.
#define BC_PICKLE_TRACEBACK(s, op, line)                   \
  do {                                                     \
    static ::bc::TraceSite bc_site_{(s).names.op, (line)}; \
    ::bc::add_traceback((s).module, bc_site_);             \
  } while (0)

// ---------------------------------------------------------------- state elements

// Setters for the common field kinds, for Layout::setters. Integers and
// floats convert as arguments do; a list field takes exactly a list or None.
template <class T, int32_t T::*F>
bool int32_field(PyObject* self, PyObject* value) {
  return as_int32(value, reinterpret_cast<T*>(self)->*F);
}
template <class T, float T::*F>
bool float32_field(PyObject* self, PyObject* value) {
  return as_float32(value, reinterpret_cast<T*>(self)->*F);
}
template <class T, PyObject* T::*F>
bool list_field(PyObject* self, PyObject* value) {
  if (!list_or_none(value)) return false;
  store(reinterpret_cast<T*>(self)->*F, value);
  return true;
}

// ---------------------------------------------------------------- the procedures

// The instance's __dict__, or None when it has none (any other error of the
// lookup propagates). New reference.
inline PyObject* instance_dict(const Scheme& s, PyObject* self) {
  PyObject* dict;
  if (PyObject_GetOptionalAttr(self, s.dict_name.get(), &dict) < 0) return nullptr;
  return dict ? dict : none();
}

// Applies `state` to `self`: field by field, each stored before the next
// element is read, so a failure leaves the earlier fields replaced. One more
// element, if there is one, updates the instance dictionary when the
// instance has one; anything beyond is ignored.
inline bool apply_state(const Scheme& s, PyObject* self, PyObject* state) {
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(state);
  for (Py_ssize_t i = 0; i < s.layout.nfields; ++i) {
    if (i >= size) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return false;
    }
    if (!s.layout.setters[i](self, PyTuple_GET_ITEM(state, i))) return false;
  }
  if (size <= s.layout.nfields) return true;
  PyObject* dict;
  const int has = PyObject_GetOptionalAttr(self, s.dict_name.get(), &dict);
  if (has <= 0) return has == 0;
  Ref owned = Ref::steal(dict);
  Ref done = Ref::steal(
      PyObject_CallMethodOneArg(dict, s.update_name.get(), PyTuple_GET_ITEM(state, s.layout.nfields)));
  return static_cast<bool>(done);
}

inline bool checksum_accepted(const Scheme& s, Py_ssize_t checksum) {
  for (Py_ssize_t c : s.layout.checksums)
    if (c == checksum) return true;
  return false;
}

// Raises pickle.PickleError, imported now, for a checksum the layout does not
// know. The value is formatted as the interpreter's '%x' does. Whatever the
// name is bound to is raised as the interpreter's raise statement would: an
// exception class with the message, an exception instance as it is, and
// anything else is the TypeError of raising a non-exception.
inline void checksum_mismatch(const Scheme& s, Py_ssize_t checksum) {
  Ref error = Ref::steal(from_import("pickle", s.pickle_error_name.get()));
  if (!error) return;
  if (PyExceptionInstance_Check(error.get())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return;
  }
  if (!PyExceptionClass_Check(error.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  Ref format = Ref::steal(PyUnicode_FromString(s.layout.mismatch));
  Ref value = Ref::steal(PyLong_FromSsize_t(checksum));
  if (!format || !value) return;
  Ref message = Ref::steal(PyUnicode_Format(format.get(), value.get()));
  if (message) PyErr_SetObject(error.get(), message.get());
}

// The state tuple with the attribute dictionary appended. Steals `state`.
inline PyObject* with_dict(PyObject* state, PyObject* dict) {
  Ref fields = Ref::steal(state);
  const Py_ssize_t n = PyTuple_GET_SIZE(state);
  PyObject* whole = PyTuple_New(n + 1);
  if (!whole) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(whole, i, Py_NewRef(PyTuple_GET_ITEM(state, i)));
  PyTuple_SET_ITEM(whole, n, Py_NewRef(dict));
  return whole;
}

// ---------------------------------------------------------------- entry points

// __reduce__(): (function, (type, checksum, None), state) when the state
// goes through __setstate__ (there is an attribute dictionary, or an object
// field is set), else (function, (type, checksum, state)).
template <Scheme& S>
PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (!::bc::bind(S.reduce_params, args, nargs_of(nargsf), kwnames, nullptr)) {
    BC_PICKLE_TRACEBACK(S, reduce, 1);
    return nullptr;
  }
  Ref state = Ref::steal(S.layout.state(self));
  if (!state) {
    BC_PICKLE_TRACEBACK(S, reduce, 5);
    return nullptr;
  }
  Ref dict = Ref::steal(instance_dict(S, self));
  if (!dict) {
    BC_PICKLE_TRACEBACK(S, reduce, 6);
    return nullptr;
  }
  bool via_setstate;
  if (dict.get() != Py_None) {
    state = Ref::steal(with_dict(state.release(), dict.get()));
    if (!state) {
      BC_PICKLE_TRACEBACK(S, reduce, 8);
      return nullptr;
    }
    via_setstate = true;
  } else {
    via_setstate = S.layout.holds_objects(self);
  }
  Ref function = Ref::steal(lookup_global(S.module, S.function_name.get()));
  Ref checksum = Ref::steal(PyLong_FromSsize_t(S.layout.checksums[0]));
  if (!function || !checksum) {
    BC_PICKLE_TRACEBACK(S, reduce, 13);
    return nullptr;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* value = via_setstate
                        ? Py_BuildValue("(O(OOO)O)", function.get(), type, checksum.get(), Py_None, state.get())
                        : Py_BuildValue("(O(OOO))", function.get(), type, checksum.get(), state.get());
  if (!value) BC_PICKLE_TRACEBACK(S, reduce, 13);
  return value;
}

// __setstate__(__pyx_state): a tuple, or None (which the procedure refuses).
template <Scheme& S>
PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* state;
  if (!::bc::bind(S.setstate_params, args, nargs_of(nargsf), kwnames, &state)) {
    BC_PICKLE_TRACEBACK(S, setstate, 16);
    return nullptr;
  }
  if ((state != Py_None && !exact_tuple(state)) || !apply_state(S, self, state)) {
    BC_PICKLE_TRACEBACK(S, setstate, 17);
    return nullptr;
  }
  return none();
}

// The reconstruction function: checks the checksum, makes a blank instance
// through the class's __new__ and applies the state when one is given.
template <Scheme& S>
PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[3];
  if (!::bc::bind(S.unpickle_params, args, nargs_of(nargsf), kwnames, a)) {
    BC_PICKLE_TRACEBACK(S, unpickle, 1);
    return nullptr;
  }
  Py_ssize_t checksum;
  if (!as_ssize(a[1], checksum)) {
    BC_PICKLE_TRACEBACK(S, unpickle, 4);
    return nullptr;
  }
  if (!checksum_accepted(S, checksum)) {
    checksum_mismatch(S, checksum);
    BC_PICKLE_TRACEBACK(S, unpickle, 6);
    return nullptr;
  }
  Ref make = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(S.type), S.new_name.get()));
  Ref result = make ? Ref::steal(PyObject_CallOneArg(make.get(), a[0])) : Ref();
  // The setters write the class's own fields: whatever __new__ gave back
  // must have them before one is written.
  if (result && !PyObject_TypeCheck(result.get(), S.type)) {
    PyErr_Format(PyExc_TypeError, "__new__ returned non-%.200s (type %.200s)", S.type->tp_name,
                 Py_TYPE(result.get())->tp_name);
    result = Ref();
  }
  if (!result) {
    BC_PICKLE_TRACEBACK(S, unpickle, 7);
    return nullptr;
  }
  PyObject* state = a[2];
  if (state != Py_None && (!exact_tuple(state) || !apply_state(S, result.get(), state))) {
    BC_PICKLE_TRACEBACK(S, unpickle, 9);
    return nullptr;
  }
  return result.release();
}

// Method table entries of the class.
template <Scheme& S>
inline PyMethodDef reduce_def() {
  return {"__reduce__", fastcall(reduce<S>), METH_FASTCALL | METH_KEYWORDS, "__reduce__($self, /)\n--\n\n"};
}
template <Scheme& S>
inline PyMethodDef setstate_def() {
  return {"__setstate__", fastcall(setstate<S>), METH_FASTCALL | METH_KEYWORDS,
          "__setstate__($self, /, __pyx_state)\n--\n\n"};
}

// At module exec, after `cls` was created: interns the names and binds the
// reconstruction function in the module namespace.
template <Scheme& S>
bool install(PyObject* module, PyTypeObject* cls) {
  S.type = cls;
  // The signature line alone: the function has no docstring.
  S.function_doc = std::string(S.names.function) + "(__pyx_type, __pyx_checksum, __pyx_state)\n--\n\n";
  S.function_def[0] = {S.names.function, fastcall(unpickle<S>), METH_FASTCALL | METH_KEYWORDS,
                       S.function_doc.c_str()};
  return S.function_name.reset_checked(PyUnicode_InternFromString(S.names.function)) &&
         S.dict_name.reset_checked(PyUnicode_InternFromString("__dict__")) &&
         S.new_name.reset_checked(PyUnicode_InternFromString("__new__")) &&
         S.update_name.reset_checked(PyUnicode_InternFromString("update")) &&
         S.pickle_error_name.reset_checked(PyUnicode_InternFromString("PickleError")) &&
         PyModule_AddFunctions(module, S.function_def) == 0;
}

}  // namespace bc::pickling
