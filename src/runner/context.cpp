// runner.context: the run record shared by the trading host and the strategy.
#include <barcore/barcore.hpp>
#include <barcore/layout/context.hpp>
#include <barcore/types.hpp>

#include <cstddef>

namespace {

using bc::ContextObject;
using bc::Ref;

// Builds the extension type Context, whose instances carry a run's settings as plain struct
// fields. A call to the class enters Context_new, which allocates, puts None in the object fields
// and passes the arguments to cinit for checking and storing. Python code then reaches those
// fields through the getset and member tables, while strategies.steady_climb reads and writes the
// struct directly, so the layout is shared by both modules. exec_module creates the default
// strings before it adds the type, because cinit uses them for omitted arguments.
bc::ModuleInfo g_module{"runner.context", "context", "runner/context"};

bc::Global g_context_type;
bc::Global g_str_name_default;  // "Unamed Stragety"
bc::Global g_instrument_default;  // ""
bc::Global g_frequency_default;  // "1D"

// ---------------------------------------------------------------- helpers

// Every object field, for allocation, the collector and deallocation.
#define CONTEXT_FIELDS                                                                                     \
  ContextObject, &ContextObject::instrument, &ContextObject::quotation, &ContextObject::broker,             \
      &ContextObject::parameters, &ContextObject::parameters_instance, &ContextObject::str_name,           \
      &ContextObject::frequency, &ContextObject::start_date, &ContextObject::end_date

// The order of the names fixes the indexes cinit uses: quotation is a[0], broker is a[7]. The
// trailing 0 is the number of required arguments, so Context() with nothing passed is valid.
bc::Params<8> cinit_params{"__cinit__",
                           {"quotation", "instrument", "initial_cash", "commission_rate", "start_date",
                            "end_date", "frequency", "broker"},
                           0};

// The constructor's work: binds, converts, checks and stores, in that order.
bool cinit(ContextObject* self, PyObject* args, PyObject* kwds) {
  bc::OwnedArgs<8> a;
  if (!bc::bind(cinit_params, args, kwds, a)) {
    BC_TRACEBACK("runner.context.Context.__cinit__", 18);
    return false;
  }
  // An omitted argument arrives as null and gets its default here. Context(q, "X") fills only a[0]
  // and a[1], so the frequency becomes "1D" and the dates and broker None.
  PyObject* quotation = a[0] ? a[0] : Py_None;
  PyObject* instrument = a[1] ? a[1] : g_instrument_default.get();
  PyObject* start_date = a[4] ? a[4] : Py_None;
  PyObject* end_date = a[5] ? a[5] : Py_None;
  PyObject* frequency = a[6] ? a[6] : g_frequency_default.get();
  PyObject* broker = a[7] ? a[7] : Py_None;

  double cash = 0.0, rate = 0.0;
  // Omitted numbers skip conversion and keep 0.0. All argument checks come before the first store,
  // so a rejected argument leaves the fields as Context_new set them.
  if ((a[2] && !bc::as_double_via_float32(a[2], cash)) || (a[3] && !bc::as_double_via_float32(a[3], rate)) ||
      !bc::str_or_none(instrument, "instrument") || !bc::str_or_none(frequency, "frequency")) {
    BC_TRACEBACK("runner.context.Context.__cinit__", 18);
    return false;
  }

  bc::store(self->instrument, instrument);
  bc::store(self->quotation, quotation);
  bc::store(self->broker, broker);
  bc::store(self->start_date, start_date);
  bc::store(self->end_date, end_date);
  // Each instance gets its own two dicts, both empty. The strategy's init later replaces
  // parameters, while its decide looks up k, t, s and quantity in parameters_instance and raises
  // KeyError if that dict is still empty.
  PyObject* parameters = PyDict_New();
  if (!parameters) {
    BC_TRACEBACK("runner.context.Context.__cinit__", 24);
    return false;
  }
  bc::store_steal(self->parameters, parameters);
  PyObject* parameters_instance = PyDict_New();
  if (!parameters_instance) {
    BC_TRACEBACK("runner.context.Context.__cinit__", 25);
    return false;
  }
  bc::store_steal(self->parameters_instance, parameters_instance);
  self->initial_cash = cash;
  self->commission_rate = rate;
  // str_name is no constructor argument: it starts at the default and changes only by later
  // assignment, as in the strategy's init.
  bc::store(self->str_name, g_str_name_default.get());
  bc::store(self->frequency, frequency);
  return true;
}

// ---------------------------------------------------------------- type slots

PyObject* Context_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // The whole set-up happens in tp_new, so a subclass that overrides __init__ without calling the
  // base still gets filled fields. On a failure in cinit, self drops the half-built object on
  // return.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // tp_alloc hands back zeroed memory, so the object fields are null until this call. It must
  // precede cinit, which can fail with some fields not yet stored. A new object field has to join
  // CONTEXT_FIELDS, or it would stay null here and be missed by the collector and deallocation.
  bc::set_none<CONTEXT_FIELDS>(self.get());
  if (!cinit(reinterpret_cast<ContextObject*>(self.get()), args, kwds)) return nullptr;
  return self.release();
}

// ---------------------------------------------------------------- pickling refused

bc::NoParams reduce_params{"__reduce__"};
bc::Params<1> setstate_params{"__setstate__", {"__pyx_state"}, 1};

// Raises on every path: a failed bind leaves its own argument error, a successful one gets the
// TypeError. copy.copy is refused as well as pickle, since both go through __reduce__.
PyObject* Context_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (bc::bind(reduce_params, args, bc::nargs_of(nargsf), kwnames, nullptr))
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  BC_TRACEBACK("runner.context.Context.__reduce__", 2);
  return nullptr;
}

PyObject* Context_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* state;
  // The state is bound only so that a wrong call reports its argument error; the value is never
  // read.
  if (bc::bind(setstate_params, args, bc::nargs_of(nargsf), kwnames, &state))
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  BC_TRACEBACK("runner.context.Context.__setstate__", 4);
  return nullptr;
}

// ---------------------------------------------------------------- type and module

#define CONTEXT_OBJECT_FIELD(field)                                                                    \
  {#field, bc::get_object_field<ContextObject, &ContextObject::field>,                                 \
   bc::set_object_field<ContextObject, &ContextObject::field>, nullptr, nullptr}

PyGetSetDef Context_getset[] = {
    CONTEXT_OBJECT_FIELD(instrument), CONTEXT_OBJECT_FIELD(quotation),  CONTEXT_OBJECT_FIELD(broker),
    CONTEXT_OBJECT_FIELD(parameters), CONTEXT_OBJECT_FIELD(parameters_instance),
    CONTEXT_OBJECT_FIELD(str_name),   CONTEXT_OBJECT_FIELD(frequency),  CONTEXT_OBJECT_FIELD(start_date),
    CONTEXT_OBJECT_FIELD(end_date),   {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Flags of 0 make both numbers writable from Python. Such an assignment writes the double directly
// and bypasses the conversion cinit applies.
PyMemberDef Context_members[] = {
    {"initial_cash", Py_T_DOUBLE, offsetof(ContextObject, initial_cash), 0, nullptr},
    {"commission_rate", Py_T_DOUBLE, offsetof(ContextObject, commission_rate), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The flags tell the interpreter the real four-parameter signature that the double cast hides, so
// they must change together with the functions.
PyMethodDef Context_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Context_reduce)),
     METH_FASTCALL | METH_KEYWORDS, "__reduce__($self, /)\n--\n\n"},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Context_setstate)),
     METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, /, __pyx_state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The class's signature only: no docstring (bc::add_type).
const char Context_doc[] =
    "Context(quotation=None, instrument='', initial_cash=0.0, commission_rate=0.0, start_date=None, "
    "end_date=None, frequency='1D', broker=None)\n--\n\n";

PyType_Slot Context_slots[] = {
    {Py_tp_doc, const_cast<char*>(Context_doc)},
    {Py_tp_new, reinterpret_cast<void*>(Context_new)},
    // Clearing for the collector leaves None, never an empty field: the
    // strategy reads the fields without checking for NULL.
    {Py_tp_dealloc, reinterpret_cast<void*>(bc::dealloc_fields<CONTEXT_FIELDS>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bc::traverse_fields<CONTEXT_FIELDS>)},
    {Py_tp_clear, reinterpret_cast<void*>(bc::clear_fields<CONTEXT_FIELDS>)},
    {Py_tp_methods, Context_methods},
    {Py_tp_members, Context_members},
    {Py_tp_getset, Context_getset},
    {0, nullptr},
};

// Immutable, as the interpreter's own compiled classes: its slots cannot be
// rebound from Python (a __new__ that skips the field set-up, for one).
PyType_Spec Context_spec{"runner.context.Context", sizeof(ContextObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                         Context_slots};

// Returning -1 makes the import fail with the pending exception, so the module cannot load without
// numpy.
int exec_module(PyObject* module) {
  PyObject* np = PyImport_ImportModule("numpy");
  if (!np || !bc::add_object(module, "np", np)) return -1;
  if (!g_str_name_default.reset_checked(PyUnicode_InternFromString("Unamed Stragety")) ||
      !g_instrument_default.reset_checked(PyUnicode_InternFromString("")) ||
      !g_frequency_default.reset_checked(PyUnicode_InternFromString("1D")))
    return -1;
  if (!bc::add_type(module, &Context_spec, g_context_type)) return -1;
  return 0;
}

}  // namespace

// The import system looks for PyInit_ followed by the last part of the module name, so this symbol
// must keep matching "context".
BC_DEFINE_MODULE(PyInit_context, g_module, exec_module)
