// quotation.bar (reference host): the price bar record Bar.
#include <barcore/barcore.hpp>
#include <barcore/layout/bar.hpp>
#include <barcore/types.hpp>

#include <cstddef>

namespace {

using bc::BarObject;
using bc::Ref;

// Defines an immutable Python type whose instances hold eleven doubles inline, and registers it
// when the module is executed. Calling the type directly goes through Bar_vectorcall, while
// subclasses and explicit __new__ calls go through Bar_new; both bind the arguments in kFields
// order and finish in make_bar. Construction and repr share that order through field_at, so
// kFields, the object layout and kNumFields must change together.
bc::ModuleInfo g_module{"quotation.bar", "bar", "quotation/bar"};
bc::Global g_bar_type;

constexpr const char* kFields[] = {"end",      "start",   "ask_open",  "ask_close", "ask_low", "ask_high",
                                   "bid_open", "bid_close", "bid_low", "bid_high",  "volume"};
constexpr int kNumFields = 11;

// Treats the fields from `end` on as one array: index 0 is `end`, index 10 is `volume`. No bounds
// check, so i must stay below kNumFields.
double* field_at(BarObject* b, int i) { return &b->end + i; }
// Pins only the distance between the two ends, ten doubles; a reordering of the fields between
// them would still compile and mislabel values.
static_assert(offsetof(BarObject, volume) == offsetof(BarObject, end) + 10 * sizeof(double));

bc::Params<11> bar_params{"Bar", kFields, 0};

// An argument left null becomes 0.0. All conversions come before the allocation, so a failed one
// leaves no object to release.
PyObject* make_bar(PyTypeObject* type, PyObject* const* a) {
  double v[kNumFields];
  for (int i = 0; i < kNumFields; ++i) {
    v[i] = 0.0;
    if (a[i] && !bc::as_double(a[i], v[i])) return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* b = reinterpret_cast<BarObject*>(self);
  for (int i = 0; i < kNumFields; ++i) *field_at(b, i) = v[i];
  return self;
}

PyObject* Bar_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  bc::OwnedArgs<kNumFields> a;
  if (!bc::bind(bar_params, args, kwds, a)) return nullptr;
  return make_bar(type, a.data());
}

PyObject* Bar_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* a[kNumFields];
  if (!bc::bind(bar_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  return make_bar(reinterpret_cast<PyTypeObject*>(type), a);
}

void Bar_dealloc(PyObject* self) {
  // The type is read before the memory is freed, and its reference dropped last: an instance of a
  // heap type owns one.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* Bar_repr(PyObject* self) {
  auto* b = reinterpret_cast<BarObject*>(self);
  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return nullptr;
  for (int i = 0; i < kNumFields; ++i) {
    // Going through a float object lets %R print Python's own float repr, as in end=1.0.
    Ref value = Ref::steal(PyFloat_FromDouble(*field_at(b, i)));
    if (!value) return nullptr;
    Ref item = Ref::steal(PyUnicode_FromFormat("%s=%R", kFields[i], value.get()));
    if (!item || PyList_Append(parts.get(), item.get()) < 0) return nullptr;
  }
  Ref sep = Ref::steal(PyUnicode_FromString(", "));
  if (!sep) return nullptr;
  Ref body = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
  if (!body) return nullptr;
  return PyUnicode_FromFormat("Bar(%U)", body.get());
}

#define BAR_FIELD(f) {#f, Py_T_DOUBLE, offsetof(BarObject, f), 0, nullptr}
PyMemberDef Bar_members[] = {
    BAR_FIELD(end),       BAR_FIELD(start),    BAR_FIELD(ask_open), BAR_FIELD(ask_close),
    BAR_FIELD(ask_low),   BAR_FIELD(ask_high), BAR_FIELD(bid_open), BAR_FIELD(bid_close),
    BAR_FIELD(bid_low),   BAR_FIELD(bid_high), BAR_FIELD(volume),   {nullptr, 0, 0, 0, nullptr},
};

// The class's signature line only (bc::add_type leaves __doc__ None).
PyType_Slot Bar_slots[] = {
    {Py_tp_doc, const_cast<char*>("Bar(end=0.0, start=0.0, ask_open=0.0, ask_close=0.0, ask_low=0.0, ask_high=0.0, "
                                  "bid_open=0.0, bid_close=0.0, bid_low=0.0, bid_high=0.0, volume=0.0)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Bar_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Bar_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Bar_repr)},
    {Py_tp_members, Bar_members},
    {0, nullptr},
};

// Immutable, as the interpreter's own compiled classes.
PyType_Spec Bar_spec{"quotation.bar.Bar", sizeof(BarObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, Bar_slots};

int exec_module(PyObject* module) {
  PyTypeObject* type = bc::add_type(module, &Bar_spec, g_bar_type);
  if (!type) return -1;
  // Set by hand on the finished type; subclasses do not inherit it, so they still need Bar_new.
  type->tp_vectorcall = Bar_vectorcall;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_bar, g_module, exec_module)
