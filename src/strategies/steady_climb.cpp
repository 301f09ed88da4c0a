// strategies.steady_climb: a long-only breakout strategy on daily EURUSD
// periods. At each period start it buys on a stop order placed a fraction k
// of the previous period's bid range above the opening ask, with the
// stop-loss s below and the profit target t above the entry.
#include <barcore/barcore.hpp>
#include <barcore/layout/bar.hpp>
#include <barcore/layout/context.hpp>
#include <barcore/layout/trade.hpp>
#include <barcore/numpy.hpp>

namespace {

using bc::BarObject;
using bc::ContextObject;
using bc::Ref;
using bc::TraceSite;

bc::ModuleInfo g_module{"strategies.steady_climb", "steady_climb", "strategies/steady_climb"};

// ---------------------------------------------------------------- module state

// The host's record types, bound at load with their layout checked.
bc::Global g_trade_type;
bc::Global g_context_type;
bc::Global g_bar_type;

bc::Global g_parameter_name;   // "Parameter"
bc::Global g_instrument;       // "EURUSD"
bc::Global g_str_name;         // the display name
bc::Global g_frequency;        // "1D"
bc::Global g_entry_type_kwnames;  // ("entry_type",)

// One declared strategy parameter: its key in `parameters` and
// `parameters_instance`, and the (upper, lower, default) handed to Parameter.
struct Declaration {
  const char* key;
  bc::Global name;
  bc::Global triple;
};
Declaration g_k{"k"}, g_t{"t"}, g_s{"s"}, g_quantity{"quantity"};
Declaration* const g_declarations[] = {&g_k, &g_t, &g_s, &g_quantity};

// A host enum class the decision needs one member of, looked up in
// trade.trade at the first decision; without it the member's plain integer
// value stands in.
struct EnumCache {
  enum class State { not_looked_up, found, unavailable };
  const char* class_name;
  const char* member_name;
  long fallback_value;
  const char* warning;
  State state = State::not_looked_up;
  bc::Global cls;
  bc::Global class_name_obj;
  bc::Global member_name_obj;
  bc::Global fallback;
};

EnumCache g_direction{"Direction", "BUY", 1,
                      "enum class Direction not importable from trade.trade. It is most likely declared for "
                      "this strategy's use but not defined in trade.trade."};
EnumCache g_order_type{"OrderType", "Stop", 2,
                       "enum class OrderType not importable from trade.trade. It is most likely declared for "
                       "this strategy's use but not defined in trade.trade."};

// ---------------------------------------------------------------- traceback sites

// Source lines of the failing statements.
TraceSite init_args{"strategies.steady_climb.init", 14};
TraceSite init_instrument{"strategies.steady_climb.init", 15};
TraceSite init_parameters{"strategies.steady_climb.init", 18};
TraceSite init_k{"strategies.steady_climb.init", 19};
TraceSite init_t{"strategies.steady_climb.init", 20};
TraceSite init_s{"strategies.steady_climb.init", 21};
TraceSite init_quantity{"strategies.steady_climb.init", 22};
TraceSite* const init_declaration_sites[] = {&init_k, &init_t, &init_s, &init_quantity};

TraceSite bar_args{"strategies.steady_climb.on_new_bar", 26};

TraceSite periodic_args{"strategies.steady_climb.on_new_bar_periodically", 37};
TraceSite periodic_range{"strategies.steady_climb.on_new_bar_periodically", 53};
TraceSite periodic_in_price{"strategies.steady_climb.on_new_bar_periodically", 54};
TraceSite periodic_out_price{"strategies.steady_climb.on_new_bar_periodically", 55};
TraceSite periodic_stop_price{"strategies.steady_climb.on_new_bar_periodically", 56};
TraceSite periodic_trade{"strategies.steady_climb.on_new_bar_periodically", 57};
TraceSite periodic_order_values{"strategies.steady_climb.on_new_bar_periodically", 58};

PyObject* fail(TraceSite& site) {
  bc::add_traceback(g_module, site);
  return nullptr;
}

// ---------------------------------------------------------------- helpers

bool context_ok(PyObject* o, const char* name) {
  return bc::arg_type_ok(o, reinterpret_cast<PyTypeObject*>(g_context_type.get()), name, false);
}
bool bar_ok(PyObject* o, const char* name) {
  return bc::arg_type_ok(o, reinterpret_cast<PyTypeObject*>(g_bar_type.get()), name, false);
}

// P[key]: an exact dict is read directly (KeyError with the key when it is
// missing); any other object is subscripted. New reference.
PyObject* parameter_value(PyObject* p, const Declaration& d) {
  if (PyDict_CheckExact(p)) {
    PyObject* v;
    if (PyDict_GetItemRef(p, d.name.get(), &v) == 0) PyErr_SetObject(PyExc_KeyError, d.name.get());
    return v;
  }
  return PyObject_GetItem(p, d.name.get());
}

// An intermediate of the price arithmetic: a 64-bit value, or the object an
// operand's own arithmetic returned.
struct Num {
  double value = 0.0;
  Ref obj;
};

enum class Op { add, subtract, multiply };

double apply(Op op, double x, double y) {
  switch (op) {
    case Op::add: return x + y;
    case Op::subtract: return x - y;
    case Op::multiply: return x * y;
  }
  return 0.0;
}

PyObject* number_op(Op op, PyObject* x, PyObject* y) {
  switch (op) {
    case Op::add: return PyNumber_Add(x, y);
    case Op::subtract: return PyNumber_Subtract(x, y);
    case Op::multiply: return PyNumber_Multiply(x, y);
  }
  return nullptr;
}

// `x op y` by interpreter arithmetic, x being an interpreter float of the
// 64-bit value. With an exact float on the right the operation is done here,
// as float's own slot does it; anything else goes through the number protocol.
bool arith(Op op, double x, PyObject* y, Num& out) {
  if (PyFloat_CheckExact(y)) {
    out.value = apply(op, x, PyFloat_AS_DOUBLE(y));
    return true;
  }
  Ref left = Ref::steal(PyFloat_FromDouble(x));
  if (!left) return false;
  Ref r = Ref::steal(number_op(op, left.get(), y));
  if (!r) return false;
  if (PyFloat_CheckExact(r.get()))
    out.value = PyFloat_AS_DOUBLE(r.get());
  else
    out.obj = std::move(r);
  return true;
}

bool arith(Op op, double x, const Num& y, Num& out) {
  if (y.obj) return arith(op, x, y.obj.get(), out);
  out.value = apply(op, x, y.value);
  return true;
}

// The interpreter's float conversion of an arithmetic result.
bool to_double(const Num& n, double& out) {
  if (!n.obj) {
    out = n.value;
    return true;
  }
  return bc::as_double(n.obj.get(), out);
}

bool warn(const char* message) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  Ref warn_fn = Ref::steal(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn_fn) return false;
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return false;
  return Ref::steal(PyObject_CallOneArg(warn_fn.get(), text.get())).get() != nullptr;
}

// The order value of the cached enum's member. The class is imported at the
// first call; an ImportError there makes the plain integer stand in for
// good, after one warning. Any other error leaves the cache to try again.
PyObject* enum_value(EnumCache& c) {
  if (c.state == EnumCache::State::not_looked_up) {
    PyObject* cls = bc::from_import("trade.trade", c.class_name_obj.get());
    if (cls) {
      c.cls.reset(cls);
      c.state = EnumCache::State::found;
    } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      c.state = EnumCache::State::unavailable;
      if (!warn(c.warning)) return nullptr;
    } else {
      return nullptr;
    }
  }
  if (c.state == EnumCache::State::unavailable) return Py_NewRef(c.fallback.get());
  return PyObject_GetAttr(c.cls.get(), c.member_name_obj.get());
}

// ---------------------------------------------------------------- init, on_new_bar

bc::Params<1> init_params{"init", {"ctx"}, 1};
bc::Params<2> bar_params{"on_new_bar", {"ctx", "bar"}, 2};
bc::Params<4> periodic_params{"on_new_bar_periodically", {"ctx", "last_bar", "ask_open", "bid_open"}, 4};

PyObject* init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* ctx_arg;
  if (!bc::bind(init_params, args, nargs, kwnames, &ctx_arg) || !context_ok(ctx_arg, "ctx"))
    return fail(init_args);
  if (ctx_arg == Py_None) {
    bc::none_has_no_attribute("instrument");
    return fail(init_instrument);
  }
  auto* ctx = reinterpret_cast<ContextObject*>(ctx_arg);
  bc::store(ctx->instrument, g_instrument.get());
  bc::store(ctx->str_name, g_str_name.get());
  bc::store(ctx->frequency, g_frequency.get());

  Ref parameters = Ref::steal(PyDict_New());
  if (!parameters) return fail(init_parameters);
  for (int i = 0; i < 4; ++i) {
    const Declaration& d = *g_declarations[i];
    Ref parameter_class = Ref::steal(bc::lookup_global(g_module, g_parameter_name.get()));
    if (!parameter_class) return fail(*init_declaration_sites[i]);
    Ref parameter = Ref::steal(PyObject_Call(parameter_class.get(), d.triple.get(), nullptr));
    if (!parameter || PyDict_SetItem(parameters.get(), d.name.get(), parameter.get()) < 0)
      return fail(*init_declaration_sites[i]);
  }
  bc::store_steal(ctx->parameters, parameters.release());
  return bc::none();
}

PyObject* on_new_bar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(bar_params, args, nargs, kwnames, a) || !context_ok(a[0], "ctx") || !bar_ok(a[1], "bar"))
    return fail(bar_args);
  return bc::none();
}

// ---------------------------------------------------------------- the trading decision

PyObject* decide(ContextObject* ctx, const BarObject* last_bar, double ask_open) {
  const double range_0 = last_bar->bid_high - last_bar->bid_low;
  // Held for the whole decision: the parameters' own arithmetic may rebind
  // the context's field.
  Ref p = Ref::borrow(ctx->parameters_instance);

  double in_price, out_price, stop_price;
  {
    Ref k = Ref::steal(parameter_value(p.get(), g_k));
    Num product, sum;
    if (!k || !arith(Op::multiply, range_0, k.get(), product) || !arith(Op::add, ask_open, product, sum) ||
        !to_double(sum, in_price))
      return fail(periodic_in_price);
  }
  {
    Ref t = Ref::steal(parameter_value(p.get(), g_t));
    Num sum;
    if (!t || !arith(Op::add, in_price, t.get(), sum) || !to_double(sum, out_price))
      return fail(periodic_out_price);
  }
  {
    Ref s = Ref::steal(parameter_value(p.get(), g_s));
    Num difference;
    if (!s || !arith(Op::subtract, in_price, s.get(), difference) || !to_double(difference, stop_price))
      return fail(periodic_stop_price);
  }

  Ref in_obj = Ref::steal(PyFloat_FromDouble(in_price));
  if (!in_obj) return fail(periodic_trade);
  Ref stop_obj = Ref::steal(PyFloat_FromDouble(stop_price));
  if (!stop_obj) return fail(periodic_trade);
  Ref out_obj = Ref::steal(PyFloat_FromDouble(out_price));
  if (!out_obj) return fail(periodic_trade);
  Ref quantity = Ref::steal(parameter_value(p.get(), g_quantity));
  if (!quantity) return fail(periodic_order_values);
  Ref direction = Ref::steal(enum_value(g_direction));
  if (!direction) return fail(periodic_order_values);
  Ref entry_type = Ref::steal(enum_value(g_order_type));
  if (!entry_type) return fail(periodic_order_values);

  Ref instrument = Ref::borrow(ctx->instrument);
  // Slot 0 is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* argv[8] = {nullptr,          instrument.get(), in_obj.get(),    stop_obj.get(),
                       out_obj.get(),    quantity.get(),   direction.get(), entry_type.get()};
  PyObject* trade = PyObject_Vectorcall(g_trade_type.get(), argv + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        g_entry_type_kwnames.get());
  if (!trade) return fail(periodic_trade);
  return trade;
}

PyObject* on_new_bar_periodically(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  double ask_open, bid_open;
  if (!bc::bind(periodic_params, args, nargs, kwnames, a) || !bc::as_double(a[2], ask_open) ||
      !bc::as_double(a[3], bid_open) || !context_ok(a[0], "ctx") || !bar_ok(a[1], "last_bar"))
    return fail(periodic_args);
  // None passes the type check; refuse it at the first field the decision
  // reads, before anything is read.
  if (a[1] == Py_None) {
    bc::none_has_no_attribute("bid_high");
    return fail(periodic_range);
  }
  if (a[0] == Py_None) {
    bc::none_has_no_attribute("parameters_instance");
    return fail(periodic_in_price);
  }
  return decide(reinterpret_cast<ContextObject*>(a[0]), reinterpret_cast<const BarObject*>(a[1]), ask_open);
}

// ---------------------------------------------------------------- module

// Each doc string opens with the function's signature line ("name(params)",
// then "--" and an empty line), which the interpreter serves as
// __text_signature__ and leaves out of __doc__; init's has nothing after it,
// so its __doc__ is None.
const char init_doc[] = "init(ctx)\n--\n\n";

const char on_new_bar_doc[] =
    "on_new_bar(ctx, bar)\n--\n\n"
    "[summary]\n"
    "        In this function ,you can collect data by bars and do something.\n"
    "    Arguments:\n"
    "        ctx {[type]} -- [description]\n"
    "        bar {[type]} -- [description]\n"
    "    ";

const char on_new_bar_periodically_doc[] =
    "on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)\n--\n\n"
    "[summary]\n"
    "        在这个函数中，你可以根据上一个周期的数据以及当前周期开始的数据来判断你是否需要进行交易\n"
    "\n"
    "        如果交易，按照下面的方式返回一个Trade即可\n"
    "        如果不交易，那么返回None\n"
    "\n"
    "\n"
    "    Arguments:\n"
    "        ctx {[type]} -- [description]\n"
    "        last_bar {[type]} -- [description]\n"
    "        current_bar {[type]} -- [description]\n"
    "    \n"
    "    Returns:\n"
    "        [type] -- [description]\n"
    "    ";

template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef module_functions[] = {
    {"init", fastcall<init>(), METH_FASTCALL | METH_KEYWORDS, init_doc},
    {"on_new_bar", fastcall<on_new_bar>(), METH_FASTCALL | METH_KEYWORDS, on_new_bar_doc},
    {"on_new_bar_periodically", fastcall<on_new_bar_periodically>(), METH_FASTCALL | METH_KEYWORDS,
     on_new_bar_periodically_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool set(bc::Global& slot, PyObject* stolen) { return slot.reset_checked(stolen); }

// Names, texts and parameter triples, made once.
bool prepare_constants() {
  if (!set(g_parameter_name, PyUnicode_InternFromString("Parameter")) ||
      !set(g_instrument, PyUnicode_InternFromString("EURUSD")) ||
      !set(g_str_name, PyUnicode_FromString("趋势策略-做多")) ||
      !set(g_frequency, PyUnicode_InternFromString("1D")) ||
      !set(g_entry_type_kwnames, Py_BuildValue("(N)", PyUnicode_InternFromString("entry_type"))))
    return false;
  for (Declaration* d : g_declarations)
    if (!set(d->name, PyUnicode_InternFromString(d->key))) return false;
  Ref quantity_upper = Ref::steal(PyLong_FromString("9999999999999", nullptr, 10));
  if (!quantity_upper ||
      !set(g_k.triple, Py_BuildValue("(iid)", 2, 0, 0.131)) ||
      !set(g_t.triple, Py_BuildValue("(did)", 0.1, 0, 0.007)) ||
      !set(g_s.triple, Py_BuildValue("(did)", 0.1, 0, 0.005)) ||
      !set(g_quantity.triple, Py_BuildValue("(Oii)", quantity_upper.get(), 0, 1)))
    return false;
  for (EnumCache* c : {&g_direction, &g_order_type})
    if (!set(c->class_name_obj, PyUnicode_InternFromString(c->class_name)) ||
        !set(c->member_name_obj, PyUnicode_InternFromString(c->member_name)) ||
        !set(c->fallback, PyLong_FromLong(c->fallback_value)))
      return false;
  return true;
}

bool bind_type(bc::Global& slot, const char* module_name, const char* class_name, size_t size,
               bc::Instances use, bc::Fields fields = {}) {
  return set(slot, reinterpret_cast<PyObject*>(bc::import_type(module_name, class_name, size, use, fields)));
}

int exec_module(PyObject* module) {
  if (!prepare_constants() || !bc::import_numpy()) return -1;
  // A Trade is only made by calling the type; contexts and bars are read
  // and written in place.
  if (!bind_type(g_trade_type, "trade.trade", "Trade", sizeof(bc::TradeObject), bc::Instances::called) ||
      !bind_type(g_context_type, "runner.context", "Context", sizeof(ContextObject), bc::Instances::read_in_place,
                 bc::kContextFields) ||
      !bind_type(g_bar_type, "quotation.bar", "Bar", sizeof(BarObject), bc::Instances::read_in_place,
                 bc::kBarFields))
    return -1;
  for (EnumCache* c : {&g_direction, &g_order_type}) {
    c->state = EnumCache::State::not_looked_up;
    c->cls.reset();
  }
  PyObject* parameter = bc::from_import("runner", g_parameter_name.get());
  if (!parameter || !bc::add_object(module, "Parameter", parameter)) return -1;
  return PyModule_AddFunctions(module, module_functions);
}

}  // namespace

BC_DEFINE_MODULE(PyInit_steady_climb, g_module, exec_module)
