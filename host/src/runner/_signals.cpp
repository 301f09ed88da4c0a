// runner._signals (reference host): a strategy read from arrays.
//
// Signals is a strategy object whose on_new_bar is compiled: the engine calls
// it as it calls any strategy (after the bar was matched, with the bar whole),
// and it reads the arrays at the bar's index and places its orders through the
// broker's own submit and close, so a run of signals is a run of the engine
// and its broker, order by order what runner.signals documents. Nothing of
// Python runs per bar but the broker's calls on the bars where the position
// changes.
//
// One trade at a time: the strategy holds the Trade it placed last; it is
// long or short while that Trade is open (state ENTRIED), flat otherwise (not
// filled yet cannot be seen here: a Market order submitted at a bar's close
// fills at the next bar's open, before this bar's call, or is refused).
#include <barcore/barcore.hpp>
#include <barcore/layout/bar.hpp>
#include <barcore/layout/context.hpp>
#include <barcore/layout/trade.hpp>
#include <barcore/types.hpp>

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

using bc::BarObject;
using bc::ContextObject;
using bc::Ref;
using bc::TradeObject;

bc::ModuleInfo g_module{"runner._signals", "_signals", "runner/_signals"};

bc::Global g_signals_type;
bc::Global g_trade_type;
bc::Global g_context_type;
bc::Global g_bar_type;
bc::Global g_submit;  // "submit"
bc::Global g_close;   // "close"
bc::Global g_lot;              // "lot"
bc::Global g_size_by_equity;   // "size_by_equity"
bc::Global g_size_by_risk;     // "size_by_risk"

constexpr uint32_t kEntried = 1;
constexpr double kQuantityLimit = 2147483647.0;  // the most an order's quantity holds

enum Mode : int { SIGNALS = 0, TARGET = 1 };
enum SizeType : int { UNITS = 0, VALUE = 1, FRACTION = 2, RISK = 3 };

// A float64 column read at a bar's index, or one number for every bar.
// Set up in Signals_new (the object's memory comes zeroed from tp_alloc).
struct Series {
  const double* p;
  Py_ssize_t step;
  double scalar;
  double at(Py_ssize_t i) const { return p[i * step]; }
};

// A column of booleans (uint8), or none (every value false).
struct Flags {
  const uint8_t* p;
  bool at(Py_ssize_t i) const { return p && p[i]; }
};

struct SignalsObject {
  PyObject_HEAD
  PyObject* arrays;      // the tuple of the arrays read (owned: their memory stays)
  PyObject* instrument;  // the run's instrument
  PyObject* buy;         // Direction.BUY
  PyObject* sell;        // Direction.SELL
  PyObject* kwnames;     // ("entry_type", "trail")
  PyObject* market;      // OrderType.Market
  PyObject* trade;       // the Trade placed last, or nullptr
  Py_buffer views[10];
  int held;              // views[0:held] are held
  Py_ssize_t n;          // bars
  Py_ssize_t index;      // the bar of the next call
  int mode, size_type;
  Flags entries, exits, short_entries, short_exits;
  Series target, size, sl, tp, trail;
};

SignalsObject* as_signals(PyObject* o) { return reinterpret_cast<SignalsObject*>(o); }

// ---------------------------------------------------------------- the decision

// The side wanted after bar i (+1 long, -1 short, 0 flat), from the side held.
// An entry and an exit of one side on one bar cancel out, as do a long and a
// short entry; an entry on the other side reverses; an entry on the side held
// (no pyramiding) and an exit of the side not held change nothing.
int wanted(const SignalsObject* s, Py_ssize_t i, int side) {
  bool le = s->entries.at(i), lx = s->exits.at(i), se = s->short_entries.at(i), sx = s->short_exits.at(i);
  if (le && lx) le = lx = false;
  if (se && sx) se = sx = false;
  if (le && se) le = se = false;
  if (side > 0) return se ? -1 : lx ? 0 : 1;
  if (side < 0) return le ? 1 : sx ? 0 : -1;
  return le ? 1 : se ? -1 : 0;
}

// The bar's close on the side an order of `side` trades: a buy pays the ask.
double close_of(const BarObject* bar, int side) { return side > 0 ? bar->ask_close : bar->bid_close; }

// One of the broker's sizing calls, `name`(a, b): whole units of the lot.
bool broker_size(PyObject* broker, PyObject* name, double a, double b, double& out) {
  Ref x = Ref::steal(PyFloat_FromDouble(a)), y = Ref::steal(PyFloat_FromDouble(b));
  if (!x || !y) return false;
  PyObject* call[] = {broker, x.get(), y.get()};
  Ref units = Ref::steal(PyObject_VectorcallMethod(name, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!units) return false;
  out = PyLong_AsDouble(units.get());
  return !(out == -1.0 && PyErr_Occurred());
}

// The units of an entry at bar i on `side`, 0 for none: the size as given; or,
// from the bar's close on the order's side, the money over its value a unit
// (close x lot, floored, at most 2147483647), the broker's size_by_equity of
// the fraction, or its size_by_risk of the money over the stop's distance.
bool quantity_of(SignalsObject* s, PyObject* broker, const BarObject* bar, Py_ssize_t i, int side, double& out) {
  const double size = s->size.at(i);
  const double price = close_of(bar, side);
  switch (s->size_type) {
    case UNITS:
      out = size;
      return true;
    case FRACTION:
      return broker_size(broker, g_size_by_equity.get(), size, price, out);
    case RISK:
      return broker_size(broker, g_size_by_risk.get(), size, price * s->sl.at(i), out);
    default: {
      Ref lot_obj = Ref::steal(PyObject_GetAttr(broker, g_lot.get()));
      if (!lot_obj) return false;
      const double lot = PyFloat_AsDouble(lot_obj.get());
      if (lot == -1.0 && PyErr_Occurred()) return false;
      const double q = std::floor(size / (price * lot));
      out = q >= 1 ? std::min(q, kQuantityLimit) : 0;
      return true;
    }
  }
}

// Places a Market entry of `quantity` units on `side`, its levels (and its
// trailing stop's distance) from the bar's close on that side.
bool enter(SignalsObject* s, PyObject* broker, const BarObject* bar, Py_ssize_t i, int side, double quantity) {
  const double sl = s->sl.at(i), tp = s->tp.at(i), tr = s->trail.at(i);
  double stop = 0, target = 0, distance = 0;
  if (!std::isnan(sl) || !std::isnan(tp) || !std::isnan(tr)) {
    const double ref = close_of(bar, side);
    if (!std::isnan(sl)) stop = side > 0 ? ref * (1 - sl) : ref * (1 + sl);
    if (!std::isnan(tp)) target = side > 0 ? ref * (1 + tp) : ref * (1 - tp);
    if (!std::isnan(tr)) distance = ref * tr;
  }
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  Ref stop_obj = Ref::steal(PyFloat_FromDouble(stop));
  Ref target_obj = Ref::steal(PyFloat_FromDouble(target));
  Ref trail_obj = Ref::steal(PyFloat_FromDouble(distance));
  Ref qty = Ref::steal(PyLong_FromDouble(quantity));
  if (!zero || !stop_obj || !target_obj || !trail_obj || !qty) return false;
  PyObject* args[] = {nullptr,   s->instrument, zero.get(), stop_obj.get(), target_obj.get(), qty.get(),
                      side > 0 ? s->buy : s->sell, s->market, trail_obj.get()};
  Ref trade = Ref::steal(
      PyObject_Vectorcall(g_trade_type.get(), args + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, s->kwnames));
  if (!trade) return false;
  PyObject* call[] = {broker, trade.get()};
  Ref placed = Ref::steal(PyObject_VectorcallMethod(g_submit.get(), call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!placed) return false;
  bc::store_steal(s->trade, trade.release());
  return true;
}

bc::Params<2> bar_params{"on_new_bar", {"ctx", "bar"}, 2};

PyObject* Signals_on_new_bar(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(bar_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  SignalsObject* s = as_signals(self);
  if (!PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(g_context_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "on_new_bar: ctx must be a runner.context.Context");
    return nullptr;
  }
  if (!PyObject_TypeCheck(a[1], reinterpret_cast<PyTypeObject*>(g_bar_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "on_new_bar: bar must be a quotation.bar.Bar");
    return nullptr;
  }
  const BarObject* bar = reinterpret_cast<const BarObject*>(a[1]);
  const Py_ssize_t i = s->index;
  if (i >= s->n) {
    PyErr_Format(PyExc_ValueError, "from_signals: the signals cover %zd bars; this is bar %zd", s->n, i + 1);
    return nullptr;
  }
  s->index = i + 1;
  Ref keep = Ref::borrow(self);
  int side = 0;
  double held = 0;
  if (s->trade) {
    const TradeObject* t = reinterpret_cast<const TradeObject*>(s->trade);
    if (t->state == kEntried) {
      side = t->direction > 0 ? 1 : -1;
      held = t->quantity;
    }
  }
  int want;
  double quantity = 0;
  Ref broker = Ref::borrow(reinterpret_cast<ContextObject*>(a[0])->broker);
  if (s->mode == TARGET) {
    const double goal = s->target.at(i);
    if (std::isnan(goal) || goal == side * held) Py_RETURN_NONE;
    want = goal > 0 ? 1 : goal < 0 ? -1 : 0;
    quantity = std::fabs(goal);
  } else {
    want = wanted(s, i, side);
    if (want == side) Py_RETURN_NONE;
    if (want != 0 && !quantity_of(s, broker.get(), bar, i, want, quantity)) return nullptr;
  }
  if (side != 0) {
    Ref trade = Ref::borrow(s->trade);
    PyObject* call[] = {broker.get(), trade.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(g_close.get(), call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) return nullptr;
  }
  if (want != 0 && quantity >= 1 && !enter(s, broker.get(), bar, i, want, quantity)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Signals_periodic(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

// ---------------------------------------------------------------- construction

bool take_view(SignalsObject* s, PyObject* o, char kind, Py_ssize_t n, const char* name, const void*& out) {
  Py_buffer& v = s->views[s->held];
  if (PyObject_GetBuffer(o, &v, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
  s->held += 1;
  const char* f = v.format ? v.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  const bool ok = v.ndim == 1 && f[1] == '\0' &&
                  (kind == 'd' ? f[0] == 'd' && v.itemsize == 8 : (f[0] == '?' || f[0] == 'B') && v.itemsize == 1);
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "Signals: %s must be a 1-d %s array", name, kind == 'd' ? "float64" : "bool");
    return false;
  }
  if (v.shape[0] != n) {
    PyErr_Format(PyExc_ValueError, "Signals: %s has %zd values for %zd bars", name, v.shape[0], n);
    return false;
  }
  out = v.buf;
  return true;
}

bool take_flags(SignalsObject* s, PyObject* o, Py_ssize_t n, const char* name, Flags& out) {
  if (o == Py_None) return true;
  const void* p;
  if (!take_view(s, o, 'b', n, name, p)) return false;
  out.p = static_cast<const uint8_t*>(p);
  return true;
}

bool take_series(SignalsObject* s, PyObject* o, Py_ssize_t n, const char* name, Series& out) {
  if (o == Py_None) {
    out.p = &out.scalar;
    return true;
  }
  if (PyFloat_Check(o)) {
    out.scalar = PyFloat_AS_DOUBLE(o);
    out.p = &out.scalar;
    return true;
  }
  const void* p;
  if (!take_view(s, o, 'd', n, name, p)) return false;
  out.p = static_cast<const double*>(p);
  out.step = 1;
  return true;
}

bc::Params<15> new_params{"Signals",
                          {"n", "mode", "entries", "exits", "short_entries", "short_exits", "target", "size",
                           "size_type", "sl_stop", "tp_stop", "sl_trail", "instrument", "directions", "market"},
                          15};

void release_views(SignalsObject* s) {
  for (int k = 0; k < s->held; ++k) PyBuffer_Release(&s->views[k]);
  s->held = 0;
}

int Signals_clear(PyObject* self) {
  SignalsObject* s = as_signals(self);
  Py_CLEAR(s->trade);
  Py_CLEAR(s->instrument);
  Py_CLEAR(s->buy);
  Py_CLEAR(s->sell);
  Py_CLEAR(s->market);
  return 0;
}

int Signals_traverse(PyObject* self, visitproc visit, void* arg) {
  SignalsObject* s = as_signals(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->trade);
  Py_VISIT(s->instrument);
  Py_VISIT(s->buy);
  Py_VISIT(s->sell);
  Py_VISIT(s->market);
  Py_VISIT(s->arrays);
  return 0;
}

void Signals_dealloc(PyObject* self) {
  SignalsObject* s = as_signals(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Signals_clear(self);
  release_views(s);
  Py_CLEAR(s->arrays);
  Py_CLEAR(s->kwnames);
  type->tp_free(self);
  Py_DECREF(type);
}

// Signals(n, mode, entries, exits, short_entries, short_exits, target, size,
// size_type, sl_stop, tp_stop, sl_trail, instrument, (buy, sell), market): the arrays
// checked by runner.signals (a bool column or None; a float64 column, a float
// or None), read here as they are.
PyObject* Signals_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  bc::OwnedArgs<15> a;
  if (!bc::bind(new_params, args, kwds, a)) return nullptr;
  Py_ssize_t n;
  int32_t mode, size_type;
  if (!bc::as_ssize(a[0], n) || !bc::as_int32(a[1], mode) || !bc::as_int32(a[8], size_type)) return nullptr;
  if (n < 0 || (mode != SIGNALS && mode != TARGET) || size_type < UNITS || size_type > RISK) {
    PyErr_SetString(PyExc_ValueError, "Signals: n, mode or size_type out of range");
    return nullptr;
  }
  if (!PyTuple_Check(a[13]) || PyTuple_GET_SIZE(a[13]) != 2) {
    PyErr_SetString(PyExc_TypeError, "Signals: directions must be (BUY, SELL)");
    return nullptr;
  }
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  SignalsObject* s = as_signals(self.get());
  s->n = n;
  s->mode = mode;
  s->size_type = size_type;
  // tp_alloc zeroes the object: no member initializer has run.
  for (Series* series : {&s->target, &s->size, &s->sl, &s->tp, &s->trail}) {
    series->scalar = std::nan("");
    series->p = &series->scalar;
    series->step = 0;
  }
  s->arrays = PyTuple_New(10);
  if (!s->arrays) return nullptr;
  for (int k = 0; k < 10; ++k) PyTuple_SET_ITEM(s->arrays, k, Py_NewRef(a[2 + k]));
  if (!take_flags(s, a[2], n, "entries", s->entries) || !take_flags(s, a[3], n, "exits", s->exits) ||
      !take_flags(s, a[4], n, "short_entries", s->short_entries) ||
      !take_flags(s, a[5], n, "short_exits", s->short_exits) || !take_series(s, a[6], n, "target", s->target) ||
      !take_series(s, a[7], n, "size", s->size) || !take_series(s, a[9], n, "sl_stop", s->sl) ||
      !take_series(s, a[10], n, "tp_stop", s->tp) || !take_series(s, a[11], n, "sl_trail", s->trail))
    return nullptr;
  s->instrument = Py_NewRef(a[12]);
  s->buy = Py_NewRef(PyTuple_GET_ITEM(a[13], 0));
  s->sell = Py_NewRef(PyTuple_GET_ITEM(a[13], 1));
  s->market = Py_NewRef(a[14]);
  s->kwnames = Py_BuildValue("(ss)", "entry_type", "trail");
  if (!s->kwnames) return nullptr;
  return self.release();
}

PyObject* get_index(PyObject* self, void*) { return PyLong_FromSsize_t(as_signals(self)->index); }

PyGetSetDef Signals_getset[] = {
    {"index", get_index, nullptr, "The bar of the next on_new_bar call (0 before the first).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef Signals_methods[] = {
    {"on_new_bar", bc::fastcall(Signals_on_new_bar), METH_FASTCALL | METH_KEYWORDS,
     "on_new_bar($self, /, ctx, bar)\n--\n\nReads the arrays at this bar and places the orders they call for."},
    {"on_new_bar_periodically", bc::fastcall(Signals_periodic), METH_FASTCALL | METH_KEYWORDS,
     "on_new_bar_periodically($self, /, *args)\n--\n\nNone: signals trade from on_new_bar only."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Signals_slots[] = {
    {Py_tp_doc, const_cast<char*>("Signals(n, mode, entries, exits, short_entries, short_exits, target, size, "
                                  "size_type, sl_stop, tp_stop, sl_trail, instrument, directions, market)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Signals_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Signals_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Signals_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Signals_clear)},
    {Py_tp_getset, Signals_getset},
    {Py_tp_methods, Signals_methods},
    {0, nullptr},
};

PyType_Spec Signals_spec{"runner._signals.Signals", sizeof(SignalsObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, Signals_slots};

int exec_module(PyObject* module) {
  PyTypeObject* bar =
      bc::import_type("quotation.bar", "Bar", sizeof(BarObject), bc::Instances::read_in_place, bc::kBarFields);
  if (!bar) return -1;
  g_bar_type.reset(reinterpret_cast<PyObject*>(bar));
  PyTypeObject* trade =
      bc::import_type("trade.trade", "Trade", sizeof(TradeObject), bc::Instances::read_in_place, bc::kTradeFields);
  if (!trade) return -1;
  g_trade_type.reset(reinterpret_cast<PyObject*>(trade));
  PyTypeObject* context = bc::import_type("runner.context", "Context", sizeof(ContextObject),
                                          bc::Instances::read_in_place, bc::kContextFields);
  if (!context) return -1;
  g_context_type.reset(reinterpret_cast<PyObject*>(context));
  if (!g_submit.reset_checked(PyUnicode_InternFromString("submit")) ||
      !g_close.reset_checked(PyUnicode_InternFromString("close")) ||
      !g_lot.reset_checked(PyUnicode_InternFromString("lot")) ||
      !g_size_by_equity.reset_checked(PyUnicode_InternFromString("size_by_equity")) ||
      !g_size_by_risk.reset_checked(PyUnicode_InternFromString("size_by_risk")))
    return -1;
  if (!bc::add_type(module, &Signals_spec, g_signals_type)) return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit__signals, g_module, exec_module)
