// indicator.indicators.rsi: a relative strength index fed one bar at a time,
// as the share of upward moves in the total movement of the last bars. All
// state and arithmetic are single precision.
#include <barcore/barcore.hpp>
#include <barcore/pickling.hpp>
#include <barcore/types.hpp>

#include <bit>
#include <cstdint>

namespace {

using bc::Ref;

bc::ModuleInfo g_module{"indicator.indicators.rsi", "rsi", "indicator/indicators/rsi"};

struct RSIObject {
  PyObject_HEAD
  int32_t period;
  PyObject* line;    // list or None: the output series
  float up;          // sum of the counted positive moves
  float down;        // sum of the magnitudes of the other counted moves
  PyObject* window;  // list or None: the counted moves, oldest first
};

bc::Global g_type;

#define INIT_QUALNAME "indicator.indicators.rsi.RSI.__init__"
#define TO_NEXT_QUALNAME "indicator.indicators.rsi.RSI.to_next"

// ---------------------------------------------------------------- methods

bc::Params<1> init_params{"__init__", {"period"}, 1};
bc::Params<2> to_next_params{"to_next", {"new_open", "new_close"}, 2};

// Resets the sums and the lists first and converts `period` last.
int RSI_init(PyObject* op, PyObject* args, PyObject* kwds) {
  auto* self = reinterpret_cast<RSIObject*>(op);
  bc::OwnedArgs<1> a;
  if (!bc::bind(init_params, args, kwds, a)) {
    BC_TRACEBACK(INIT_QUALNAME, 17);
    return -1;
  }
  self->up = 0.0f;
  self->down = 0.0f;
  PyObject* window = PyList_New(0);
  if (!window) {
    BC_TRACEBACK(INIT_QUALNAME, 20);
    return -1;
  }
  bc::store_steal(self->window, window);
  PyObject* line = PyList_New(0);
  if (!line) {
    BC_TRACEBACK(INIT_QUALNAME, 21);
    return -1;
  }
  bc::store_steal(self->line, line);
  if (!bc::as_int32(a[0], self->period)) {
    BC_TRACEBACK(INIT_QUALNAME, 22);
    return -1;
  }
  return 0;
}

// `a` when `take`, else `b`, chosen by masking rather than by a branch.
float pick(bool take, float a, float b) {
  const uint32_t mask = 0u - static_cast<uint32_t>(take);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

// Appends None to line and returns None; nullptr when line is None.
PyObject* no_value(RSIObject* self) {
  return bc::append_to(self->line, Py_None) ? bc::none() : nullptr;
}

PyObject* RSI_to_next(PyObject* op, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<RSIObject*>(op);
  PyObject* a[2];
  float open, close;
  if (!bc::bind(to_next_params, args, bc::nargs_of(nargsf), kwnames, a) || !bc::as_float32(a[0], open) ||
      !bc::as_float32(a[1], close)) {
    BC_TRACEBACK(TO_NEXT_QUALNAME, 23);
    return nullptr;
  }
  // The bar's own move; a flat or NaN move counts on the downward side.
  // Both sums are written, the other one with a term that leaves it as it
  // is bit for bit (x + -0 and x - +0 are x, signed zeros and NaN included):
  // the sign of a move is as good as random, and a branch on it mispredicts.
  const float delta = close - open;
  const bool rising = delta > 0.0f;
  self->up = self->up + pick(rising, delta, -0.0f);
  self->down = self->down - pick(rising, 0.0f, delta);
  {
    Ref move = Ref::steal(PyFloat_FromDouble(delta));
    if (!move || !bc::append_to(self->window, move.get())) {
      BC_TRACEBACK(TO_NEXT_QUALNAME, 36);
      return nullptr;
    }
  }
  if (PyList_GET_SIZE(self->window) < self->period) {
    PyObject* none = no_value(self);
    if (!none) BC_TRACEBACK(TO_NEXT_QUALNAME, 39);
    return none;
  }
  // The oldest move leaves the window now and the sums after the value.
  float last;
  {
    Ref oldest = Ref::steal(bc::take_first(self->window));
    if (!bc::as_float32(oldest.get(), last)) {
      BC_TRACEBACK(TO_NEXT_QUALNAME, 42);
      return nullptr;
    }
  }
  const float rs = self->up + self->down;
  if (!(rs > 0.0f)) {
    PyObject* none = no_value(self);
    if (!none) BC_TRACEBACK(TO_NEXT_QUALNAME, 47);
    return none;
  }
  const float rsi = self->up / rs;
  const bool retiring_rise = last > 0.0f;  // as for the move above
  self->up = self->up - pick(retiring_rise, last, 0.0f);
  self->down = self->down + pick(retiring_rise, -0.0f, last);
  {
    Ref value = Ref::steal(PyFloat_FromDouble(rsi));
    if (!value || !bc::append_to(self->line, value.get())) {
      BC_TRACEBACK(TO_NEXT_QUALNAME, 54);
      return nullptr;
    }
  }
  PyObject* result = PyFloat_FromDouble(rsi);
  if (!result) BC_TRACEBACK(TO_NEXT_QUALNAME, 55);
  return result;
}

// ---------------------------------------------------------------- properties

PyObject* get_period(PyObject* op, void*) {
  PyObject* period = PyLong_FromLong(reinterpret_cast<RSIObject*>(op)->period);
  if (!period) BC_TRACEBACK("indicator.indicators.rsi.RSI.period.__get__", 11);
  return period;
}

PyObject* get_line(PyObject* op, void*) { return Py_NewRef(reinterpret_cast<RSIObject*>(op)->line); }

// Exactly a list or None; deleting stores None.
int set_line(PyObject* op, PyObject* value, void*) {
  if (value == nullptr) value = Py_None;
  if (!bc::list_or_none(value)) {
    BC_TRACEBACK("indicator.indicators.rsi.RSI.line.__set__", 12);
    return -1;
  }
  bc::store(reinterpret_cast<RSIObject*>(op)->line, value);
  return 0;
}

// ---------------------------------------------------------------- pickling

PyObject* state_of(PyObject* op) {
  auto* self = reinterpret_cast<RSIObject*>(op);
  return Py_BuildValue("(dOidO)", static_cast<double>(self->down), self->line, self->period,
                       static_cast<double>(self->up), self->window);
}

bool holds_objects(PyObject* op) {
  auto* self = reinterpret_cast<RSIObject*>(op);
  return self->line != Py_None || self->window != Py_None;
}

const bc::pickling::FieldSetter state_setters[] = {
    bc::pickling::float32_field<RSIObject, &RSIObject::down>,
    bc::pickling::list_field<RSIObject, &RSIObject::line>,
    bc::pickling::int32_field<RSIObject, &RSIObject::period>,
    bc::pickling::float32_field<RSIObject, &RSIObject::up>,
    bc::pickling::list_field<RSIObject, &RSIObject::window>,
};

bc::pickling::Scheme g_pickling{
    g_module,
    {.function = "__pyx_unpickle_RSI",
     .reduce = "indicator.indicators.rsi.RSI.__reduce__",
     .setstate = "indicator.indicators.rsi.RSI.__setstate__",
     .unpickle = "indicator.indicators.rsi.__pyx_unpickle_RSI"},
    {.checksums = {0x544dd90, 0xbed90b5, 0xea4c80},
     .mismatch = "Incompatible checksums (0x%x vs (0x544dd90, 0xbed90b5, 0x0ea4c80) = (down, line, period, up, window))",
     .state = state_of,
     .holds_objects = holds_objects,
     .setters = state_setters,
     .nfields = 5}};

// ---------------------------------------------------------------- type and module

#define RSI_FIELDS RSIObject, &RSIObject::line, &RSIObject::window

PyMethodDef RSI_methods[] = {
    {"to_next", bc::fastcall(RSI_to_next), METH_FASTCALL | METH_KEYWORDS,
     "to_next($self, /, new_open, new_close)\n--\n\n"},
    bc::pickling::reduce_def<g_pickling>(),
    bc::pickling::setstate_def<g_pickling>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef RSI_getset[] = {
    {"period", get_period, nullptr, nullptr, nullptr},
    {"line", get_line, set_line, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Signatures only: the class and its methods have no docstrings (bc::add_type).
PyType_Slot RSI_slots[] = {
    {Py_tp_doc, const_cast<char*>("RSI(period)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(bc::new_with_none<RSI_FIELDS>)},
    {Py_tp_init, reinterpret_cast<void*>(RSI_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bc::dealloc_fields<RSI_FIELDS>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bc::traverse_fields<RSI_FIELDS>)},
    {Py_tp_clear, reinterpret_cast<void*>(bc::clear_fields<RSI_FIELDS>)},
    {Py_tp_methods, RSI_methods},
    {Py_tp_getset, RSI_getset},
    {0, nullptr},
};

// Immutable: the methods read the fields without checking for NULL, which
// holds only while __new__ stays the one that sets them.
PyType_Spec RSI_spec{"indicator.indicators.rsi.RSI", sizeof(RSIObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                     RSI_slots};

int exec_module(PyObject* module) {
  PyTypeObject* type = bc::add_type(module, &RSI_spec, g_type);
  if (!type || PyModule_AddObjectRef(module, "export", reinterpret_cast<PyObject*>(type)) < 0 ||
      !bc::pickling::install<g_pickling>(module, type))
    return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_rsi, g_module, exec_module)
