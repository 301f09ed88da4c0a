// One field of a record that a module reads or writes in place: its name,
// what it holds and where it sits in the instance. A record type that
// declares its fields as members (PyMemberDef) is checked against these at
// import (bc::import_type).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace bc {

enum class FieldKind {
  f64,     // double (Py_T_DOUBLE)
  i32,     // int32_t (Py_T_INT)
  u32,     // uint32_t (Py_T_UINT)
  object,  // PyObject* (Py_T_OBJECT_EX, or the older Py_T_OBJECT)
};

struct Field {
  const char* name;
  FieldKind kind;
  Py_ssize_t offset;
};

// A record's fields in memory order.
using Fields = std::span<const Field>;

}  // namespace bc
