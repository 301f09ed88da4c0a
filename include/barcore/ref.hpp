// Owned references and module-lifetime globals over the CPython object model.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace bc {

// An owned reference: released when the holder goes out of scope.
class Ref {
  PyObject* p_ = nullptr;

 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
};

// A reference held for the life of the process. It has no destructor on
// purpose: static destructors run after the interpreter is gone.
class Global {
  PyObject* p_ = nullptr;

 public:
  constexpr Global() noexcept = default;
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Takes ownership of `stolen`, releasing what was held before.
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = std::exchange(p_, stolen);
    Py_XDECREF(old);
  }
  bool reset_checked(PyObject* stolen) noexcept {
    reset(stolen);
    return stolen != nullptr;
  }
};

// Stores a new reference to `value` in an object field and releases the
// object the field held before (after the store, so that a destructor running
// arbitrary code never sees a dangling field).
inline void store(PyObject*& field, PyObject* value) noexcept {
  Py_INCREF(value);
  PyObject* old = std::exchange(field, value);
  Py_XDECREF(old);
}

// As store(), taking ownership of `stolen`.
inline void store_steal(PyObject*& field, PyObject* stolen) noexcept {
  PyObject* old = std::exchange(field, stolen);
  Py_XDECREF(old);
}

// Empties a field for good (destruction): the field is NULL before the
// object it held is released.
inline void release(PyObject*& field) noexcept { Py_CLEAR(field); }

inline PyObject* none() noexcept { return Py_NewRef(Py_None); }

}  // namespace bc
