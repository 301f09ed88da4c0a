// indicator.indicators.PlainGradient: the slope of a value over a fixed
// window, fed one value at a time.
#include <barcore/barcore.hpp>
#include <barcore/numpy.hpp>
#include <barcore/pickling.hpp>
#include <barcore/types.hpp>

#include <climits>
#include <cstdint>

namespace {

using bc::Ref;

bc::ModuleInfo g_module{"indicator.indicators.PlainGradient", "PlainGradient", "indicator/indicators/PlainGradient"};

struct PlainGradientObject {
  PyObject_HEAD
  PyObject* window;  // numpy.ndarray or None: the ring buffer
  int32_t length;
  int32_t current;   // values taken in so far
  PyObject* line;    // list or None: the output series
};

bc::Global g_type;
bc::Global g_str_np, g_str_empty, g_str_float64;
bc::Global g_empty_kwnames;  // ("dtype", "shape")

#define INIT_QUALNAME "indicator.indicators.PlainGradient.PlainGradient.__init__"
#define TO_NEXT_QUALNAME "indicator.indicators.PlainGradient.PlainGradient.to_next"

// ---------------------------------------------------------------- the window

// None or an instance of NumPy's array type, as the window field holds.
bool array_or_none(PyObject* o) {
  if (o == Py_None || PyObject_TypeCheck(o, &PyArray_Type)) return true;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, PyArray_Type.tp_name);
  return false;
}

// The element at position `i` (negative counts from the end) when `w` is a
// plain float64 vector that can be addressed directly, else nullptr: other
// arrays, and positions out of range, go through the item protocol, which
// also gives NumPy's own errors.
PyArrayObject* direct_vector(PyObject* w) {
  if (!PyArray_CheckExact(w)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(w);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISALIGNED(a) || !PyArray_ISWRITEABLE(a) ||
      !PyArray_ISNOTSWAPPED(a))
    return nullptr;
  return a;
}

double* element(PyArrayObject* a, int64_t i) {
  const int64_t n = PyArray_DIM(a, 0);
  if (i < 0) i += n;
  if (i < 0 || i >= n) return nullptr;
  return reinterpret_cast<double*>(PyArray_BYTES(a) + static_cast<npy_intp>(i) * PyArray_STRIDE(a, 0));
}

double* direct_element(PyObject* w, int64_t i) {
  PyArrayObject* a = direct_vector(w);
  return a ? element(a, i) : nullptr;
}

// window[i] = d through the item protocol, as the interpreter's item
// assignment does it (a negative position reaches the array as it is).
bool store_item(PyObject* w, int64_t i, double d) {
  Ref key = Ref::steal(PyLong_FromLongLong(i));
  Ref value = key ? Ref::steal(PyFloat_FromDouble(d)) : Ref();
  return value && PyObject_SetItem(w, key.get(), value.get()) == 0;
}

// window[i] through the item protocol, converted to a float.
bool load_item(PyObject* w, int64_t i, double& out) {
  Ref key = Ref::steal(PyLong_FromLongLong(i));
  Ref item = key ? Ref::steal(PyObject_GetItem(w, key.get())) : Ref();
  return item && bc::as_double(item.get(), out);
}

bool window_store(PlainGradientObject* self, int64_t i, double d) {
  if (double* e = direct_element(self->window, i)) {
    *e = d;
    return true;
  }
  Ref w = Ref::borrow(self->window);  // the store may run code that replaces the field
  return store_item(w.get(), i, d);
}

bool window_load(PlainGradientObject* self, int64_t i, double& out) {
  if (const double* e = direct_element(self->window, i)) {
    out = *e;
    return true;
  }
  Ref w = Ref::borrow(self->window);
  return load_item(w.get(), i, out);
}

// The rolling step's store at `index` and read at `older` in one go, when
// the window is a plain float64 vector holding both positions: the store
// first (with length 1 both are the same element). False, having done
// nothing, when the item protocol has to do them.
bool roll_direct(PlainGradientObject* self, int64_t index, int64_t older, double d, double& oldest) {
  PyArrayObject* a = direct_vector(self->window);
  if (!a) return false;
  double* newest_slot = element(a, index);
  const double* oldest_slot = element(a, older);
  if (!newest_slot || !oldest_slot) return false;
  *newest_slot = d;
  oldest = *oldest_slot;
  return true;
}

// `current` cannot count one more value.
void counter_full() {
  PyErr_SetString(PyExc_OverflowError, "PlainGradient has taken in 2147483647 values, its counter is full");
}

// The remainder of a / b with the sign of b.
int32_t floored_mod(int32_t a, int32_t b) {
  const int64_t r = static_cast<int64_t>(a) % b;
  return static_cast<int32_t>((r != 0 && (r < 0) != (b < 0)) ? r + b : r);
}

// (newest - oldest) / length in double precision, rounded to single
// precision and widened back.
bool slope_of(const PlainGradientObject* self, double newest, double oldest, double& out) {
  if (self->length == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    return false;
  }
  out = static_cast<double>(bc::to_float32((newest - oldest) / static_cast<double>(self->length)));
  return true;
}

// ---------------------------------------------------------------- methods

bc::Params<1> init_params{"__init__", {"length"}, 1};
bc::Params<1> to_next_params{"to_next", {"data"}, 1};

int PlainGradient_init(PyObject* op, PyObject* args, PyObject* kwds) {
  auto* self = reinterpret_cast<PlainGradientObject*>(op);
  bc::OwnedArgs<1> a;
  int32_t length;
  if (!bc::bind(init_params, args, kwds, a) || !bc::as_int32(a[0], length)) {
    BC_TRACEBACK(INIT_QUALNAME, 12);
    return -1;
  }
  self->length = length;
  Ref np = Ref::steal(bc::lookup_global(g_module, g_str_np.get()));
  Ref empty = np ? Ref::steal(PyObject_GetAttr(np.get(), g_str_empty.get())) : Ref();
  np = empty ? Ref::steal(bc::lookup_global(g_module, g_str_np.get())) : Ref();
  Ref float64 = np ? Ref::steal(PyObject_GetAttr(np.get(), g_str_float64.get())) : Ref();
  Ref shape = float64 ? Ref::steal(Py_BuildValue("(i)", length)) : Ref();
  Ref window;
  if (shape) {
    PyObject* kwargs[] = {float64.get(), shape.get()};
    window = Ref::steal(PyObject_Vectorcall(empty.get(), kwargs, 0, g_empty_kwnames.get()));
  }
  if (!window || !array_or_none(window.get())) {
    BC_TRACEBACK(INIT_QUALNAME, 14);
    return -1;
  }
  bc::store(self->window, window.get());
  self->current = 0;
  PyObject* line = PyList_New(0);
  if (!line) {
    BC_TRACEBACK(INIT_QUALNAME, 16);
    return -1;
  }
  bc::store_steal(self->line, line);
  return 0;
}

PyObject* PlainGradient_to_next(PyObject* op, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<PlainGradientObject*>(op);
  PyObject* arg;
  double data;
  if (!bc::bind(to_next_params, args, bc::nargs_of(nargsf), kwnames, &arg) || !bc::as_double(arg, data)) {
    BC_TRACEBACK(TO_NEXT_QUALNAME, 18);
    return nullptr;
  }
  int64_t older;  // position of the oldest value once `data` is in
  double oldest;
  bool have_oldest = false;
  if (self->current < self->length) {
    // Filling: positions 0 .. current - 1 hold the values so far.
    if (!window_store(self, self->current, data)) {
      BC_TRACEBACK(TO_NEXT_QUALNAME, 21);
      return nullptr;
    }
    // The store may have run code that restored another state: the counter
    // is checked as it is now.
    if (self->current == INT32_MAX) {
      counter_full();
      BC_TRACEBACK(TO_NEXT_QUALNAME, 22);
      return nullptr;
    }
    self->current += 1;
    if (self->current != self->length) {
      if (!bc::append_to(self->line, Py_None)) {
        BC_TRACEBACK(TO_NEXT_QUALNAME, 24);
        return nullptr;
      }
      return bc::none();
    }
    older = 0;
  } else {
    // Rolling: `data` replaces the oldest value; the one after it is now
    // the oldest, read with a negative position counting from the end.
    if (self->length == 0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
      BC_TRACEBACK(TO_NEXT_QUALNAME, 28);
      return nullptr;
    }
    if (self->current == INT32_MAX) {
      counter_full();
      BC_TRACEBACK(TO_NEXT_QUALNAME, 28);
      return nullptr;
    }
    const int32_t index = floored_mod(self->current, self->length);
    self->current += 1;
    older = static_cast<int64_t>(index) - self->length + 1;
    have_oldest = roll_direct(self, index, older, data, oldest);
    if (!have_oldest && !window_store(self, index, data)) {
      BC_TRACEBACK(TO_NEXT_QUALNAME, 30);
      return nullptr;
    }
  }
  double slope;
  if ((!have_oldest && !window_load(self, older, oldest)) || !slope_of(self, data, oldest, slope)) {
    BC_TRACEBACK(TO_NEXT_QUALNAME, 32);
    return nullptr;
  }
  Ref result = Ref::steal(PyFloat_FromDouble(slope));
  if (!result || !bc::append_to(self->line, result.get())) {
    BC_TRACEBACK(TO_NEXT_QUALNAME, 33);
    return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------- pickling

PyObject* state_of(PyObject* op) {
  auto* self = reinterpret_cast<PlainGradientObject*>(op);
  return Py_BuildValue("(iiOO)", self->current, self->length, self->line, self->window);
}

bool holds_objects(PyObject* op) {
  auto* self = reinterpret_cast<PlainGradientObject*>(op);
  return self->line != Py_None || self->window != Py_None;
}

bool set_window(PyObject* op, PyObject* value) {
  if (!array_or_none(value)) return false;
  bc::store(reinterpret_cast<PlainGradientObject*>(op)->window, value);
  return true;
}

const bc::pickling::FieldSetter state_setters[] = {
    bc::pickling::int32_field<PlainGradientObject, &PlainGradientObject::current>,
    bc::pickling::int32_field<PlainGradientObject, &PlainGradientObject::length>,
    bc::pickling::list_field<PlainGradientObject, &PlainGradientObject::line>,
    set_window,
};

bc::pickling::Scheme g_pickling{
    g_module,
    {.function = "__pyx_unpickle_PlainGradient",
     .reduce = "indicator.indicators.PlainGradient.PlainGradient.__reduce__",
     .setstate = "indicator.indicators.PlainGradient.PlainGradient.__setstate__",
     .unpickle = "indicator.indicators.PlainGradient.__pyx_unpickle_PlainGradient"},
    {.checksums = {0x58f8997, 0x9a236c5, 0xcf248e0},
     .mismatch = "Incompatible checksums (0x%x vs (0x58f8997, 0x9a236c5, 0xcf248e0) = (current, length, line, window))",
     .state = state_of,
     .holds_objects = holds_objects,
     .setters = state_setters,
     .nfields = 4}};

// ---------------------------------------------------------------- type and module

#define PG_FIELDS PlainGradientObject, &PlainGradientObject::window, &PlainGradientObject::line

PyMethodDef PlainGradient_methods[] = {
    {"to_next", bc::fastcall(PlainGradient_to_next), METH_FASTCALL | METH_KEYWORDS,
     "to_next($self, /, data)\n--\n\n"},
    bc::pickling::reduce_def<g_pickling>(),
    bc::pickling::setstate_def<g_pickling>(),
    {nullptr, nullptr, 0, nullptr},
};

// Signatures only: the class and its methods have no docstrings (bc::add_type).
PyType_Slot PlainGradient_slots[] = {
    {Py_tp_doc, const_cast<char*>("PlainGradient(length)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(bc::new_with_none<PG_FIELDS>)},
    {Py_tp_init, reinterpret_cast<void*>(PlainGradient_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bc::dealloc_fields<PG_FIELDS>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bc::traverse_fields<PG_FIELDS>)},
    {Py_tp_clear, reinterpret_cast<void*>(bc::clear_fields<PG_FIELDS>)},
    {Py_tp_methods, PlainGradient_methods},
    {0, nullptr},
};

// Immutable: the methods read the fields without checking for NULL, which
// holds only while __new__ stays the one that sets them.
PyType_Spec PlainGradient_spec{
    "indicator.indicators.PlainGradient.PlainGradient", sizeof(PlainGradientObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, PlainGradient_slots};

int exec_module(PyObject* module) {
  if (!bc::import_numpy()) return -1;
  PyObject* np = PyImport_ImportModule("numpy");
  if (!np || !bc::add_object(module, "np", np)) return -1;
  if (!g_str_np.reset_checked(PyUnicode_InternFromString("np")) ||
      !g_str_empty.reset_checked(PyUnicode_InternFromString("empty")) ||
      !g_str_float64.reset_checked(PyUnicode_InternFromString("float64")) ||
      !g_empty_kwnames.reset_checked(Py_BuildValue("(ss)", "dtype", "shape")))
    return -1;
  PyTypeObject* type = bc::add_type(module, &PlainGradient_spec, g_type);
  if (!type || !bc::pickling::install<g_pickling>(module, type)) return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_PlainGradient, g_module, exec_module)
