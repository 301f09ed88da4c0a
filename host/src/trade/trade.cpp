// trade.trade (reference host): the order record Trade and its enums.
#include <barcore/barcore.hpp>
#include <barcore/layout/trade.hpp>
#include <barcore/types.hpp>

#include <datetime.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "extras.hpp"

namespace {

using bc::Ref;
using bc::TradeObject;

bc::ModuleInfo g_module{"trade.trade", "trade", "trade/trade"};

bc::Global g_trade_type;
// A host enum class and its value -> member map, for checks without a call.
struct HostEnum {
  bc::Global cls;
  bc::Global members;  // cls._value2member_map_
};
HostEnum g_direction;   // Direction
HostEnum g_order_type;  // OrderType
HostEnum g_state;       // State
HostEnum g_tif;         // TimeInForce
bc::Global g_market;      // OrderType.Market, the default entry type
int64_t g_next_id = 1;  // wider than an id: the last one issued is 2147483647

// These two repeat the values of OrderType's Market and INVALID, which exec_module gives as text;
// a change has to be made in both places.
constexpr int32_t kMarket = 1;
constexpr int32_t kInvalid = -1;
using bc_host::kUntil;
using bc_host::TradeExtras;

// The host's own properties of the Trades that set any (extras.hpp).
std::unordered_map<PyObject*, TradeExtras>& extras() {
  // Allocated once and never freed, so a Trade destroyed late in the process's exit still finds a
  // table. The keys are bare addresses and hold no reference to the Trade.
  static auto* table = new std::unordered_map<PyObject*, TradeExtras>();
  return *table;
}

// The pointer stays good while the entry exists, since an unordered_map does not move its elements
// when it grows. The caller must not keep it beyond the Trade's life.
const TradeExtras* find_extras(PyObject* trade) {
  auto& table = extras();
  if (table.empty()) return nullptr;
  auto it = table.find(trade);
  return it == table.end() ? nullptr : &it->second;
}

// Makes an entry with the defaults when there is none. A failed allocation becomes a MemoryError
// here, because a C++ exception must not pass through Python's C code.
TradeExtras* extras_for(PyObject* trade) {
  try {
    return &extras()[trade];
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

bool set_parent(PyObject* trade, int32_t parent) {
  TradeExtras* x = extras_for(trade);
  if (!x) return false;
  x->parent = parent;
  return true;
}

// The capsule stores just this address, so the table of functions has to be static.
const bc_host::TradeExtrasApi g_extras_api{find_extras, set_parent};

// ---------------------------------------------------------------- helpers

// The enum member of `value`, or the plain int when it is none of them.
PyObject* member_of(const HostEnum& e, long value) {
  Ref v = Ref::steal(PyLong_FromLong(value));
  if (!v) return nullptr;
  PyObject* m;
  // The result is 1 with a new reference, 0 when the value is no member, and -1 with m null and an
  // exception set. Both non-zero cases can therefore return m as it is.
  if (PyDict_GetItemRef(e.members.get(), v.get(), &m) != 0) return m;  // the member, or an error
  return v.release();
}

// "Direction.BUY" for a member, the number for any other value.
PyObject* member_label(const HostEnum& e, long value) {
  Ref m = Ref::steal(member_of(e, value));
  if (!m) return nullptr;
  // An IntEnum member is an instance of a subclass of int, so an exact int means member_of() found
  // none: with Direction, 1 gives "Direction.BUY" and 7 gives "7".
  if (PyLong_CheckExact(m.get())) return PyObject_Str(m.get());
  Ref name = Ref::steal(PyObject_GetAttrString(m.get(), "name"));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("%s.%U", Py_TYPE(m.get())->tp_name, name.get());
}

// An int32 that must be the value of a member of `enum_class`.
bool as_member_value(PyObject* o, const HostEnum& e, const char* what, int32_t& out) {
  int32_t v;
  if (!bc::as_int32(o, v)) return false;
  // The key is made from the converted number, so a member and its plain int are found alike.
  // `out` is written only at the end and keeps its old value on failure, which lets trade_init
  // preset a default.
  Ref key = Ref::steal(PyLong_FromLong(v));
  if (!key) return false;
  const int found = PyDict_Contains(e.members.get(), key.get());
  if (found < 0) return false;
  if (!found) {
    PyErr_Format(PyExc_ValueError, "%s must be a member of %s, got %R", what,
                 reinterpret_cast<PyTypeObject*>(e.cls.get())->tp_name, o);
    return false;
  }
  out = v;
  return true;
}

// The declared parameters, then the host's own order properties (keywords by
// convention; positional after entry_type too, in this order).
bc::Params<10> trade_params{"Trade",
                            {"instrument", "entryPrice", "stopLossPrice", "profitTargetPrice", "quantity",
                             "direction", "entry_type", "limit", "trail", "tif"},
                            6};

// Epoch seconds of a datetime, a naive one read as UTC (as the bars' times are).
bool epoch_seconds(PyObject* dt, double& out) {
  Ref aware;
  if (reinterpret_cast<PyDateTime_DateTime*>(dt)->hastzinfo && PyDateTime_DATE_GET_TZINFO(dt) != Py_None) {
    aware = Ref::borrow(dt);
  } else {
    // timestamp() would read a naive datetime in the machine's local zone. Attaching UTC first
    // makes a naive 1970-01-02 00:00 give 86400.0 everywhere.
    Ref replace = Ref::steal(PyObject_GetAttrString(dt, "replace"));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "tzinfo", PyDateTime_TimeZone_UTC));
    if (!replace || !kwargs) return false;
    // PyObject_Call wants a tuple even when there are no positional arguments.
    Ref none = Ref::steal(PyTuple_New(0));
    if (!none) return false;
    aware = Ref::steal(PyObject_Call(replace.get(), none.get(), kwargs.get()));
    if (!aware) return false;
  }
  Ref ts = Ref::steal(PyObject_CallMethod(aware.get(), "timestamp", nullptr));
  return ts && bc::as_double(ts.get(), out);
}

// tif: None (the placing call's own), a TimeInForce member but UNTIL, or a
// datetime (UNTIL that time).
bool as_tif(PyObject* o, int32_t& tif, double& until) {
  // NaN marks that no time is set, and stays in place on every path but the datetime one.
  until = std::nan("");
  if (o == nullptr || o == Py_None) {
    tif = 0;
    return true;
  }
  if (PyDateTime_Check(o)) {
    tif = kUntil;
    return epoch_seconds(o, until);
  }
  // Plain ints pass as well as members, so 2 means PERIOD. UNTIL alone falls through to the error
  // below, because it says nothing about when.
  if (PyLong_Check(o)) {
    int32_t v;
    if (!as_member_value(o, g_tif, "tif", v)) return false;
    if (v != kUntil) {
      tif = v;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "tif must be None, TimeInForce.GTC, PERIOD or IOC, or a datetime (until then), got %R",
               o);
  return false;
}

// A quantity is a whole number: a float with a fraction is refused (the int
// conversion would drop 1000.7 to 1000 without a word). Read in place, so
// that the quantity is converted once, in its turn.
bool whole_quantity(PyObject* o) {
  if (!PyFloat_Check(o)) return true;
  const double x = PyFloat_AS_DOUBLE(o);
  // 1000.0 passes and 1000.7 does not. Infinity and NaN are let through so that the conversion to
  // int32 raises its own error.
  if (!std::isfinite(x) || std::trunc(x) == x) return true;  // as_int32 says what an infinity is not
  // PyErr_Format has no conversion for a double, so the number goes in as its repr. If making that
  // fails, its own exception is the one raised.
  Ref repr = Ref::steal(PyObject_Repr(o));
  if (repr) PyErr_Format(PyExc_ValueError, "Trade: quantity must be a whole number, got %U", repr.get());
  return false;
}

bool trade_init(TradeObject* t, PyObject* const* a) {
  double entry, stop, target, limit = 0.0, trail = 0.0, until;
  int32_t quantity, direction, entry_type = kMarket, tif;
  // Arguments are converted in their order and the first bad one leaves its exception. entry_type,
  // limit, trail and tif may be null when not given. No field is written and no id is taken until
  // all of them have passed, so a refused argument uses up no number.
  if (!bc::as_double(a[1], entry) || !bc::as_double(a[2], stop) || !bc::as_double(a[3], target) ||
      !whole_quantity(a[4]) || !bc::as_int32(a[4], quantity) ||
      !as_member_value(a[5], g_direction, "direction", direction) ||
      (a[6] && !as_member_value(a[6], g_order_type, "entry_type", entry_type)) ||
      (a[7] && !bc::as_double(a[7], limit)) || (a[8] && !bc::as_double(a[8], trail)) || !as_tif(a[9], tif, until))
    return false;
  // The counter is 64 bits wide so that it can stand at 2147483648 after the last id; an int32
  // would overflow on that step.
  if (g_next_id > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Trade has issued 2147483647 ids, its counter is full");
    return false;
  }
  t->id = static_cast<int32_t>(g_next_id++);
  bc::store(t->instrument, a[0]);
  t->entryPrice = entry;
  t->stopLossPrice = stop;
  t->profitTargetPrice = target;
  t->quantity = quantity;
  t->exit_price = 0.0;
  t->direction = direction;
  t->commission_rate = 0.0;
  t->commission = 0.0;
  t->profit = 0.0;
  t->entry_type = entry_type;
  // No exit has happened yet, so the exit type is INVALID and not Limit, whose value is 0.
  t->exit_type = kInvalid;
  t->state = 0;  // State.INITIAL
  // A plain order makes no entry, which keeps the table small and lets find_extras() answer from
  // an empty one. Trade(..., limit=0.0) counts as plain, while tif=IOC alone is enough for an
  // entry.
  if (limit != 0.0 || trail != 0.0 || tif != 0) {
    TradeExtras* x = extras_for(reinterpret_cast<PyObject*>(t));
    if (!x) return false;
    *x = TradeExtras{limit, trail, until, tif, 0};
  }
  return true;
}

#define TRADE_FIELDS                                                                                       \
  TradeObject, &TradeObject::instrument, &TradeObject::submit_datetime, &TradeObject::exit_datetime,       \
      &TradeObject::entry_datetime

PyObject* alloc_trade(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  // The allocator leaves the object fields NULL. They become None before anything can see the
  // Trade, because the accessors and the repr do not check for NULL.
  if (self) bc::set_none<TRADE_FIELDS>(self);
  return self;
}

// ---------------------------------------------------------------- type slots

// The declared seven and no more are positional (the binder takes all ten).
bool positional_count(Py_ssize_t n) {
  // Seven reaches up to entry_type. limit, trail and tif therefore have to be given by keyword,
  // although the parameter table has places for them.
  if (n <= 7) return true;
  PyErr_Format(PyExc_TypeError, "Trade() takes at most 7 positional arguments (%zd given)", n);
  return false;
}

// The path through tp_new, which subclasses take; `type` may be one of them and is allocated at
// its own size. If trade_init fails, the Ref drops the new object and Trade_dealloc clears up
// after it.
PyObject* Trade_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (PyTuple_Check(args) && !positional_count(PyTuple_GET_SIZE(args))) return nullptr;
  bc::OwnedArgs<10> a;
  if (!bc::bind(trade_params, args, kwds, a)) return nullptr;
  Ref self = Ref::steal(alloc_trade(type));
  if (!self || !trade_init(reinterpret_cast<TradeObject*>(self.get()), a.data())) return nullptr;
  return self.release();
}

// Calling Trade itself comes here, without a tuple and dict being built for the arguments. Both
// paths share the count check, the binder's parameters and trade_init, so a new rule belongs in
// those and not in one path.
PyObject* Trade_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* a[10];
  if (!positional_count(bc::nargs_of(nargsf)) || !bc::bind(trade_params, args, bc::nargs_of(nargsf), kwnames, a))
    return nullptr;
  Ref self = Ref::steal(alloc_trade(reinterpret_cast<PyTypeObject*>(type)));
  if (!self || !trade_init(reinterpret_cast<TradeObject*>(self.get()), a)) return nullptr;
  return self.release();
}

PyObject* Trade_repr(PyObject* self) {
  auto* t = reinterpret_cast<TradeObject*>(self);
  // Each label may run code (a member's name); none runs with an error set.
  Ref direction = Ref::steal(member_label(g_direction, t->direction));
  if (!direction) return nullptr;
  Ref entry_type = Ref::steal(member_label(g_order_type, t->entry_type));
  if (!entry_type) return nullptr;
  Ref state = Ref::steal(member_label(g_state, t->state));
  if (!state) return nullptr;
  // PyUnicode_FromFormat has no conversion for doubles, so the prices are made into float objects
  // and printed with %R.
  Ref entry = Ref::steal(PyFloat_FromDouble(t->entryPrice));
  Ref stop = Ref::steal(PyFloat_FromDouble(t->stopLossPrice));
  Ref target = Ref::steal(PyFloat_FromDouble(t->profitTargetPrice));
  if (!entry || !stop || !target) return nullptr;
  Ref instrument = Ref::borrow(t->instrument);  // its repr may run code that replaces the field
  return PyUnicode_FromFormat(
      "Trade(id=%d, instrument=%R, direction=%U, entry_type=%U, entryPrice=%R, stopLossPrice=%R, "
      "profitTargetPrice=%R, quantity=%d, state=%U)",
      t->id, instrument.get(), direction.get(), entry_type.get(), entry.get(), stop.get(), target.get(),
      t->quantity, state.get());
}

// Enum-typed fields read back as their members and take any member value.
template <int32_t TradeObject::*F, const HostEnum* E>
PyObject* get_enum(PyObject* self, void*) {
  // The record holds the bare number and the member is looked up at each read. A number that is no
  // member, written straight into the record, reads back as a plain int.
  return member_of(*E, reinterpret_cast<TradeObject*>(self)->*F);
}
template <int32_t TradeObject::*F, const HostEnum* E>
int set_enum(PyObject* self, PyObject* value, void* name) {
  // Python reports `del trade.direction` as a call with a null value.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete an enum field");
    return -1;
  }
  int32_t v;
  // `name` is the closure that TRADE_ENUM_FIELD stores beside the accessor, so the error can say
  // which field refused the value.
  if (!as_member_value(value, *E, static_cast<const char*>(name), v)) return -1;
  reinterpret_cast<TradeObject*>(self)->*F = v;
  return 0;
}

// state has its own pair because the record keeps it unsigned, which does not fit the int32_t
// member pointer the templates take.
PyObject* get_state(PyObject* self, void*) { return member_of(g_state, reinterpret_cast<TradeObject*>(self)->state); }
int set_state(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete an enum field");
    return -1;
  }
  int32_t v;
  if (!as_member_value(value, g_state, "state", v)) return -1;
  reinterpret_cast<TradeObject*>(self)->state = static_cast<uint32_t>(v);
  return 0;
}

PyObject* get_tif(PyObject* self, void*) {
  const TradeExtras* x = find_extras(self);
  // No entry and an entry with tif 0 mean the same, so both read as None.
  return !x || x->tif == 0 ? bc::none() : member_of(g_tif, x->tif);
}
int set_tif(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete an enum field");
    return -1;
  }
  // UNTIL itself keeps the time good_until holds (a stored Trade sets both).
  const TradeExtras* found = find_extras(self);
  // as_tif() refuses a bare UNTIL, so it is caught here when a time is already stored. Setting
  // good_until = 86400.0 and then tif = 4 works; the other way round, on a fresh Trade, raises
  // ValueError.
  if (PyLong_Check(value) && found && std::isfinite(found->good_until)) {
    const long v = PyLong_AsLong(value);
    if (v == kUntil) {
      TradeExtras* x = extras_for(self);
      if (!x) return -1;
      x->tif = kUntil;
      return 0;
    }
    // An int too large for a long also gives -1, with an OverflowError set. It is cleared so that
    // as_tif() below starts clean and raises the error for the value itself.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  int32_t tif;
  double until;
  if (!as_tif(value, tif, until)) return -1;
  TradeExtras* x = extras_for(self);
  if (!x) return -1;
  x->tif = tif;
  // Anything but a datetime stores NaN here, so going to GTC forgets the earlier time and a bare
  // UNTIL is refused from then on.
  x->good_until = until;
  return 0;
}

// The double properties: limit, trail, good_until.
template <double TradeExtras::*F>
PyObject* get_extra(PyObject* self, void*) {
  const TradeExtras* x = find_extras(self);
  // The default is read from a fresh TradeExtras, so a Trade without an entry shows what the
  // struct declares: 0.0 for limit and trail, NaN for good_until.
  return PyFloat_FromDouble(x ? x->*F : TradeExtras{}.*F);
}
template <double TradeExtras::*F>
int set_extra(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete this field");
    return -1;
  }
  double v;
  // Converted before the entry is made, so a value that is refused leaves no trace in the table.
  if (!bc::as_double(value, v)) return -1;
  TradeExtras* x = extras_for(self);
  if (!x) return -1;
  x->*F = v;
  return 0;
}

PyObject* get_parent(PyObject* self, void*) {
  const TradeExtras* x = find_extras(self);
  return PyLong_FromLong(x ? x->parent : 0);
}
int set_parent_field(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete this field");
    return -1;
  }
  // Any int32 is taken; whether a trade with that id exists is not looked at.
  int32_t v;
  if (!bc::as_int32(value, v)) return -1;
  return set_parent(self, v) ? 0 : -1;
}

// A Trade's properties leave the table with it.
void Trade_dealloc(PyObject* self) {
  // The entry must go before the memory does. A later Trade may be given the same address and
  // would otherwise start with this one's limit, trail or parent.
  auto& table = extras();
  if (!table.empty()) table.erase(self);
  bc::dealloc_fields<TradeObject, &TradeObject::instrument, &TradeObject::submit_datetime,
                     &TradeObject::exit_datetime, &TradeObject::entry_datetime>(self);
}

// ---------------------------------------------------------------- type and module

#define TRADE_OBJECT_FIELD(field)                                                                       \
  {#field, bc::get_object_field<TradeObject, &TradeObject::field>,                                      \
   bc::set_object_field<TradeObject, &TradeObject::field>, nullptr, nullptr}
// The field's name is passed twice: as the attribute and, through the closure, as the word
// set_enum() puts in its error.
#define TRADE_ENUM_FIELD(field, enum_class)                                                              \
  {#field, get_enum<&TradeObject::field, &enum_class>, set_enum<&TradeObject::field, &enum_class>, nullptr, \
   const_cast<char*>(#field)}

// Fields that need code to read or write are here: object references, enum values, and the
// properties kept in the side table. The plain numbers are in Trade_members.
PyGetSetDef Trade_getset[] = {
    TRADE_OBJECT_FIELD(instrument),
    TRADE_OBJECT_FIELD(submit_datetime),
    TRADE_OBJECT_FIELD(exit_datetime),
    TRADE_OBJECT_FIELD(entry_datetime),
    TRADE_ENUM_FIELD(direction, g_direction),
    TRADE_ENUM_FIELD(entry_type, g_order_type),
    TRADE_ENUM_FIELD(exit_type, g_order_type),
    {"state", get_state, set_state, nullptr, nullptr},
    {"tif", get_tif, set_tif,
     const_cast<char*>("Time in force: None (the placing call's: good till cancelled from submit, the period from "
                       "the periodic call), TimeInForce.GTC, PERIOD, IOC, or UNTIL (good_until holds the time)."),
     nullptr},
    {"limit", get_extra<&TradeExtras::limit>, set_extra<&TradeExtras::limit>,
     const_cast<char*>("A StopLimit order's limit price: once its stop triggers it works as a Limit at this price."),
     nullptr},
    {"trail", get_extra<&TradeExtras::trail>, set_extra<&TradeExtras::trail>,
     const_cast<char*>("A trailing stop's distance in price (0: none)."), nullptr},
    {"good_until", get_extra<&TradeExtras::good_until>, set_extra<&TradeExtras::good_until>,
     const_cast<char*>("tif UNTIL: the epoch seconds the order works before (NaN otherwise)."), nullptr},
    {"parent", get_parent, set_parent_field,
     const_cast<char*>("The id of the trade a partial close split this one off (0: none)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python reads and writes these straight at their offsets in the record. Assigning to quantity
// therefore does not pass through whole_quantity(), which belongs to the constructor.
PyMemberDef Trade_members[] = {
    {"id", Py_T_INT, offsetof(TradeObject, id), 0, nullptr},
    {"entryPrice", Py_T_DOUBLE, offsetof(TradeObject, entryPrice), 0, nullptr},
    {"stopLossPrice", Py_T_DOUBLE, offsetof(TradeObject, stopLossPrice), 0, nullptr},
    {"profitTargetPrice", Py_T_DOUBLE, offsetof(TradeObject, profitTargetPrice), 0, nullptr},
    {"quantity", Py_T_INT, offsetof(TradeObject, quantity), 0, nullptr},
    {"exit_price", Py_T_DOUBLE, offsetof(TradeObject, exit_price), 0, nullptr},
    {"commission_rate", Py_T_DOUBLE, offsetof(TradeObject, commission_rate), 0, nullptr},
    {"commission", Py_T_DOUBLE, offsetof(TradeObject, commission), 0, nullptr},
    {"profit", Py_T_DOUBLE, offsetof(TradeObject, profit), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The class's signature line only (bc::add_type leaves __doc__ None).
PyType_Slot Trade_slots[] = {
    {Py_tp_doc, const_cast<char*>("Trade(instrument, entryPrice, stopLossPrice, profitTargetPrice, quantity, direction, "
                                  "entry_type=OrderType.Market, limit=0.0, trail=0.0, tif=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Trade_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Trade_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bc::traverse_fields<TRADE_FIELDS>)},
    {Py_tp_clear, reinterpret_cast<void*>(bc::clear_fields<TRADE_FIELDS>)},
    {Py_tp_repr, reinterpret_cast<void*>(Trade_repr)},
    {Py_tp_members, Trade_members},
    {Py_tp_getset, Trade_getset},
    {0, nullptr},
};

// Immutable: the accessors read the object fields without checking for
// NULL, which holds only while __new__ stays the one that sets them.
PyType_Spec Trade_spec{"trade.trade.Trade", sizeof(TradeObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                       Trade_slots};

// Creates enum.IntEnum(name, members, module="trade.trade") and binds it.
bool add_enum(PyObject* module, PyObject* int_enum, const char* name, const char* members, HostEnum& e) {
  // The members come as Python source, a list of (name, value) pairs, evaluated with the module's
  // dict as its globals.
  Ref list = Ref::steal(PyRun_String(members, Py_eval_input, g_module.dict, g_module.dict));
  if (!list) return false;
  Ref pyname = Ref::steal(PyUnicode_FromString(name));
  Ref args = Ref::steal(PyTuple_Pack(2, pyname.get(), list.get()));
  // Without it the enum machinery would guess the module from the calling frame. Pickle finds a
  // member again by this module and the class's name.
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "module", "trade.trade"));
  if (!pyname || !args || !kwargs) return false;
  PyObject* cls = PyObject_Call(int_enum, args.get(), kwargs.get());
  // The map is kept beside the class so that a value can be checked with one dict lookup, without
  // calling the class and catching its ValueError.
  if (!e.cls.reset_checked(cls) || !e.members.reset_checked(PyObject_GetAttrString(cls, "_value2member_map_")))
    return false;
  return PyModule_AddObjectRef(module, name, cls) == 0;
}

int exec_module(PyObject* module) {
  // Loads the C interface that PyDateTime_Check and PyDateTime_TimeZone_UTC go through. The
  // pointer stays null on failure, so it is checked before anything uses it.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return -1;
  Ref enum_mod = Ref::steal(PyImport_ImportModule("enum"));
  if (!enum_mod) return -1;
  Ref int_enum = Ref::steal(PyObject_GetAttrString(enum_mod.get(), "IntEnum"));
  if (!int_enum) return -1;
  // The evaluation in add_enum() runs in this dict, so the builtins go in before the first enum is
  // made.
  if (PyDict_SetItemString(g_module.dict, "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
  // The C++ side relies on these numbers: kMarket, kInvalid, kUntil and the other TimeInForce
  // constants of extras.hpp, and the 0 that trade_init stores for INITIAL.
  if (!add_enum(module, int_enum.get(), "Direction", "[('BUY', 1), ('SELL', -1)]", g_direction) ||
      !add_enum(module, int_enum.get(), "OrderType", "[('Limit', 0), ('Market', 1), ('Stop', 2), ('INVALID', -1), ('StopLimit', 3)]",
                g_order_type) ||
      !add_enum(module, int_enum.get(), "State", "[('INITIAL', 0), ('ENTRIED', 1), ('EXITED', 2), ('CANCELLED', 3)]",
                g_state) ||
      !add_enum(module, int_enum.get(), "TimeInForce", "[('GTC', 1), ('PERIOD', 2), ('IOC', 3), ('UNTIL', 4)]", g_tif))
    return -1;
  if (!g_market.reset_checked(PyObject_GetAttrString(g_order_type.cls.get(), "Market"))) return -1;
  PyTypeObject* type = bc::add_type(module, &Trade_spec, g_trade_type);
  if (!type) return -1;
  // Set on the finished type. A subclass does not inherit it and is created through Trade_new.
  type->tp_vectorcall = Trade_vectorcall;
  // A reader has to ask for the capsule by this same name or Python refuses the pointer. There is
  // no destructor, as the table it points to is static.
  PyObject* api = PyCapsule_New(const_cast<bc_host::TradeExtrasApi*>(&g_extras_api), bc_host::kTradeExtrasCapsule,
                                nullptr);
  // PyModule_Add takes over the reference even when it fails, so the capsule is not released here.
  if (!api || PyModule_Add(module, "_extras", api) < 0) return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit_trade, g_module, exec_module)
