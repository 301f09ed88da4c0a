// Module identity, traceback entries, load guards and cross-module imports.
#pragma once
#include "args.hpp"
#include "layout/field.hpp"
#include "ref.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <frameobject.h>
#include <string>

namespace bc {

// What every module knows of itself. One static instance per module.
struct ModuleInfo {
  const char* name;        // full dotted path, "runner.context"
  const char* short_name;  // last component, "context"
  const char* source;      // source path without extension, "runner/context"
  PyObject* module = nullptr;  // the one initialised module object (owned)
  PyObject* dict = nullptr;    // its namespace (borrowed from module)
  int64_t interpreter = -1;
};

// ---------------------------------------------------------------- tracebacks

// A failing statement: the entry is named by `qualname` and points at `line`.
// The code object is built at the first failure and kept.
struct TraceSite {
  const char* qualname;
  int line;
  PyObject* code = nullptr;
};

// Adds one traceback entry for `site` to the exception being raised. A
// failure with no exception set (a call that broke its contract) becomes the
// SystemError the interpreter gives for one, not a crash.
inline void add_traceback(const ModuleInfo& m, TraceSite& site) {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  PyObject* exc = PyErr_GetRaisedException();
  if (site.code == nullptr) site.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(m.source, site.qualname, site.line));
  PyObject* globals = m.dict;
  Ref empty;
  if (globals == nullptr) {
    empty = Ref::steal(PyDict_New());
    globals = empty.get();
  }
  PyFrameObject* frame = nullptr;
  if (site.code && globals)
    frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(site.code), globals, nullptr);
  // Whatever failed while building the entry, the original error wins.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
}

// Use inside a module's source, where `g_module` names its ModuleInfo.
#define BC_TRACEBACK(qualname, line)                          \
  do {                                                        \
    static ::bc::TraceSite bc_site_{(qualname), (line)};      \
    ::bc::add_traceback(g_module, bc_site_);                  \
  } while (0)

// ---------------------------------------------------------------- load guards

// Module create slot: one interpreter per process; a repeated import gets
// the module already initialised.
inline PyObject* module_create(ModuleInfo& m, PyObject* module_spec) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (m.interpreter == -1) {
    m.interpreter = id;
    if (id == -1) return nullptr;
  } else if (m.interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (m.module) return Py_NewRef(m.module);
  Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

inline bool check_runtime_version(const ModuleInfo& m) {
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  char message[200];
  std::snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, m.name, "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Module exec slot: runs `body` once for the first module object; the same
// object again is a no-op, another object is refused. A failing body adds
// the "init <module>" entry and leaves nothing initialised.
inline int module_exec(ModuleInfo& m, PyObject* module, int (*body)(PyObject* module)) {
  if (m.module) {
    if (m.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 m.short_name);
    return -1;
  }
  m.module = Py_NewRef(module);
  m.dict = PyModule_GetDict(module);
  if (!check_runtime_version(m) || !intern_signatures() || body(module) < 0) {
    char qualname[240];
    std::snprintf(qualname, sizeof qualname, "init %s", m.name);
    TraceSite site{qualname, 1};
    add_traceback(m, site);
    Py_XDECREF(site.code);
    m.dict = nullptr;
    Py_CLEAR(m.module);
    return -1;
  }
  return 0;
}

// Module definition with the guarded slots; `create` and `exec` are the
// module's one-line wrappers around module_create/module_exec.
struct ModuleDefinition {
  PyModuleDef_Slot slots[4];
  PyModuleDef def;
  ModuleDefinition(const char* name, PyObject* (*create)(PyObject*, PyModuleDef*), int (*exec)(PyObject*))
      : slots{{Py_mod_create, reinterpret_cast<void*>(create)},
              {Py_mod_exec, reinterpret_cast<void*>(exec)},
              {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
              {0, nullptr}},
        def{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr} {}
};

// Declares the module's create/exec wrappers and its PyInit function.
#define BC_DEFINE_MODULE(initname, info, body)                                                    \
  static PyObject* bc_module_create_(PyObject* module_spec, PyModuleDef*) { return ::bc::module_create(info, module_spec); } \
  static int bc_module_exec_(PyObject* module) { return ::bc::module_exec(info, module, body); } \
  static ::bc::ModuleDefinition bc_module_definition_{(info).name, bc_module_create_, bc_module_exec_}; \
  PyMODINIT_FUNC initname(void) { return PyModuleDef_Init(&bc_module_definition_.def); }

// ---------------------------------------------------------------- namespace helpers

// Looks `name` up in the module namespace, then among the builtins; NameError
// when neither has it. Returns a new reference.
inline PyObject* lookup_global(const ModuleInfo& m, PyObject* name) {
  PyObject* v;
  if (PyDict_GetItemRef(m.dict, name, &v) != 0) return v;  // found, or an error
  Ref builtins = Ref::steal(PyEval_GetFrameBuiltins());
  if (!builtins) return nullptr;
  if (PyDict_GetItemRef(builtins.get(), name, &v) != 0) return v;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

// `from <package> import <name>`: the attribute, else an already loaded
// submodule of that name, else ImportError "cannot import name ...".
// (A lookup that fails without any exception counts as a missing attribute:
// CPython 3.13.0's module attribute lookup does that when an allocation fails
// in its check for a module shadowed by a script.)
inline PyObject* import_from(PyObject* module, PyObject* name) {
  PyObject* v = PyObject_GetAttr(module, name);
  if (v || (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError))) return v;
  PyErr_Clear();
  Ref pkg = Ref::steal(PyModule_GetNameObject(module));
  if (pkg) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkg.get(), name));
    if (full) {
      v = PyImport_GetModule(full.get());
      if (v) return v;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

// Imports `module_name` (absolute) with `name` in the from-list and takes the
// name from it, as `from module_name import name` does.
inline PyObject* from_import(const char* module_name, PyObject* name) {
  Ref mod_name = Ref::steal(PyUnicode_FromString(module_name));
  if (!mod_name) return nullptr;
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
  if (!fromlist) return nullptr;
  Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(mod_name.get(), nullptr, nullptr, fromlist.get(), 0));
  if (!mod) return nullptr;
  return import_from(mod.get(), name);
}

// The deallocation the interpreter gives every class made by a class
// statement (or a call of type), taken from such a class made once.
inline destructor python_class_dealloc() {
  static destructor generic = nullptr;
  if (generic == nullptr) {
    Ref probe = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}",
                                                 "layout_probe", reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!probe) return nullptr;
    generic = reinterpret_cast<destructor>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(probe.get()), Py_tp_dealloc));
  }
  return generic;
}

// The nearest compiled base of `type` (itself included): up the chain of
// layout bases (tp_base) past every heap type with the interpreter's
// generic deallocation. A class statement can only add Python-level storage
// (__slots__, the attribute dictionary) to its base's instances, so the
// fields a compiled module declares come from the first type up the chain
// that is not one. Python code cannot change a type's deallocation; an
// extension type that leaves its deallocation to the interpreter counts as
// Python-level too, which can only make the check stricter.
inline PyTypeObject* compiled_base(PyTypeObject* type) {
  const destructor generic = python_class_dealloc();
  if (generic == nullptr) return nullptr;
  while (type->tp_base != nullptr && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
         reinterpret_cast<destructor>(PyType_GetSlot(type, Py_tp_dealloc)) == generic)
    type = type->tp_base;
  return type;
}

// How the importing module uses the instances of a type it binds.
enum class Instances {
  called,         // only made by calling the type: its instance size is checked
  read_in_place,  // their fields are read and written by the declared layout
};

// What a member descriptor type code stores, in C terms, and its width (0
// when unknown). The two object codes hold the same PyObject*.
struct MemberKind {
  const char* c_type;
  Py_ssize_t size;
};
inline MemberKind member_kind(int type) {
  switch (type) {
    case Py_T_DOUBLE: return {"double", sizeof(double)};
    case Py_T_OBJECT_EX:
    case _Py_T_OBJECT: return {"object", sizeof(PyObject*)};
    case Py_T_FLOAT: return {"float", sizeof(float)};
    case Py_T_BOOL: return {"bool", sizeof(char)};
    case Py_T_CHAR: return {"char", sizeof(char)};
    case Py_T_BYTE: return {"signed char", sizeof(char)};
    case Py_T_UBYTE: return {"unsigned char", sizeof(char)};
    case Py_T_SHORT: return {"short", sizeof(short)};
    case Py_T_USHORT: return {"unsigned short", sizeof(short)};
    case Py_T_INT: return {"int", sizeof(int)};
    case Py_T_UINT: return {"unsigned int", sizeof(int)};
    case Py_T_LONG: return {"long", sizeof(long)};
    case Py_T_ULONG: return {"unsigned long", sizeof(long)};
    case Py_T_LONGLONG: return {"long long", sizeof(long long)};
    case Py_T_ULONGLONG: return {"unsigned long long", sizeof(long long)};
    case Py_T_PYSSIZET: return {"Py_ssize_t", sizeof(Py_ssize_t)};
    case Py_T_STRING: return {"char*", sizeof(char*)};
    case Py_T_STRING_INPLACE: return {"char[]", 0};
    default: return {"an unknown member type", 0};
  }
}
inline bool kind_matches(FieldKind kind, int type) {
  switch (kind) {
    case FieldKind::f64: return type == Py_T_DOUBLE;
    case FieldKind::i32: return type == Py_T_INT;
    case FieldKind::u32: return type == Py_T_UINT;
    case FieldKind::object: return type == Py_T_OBJECT_EX || type == _Py_T_OBJECT;
  }
  return false;
}
static_assert(sizeof(int) == sizeof(int32_t), "Py_T_INT stores an int32_t");
inline Py_ssize_t field_size(FieldKind kind) {
  switch (kind) {
    case FieldKind::f64: return static_cast<Py_ssize_t>(sizeof(double));
    case FieldKind::i32:
    case FieldKind::u32: return static_cast<Py_ssize_t>(sizeof(int32_t));
    case FieldKind::object: break;
  }
  return static_cast<Py_ssize_t>(sizeof(PyObject*));
}
inline const char* field_c_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::f64: return "double";
    case FieldKind::i32: return "int";
    case FieldKind::u32: return "unsigned int";
    case FieldKind::object: break;
  }
  return "object";
}

// A record whose fields are read in place may declare them as members
// (PyMemberDef) on `layout`, its nearest compiled type, or on the compiled
// types above it. Where it does, each declared field must have the name,
// type and offset of `fields`, and no member of another name may lie over
// a field: a mismatch fails with one ValueError for the first field in
// memory order that differs. Members of other names outside the fields are
// the record's own; a record that declares none of its fields as members
// is held to its size alone.
inline bool check_members(const char* module_name, const char* class_name, PyTypeObject* layout,
                          Fields fields) {
  for (const Field& f : fields) {
    const Py_ssize_t size = field_size(f.kind);
    const PyMemberDef* named = nullptr;
    const PyMemberDef* over = nullptr;
    for (PyTypeObject* t = layout; t != nullptr && named == nullptr; t = t->tp_base) {
      for (const PyMemberDef* m = t->tp_members; m != nullptr && m->name != nullptr; ++m) {
        if (std::strcmp(m->name, f.name) == 0) {
          named = m;
          break;
        }
        const Py_ssize_t width = member_kind(m->type).size;
        if (over == nullptr && m->offset < f.offset + size && f.offset < m->offset + (width > 0 ? width : 1))
          over = m;
      }
    }
    if (named != nullptr && named->offset == f.offset && kind_matches(f.kind, named->type)) continue;
    if (named == nullptr && over == nullptr) continue;
    std::string order;
    for (const Field& g : fields) {
      if (!order.empty()) order += ", ";
      order += g.name;
    }
    if (named != nullptr)
      PyErr_Format(PyExc_ValueError,
                   "%.200s.%.200s.%s is declared as %s at offset %zd, expected as %s at offset %zd "
                   "(fields in memory order: %s)",
                   module_name, class_name, f.name, member_kind(named->type).c_type, named->offset,
                   field_c_type(f.kind), f.offset, order.c_str());
    else
      PyErr_Format(PyExc_ValueError,
                   "%.200s.%.200s.%s is expected as %s at offset %zd, where the type declares %.200s as %s "
                   "at offset %zd (fields in memory order: %s)",
                   module_name, class_name, f.name, field_c_type(f.kind), f.offset, over->name,
                   member_kind(over->type).c_type, over->offset, order.c_str());
    return false;
  }
  return true;
}

// Binds a type from another module and checks that its instances hold at
// least `size` bytes: smaller fails with ValueError, larger warns. For
// instances read in place the size that counts is that of the nearest
// compiled base: a Python class of the same size holds object pointers
// where the declared fields would be; the fields that base declares as
// members are checked against `fields` (check_members).
inline PyTypeObject* import_type(const char* module_name, const char* class_name, size_t size,
                                 Instances use, Fields fields = {}) {
  Ref mod = Ref::steal(PyImport_ImportModule(module_name));
  if (!mod) return nullptr;
  Ref obj = Ref::steal(PyObject_GetAttrString(mod.get(), class_name));
  if (!obj) return nullptr;
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return nullptr;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(obj.get());
  const Py_ssize_t basicsize = type->tp_basicsize;
  const Py_ssize_t expected = static_cast<Py_ssize_t>(size);
  PyTypeObject* layout = use == Instances::read_in_place ? compiled_base(type) : type;
  if (layout == nullptr) return nullptr;
  if (layout->tp_basicsize < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                 "header, got %zd from PyObject",
                 module_name, class_name, expected, layout->tp_basicsize);
    return nullptr;
  }
  if (use == Instances::read_in_place && !check_members(module_name, class_name, layout, fields)) return nullptr;
  if (basicsize > expected) {
    char message[600];
    std::snprintf(message, sizeof message,
                  "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                  "header, got %zd from PyObject",
                  module_name, class_name, static_cast<size_t>(expected), static_cast<size_t>(basicsize));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(obj.release());
}

// Adds `value` (stolen) to the module namespace under `name`.
inline bool add_object(PyObject* module, const char* name, PyObject* value) {
  return PyModule_Add(module, name, value) == 0;
}

}  // namespace bc
