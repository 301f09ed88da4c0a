// runner._engine (reference host): the bar-by-bar engine and its broker.
//
// One object, Broker, holds the whole state of a run: the strategy's context
// and entry points, the period being built, the orders and positions, the
// money and the equity of every bar. The strategy sees it as ctx.broker
// (position, cash, equity, order_count, trade_count, orders, open_trades,
// closed_trades, submit, cancel, close, modify, oco); runner.engine drives it
// through the underscored methods.
//
// Within a bar: (1) at a period's first bar the periodic call and the order
// it returns, (2) the working orders and open positions matched against the
// bar, (3) on_new_bar. No Python code runs while (2) goes on: the objects a
// Trade field held before are released after the matching, when the state
// is whole again.
#include <barcore/barcore.hpp>
#include <barcore/layout/bar.hpp>
#include <barcore/layout/context.hpp>
#include <barcore/layout/trade.hpp>
#include <barcore/types.hpp>

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../trade/extras.hpp"

namespace {

using bc::BarObject;
using bc::Ref;
using bc::TradeObject;

bc::ModuleInfo g_module{"runner._engine", "_engine", "runner/_engine"};

bc::Global g_broker_type;
bc::Global g_bar_type;
bc::Global g_trade_type;
bc::Global g_context_type;
bc::Global g_run_error;

constexpr int kFields = 11;  // Bar's fields, in their declared order
enum Col { END, START, ASK_OPEN, ASK_CLOSE, ASK_LOW, ASK_HIGH, BID_OPEN, BID_CLOSE, BID_LOW, BID_HIGH, VOLUME };

constexpr int32_t kLimit = 0, kMarket = 1, kStop = 2, kStopLimit = 3;
using bc_host::kGtc, bc_host::kPeriod, bc_host::kIoc, bc_host::kUntil;  // TimeInForce
using bc_host::TradeExtras;

// The host Trade's own order properties (none under a host whose trade.trade
// lacks them: every order then has the defaults).
const bc_host::TradeExtrasApi* g_extras = nullptr;
const TradeExtras kNoExtras{};

const TradeExtras& extras_of(PyObject* trade) {
  const TradeExtras* x = g_extras ? g_extras->find(trade) : nullptr;
  return x ? *x : kNoExtras;
}
constexpr uint32_t kEntried = 1, kExited = 2, kCancelled = 3;

enum Status : uint8_t { WORKING, OPEN, CLOSED, EXPIRED, SKIPPED, CANCELLED, REFUSED, NSTATUS };
const char* const kStatusNames[NSTATUS] = {"working", "open", "closed", "expired", "skipped", "cancelled", "refused"};
enum Reason : uint8_t { NO_REASON, BY_STOP, BY_TARGET, END_OF_DATA, BY_CLOSE, BY_MARGIN_CALL, NREASON };
const char* const kReasonNames[NREASON] = {nullptr, "stop", "target", "end of data", "close", "margin call"};
enum Kind : uint8_t { EV_ORDER, EV_FILL, EV_EXIT, EV_CANCEL, EV_EXPIRE, EV_REFUSE, EV_MODIFY, EV_TRAIL, EV_TRIGGER,
                      EV_SPLIT, EV_MARGIN_CALL, NKIND };
const char* const kKindNames[NKIND] = {"order", "fill", "exit", "cancel", "expire", "refuse", "modify", "trail",
                                       "trigger", "split", "margin call"};
const char* const kTypeNames[] = {"Limit", "Market", "Stop", "StopLimit"};  // by OrderType value

const double kNaN = std::nan("");

// One order as the broker keeps it: what was asked, copied at submission
// (a strategy may change its Trade afterwards; the order stays), and what
// became of it.
struct Order {
  PyObject* trade = nullptr;  // owned
  int32_t id = 0, quantity = 0, direction = 1, type = kMarket;
  double submitted = kNaN, entry = 0, stop = 0, target = 0;
  uint8_t status = WORKING, reason = NO_REASON;
  bool periodic = false;  // good for its period only
  bool gap = false;       // the fill bar's open counts as after the fill
  bool closing = false;   // close() asked: a market exit from bar close_from on
  int64_t from = 0, close_from = 0;
  int64_t fill_index = -1, exit_index = -1;
  double fill_time = kNaN, fill_price = kNaN, exit_time = kNaN, exit_price = kNaN, expired_at = kNaN;
  double entry_commission = 0, commission = 0, gross_price = kNaN, net_money = kNaN;
  // The order types beyond the three entries and a fixed bracket.
  double limit = 0;          // StopLimit: the limit it works at once triggered
  double trail = 0;          // a trailing stop's distance (0: none)
  double good_until = kNaN;  // tif UNTIL: expires at the first bar starting at or after it
  int32_t oco = 0;           // the id of its one-cancels-other partner (0: none)
  int32_t parent = 0;        // the id of the trade a partial close split it off (0: none)
  int32_t modifications = 0, trail_moves = 0;
  bool ioc = false;          // cancelled when its first bar does not fill it
  bool triggered = false;    // StopLimit: the stop has triggered
  // What its events show, whenever they are taken: the order as placed (modify,
  // a trailing stop and a partial close change the fields above), and the
  // commission of its fill as filled.
  double placed_entry = 0, placed_stop = 0, placed_target = 0, fill_commission = 0;
  int32_t placed_quantity = 0;
  double swap = 0;            // the financing charged while open (runner.Instrument's swap)
  bool margin_call = false;   // its close() is the margin call's: exits as "margin call"
};

struct Event {
  uint8_t kind;
  double time;
  int32_t order;     // index into orders, -1 for none
  PyObject* note;    // owned str or nullptr
  double level = kNaN;  // trail: the new stop; trigger: the stop level
};

// The Bar's columns of one fed chunk, held for the length of the feed.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

struct BrokerObject {
  PyObject_HEAD
  // The run: the context, the strategy's entry points, the instrument it trades.
  PyObject* ctx;
  PyObject* on_bar;
  PyObject* periodic;
  PyObject* instrument;
  PyObject* spare;        // a Bar nobody kept, written again for the next bar
  PyObject* failure;      // the message the run stopped with (str) or nullptr
  PyObject* pending;      // a refusal raised inside a strategy call (str) or nullptr
  PyObject* guard;        // the host's check of each order before it is placed (_set_guard), or nullptr
  // Settings.
  double rate;
  double leverage;        // inf: no limit
  bool periodic_while_open, submit_while_open, record_refusals;
  bool configured, running, finished;
  // Money.
  double cash, equity_now;
  bool halted;
  double halted_at;
  // Where the bars stand.
  int64_t n;              // bars applied
  double last[kFields];   // the last bar applied
  int64_t day;            // its period
  double agg[kFields];    // the period's aggregate bar so far
  int64_t periodic_calls;
  bool period_closed;     // the period's periodic call was made ahead of its first bar (_close_period)
  const char* call;       // the strategy call under way, or nullptr
  std::vector<double>* equity;  // of each bar since the last _take_equity (of every bar when never taken)
  // The orders since the last _take_closed (of the whole run when never taken),
  // and the lists into them. `open` and `closed` hold exactly the open and the
  // closed orders; `working` may also hold orders cancelled since the last
  // match, which the next one walks out (a cancel costs no search).
  std::vector<Order>* orders;
  std::vector<int32_t>* working;
  std::vector<int32_t>* open;
  std::vector<int32_t>* closed;
  int64_t next_id;        // the id of the next order placed
  int64_t net;            // the signed net quantity of the open orders
  int64_t working_count;  // the orders working
  int64_t closing_count;  // the open orders being closed (close())
  int busy;               // a broker call that runs Python (a repr, an __eq__) is under way
  std::vector<Event>* events;
  std::vector<PyObject*>* graveyard;  // released at the next safe point
  std::unordered_map<PyObject*, int32_t>* by_trade;
  // The instrument (runner.Instrument): what one unit of quantity stands for, the
  // price increment of the order levels, the margin as fractions of a position's
  // value, the financing a session day held, the commission model of a leg.
  double lot;             // 1: money = price x quantity
  double tick;            // 0: any level
  double margin;          // 0: no initial margin (leverage alone)
  double maintenance;     // 0: no margin call
  double swap_long, swap_short;         // money a unit a session day held
  double per_unit, per_order, minimum;  // commission beside rate x price x quantity x lot
  PyObject* commission_fn;  // a callable (trade, price, quantity) -> money, or nullptr
  int64_t swap_day;       // the session day of the last bar (swaps only)
  int64_t margin_calls;
  double swaps;           // the financing charged (a credit below 0)
  int matching;           // a bar is being matched: a commission callable runs, broker calls are refused
  // What the strategy reads most, as objects held here: the interpreter reads
  // a read-only object member straight from the instance (no call, no new
  // object). sync_views makes them the state's values before each strategy
  // call and when a broker or driver call returns.
  PyObject* position_view;     // int: net
  PyObject* cash_view;         // float: cash
  PyObject* equity_view;       // float: equity_now
  PyObject* order_count_view;  // int: working_count
  PyObject* trade_count_view;  // int: open->size()
};

BrokerObject* as_broker(PyObject* o) { return reinterpret_cast<BrokerObject*>(o); }
TradeObject* as_trade(PyObject* o) { return reinterpret_cast<TradeObject*>(o); }

// ---------------------------------------------------------------- small helpers

// 'YYYY-MM-DD HH:MM' in UTC, as runner.data.format_time.
std::string format_time(double seconds) {
  if (!std::isfinite(seconds)) return "?";
  const long long s = static_cast<long long>(std::floor(seconds + 0.5e-6));
  long long days = s / 86400, rem = s % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  // Civil date of a day count since 1970-01-01.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld", y, m, d, rem / 3600, rem % 3600 / 60);
  return text;
}

std::string when(BrokerObject* b) {
  if (b->n == 0) return "before the first bar";
  return "at " + format_time(b->last[START]) + " UTC";
}

// datetime in UTC of epoch seconds, as datetime.fromtimestamp(seconds, UTC).
PyObject* utc_datetime(double seconds) {
  Ref value = Ref::steal(PyFloat_FromDouble(seconds));
  if (!value) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(2, value.get(), PyDateTime_TimeZone_UTC));
  if (!args) return nullptr;
  return PyDateTimeAPI->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), args.get(),
                                               nullptr);
}

// Stores `stolen` in a Trade's object field; the old object goes to the
// graveyard, released when no matching is under way.
bool put(BrokerObject* b, PyObject*& field, PyObject* stolen) {
  if (!stolen) return false;
  PyObject* old = std::exchange(field, stolen);
  b->graveyard->push_back(old);
  return true;
}

void bury(BrokerObject* b) {
  std::vector<PyObject*> dead;
  dead.swap(*b->graveyard);
  for (PyObject* o : dead) Py_XDECREF(o);
}

std::string repr_double(double x) {
  char* r = PyOS_double_to_string(x, 'r', 0, 0, nullptr);
  if (!r) {
    PyErr_Clear();
    return "?";
  }
  std::string out = r;
  PyMem_Free(r);
  return out;
}


void add_event(BrokerObject* b, uint8_t kind, int32_t order, PyObject* note = nullptr, double level = kNaN) {
  b->events->push_back(Event{kind, b->n ? b->last[START] : kNaN, order, note, level});
}

// The one message a run stops with: RunError, the strategy's own error as its cause.
void raise_run_error(PyObject* message, PyObject* cause) {
  Ref exc = Ref::steal(PyObject_CallOneArg(g_run_error.get(), message));
  if (!exc) {
    Py_XDECREF(cause);
    return;
  }
  if (cause) {
    PyException_SetContext(exc.get(), Py_NewRef(cause));
    PyException_SetCause(exc.get(), cause);
  }
  PyErr_SetRaisedException(exc.release());
}

bool fail(BrokerObject* b, PyObject* message, PyObject* cause) {
  if (!b->failure) b->failure = Py_NewRef(message);
  raise_run_error(message, cause);
  return false;
}

// ---------------------------------------------------------------- the money

double mark(const Order& o, const double* bar, int close_or_open, double lot) {
  // A long is worth the bid, a short costs the ask to buy back.
  const double price = o.direction > 0 ? bar[close_or_open == 0 ? BID_CLOSE : BID_OPEN]
                                       : bar[close_or_open == 0 ? ASK_CLOSE : ASK_OPEN];
  return o.direction > 0 ? (price - o.fill_price) * o.quantity * lot : (o.fill_price - price) * o.quantity * lot;
}

double equity_at(BrokerObject* b, const double* bar, int close_or_open) {
  double e = b->cash;
  for (int32_t k : *b->open) e += mark((*b->orders)[k], bar, close_or_open, b->lot);
  return e;
}

// The commission of one leg of order k at `price`: the strategy's callable when
// the instrument has one (called with the order's Trade, the price and the
// quantity; what it returns is the money), else max(minimum, rate x price x
// quantity x lot + per_unit x quantity + per_order). Called before the leg
// changes anything: a callable that fails leaves the order as it was and stops
// the run. While it runs the broker refuses every call (b->matching).
bool leg_commission(BrokerObject* b, int32_t k, double price, double& out) {
  const Order& o = (*b->orders)[k];
  if (!b->commission_fn) {
    const double c = b->rate * price * o.quantity * b->lot + b->per_unit * o.quantity + b->per_order;
    out = c < b->minimum ? b->minimum : c;
    return true;
  }
  Ref fn = Ref::borrow(b->commission_fn), trade = Ref::borrow(o.trade);
  Ref p = Ref::steal(PyFloat_FromDouble(price)), q = Ref::steal(PyLong_FromLong(o.quantity));
  if (!p || !q) return false;
  PyObject* args[] = {nullptr, trade.get(), p.get(), q.get()};
  Ref money = Ref::steal(PyObject_Vectorcall(fn.get(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  double value = kNaN;
  if (money && !PyBool_Check(money.get()) && (PyFloat_Check(money.get()) || PyLong_Check(money.get()))) {
    value = PyFloat_AsDouble(money.get());
    if (value == -1.0 && PyErr_Occurred()) money = Ref();
  }
  if (money && std::isfinite(value)) {
    out = value;
    return true;
  }
  PyObject* cause = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
  Ref shown = Ref::steal(cause ? PyObject_Str(cause) : PyObject_Repr(money.get()));
  Ref message = Ref::steal(
      !shown ? nullptr
      : cause ? PyUnicode_FromFormat("the commission callable failed %s: %s: %U", when(b).c_str(),
                                     Py_TYPE(cause)->tp_name, shown.get())
              : PyUnicode_FromFormat("the commission callable returned %s %U %s: it must return a finite number",
                                     Py_TYPE(money.get())->tp_name, shown.get(), when(b).c_str()));
  if (!message) {
    Py_XDECREF(cause);
    return false;
  }
  return fail(b, message.get(), cause);
}

int64_t position(BrokerObject* b) { return b->net; }

// Puts `value` in `view` unless the object there has it already (a float to
// the bit: -0.0 is not 0.0).
bool sync_float(PyObject*& view, double value) {
  if (view) {
    const double held = PyFloat_AS_DOUBLE(view);
    if (std::memcmp(&held, &value, sizeof value) == 0) return true;
  }
  PyObject* fresh = PyFloat_FromDouble(value);
  if (!fresh) return false;
  Py_XSETREF(view, fresh);
  return true;
}

bool sync_int(PyObject*& view, int64_t value) {
  if (view) {
    int overflow;
    if (PyLong_AsLongLongAndOverflow(view, &overflow) == value && !overflow) return true;
  }
  PyObject* fresh = PyLong_FromLongLong(value);
  if (!fresh) return false;
  Py_XSETREF(view, fresh);
  return true;
}

// The views made the state's values; false (MemoryError set) when one could
// not be made.
bool sync_views(BrokerObject* b) {
  return sync_int(b->position_view, position(b)) && sync_float(b->cash_view, b->cash) &&
         sync_float(b->equity_view, b->equity_now) && sync_int(b->order_count_view, b->working_count) &&
         sync_int(b->trade_count_view, static_cast<int64_t>(b->open->size()));
}

// The views synced as a call returns: `ok` false when they could not be;
// a call that failed keeps its own exception.
void sync_on_return(BrokerObject* b, bool& ok) {
  if (ok) {
    ok = sync_views(b);
    return;
  }
  PyObject* exc = PyErr_GetRaisedException();
  if (!sync_views(b)) PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// Capacity for `more` further items, grown geometrically: a walk that reserves
// ahead of what it appends cannot fail half-way, and reserving every bar stays
// amortised constant.
template <class T>
void room(std::vector<T>& v, size_t more) {
  const size_t need = v.size() + more;
  if (v.capacity() < need) v.reserve(std::max(need, 2 * v.capacity()));
}

// Room for a walk over `orders` orders, each at most a trigger, a fill, an exit
// and a trailing move (or a cancel): their events, list entries and the objects
// their Trades let go.
void room_for(BrokerObject* b, size_t orders) {
  room(*b->events, 4 * orders);  // a trigger, a fill, an exit, a trailing move
  room(*b->open, orders);
  room(*b->closed, orders);
  room(*b->graveyard, 2 * orders);
}

// Ends order k without a fill (expired, skipped, cancelled, refused). The
// caller takes it out of `working` (a cancel leaves it for the next walk).
void drop(BrokerObject* b, int32_t k, uint8_t status, uint8_t kind, PyObject* note) {
  Order& o = (*b->orders)[k];
  if (o.status == WORKING) b->working_count -= 1;
  o.status = status;
  as_trade(o.trade)->state = kCancelled;
  add_event(b, kind, k, note);
}

// Fills working order k (the caller takes it out of `working`).
bool fill(BrokerObject* b, int32_t k, double price, bool gap, int64_t index, const double* bar) {
  double entry_commission;
  if (!leg_commission(b, k, price, entry_commission)) return false;
  Order& o = (*b->orders)[k];
  b->working_count -= 1;
  b->net += static_cast<int64_t>(o.direction) * o.quantity;
  o.status = OPEN;
  o.gap = gap;
  o.fill_index = index;
  o.fill_time = bar[START];
  o.fill_price = price;
  o.entry_commission = entry_commission;
  o.commission = o.entry_commission;
  o.fill_commission = o.entry_commission;
  b->cash -= o.entry_commission;
  b->open->push_back(k);
  TradeObject* t = as_trade(o.trade);
  t->commission = o.entry_commission;
  t->state = kEntried;
  add_event(b, EV_FILL, k);
  return put(b, t->entry_datetime, utc_datetime(bar[START]));
}

// Exits open order k (the caller takes it out of `open`).
bool exit_at(BrokerObject* b, int32_t k, double price, uint8_t reason, int64_t index, const double* bar) {
  double exit_commission;
  if (!leg_commission(b, k, price, exit_commission)) return false;
  Order& o = (*b->orders)[k];
  b->net -= static_cast<int64_t>(o.direction) * o.quantity;
  if (o.closing) b->closing_count -= 1;
  o.status = CLOSED;
  o.reason = reason;
  o.exit_index = index;
  o.exit_time = bar[START];
  o.exit_price = price;
  o.gross_price = o.direction > 0 ? price - o.fill_price : o.fill_price - price;
  const double gross_money = o.gross_price * o.quantity * b->lot;
  o.commission = o.entry_commission + exit_commission;
  o.net_money = o.swap == 0 ? gross_money - o.commission : gross_money - o.commission - o.swap;
  b->cash += gross_money - exit_commission;
  b->closed->push_back(k);
  TradeObject* t = as_trade(o.trade);
  t->exit_price = price;
  t->exit_type = reason == BY_STOP ? kStop : reason == BY_TARGET ? kLimit : kMarket;
  t->commission = o.commission;
  t->profit = o.net_money;
  t->state = kExited;
  add_event(b, EV_EXIT, k);
  return put(b, t->exit_datetime, utc_datetime(bar[START]));
}

// The bracket of open order k against the bar: the stop first when the bar
// reaches both; at the open when the position was open then and the bar
// opens beyond the level.
bool bracket(BrokerObject* b, int32_t k, int64_t index, const double* bar, bool open_at_open) {
  const Order& o = (*b->orders)[k];
  const double s = o.stop, t = o.target;
  if (o.direction > 0) {
    const double open = bar[BID_OPEN];
    if (s != 0 && bar[BID_LOW] <= s) return exit_at(b, k, open_at_open && open <= s ? open : s, BY_STOP, index, bar);
    if (t != 0 && bar[BID_HIGH] >= t) return exit_at(b, k, open_at_open && open >= t ? open : t, BY_TARGET, index, bar);
  } else {
    const double open = bar[ASK_OPEN];
    if (s != 0 && bar[ASK_HIGH] >= s) return exit_at(b, k, open_at_open && open >= s ? open : s, BY_STOP, index, bar);
    if (t != 0 && bar[ASK_LOW] <= t) return exit_at(b, k, open_at_open && open <= t ? open : t, BY_TARGET, index, bar);
  }
  return true;
}

// A buy limit at `e` (or a sell one, `buy` false) against the whole bar.
bool limit_reached(bool buy, double e, const double* bar, double& price, bool& gap) {
  const double open = bar[buy ? ASK_OPEN : BID_OPEN];
  if (buy ? !(bar[ASK_LOW] <= e) : !(bar[BID_HIGH] >= e)) return false;
  gap = buy ? open <= e : open >= e;
  price = gap ? open : e;
  return true;
}

// A StopLimit order k on the bar: the stop (entry) triggers as a Stop would,
// then it is a Limit at its limit. Triggered at the open (the bar opens at or
// beyond the stop), the whole bar follows the trigger: the Limit rules on the
// bar. Triggered inside the bar, the price stood at the stop: it fills there
// when the limit takes that price (a buy's limit at or above the stop), else
// not on this bar (where the bar went beyond the limit may lie before the
// trigger); from the next bar on it is a plain Limit.
bool stop_limit(BrokerObject* b, int32_t k, const double* bar, double& price, bool& gap) {
  Order& o = (*b->orders)[k];
  const bool buy = o.direction > 0;
  if (o.triggered) return limit_reached(buy, o.limit, bar, price, gap);
  const double e = o.entry, open = bar[buy ? ASK_OPEN : BID_OPEN];
  if (buy ? !(bar[ASK_HIGH] >= e) : !(bar[BID_LOW] <= e)) return false;
  o.triggered = true;
  add_event(b, EV_TRIGGER, k, nullptr, e);
  if (buy ? open >= e : open <= e) return limit_reached(buy, o.limit, bar, price, gap);
  if (buy ? e > o.limit : e < o.limit) return false;
  price = e;
  gap = false;
  return true;
}

// Whether working order k fills on the bar, and at what price.
bool reaches(const Order& o, const double* bar, double& price, bool& gap) {
  const bool buy = o.direction > 0;
  const double open = bar[buy ? ASK_OPEN : BID_OPEN];
  if (o.type == kMarket) {
    price = open;
    gap = true;
    return true;
  }
  const double e = o.entry;
  // A buy stop and a sell limit wait for the price to rise to the level,
  // a buy limit and a sell stop for it to fall.
  const bool rising = (o.type == kStop) == buy;
  if (rising) {
    if (!(bar[buy ? ASK_HIGH : BID_HIGH] >= e)) return false;
    gap = open >= e;
  } else {
    if (!(bar[buy ? ASK_LOW : BID_LOW] <= e)) return false;
    gap = open <= e;
  }
  price = gap ? open : e;
  return true;
}

// A trailing stop after the bar was matched: the stop of open order k moves
// to the bar's close less the distance (a long's bid close; a short's ask
// close plus it), never back. Only from the close: a bar never both moves the
// stop and hits the moved stop.
void trail_stop(BrokerObject* b, int32_t k, const double* bar) {
  Order& o = (*b->orders)[k];
  const double s = o.direction > 0 ? bar[BID_CLOSE] - o.trail : bar[ASK_CLOSE] + o.trail;
  if (o.direction > 0 ? !(s > o.stop) : !(o.stop == 0 || s < o.stop)) return;
  if (o.direction > 0 && !(s > 0)) return;  // no stop at or below 0
  o.stop = s;
  o.trail_moves += 1;
  as_trade(o.trade)->stopLossPrice = s;
  add_event(b, EV_TRAIL, k, nullptr, s);
}

// The index of the order of id `id`: the orders are in id order.
int32_t order_index(BrokerObject* b, int32_t id) {
  const std::vector<Order>& orders = *b->orders;
  auto it = std::lower_bound(orders.begin(), orders.end(), id, [](const Order& o, int32_t v) { return o.id < v; });
  return it != orders.end() && it->id == id ? static_cast<int32_t>(it - orders.begin()) : -1;
}

// Order k filled: its one-cancels-other partner, still working, is cancelled.
bool cancel_partner(BrokerObject* b, int32_t k) {
  const Order& o = (*b->orders)[k];
  const int32_t p = order_index(b, o.oco);
  if (p < 0 || (*b->orders)[p].status != WORKING) return true;
  PyObject* note = PyUnicode_FromFormat("oco: order %d filled", o.id);
  if (!note) return false;
  drop(b, p, CANCELLED, EV_CANCEL, note);
  return true;
}

// The margin rule: a fill that takes the net position beyond `leverage`
// times the equity (the open positions marked at the bar's open) is refused.
bool beyond_leverage(BrokerObject* b, const Order& o, double price, const double* bar) {
  if (!std::isfinite(b->leverage)) return false;
  const int64_t before = position(b);
  const int64_t after = before + static_cast<int64_t>(o.direction) * o.quantity;
  if (std::llabs(after) <= std::llabs(before)) return false;
  const double exposure = static_cast<double>(std::llabs(after)) * price;
  return exposure > b->leverage * equity_at(b, bar, 1);
}

// The instrument's initial margin: a fill whose position after it needs more
// margin (margin x abs(net position) x fill price x lot) than the equity at the
// bar's open is refused; a fill that reduces the position never is.
bool beyond_margin(BrokerObject* b, const Order& o, double price, const double* bar) {
  if (b->margin == 0) return false;
  const int64_t before = position(b);
  const int64_t after = before + static_cast<int64_t>(o.direction) * o.quantity;
  if (std::llabs(after) <= std::llabs(before)) return false;
  return b->margin * (static_cast<double>(std::llabs(after)) * price * b->lot) > equity_at(b, bar, 1);
}

// The maintenance margin at a bar's close: when the equity `e` is below
// maintenance x abs(net position) x its closing price (the bid for a long, the
// ask for a short) x lot, every open trade not being closed yet is closed at the
// next bar's open, its exit reason "margin call". False with an error set.
bool margin_check(BrokerObject* b, double e, const double* bar) {
  const int64_t net = position(b);
  if (b->maintenance == 0 || net == 0) return true;
  const double value = static_cast<double>(std::llabs(net)) * bar[net > 0 ? BID_CLOSE : ASK_CLOSE] * b->lot;
  const double needed = b->maintenance * value;
  if (!(e < needed)) return true;
  bool any = false;
  for (int32_t k : *b->open) {
    Order& o = (*b->orders)[k];
    if (o.closing) continue;
    o.closing = true;
    o.margin_call = true;
    o.close_from = b->n;
    b->closing_count += 1;
    any = true;
  }
  if (!any) return true;
  b->margin_calls += 1;
  PyObject* note = PyUnicode_FromFormat("margin call: the equity %s is below the maintenance margin %s",
                                        repr_double(e).c_str(), repr_double(needed).c_str());
  if (!note) return false;
  add_event(b, EV_MARGIN_CALL, -1, note);
  return true;
}

// The financing of the positions held across the session rollovers before bar
// `day`: swap_long or swap_short x quantity x the session days passed, charged to
// the cash at the first bar of the new session day, before it is matched.
void charge_swaps(BrokerObject* b, int64_t day) {
  const int64_t passed = day - b->swap_day;
  b->swap_day = day;
  if (passed <= 0) return;
  for (int32_t k : *b->open) {
    Order& o = (*b->orders)[k];
    const double s = (o.direction > 0 ? b->swap_long : b->swap_short) * o.quantity * static_cast<double>(passed);
    o.swap += s;
    b->cash -= s;
    b->swaps += s;
  }
}

// (2) of a bar: exits of the positions open at its open, then the working
// orders in the order they came, each filled one checked against the same bar.
// Each list is walked once and closed up behind the walk (what stays keeps its
// order), so a bar costs the orders working and open, however many of them
// fill or exit. Nothing here allocates but a Trade's datetime: room is made
// first, and a failed datetime stops the walk with the lists whole.
bool match(BrokerObject* b, int64_t index, const double* bar) {
  std::vector<int32_t>& open = *b->open;
  std::vector<int32_t>& working = *b->working;
  room_for(b, open.size() + working.size());
  std::vector<Order>& orders = *b->orders;
  bool ok = true;
  size_t kept = 0;
  for (size_t i = 0; i < open.size(); ++i) {
    const int32_t k = open[i];
    const Order& o = orders[k];
    if (ok) {
      if (o.closing && o.close_from <= index)
        ok = exit_at(b, k, bar[o.direction > 0 ? BID_OPEN : ASK_OPEN], o.margin_call ? BY_MARGIN_CALL : BY_CLOSE,
                     index, bar);
      else
        ok = bracket(b, k, index, bar, true);
      if (o.trail != 0 && o.status == OPEN) trail_stop(b, k, bar);
    }
    if (o.status == OPEN) open[kept++] = k;
  }
  open.resize(kept);
  kept = 0;
  for (size_t i = 0; i < working.size(); ++i) {
    const int32_t k = working[i];
    const Order& o = orders[k];
    double price;
    bool gap;
    if (ok && o.status == WORKING && o.from <= index && o.good_until <= bar[START]) {
      Order& ended = orders[k];
      ended.expired_at = ended.good_until;
      drop(b, k, EXPIRED, EV_EXPIRE, nullptr);
    } else if (ok && o.status == WORKING && o.from <= index &&
               (o.type == kStopLimit ? stop_limit(b, k, bar, price, gap) : reaches(o, bar, price, gap))) {
      const bool over_margin = !b->halted && beyond_margin(b, o, price, bar);
      if (b->halted || over_margin || beyond_leverage(b, o, price, bar)) {
        PyObject* note = b->halted ? PyUnicode_FromString("halted: the equity reached 0, no position opens")
                         : over_margin
                             ? PyUnicode_FromFormat("margin: the fill needs an initial margin of %s, above the "
                                                    "equity %s",
                                                    repr_double(b->margin * (static_cast<double>(std::llabs(
                                                        position(b) + static_cast<int64_t>(o.direction) * o.quantity)) *
                                                        price * b->lot)).c_str(),
                                                    repr_double(equity_at(b, bar, 1)).c_str())
                             : PyUnicode_FromFormat("margin: the fill would take the position beyond %s "
                                                    "times the equity",
                                                    repr_double(b->leverage).c_str());
        if (note)
          drop(b, k, REFUSED, EV_REFUSE, note);
        else
          ok = false;
      } else {
        ok = fill(b, k, price, gap, index, bar) && (o.oco == 0 || cancel_partner(b, k)) &&
             bracket(b, k, index, bar, gap);
        // An exit on the fill bar: the order is the last one opened.
        if (o.status == CLOSED) open.pop_back();
        else if (ok && o.trail != 0) trail_stop(b, k, bar);
      }
    } else if (ok && o.ioc && o.status == WORKING && o.from <= index) {
      PyObject* note = PyUnicode_FromString("ioc: not filled on its first bar");
      if (note)
        drop(b, k, CANCELLED, EV_CANCEL, note);
      else
        ok = false;
    }
    if (o.status == WORKING) working[kept++] = k;
  }
  working.resize(kept);
  return ok;
}

// While a bar is matched (a commission callable may run) the broker refuses
// every call that changes or reads its lists, and the driver's methods.
struct Matching {
  BrokerObject* b;
  explicit Matching(BrokerObject* broker) : b(broker) { b->matching += 1; }
  ~Matching() { b->matching -= 1; }
  Matching(const Matching&) = delete;
  Matching& operator=(const Matching&) = delete;
};

// The money as a number: a price times a quantity can overflow a double.
bool money_finite(BrokerObject* b, double equity) {
  if (std::isfinite(b->cash) && std::isfinite(equity)) return true;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "the run stopped %s: the money is no longer a finite number (cash %s, equity %s): a price times a quantity "
      "overflows",
      when(b).c_str(), repr_double(b->cash).c_str(), repr_double(equity).c_str()));
  return message && fail(b, message.get(), nullptr);
}

void expire_periodic(BrokerObject* b, double at) {
  std::vector<int32_t>& working = *b->working;
  room_for(b, working.size());
  size_t kept = 0;
  for (size_t i = 0; i < working.size(); ++i) {
    const int32_t k = working[i];
    Order& o = (*b->orders)[k];
    if (o.status == WORKING && o.periodic) {
      o.expired_at = at;
      drop(b, k, EXPIRED, EV_EXPIRE, nullptr);
    }
    if (o.status == WORKING) working[kept++] = k;
  }
  working.resize(kept);
}

// ---------------------------------------------------------------- placing orders

// The one-line message of a refused call. A RunError when refusals stop the
// run (inside a strategy call the run stops after it, whatever the strategy
// does with the error); else the message, for a refuse event.
PyObject* refusal(BrokerObject* b, const char* call, PyObject* order, const std::string& reason, bool with_repr) {
  Ref message;
  if (with_repr) {
    Ref repr = Ref::steal(PyObject_Repr(order));
    if (!repr) return nullptr;
    message = Ref::steal(PyUnicode_FromFormat("%s %s refused: %s, got %U", call, when(b).c_str(), reason.c_str(),
                                              repr.get()));
  } else {
    message = Ref::steal(PyUnicode_FromFormat("%s %s refused: %s", call, when(b).c_str(), reason.c_str()));
  }
  if (!message || b->record_refusals) return message.release();
  if (b->running && !b->failure) b->failure = Py_NewRef(message.get());
  if (b->call && !b->pending) b->pending = Py_NewRef(message.get());
  raise_run_error(message.get(), nullptr);
  return nullptr;
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return utf8;
}

// Which broker holds each Trade placed and not handed back (by the broker's
// release or _take_closed): a Trade is one order of one run.
std::unordered_map<PyObject*, BrokerObject*>& placed() {
  static auto* owners = new std::unordered_map<PyObject*, BrokerObject*>();
  return *owners;
}

void release_trade(BrokerObject* b, PyObject* trade) {
  auto& owners = placed();
  auto it = owners.find(trade);
  if (it != owners.end() && it->second == b) owners.erase(it);
}

const char* state_name(uint32_t state) {
  return state == kEntried ? "ENTRIED" : state == kExited ? "EXITED" : state == kCancelled ? "CANCELLED" : "unknown";
}

// A bracket (stop-loss s, target g; 0: none) on the wrong side of the
// reference prices `ref` and `ref2` (a StopLimit's stop and limit), or "".
std::string bracket_wrong(bool buy, double s, double g, double ref, double ref2, const char* what) {
  const double low = std::min(ref, ref2), high = std::max(ref, ref2);
  if (s != 0 && (buy ? s > low : s < high))
    return std::string(buy ? "its stop-loss lies above " : "its stop-loss lies below ") + what;
  if (g != 0 && (buy ? g < high : g > low))
    return std::string(buy ? "its target lies below " : "its target lies above ") + what;
  return "";
}

// An order level off the instrument's tick, as a refusal ("" when every level
// given, 0 meaning none, is a whole multiple of it to 1e-9 of a tick). Refused,
// not rounded: which way to round is the strategy's decision (a stop rounded
// away from the entry is a larger risk than it asked for).
std::string off_tick(BrokerObject* b, double entry, double stop, double target, double limit) {
  const double levels[] = {entry, stop, target, limit};
  const char* names[] = {"entry", "stop-loss", "target", "limit"};
  for (int i = 0; i < 4; ++i) {
    const double r = levels[i] / b->tick;
    if (levels[i] != 0 && std::fabs(r - std::nearbyint(r)) > 1e-9 * std::max(1.0, std::fabs(r)))
      return std::string("its ") + names[i] + " " + repr_double(levels[i]) + " is not a multiple of the tick " +
             repr_double(b->tick);
  }
  return "";
}

// What is wrong with `order` as a new order, or "" when nothing is. `at_open`:
// placed at the open of the bar under way (the periodic call's), so that a
// Market order's bracket is checked against that open.
std::string check_order(BrokerObject* b, PyObject* order, bool at_open, bool& error) {
  error = false;
  TradeObject* t = as_trade(order);
  if (t->instrument != b->instrument) {
    // Either side's __eq__ or __repr__ may run code that replaces the fields,
    // or places this very Trade: everything below is read after it.
    Ref theirs = Ref::borrow(t->instrument), mine_field = Ref::borrow(b->instrument);
    const int same = PyObject_RichCompareBool(theirs.get(), mine_field.get(), Py_EQ);
    if (same < 0) {
      error = true;
      return "";
    }
    if (!same) {
      Ref mine = Ref::steal(PyObject_Repr(mine_field.get()));
      if (!mine) {
        error = true;
        return "";
      }
      return std::string("its instrument is not the run's ") + PyUnicode_AsUTF8(mine.get());
    }
  }
  if (b->by_trade->count(order)) return "the Trade was submitted before (id " + std::to_string(t->id) + ")";
  auto owner = placed().find(order);
  if (owner != placed().end() && owner->second != b) return "the Trade is an order of another run";
  if (t->state != 0)
    return std::string("the Trade was placed before (its state is ") + state_name(t->state) + "): submit a new Trade";
  if (t->quantity < 1) return "its quantity must be at least 1";
  if (t->direction != 1 && t->direction != -1) return "its direction must be BUY or SELL";
  if (t->entry_type != kMarket && t->entry_type != kLimit && t->entry_type != kStop && t->entry_type != kStopLimit)
    return "its entry type must be Market, Limit, Stop or StopLimit";
  const double e = t->entryPrice, s = t->stopLossPrice, g = t->profitTargetPrice;
  const TradeExtras& x = extras_of(order);
  if (!std::isfinite(e) || !std::isfinite(s) || !std::isfinite(g) || !std::isfinite(x.limit) ||
      !std::isfinite(x.trail))
    return "its prices must be finite";
  if (b->tick > 0) {
    const std::string off = off_tick(b, t->entry_type != kMarket ? e : 0.0, s, g, x.limit);
    if (!off.empty()) return off;
  }
  if (t->entry_type != kMarket && e <= 0) return "a Limit or Stop entry at or below 0";
  if (s < 0 || g < 0) return "a stop-loss or target below 0 (0 means none)";
  if (t->entry_type == kStopLimit ? !(x.limit > 0) : x.limit != 0)
    return t->entry_type == kStopLimit ? "a StopLimit order needs a limit above 0" : "a limit price is for a StopLimit order only";
  if (x.trail < 0) return "a trailing distance below 0 (0 means none)";
  if (x.tif == kUntil && !std::isfinite(x.good_until)) return "its good-until time must be finite";
  if (x.tif != 0 && x.tif != kGtc && x.tif != kPeriod && x.tif != kIoc && x.tif != kUntil)
    return "its time in force must be None, GTC, PERIOD, IOC or a time";
  double ref = e;
  if (t->entry_type == kMarket) {
    // The price it is likely to fill at: the open it fills at (placed at the
    // open), else the last close.
    if (b->n == 0) return "";
    const bool buy = t->direction > 0;
    ref = at_open ? b->last[buy ? ASK_OPEN : BID_OPEN] : b->last[buy ? ASK_CLOSE : BID_CLOSE];
  }
  const bool buy = t->direction > 0;
  return bracket_wrong(buy, s, g, ref, t->entry_type == kStopLimit ? x.limit : ref, "the entry");
}

// Places `order` (checked) as a new row: working from bar `from` (good for
// its period when `periodic`), or ended at once (skipped, refused with
// `note`, stolen). False with an exception set.
bool place(BrokerObject* b, PyObject* order, bool periodic, int64_t from, uint8_t status, PyObject* note = nullptr) {
  Ref owned_note = Ref::steal(note);
  TradeObject* t = as_trade(order);
  if (b->next_id > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the run has placed 2147483647 orders, the most an order id counts");
    return false;
  }
  Order o;
  o.id = static_cast<int32_t>(b->next_id);
  o.quantity = t->quantity;
  o.direction = t->direction;
  o.type = t->entry_type;
  o.submitted = b->n ? b->last[START] : kNaN;
  o.entry = t->entryPrice;
  o.stop = t->stopLossPrice;
  o.target = t->profitTargetPrice;
  const TradeExtras& x = extras_of(order);
  o.periodic = x.tif == kPeriod || (periodic && x.tif == 0);
  o.from = from;
  o.status = status;
  o.limit = x.limit;
  o.trail = x.trail;
  o.ioc = x.tif == kIoc;
  o.placed_entry = o.entry;
  o.placed_stop = o.stop;
  o.placed_target = o.target;
  o.placed_quantity = o.quantity;
  if (x.tif == kUntil) o.good_until = x.good_until;
  const int32_t k = static_cast<int32_t>(b->orders->size());
  // Each step that can fail undoes the ones before it.
  placed().emplace(order, b);
  try {
    b->by_trade->emplace(order, k);
    try {
      b->orders->push_back(o);
    } catch (...) {
      b->by_trade->erase(order);
      throw;
    }
  } catch (...) {
    release_trade(b, order);
    throw;
  }
  (*b->orders)[k].trade = Py_NewRef(order);
  b->next_id += 1;
  t->id = o.id;
  t->commission_rate = b->rate;
  if (b->n && !put(b, t->submit_datetime, utc_datetime(b->last[START]))) return false;
  if (status == WORKING) {
    b->working_count += 1;
    b->working->push_back(k);
    add_event(b, EV_ORDER, k);
    return true;
  }
  if (status == SKIPPED) {
    owned_note = Ref::steal(PyUnicode_FromString(b->halted ? "skipped: the account is halted"
                                                           : "skipped: a position is open or an order works"));
    if (!owned_note) return false;
  }
  t->state = kCancelled;
  add_event(b, status == SKIPPED ? EV_CANCEL : EV_REFUSE, k, owned_note.release());
  return true;
}

// Whether a position is open for a new order's sake. A trade being closed
// does not count: its close took effect at the new order's first bar or
// before (a close asked in a call takes effect where an order submitted in
// the same call does), it exits at that bar's open, and the open trades are
// matched before the working orders. So a close followed by an entry the
// other way reverses the position where the while-open settings skip
// orders, and the entry's margin is reckoned on the position after the exit.
bool position_stays(BrokerObject* b) { return static_cast<int64_t>(b->open->size()) > b->closing_count; }

// Checks and places an order from `call`: 1 placed (or skipped), 0 refused
// and recorded, -1 error (a refusal that stops the run included). `periodic`:
// the periodic call's returned order, good for its period; `at_open` as for
// check_order.
int submit_order(BrokerObject* b, const char* call, PyObject* order, bool periodic, bool at_open, int64_t from,
                 bool while_open) {
  if (!PyObject_TypeCheck(order, reinterpret_cast<PyTypeObject*>(g_trade_type.get()))) {
    const std::string reason = (periodic ? "expected a Trade or None, got " : "expected a Trade, got ") + type_name(order);
    PyObject* note = refusal(b, call, order, reason, false);
    if (!note) return -1;
    add_event(b, EV_REFUSE, -1, note);
    return 0;
  }
  bool error;
  const std::string wrong = check_order(b, order, at_open, error);
  if (error) return -1;
  if (wrong.empty() && b->guard) {
    // The host's own check (the live runner's risk limits): a str it gives refuses
    // the order with that reason, recorded whatever the refusals setting. It is told
    // whether the order works from this bar's open (the periodic call's) or the next bar.
    Ref guard = Ref::borrow(b->guard);
    Ref said = Ref::steal(PyObject_CallFunctionObjArgs(guard.get(), order, at_open ? Py_True : Py_False, nullptr));
    if (!said) return -1;
    if (said.get() != Py_None) {
      Ref text = Ref::steal(PyObject_Str(said.get()));
      if (!text) return -1;
      PyObject* note = PyUnicode_FromFormat("%s %s refused: %U", call, when(b).c_str(), text.get());
      if (!note) return -1;
      return place(b, order, periodic, from, REFUSED, note) ? 0 : -1;
    }
  }
  if (wrong.empty()) {
    const bool busy = b->working_count > 0 || position_stays(b);
    return place(b, order, periodic, from, b->halted || (busy && !while_open) ? SKIPPED : WORKING) ? 1 : -1;
  }
  PyObject* note = refusal(b, call, order, wrong, true);
  if (!note) return -1;
  Ref keep = Ref::steal(note);
  // A Trade placed before (here, or while the refusal's repr ran) keeps its
  // row; one of another run, or handed back, is no order of this run.
  auto it = b->by_trade->find(order);
  if (it != b->by_trade->end()) {
    add_event(b, EV_REFUSE, it->second, keep.release());
    return 0;
  }
  auto owner = placed().find(order);
  if ((owner != placed().end() && owner->second != b) || as_trade(order)->state != 0) {
    add_event(b, EV_REFUSE, -1, keep.release());
    return 0;
  }
  return place(b, order, periodic, from, REFUSED, keep.release()) ? 0 : -1;
}

// ---------------------------------------------------------------- the loop

bool call_failed(BrokerObject* b, const char* what) {
  // A refusal raised inside the call stops the run whatever the strategy
  // did with it.
  if (b->pending) {
    PyObject* cause = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
    Ref message = Ref::steal(std::exchange(b->pending, nullptr));
    if (cause && PyErr_GivenExceptionMatches(cause, g_run_error.get())) {
      Py_DECREF(cause);
      cause = nullptr;
    }
    return fail(b, message.get(), cause);
  }
  // Ctrl-C (KeyboardInterrupt) goes as it is; anything else the strategy raised,
  // SystemExit and GeneratorExit included, stops the run as its failure.
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyObject* exc = PyErr_GetRaisedException();
    Ref note = Ref::steal(PyUnicode_FromFormat("the run stopped %s: %s", when(b).c_str(), Py_TYPE(exc)->tp_name));
    if (note && !b->failure) b->failure = note.release();
    PyErr_SetRaisedException(exc);
    return false;
  }
  PyObject* exc = PyErr_GetRaisedException();
  if (PyErr_GivenExceptionMatches(exc, g_run_error.get())) {
    // Ours, from a broker call the strategy let through.
    Ref message = Ref::steal(PyObject_Str(exc));
    if (message && !b->failure) b->failure = message.release();
    PyErr_SetRaisedException(exc);
    return false;
  }
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  Ref detail = Ref::steal(PyObject_Str(exc));
  if (!name || !detail) {
    Py_DECREF(exc);
    return false;
  }
  // An exception without text (GeneratorExit, sys.exit()) is named alone.
  Ref message = Ref::steal(PyUnicode_GetLength(detail.get()) > 0
                               ? PyUnicode_FromFormat("strategy %s failed %s: %U: %U", what, when(b).c_str(),
                                                      name.get(), detail.get())
                               : PyUnicode_FromFormat("strategy %s failed %s: %U", what, when(b).c_str(), name.get()));
  if (!message) {
    Py_DECREF(exc);
    return false;
  }
  return fail(b, message.get(), exc);
}

// A Bar of the 11 values: the spare one when nobody kept it, else a new one.
PyObject* make_bar(BrokerObject* b, const double* v) {
  PyObject* bar = std::exchange(b->spare, nullptr);
  if (!bar) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_bar_type.get());
    bar = type->tp_alloc(type, 0);
    if (!bar) return nullptr;
  }
  std::memcpy(&reinterpret_cast<BarObject*>(bar)->end, v, sizeof(double) * kFields);
  return bar;
}

void recycle(BrokerObject* b, PyObject* bar) {
  if (Py_REFCNT(bar) == 1 && !b->spare)
    b->spare = bar;
  else
    Py_DECREF(bar);
}

bool periodic_call(BrokerObject* b, PyObject* ctx, PyObject* periodic, int64_t index, const double* v) {
  expire_periodic(b, b->agg[END]);
  bury(b);
  if (!sync_views(b)) return false;
  PyObject* last_bar = make_bar(b, b->agg);
  if (!last_bar) return false;
  Ref ask = Ref::steal(PyFloat_FromDouble(v[ASK_OPEN]));
  Ref bid = Ref::steal(PyFloat_FromDouble(v[BID_OPEN]));
  if (!ask || !bid) {
    Py_DECREF(last_bar);
    return false;
  }
  PyObject* args[] = {nullptr, ctx, last_bar, ask.get(), bid.get()};
  b->call = "on_new_bar_periodically";
  b->periodic_calls += 1;
  Ref order = Ref::steal(PyObject_Vectorcall(periodic, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  b->call = nullptr;
  recycle(b, last_bar);
  if (!order || b->pending) return call_failed(b, "on_new_bar_periodically");
  if (order.get() == Py_None) return true;
  return submit_order(b, "order from on_new_bar_periodically", order.get(), true, true, index,
                      b->periodic_while_open) >= 0;
}

void start_period(BrokerObject* b, const double* v) { std::memcpy(b->agg, v, sizeof b->agg); }

void grow_period(BrokerObject* b, const double* v) {
  double* a = b->agg;
  a[END] = v[END];
  a[ASK_CLOSE] = v[ASK_CLOSE];
  a[BID_CLOSE] = v[BID_CLOSE];
  if (v[ASK_HIGH] > a[ASK_HIGH]) a[ASK_HIGH] = v[ASK_HIGH];
  if (v[ASK_LOW] < a[ASK_LOW]) a[ASK_LOW] = v[ASK_LOW];
  if (v[BID_HIGH] > a[BID_HIGH]) a[BID_HIGH] = v[BID_HIGH];
  if (v[BID_LOW] < a[BID_LOW]) a[BID_LOW] = v[BID_LOW];
  a[VOLUME] += v[VOLUME];
}

// The driver's methods (the underscored ones) run between bars and between
// broker calls: from inside a strategy call, or from Python a broker call
// runs (an __eq__, a __repr__), each one is refused.
bool driver_call(BrokerObject* b, const char* what) {
  if (b->running) {
    PyErr_Format(PyExc_RuntimeError, "%s: the engine is running a bar", what);
    return false;
  }
  if (b->busy || b->matching) {
    PyErr_Format(PyExc_RuntimeError, "%s: a broker call is under way", what);
    return false;
  }
  return true;
}

bool check_usable(BrokerObject* b, const char* what) {
  if (!b->configured) {
    PyErr_Format(PyExc_RuntimeError, "%s: this broker belongs to no engine", what);
    return false;
  }
  if (!driver_call(b, what)) return false;
  if (b->failure) {
    raise_run_error(b->failure, nullptr);
    return false;
  }
  if (b->finished) {
    PyErr_Format(PyExc_RuntimeError, "%s: the run has finished", what);
    return false;
  }
  return true;
}

bool feed_bars(BrokerObject* b, const double* const* col, const int64_t* days, Py_ssize_t count,
               const int64_t* session_days) {
  Ref ctx = Ref::borrow(b->ctx), on_bar = Ref::borrow(b->on_bar), periodic = Ref::borrow(b->periodic);
  for (Py_ssize_t r = 0; r < count; ++r) {
    double v[kFields];
    for (int c = 0; c < kFields; ++c) v[c] = col[c][r];
    const int64_t index = b->n;
    const int64_t day = days[r];
    const bool first = index == 0;
    const bool opens = !first && day != b->day;
    const bool called = std::exchange(b->period_closed, b->period_closed && !opens);
    std::memcpy(b->last, v, sizeof v);
    b->n = index + 1;
    b->day = day;
    if (session_days) {
      if (first)
        b->swap_day = session_days[r];
      else
        charge_swaps(b, session_days[r]);
    }
    if (opens && !called && !periodic_call(b, ctx.get(), periodic.get(), index, v)) return false;
    if (first || opens)
      start_period(b, v);
    else
      grow_period(b, v);
    bool matched;
    {
      Matching guard(b);
      matched = match(b, index, v);
    }
    if (!matched) return false;
    const double e = equity_at(b, v, 0);
    if (!money_finite(b, e)) return false;
    if (b->maintenance != 0 && !margin_check(b, e, v)) return false;
    b->equity_now = e;
    b->equity->push_back(e);
    if ((b->halted || e <= 0) && std::isnan(b->halted_at)) {
      b->halted = true;
      b->halted_at = v[START];
    }
    if (!b->graveyard->empty()) bury(b);
    if (!sync_views(b)) return false;
    PyObject* bar = make_bar(b, v);
    if (!bar) return false;
    PyObject* args[] = {nullptr, ctx.get(), bar};
    b->call = "on_new_bar";
    PyObject* res = PyObject_Vectorcall(on_bar.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    b->call = nullptr;
    recycle(b, bar);
    if (!res || b->pending) {
      Py_XDECREF(res);
      return call_failed(b, "on_new_bar");
    }
    Py_DECREF(res);
  }
  return true;
}

// ---------------------------------------------------------------- engine methods

bc::Params<3> feed_params{"_feed", {"columns", "days", "session_days"}, 2};

bool get_buffer(PyObject* o, Buffer& buf, char kind, Py_ssize_t& length) {
  if (PyObject_GetBuffer(o, &buf.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
  buf.held = true;
  const char* f = buf.view.format ? buf.view.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  const bool ok = buf.view.ndim == 1 && buf.view.itemsize == 8 && f[1] == '\0' &&
                  (kind == 'd' ? f[0] == 'd' : (f[0] == 'q' || f[0] == 'l'));
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "_feed: expected 1-d %s arrays", kind == 'd' ? "float64" : "int64");
    return false;
  }
  length = buf.view.shape ? buf.view.shape[0] : buf.view.len / 8;
  return true;
}

PyObject* Broker_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[3];
  if (!bc::bind(feed_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_usable(b, "_feed")) return nullptr;
  if (!PyTuple_Check(a[0]) || PyTuple_GET_SIZE(a[0]) != kFields) {
    PyErr_SetString(PyExc_TypeError, "_feed: columns must be a tuple of the 11 Bar columns");
    return nullptr;
  }
  Ref keep_columns = Ref::borrow(a[0]), keep_days = Ref::borrow(a[1]);
  Buffer bufs[kFields + 1];
  const double* col[kFields];
  Py_ssize_t length = -1;
  for (int c = 0; c <= kFields; ++c) {
    Py_ssize_t len;
    if (!get_buffer(c < kFields ? PyTuple_GET_ITEM(a[0], c) : a[1], bufs[c], c < kFields ? 'd' : 'q', len))
      return nullptr;
    if (length >= 0 && len != length) {
      PyErr_SetString(PyExc_ValueError, "_feed: the columns differ in length");
      return nullptr;
    }
    length = len;
    if (c < kFields) col[c] = static_cast<const double*>(bufs[c].view.buf);
  }
  // The session day of each bar, for the swaps (None: no swaps charged).
  Buffer session_buf;
  const int64_t* session_days = nullptr;
  if (a[2] && a[2] != Py_None) {
    Py_ssize_t len;
    if (!get_buffer(a[2], session_buf, 'q', len)) return nullptr;
    if (len != length) {
      PyErr_SetString(PyExc_ValueError, "_feed: the columns differ in length");
      return nullptr;
    }
    session_days = static_cast<const int64_t*>(session_buf.view.buf);
  }
  if (b->period_closed && length > 0 && static_cast<const int64_t*>(bufs[kFields].view.buf)[0] == b->day) {
    PyErr_SetString(PyExc_ValueError, "_feed: the bar belongs to the period closed ahead of its end");
    return nullptr;
  }
  Ref keep = Ref::borrow(self);
  b->running = true;
  bool ok;
  try {
    b->equity->reserve(b->equity->size() + static_cast<size_t>(length));
    ok = feed_bars(b, col, static_cast<const int64_t*>(bufs[kFields].view.buf), length, session_days);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    ok = false;
  }
  b->running = false;
  bury(b);
  sync_on_return(b, ok);
  if (!ok) {
    if (!b->failure) {
      PyObject* exc = PyErr_GetRaisedException();
      Ref note = Ref::steal(PyUnicode_FromFormat("the run stopped %s: %s", when(b).c_str(),
                                                 exc ? Py_TYPE(exc)->tp_name : "an error"));
      if (note) b->failure = note.release();
      if (exc) PyErr_SetRaisedException(exc);
    }
    return nullptr;
  }
  Py_RETURN_NONE;
}

bc::NoParams finish_params{"_finish"};

PyObject* Broker_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (!bc::bind(finish_params, args, bc::nargs_of(nargsf), kwnames, nullptr)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_usable(b, "_finish")) return nullptr;
  if (b->n == 0) {
    PyErr_SetString(PyExc_RuntimeError, "_finish: no bars were fed");
    return nullptr;
  }
  bool ok = true;
  try {
    const int64_t index = b->n - 1;
    const double* bar = b->last;
    std::vector<int32_t>& working = *b->working;
    std::vector<int32_t>& open = *b->open;
    room_for(b, working.size() + open.size());
    Matching guard(b);
    for (int32_t k : working) {
      Order& o = (*b->orders)[k];
      if (o.status != WORKING) continue;
      o.expired_at = bar[END];
      drop(b, k, EXPIRED, EV_EXPIRE, nullptr);
    }
    working.clear();
    size_t kept = 0;
    for (int32_t k : open) {
      const Order& o = (*b->orders)[k];
      if (ok) ok = exit_at(b, k, bar[o.direction > 0 ? BID_CLOSE : ASK_CLOSE], END_OF_DATA, index, bar);
      if (o.status == OPEN) open[kept++] = k;
    }
    open.resize(kept);
    if (ok) ok = money_finite(b, b->cash);
    if (ok) {
      if (!b->equity->empty()) b->equity->back() = b->cash;
      b->equity_now = b->cash;
      if (b->cash <= 0 && std::isnan(b->halted_at)) {
        b->halted = true;
        b->halted_at = bar[START];
      }
      b->finished = true;
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    ok = false;
  }
  bury(b);
  sync_on_return(b, ok);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

bc::Params<3> close_period_params{"_close_period", {"ask_open", "bid_open", "at"}, 3};

// _close_period(ask_open, bid_open, at): the periodic call of the next
// period made now, before its first bar, as if that bar opened at `at` with
// these prices; its order works from the next bar on. The next bar of a later
// period starts it without another call. False (nothing done) before the
// first bar or when the period is closed already.
PyObject* Broker_close_period(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[3];
  if (!bc::bind(close_period_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_usable(b, "_close_period")) return nullptr;
  double ask, bid, at;
  if (!bc::as_double(a[0], ask) || !bc::as_double(a[1], bid) || !bc::as_double(a[2], at)) return nullptr;
  if (b->n == 0 || b->period_closed) Py_RETURN_FALSE;
  // The orders and events take the opening's time and prices: the bar they
  // stand for, in place of the last one while the call runs.
  double kept[kFields];
  std::memcpy(kept, b->last, sizeof kept);
  b->last[START] = at;
  b->last[ASK_OPEN] = ask;
  b->last[BID_OPEN] = bid;
  Ref keep = Ref::borrow(self), ctx = Ref::borrow(b->ctx), periodic = Ref::borrow(b->periodic);
  b->running = true;
  bool ok;
  try {
    ok = periodic_call(b, ctx.get(), periodic.get(), b->n, b->last);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    ok = false;
  }
  b->running = false;
  std::memcpy(b->last, kept, sizeof kept);
  bury(b);
  sync_on_return(b, ok);
  if (!ok) {
    if (!b->failure) {
      PyObject* exc = PyErr_GetRaisedException();
      Ref note = Ref::steal(PyUnicode_FromFormat("the run stopped at the period's close: %s",
                                                 exc ? Py_TYPE(exc)->tp_name : "an error"));
      if (note) b->failure = note.release();
      if (exc) PyErr_SetRaisedException(exc);
    }
    return nullptr;
  }
  b->period_closed = true;
  Py_RETURN_TRUE;
}

bc::Params<8> bind_params{"_bind",
                          {"ctx", "on_new_bar", "on_new_bar_periodically", "instrument", "initial_cash",
                           "commission_rate", "leverage", "flags"},
                          8};

// _bind(ctx, on_new_bar, on_new_bar_periodically, instrument, initial_cash,
// commission_rate, leverage, (periodic_while_open, submit_while_open,
// record_refusals)): the run this broker serves. A restored broker takes the
// entry points again (initial_cash None keeps the money as restored).
PyObject* Broker_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[8];
  if (!bc::bind(bind_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_bind")) return nullptr;
  if (!PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(g_context_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "_bind: ctx must be a runner.context.Context");
    return nullptr;
  }
  if (a[4] != Py_None) {
    double cash, rate, leverage;
    if (!bc::as_double(a[4], cash) || !bc::as_double(a[5], rate) || !bc::as_double(a[6], leverage)) return nullptr;
    if (!PyTuple_Check(a[7]) || PyTuple_GET_SIZE(a[7]) != 3) {
      PyErr_SetString(PyExc_TypeError, "_bind: flags must be a tuple of 3");
      return nullptr;
    }
    int flag[3];
    for (int i = 0; i < 3; ++i)
      if ((flag[i] = PyObject_IsTrue(PyTuple_GET_ITEM(a[7], i))) < 0) return nullptr;
    if (b->configured) {
      PyErr_SetString(PyExc_RuntimeError, "_bind: the broker is set up already");
      return nullptr;
    }
    b->cash = cash;
    b->equity_now = cash;
    b->rate = rate;
    b->leverage = leverage;
    b->halted = cash <= 0;
    b->periodic_while_open = flag[0];
    b->submit_while_open = flag[1];
    b->record_refusals = flag[2];
  }
  bc::store(b->ctx, a[0]);
  bc::store(b->on_bar, a[1]);
  bc::store(b->periodic, a[2]);
  bc::store(b->instrument, a[3]);
  b->configured = true;
  if (!sync_views(b)) return nullptr;
  Py_RETURN_NONE;
}

bc::Params<11> instrument_params{"_instrument",
                                 {"lot", "tick", "margin", "maintenance", "swap_long", "swap_short", "rate",
                                  "per_unit", "per_order", "minimum", "fn"},
                                 11};

// _instrument(lot, tick, margin, maintenance, swap_long, swap_short, rate,
// per_unit, per_order, minimum, fn): the instrument's terms (runner.engine has
// checked them), before the first bar; rate None keeps the run's commission
// rate, fn None for no callable.
PyObject* Broker_instrument(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[11];
  if (!bc::bind(instrument_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_instrument")) return nullptr;
  if (!b->configured || b->n != 0 || !b->orders->empty()) {
    PyErr_SetString(PyExc_RuntimeError, "_instrument: only a broker set up and before its first bar takes one");
    return nullptr;
  }
  double v[10];
  for (int i = 0; i < 10; ++i) {
    if (i == 6 && a[i] == Py_None) {
      v[i] = b->rate;
      continue;
    }
    if (!bc::as_double(a[i], v[i])) return nullptr;
  }
  if (a[10] != Py_None && !PyCallable_Check(a[10])) {
    PyErr_SetString(PyExc_TypeError, "_instrument: fn must be callable or None");
    return nullptr;
  }
  b->lot = v[0];
  b->tick = v[1];
  b->margin = v[2];
  b->maintenance = v[3];
  b->swap_long = v[4];
  b->swap_short = v[5];
  b->rate = v[6];
  b->per_unit = v[7];
  b->per_order = v[8];
  b->minimum = v[9];
  Py_XSETREF(b->commission_fn, a[10] == Py_None ? nullptr : Py_NewRef(a[10]));
  Py_RETURN_NONE;
}

// The sizing rules, in whole units of the instrument's lot (rounded down, 0 at
// the least, the quantity's 32-bit limit at the most).
PyObject* whole_units(double units) {
  if (std::isnan(units)) {
    PyErr_SetString(PyExc_ValueError, "the size is not a number");
    return nullptr;
  }
  const double floored = std::floor(units);
  return PyLong_FromLong(floored <= 0 ? 0 : floored >= INT32_MAX ? INT32_MAX : static_cast<long>(floored));
}

bool positive_number(PyObject* o, const char* what, double& out) {
  if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o)) || !bc::as_double(o, out) || !std::isfinite(out) ||
      out <= 0) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%s must be a finite number above 0, got %R", what, o);
    return false;
  }
  return true;
}

bc::Params<2> size_equity_params{"size_by_equity", {"fraction", "price"}, 2};
bc::Params<2> size_risk_params{"size_by_risk", {"risk", "distance"}, 2};

// size_by_equity(fraction, price): the units whose value (price x quantity x
// lot) is `fraction` of the equity at the last close.
PyObject* Broker_size_by_equity(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(size_equity_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  double fraction, price;
  if (!positive_number(a[0], "size_by_equity: fraction", fraction) ||
      !positive_number(a[1], "size_by_equity: price", price))
    return nullptr;
  if (b->equity_now <= 0) return PyLong_FromLong(0);
  return whole_units(fraction * b->equity_now / (price * b->lot));
}

// size_by_risk(risk, distance): the units that lose `risk` in money when the
// price moves `distance` against them (the stop's distance from the entry).
PyObject* Broker_size_by_risk(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(size_risk_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  double risk, distance;
  if (!positive_number(a[0], "size_by_risk: risk", risk) || !positive_number(a[1], "size_by_risk: distance", distance))
    return nullptr;
  return whole_units(risk / (distance * b->lot));
}

PyObject* get_lot(PyObject* self, void*) { return PyFloat_FromDouble(as_broker(self)->lot); }
PyObject* get_margin_calls(PyObject* self, void*) { return PyLong_FromLongLong(as_broker(self)->margin_calls); }
PyObject* get_swaps(PyObject* self, void*) { return PyFloat_FromDouble(as_broker(self)->swaps); }

PyObject* event_dict(BrokerObject* b, const Event& e) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  auto set = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d.get(), key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  auto num = [](double x) { return std::isnan(x) ? bc::none() : PyFloat_FromDouble(x); };
  if (!set("kind", PyUnicode_FromString(kKindNames[e.kind])) || !set("time", num(e.time))) return nullptr;
  const Order* o = e.order >= 0 ? &(*b->orders)[e.order] : nullptr;
  PyObject* price = bc::none();
  PyObject* commission = bc::none();
  PyObject* net = bc::none();
  if (o && e.kind == EV_FILL) {
    Py_SETREF(price, PyFloat_FromDouble(o->fill_price));
    Py_SETREF(commission, PyFloat_FromDouble(o->fill_commission));
  } else if (o && e.kind == EV_EXIT) {
    Py_SETREF(price, PyFloat_FromDouble(o->exit_price));
    Py_SETREF(commission, PyFloat_FromDouble(o->commission));
    Py_SETREF(net, PyFloat_FromDouble(o->net_money));
  } else if (!std::isnan(e.level)) {
    Py_SETREF(price, PyFloat_FromDouble(e.level));  // a trailing stop's new level, a StopLimit's trigger
  }
  const bool ok =
      set("id", o ? PyLong_FromLong(o->id) : bc::none()) &&
      set("direction", o ? PyUnicode_FromString(o->direction > 0 ? "BUY" : "SELL") : bc::none()) &&
      set("entry_type", o ? PyUnicode_FromString(kTypeNames[o->type]) : bc::none()) &&
      set("quantity", o ? PyLong_FromLong(o->placed_quantity) : bc::none()) &&
      set("entry", o ? PyFloat_FromDouble(o->placed_entry) : bc::none()) &&
      set("stop", o ? PyFloat_FromDouble(o->placed_stop) : bc::none()) &&
      set("target", o ? PyFloat_FromDouble(o->placed_target) : bc::none()) && set("price", price) &&
      set("commission", commission) && set("net_money", net) &&
      set("reason", e.kind == EV_EXIT ? PyUnicode_FromString(kReasonNames[o->reason])
                    : e.note          ? Py_NewRef(e.note)
                                      : bc::none());
  return ok ? d.release() : nullptr;
}

PyObject* event_list(BrokerObject* b) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const Event& e : *b->events) {
    Ref d = Ref::steal(event_dict(b, e));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

void clear_events(BrokerObject* b) {
  std::vector<Event> taken;
  taken.swap(*b->events);
  for (Event& e : taken) Py_XDECREF(e.note);
}

PyObject* Broker_take_events(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_take_events")) return nullptr;
  PyObject* out = event_list(b);
  if (out) clear_events(b);
  return out;
}

// An order's row of the orders frame, in runner.engine's column order (the
// rows _take_closed hands over).
PyObject* order_row(const Order& o) {
  return Py_BuildValue("(iddddisLddLddzddddssd)", o.id, o.submitted, o.entry, o.stop, o.target, o.quantity,
                       kStatusNames[o.status], static_cast<long long>(o.fill_index), o.fill_time, o.fill_price,
                       static_cast<long long>(o.exit_index), o.exit_time, o.exit_price, kReasonNames[o.reason],
                       o.expired_at, o.commission, o.gross_price, o.net_money, o.direction > 0 ? "BUY" : "SELL",
                       kTypeNames[o.type], o.swap);
}

// The orders frame by columns, in runner.engine's column order: bytes of
// int64 or float64 for the numbers, a list for each column of names (each
// name one str object). What the result is made of: a million orders take
// no tuple each.
PyObject* Broker_columns(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_columns")) return nullptr;
  const std::vector<Order>& orders = *b->orders;
  const size_t n = orders.size();
  // Each name's place: the statuses, the exit reasons, the sides, the entry types.
  constexpr size_t reason_at = NSTATUS, side_at = reason_at + size_t{NREASON}, type_at = side_at + 2;
  Ref names[type_at + 4];
  const char* texts[] = {kStatusNames[0], kStatusNames[1], kStatusNames[2], kStatusNames[3], kStatusNames[4],
                         kStatusNames[5], kStatusNames[6], nullptr, kReasonNames[1], kReasonNames[2],
                         kReasonNames[3], kReasonNames[4], kReasonNames[5], "BUY", "SELL", kTypeNames[0],
                         kTypeNames[1], kTypeNames[2], kTypeNames[3]};
  static_assert(sizeof texts / sizeof texts[0] == type_at + 4, "a name for each value");
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    names[i] = Ref::steal(texts[i] ? PyUnicode_InternFromString(texts[i]) : Py_NewRef(Py_None));
    if (!names[i]) return nullptr;
  }
  auto name_list = [&](auto pick) -> PyObject* {
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!out) return nullptr;
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef(names[pick(orders[i])].get()));
    return out.release();
  };
  auto numbers = [&](auto get) -> PyObject* {
    using T = decltype(get(orders[0]));
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(T))));
    if (!out) return nullptr;
    T* at = reinterpret_cast<T*>(PyBytes_AS_STRING(out.get()));
    for (size_t i = 0; i < n; ++i) at[i] = get(orders[i]);
    return out.release();
  };
  using O = const Order&;
  PyObject* columns[] = {
      numbers([](O o) { return int64_t{o.id}; }), numbers([](O o) { return o.submitted; }),
      numbers([](O o) { return o.entry; }), numbers([](O o) { return o.stop; }),
      numbers([](O o) { return o.target; }), numbers([](O o) { return int64_t{o.quantity}; }),
      name_list([](O o) { return size_t{o.status}; }), numbers([](O o) { return o.fill_index; }),
      numbers([](O o) { return o.fill_time; }), numbers([](O o) { return o.fill_price; }),
      numbers([](O o) { return o.exit_index; }), numbers([](O o) { return o.exit_time; }),
      numbers([](O o) { return o.exit_price; }), name_list([](O o) { return reason_at + o.reason; }),
      numbers([](O o) { return o.expired_at; }), numbers([](O o) { return o.commission; }),
      numbers([](O o) { return o.gross_price; }), numbers([](O o) { return o.net_money; }),
      name_list([](O o) { return side_at + (o.direction > 0 ? 0 : 1); }),
      name_list([](O o) { return type_at + static_cast<size_t>(o.type); }),
      numbers([](O o) { return o.swap; }),
  };
  constexpr Py_ssize_t count = sizeof columns / sizeof columns[0];
  Ref out = Ref::steal(PyTuple_New(count));
  bool ok = static_cast<bool>(out);
  for (Py_ssize_t i = 0; i < count; ++i) {
    ok = ok && columns[i];
    if (out && columns[i]) PyTuple_SET_ITEM(out.get(), i, columns[i]);
    else Py_XDECREF(columns[i]);
  }
  return ok ? out.release() : nullptr;
}

PyObject* Broker_trades(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_trades")) return nullptr;
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(b->orders->size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < b->orders->size(); ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef((*b->orders)[i].trade));
  return out.release();
}

bool done(const Order& o) { return o.status != WORKING && o.status != OPEN; }

// _take_closed(): (events, rows, trades): every event since the last
// _take_events, and the row and Trade of each order that is done (closed,
// expired, skipped, cancelled, refused), in the order they came. The broker
// then keeps only the working and open orders: what it stores stays the size
// of what can still happen, however long the run. The ids go on counting.
PyObject* Broker_take_closed(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_take_closed")) return nullptr;
  Ref events = Ref::steal(event_list(b));
  Ref rows = Ref::steal(PyList_New(0)), trades = Ref::steal(PyList_New(0));
  if (!events || !rows || !trades) return nullptr;
  for (const Order& o : *b->orders) {
    if (!done(o)) continue;
    Ref row = Ref::steal(order_row(o));
    if (!row || PyList_Append(rows.get(), row.get()) < 0 || PyList_Append(trades.get(), o.trade) < 0) return nullptr;
  }
  Ref out = Ref::steal(PyTuple_Pack(3, events.get(), rows.get(), trades.get()));
  if (!out) return nullptr;
  std::vector<PyObject*> dead;
  try {
    // The new state is made whole aside, then swapped in: nothing changes
    // when memory runs out.
    std::vector<Order>& orders = *b->orders;
    std::vector<int32_t> to(orders.size(), -1);
    std::vector<Order> kept;
    std::unordered_map<PyObject*, int32_t> by_trade;
    for (size_t k = 0; k < orders.size(); ++k) {
      if (done(orders[k])) {
        dead.push_back(orders[k].trade);
        continue;
      }
      to[k] = static_cast<int32_t>(kept.size());
      by_trade.emplace(orders[k].trade, to[k]);
      kept.push_back(orders[k]);
    }
    std::vector<int32_t> working, open;
    working.reserve(static_cast<size_t>(b->working_count));
    for (int32_t k : *b->working)
      if (orders[k].status == WORKING) working.push_back(to[k]);
    open.reserve(b->open->size());
    for (int32_t k : *b->open) open.push_back(to[k]);
    orders.swap(kept);
    b->working->swap(working);
    b->open->swap(open);
    b->closed->clear();
    b->by_trade->swap(by_trade);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  clear_events(b);
  for (PyObject* trade : dead) release_trade(b, trade);
  for (PyObject* trade : dead) Py_DECREF(trade);
  return out.release();
}

PyObject* equity_bytes(BrokerObject* b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->equity->data()),
                                   static_cast<Py_ssize_t>(b->equity->size() * sizeof(double)));
}

PyObject* Broker_equity_curve(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  return driver_call(b, "_equity") ? equity_bytes(b) : nullptr;
}

// The equity of each bar since the last call, handed over: the broker keeps
// none of it (a host that journals it keeps its state small).
PyObject* Broker_take_equity(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (!driver_call(b, "_take_equity")) return nullptr;
  PyObject* out = equity_bytes(b);
  if (out) b->equity->clear();
  return out;
}

// ---------------------------------------------------------------- the strategy's broker

// The Trades of the orders listed in `which` whose status is `status`.
// A new list each call, made at its size: the strategy may keep or change it.
PyObject* trade_list(BrokerObject* b, const std::vector<int32_t>& which, uint8_t status) {
  if (b->matching) {  // the lists are being closed up behind the walk
    PyErr_SetString(PyExc_RuntimeError, "broker: its lists cannot be read while it matches a bar "
                                        "(from a commission callable)");
    return nullptr;
  }
  Py_ssize_t count = 0;
  for (int32_t k : which) count += (*b->orders)[k].status == status;
  Ref out = Ref::steal(PyList_New(count));
  if (!out) return nullptr;
  Py_ssize_t i = 0;
  for (int32_t k : which) {
    const Order& o = (*b->orders)[k];
    if (o.status == status) PyList_SET_ITEM(out.get(), i++, Py_NewRef(o.trade));
  }
  return out.release();
}

PyObject* get_orders(PyObject* self, void*) { return trade_list(as_broker(self), *as_broker(self)->working, WORKING); }
PyObject* get_open_trades(PyObject* self, void*) { return trade_list(as_broker(self), *as_broker(self)->open, OPEN); }
PyObject* get_closed_trades(PyObject* self, void*) {
  return trade_list(as_broker(self), *as_broker(self)->closed, CLOSED);
}
PyObject* get_last_start(PyObject* self, void*) {
  BrokerObject* b = as_broker(self);
  return b->n ? PyFloat_FromDouble(b->last[START]) : bc::none();
}
PyObject* get_halted_at(PyObject* self, void*) {
  BrokerObject* b = as_broker(self);
  return std::isnan(b->halted_at) ? bc::none() : PyFloat_FromDouble(b->halted_at);
}
PyObject* get_periodic_calls(PyObject* self, void*) { return PyLong_FromLongLong(as_broker(self)->periodic_calls); }
PyObject* get_period_closed(PyObject* self, void*) { return PyBool_FromLong(as_broker(self)->period_closed); }
PyObject* get_bars(PyObject* self, void*) { return PyLong_FromLongLong(as_broker(self)->n); }

// Where a broker call from the strategy takes effect: during the periodic
// call at that bar's open, else from the next bar on.
int64_t effective_from(BrokerObject* b, bool& at_open) {
  at_open = b->call != nullptr && std::strcmp(b->call, "on_new_bar_periodically") == 0;
  return at_open ? b->n - 1 : b->n;
}

// A broker call that can run Python (a repr, an __eq__): the driver's
// methods are refused until it returns.
struct Busy {
  BrokerObject* b;
  explicit Busy(BrokerObject* broker) : b(broker) { b->busy += 1; }
  ~Busy() { b->busy -= 1; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

bool check_broker_call(BrokerObject* b, const char* what) {
  if (!b->configured) {
    PyErr_Format(PyExc_RuntimeError, "broker.%s: this broker belongs to no engine", what);
    return false;
  }
  if (b->matching) {
    PyErr_Format(PyExc_RuntimeError, "broker.%s: the broker is matching a bar (from a commission callable)", what);
    return false;
  }
  if (b->failure) {
    raise_run_error(b->failure, nullptr);
    return false;
  }
  if (b->finished) {
    PyErr_Format(PyExc_RuntimeError, "broker.%s: the run has finished", what);
    return false;
  }
  return true;
}

bc::Params<1> submit_params{"submit", {"trade"}, 1};
bc::Params<1> cancel_params{"cancel", {"trade"}, 1};
bc::Params<2> close_params{"close", {"trade", "quantity"}, 1};
bc::Params<5> modify_params{"modify", {"trade", "entry", "stop", "target", "quantity"}, 1};
bc::Params<2> oco_params{"oco", {"a", "b"}, 2};

PyObject* Broker_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* trade;
  if (!bc::bind(submit_params, args, bc::nargs_of(nargsf), kwnames, &trade)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_broker_call(b, "submit")) return nullptr;
  Ref keep = Ref::borrow(trade), keep_self = Ref::borrow(self);
  Busy busy(b);
  // Good until cancelled wherever it is called; from the periodic call it
  // takes part in that call's bar, from its open.
  bool at_open;
  const int64_t from = effective_from(b, at_open);
  int placed;
  try {
    placed = submit_order(b, "broker.submit", trade, false, at_open, from, b->submit_while_open);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    placed = -1;
  }
  if (!b->running) bury(b);
  bool synced = placed >= 0;
  sync_on_return(b, synced);
  if (!synced) return nullptr;
  if (!PyObject_TypeCheck(trade, reinterpret_cast<PyTypeObject*>(g_trade_type.get()))) Py_RETURN_NONE;
  return keep.release();
}

// A refused broker call on `trade` (order index k, or -1): the one line, as
// an event when refusals are recorded; False, or nullptr with the error set.
PyObject* refuse_call(BrokerObject* b, const char* call, PyObject* trade, int32_t k, const std::string& wrong) {
  const bool is_trade = PyObject_TypeCheck(trade, reinterpret_cast<PyTypeObject*>(g_trade_type.get()));
  const std::string reason = is_trade ? wrong : "expected a Trade, got " + type_name(trade);
  // The message runs the order's repr: no iterator or order reference past it.
  PyObject* note = refusal(b, call, trade, reason, is_trade);
  if (!note) return nullptr;
  try {
    add_event(b, EV_REFUSE, k, note);
  } catch (const std::bad_alloc&) {
    Py_DECREF(note);
    return PyErr_NoMemory();
  }
  Py_RETURN_FALSE;
}

// A partial close: n units of open trade k split off as a trade of their own
// (a new Trade, `parent` the trade's id, its own id the next order id, no
// bracket) that exits at the open of bar `from`; the trade keeps the rest, its
// bracket and its share of the entry commission. The position is unchanged.
bool split_off(BrokerObject* b, int32_t k, int32_t n, int64_t from) {
  if (b->next_id > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the run has placed 2147483647 orders, the most an order id counts");
    return false;
  }
  Ref trade = Ref::borrow((*b->orders)[k].trade);
  TradeObject* t = as_trade(trade.get());
  const Order& o = (*b->orders)[k];
  Ref entry = Ref::steal(PyFloat_FromDouble(o.entry)), zero = Ref::steal(PyFloat_FromDouble(0.0));
  Ref quantity = Ref::steal(PyLong_FromLong(n)), direction = Ref::steal(PyLong_FromLong(o.direction));
  Ref type = Ref::steal(PyLong_FromLong(o.type));
  if (!entry || !zero || !quantity || !direction || !type) return false;
  Ref instrument = Ref::borrow(t->instrument);
  PyObject* args[] = {instrument.get(), entry.get(), zero.get(), zero.get(), quantity.get(), direction.get(), type.get()};
  Ref child = Ref::steal(PyObject_Vectorcall(g_trade_type.get(), args, 7, nullptr));
  if (!child) return false;
  Ref note = Ref::steal(PyUnicode_FromFormat("partial close of order %d: %d of its %d units", o.id, n, o.quantity));
  if (!note) return false;
  // What can fail first; then nothing does.
  if (g_extras && !g_extras->set_parent(child.get(), o.id)) return false;
  b->orders->reserve(b->orders->size() + 1);
  b->open->reserve(b->open->size() + 1);
  b->events->reserve(b->events->size() + 1);
  PyObject* c = child.get();
  const int32_t at = static_cast<int32_t>(b->orders->size());
  b->by_trade->emplace(c, at);
  try {
    placed().emplace(c, b);
  } catch (...) {
    b->by_trade->erase(c);
    throw;
  }
  Order& parent = (*b->orders)[k];
  Order part = parent;
  part.trade = child.release();
  part.id = static_cast<int32_t>(b->next_id++);
  part.quantity = n;
  part.stop = part.target = part.trail = 0;
  part.oco = part.modifications = part.trail_moves = 0;
  part.parent = parent.id;
  part.closing = true;
  part.close_from = from;
  part.entry_commission = part.commission = b->rate * parent.fill_price * n;
  if (b->lot != 1 || b->commission_fn || b->per_unit != 0 || b->per_order != 0 || b->minimum != 0)
    // An instrument's model: the part's share of what the entry cost.
    part.entry_commission = part.commission = parent.entry_commission * n / parent.quantity;
  part.fill_commission = part.entry_commission;
  part.placed_stop = part.placed_target = 0;
  part.placed_quantity = n;
  part.swap = parent.swap * n / parent.quantity;  // and of the financing so far
  part.margin_call = false;
  parent.swap -= part.swap;
  parent.entry_commission -= part.entry_commission;
  parent.commission -= part.commission;
  parent.quantity -= n;
  t->quantity = parent.quantity;
  t->commission = parent.commission;
  TradeObject* ct = as_trade(c);
  ct->id = part.id;
  ct->state = kEntried;
  ct->commission_rate = t->commission_rate;
  ct->commission = part.commission;
  bc::store(ct->submit_datetime, t->submit_datetime);
  bc::store(ct->entry_datetime, t->entry_datetime);
  b->orders->push_back(part);
  b->open->push_back(at);
  b->closing_count += 1;
  add_event(b, EV_SPLIT, at, note.release());
  return true;
}

// cancel(trade) / close(trade): the trade must be working / open here.
PyObject* cancel_or_close(PyObject* self, PyObject* trade, bool close, PyObject* quantity = nullptr) {
  BrokerObject* b = as_broker(self);
  const char* call = close ? "broker.close" : "broker.cancel";
  if (!check_broker_call(b, close ? "close" : "cancel")) return nullptr;
  Ref keep_self = Ref::borrow(self);
  Busy busy(b);
  auto it = b->by_trade->find(trade);
  const int32_t k = it == b->by_trade->end() ? -1 : it->second;
  const Order* o = k < 0 ? nullptr : &(*b->orders)[k];
  const char* wrong = nullptr;
  if (!o) wrong = close ? "not an open trade of this run" : "not a working order of this run";
  else if (close && o->status != OPEN) wrong = "the trade is not open";
  else if (close && o->closing) wrong = "the trade is being closed already";
  else if (!close && o->status != WORKING) wrong = "the order is not working";
  int32_t part = 0;  // a partial close's units, 0 for the whole trade
  std::string bad_quantity;
  if (!wrong && close && quantity && quantity != Py_None) {
    if (!PyLong_Check(quantity)) {
      bad_quantity = "its quantity must be a whole number, got " + type_name(quantity);
    } else {
      const long long q = PyLong_AsLongLong(quantity);
      if (q == -1 && PyErr_Occurred()) return nullptr;
      if (q < 1 || q > o->quantity)
        bad_quantity = "the quantity to close must be from 1 to the trade's " + std::to_string(o->quantity);
      else if (q < o->quantity)
        part = static_cast<int32_t>(q);
    }
  }
  if (wrong) return refuse_call(b, call, trade, k, wrong);
  if (!bad_quantity.empty()) return refuse_call(b, call, trade, k, bad_quantity);
  try {
    if (part) {
      bool periodic;
      const int64_t from = effective_from(b, periodic);
      if (!split_off(b, k, part, from)) return nullptr;
    } else if (close) {
      bool periodic;
      Order& order = (*b->orders)[k];
      order.closing = true;
      order.close_from = effective_from(b, periodic);
      b->closing_count += 1;
    } else {
      drop(b, k, CANCELLED, EV_CANCEL, nullptr);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (!sync_views(b)) return nullptr;
  Py_RETURN_TRUE;
}

PyObject* Broker_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* trade;
  if (!bc::bind(cancel_params, args, bc::nargs_of(nargsf), kwnames, &trade)) return nullptr;
  Ref keep = Ref::borrow(trade);
  return cancel_or_close(self, trade, false);
}

PyObject* Broker_close(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(close_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  Ref keep = Ref::borrow(a[0]), keep_quantity = Ref::borrow(a[1] ? a[1] : Py_None);
  return cancel_or_close(self, a[0], true, a[1]);
}

// Only the first `most` arguments by position (the rest are keywords).
bool positional_at_most(const char* what, Py_ssize_t given, Py_ssize_t most) {
  if (given <= most) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", what, most,
               most == 1 ? "" : "s", given);
  return false;
}

// modify(trade, *, entry, stop, target, quantity): a working order's four, an
// open trade's bracket (0 removes a level). Applied to the broker's copy and
// the Trade at once, so it takes effect where an order placed in the same call
// would: from the next bar, or this bar's open in the periodic call.
PyObject* Broker_modify(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!positional_at_most("modify", bc::nargs_of(nargsf), 1) ||
      !bc::bind(modify_params, args, bc::nargs_of(nargsf), kwnames, a))
    return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_broker_call(b, "modify")) return nullptr;
  PyObject* trade = a[0];
  Ref keep = Ref::borrow(trade), keep_self = Ref::borrow(self);
  Busy busy(b);
  bool given[4];
  double value[4] = {0, 0, 0, 0};  // entry, stop, target, quantity
  for (int i = 0; i < 4; ++i) {
    given[i] = a[i + 1] && a[i + 1] != Py_None;
    if (given[i] && i < 3 && !bc::as_double(a[i + 1], value[i])) return nullptr;
  }
  int32_t quantity = 0;
  std::string wrong;
  if (given[3]) {
    if (!PyLong_Check(a[4]))
      wrong = "its quantity must be a whole number, got " + type_name(a[4]);
    else if (!bc::as_int32(a[4], quantity))
      return nullptr;
  }
  auto it = b->by_trade->find(trade);
  const int32_t k = it == b->by_trade->end() ? -1 : it->second;
  const Order* o = k < 0 ? nullptr : &(*b->orders)[k];
  const bool working = o && o->status == WORKING, open = o && o->status == OPEN;
  if (!o) wrong = "not a working order or open trade of this run";
  else if (!working && !open) wrong = "the order is neither working nor open";
  else if (!given[0] && !given[1] && !given[2] && !given[3]) wrong = "nothing to change";
  else if (open && (given[0] || given[3]))
    wrong = "an open trade's entry and quantity do not change (close(trade, quantity=n) takes part of it off)";
  else if (open && o->closing) wrong = "the trade is being closed";
  else if (!wrong.empty()) {
  } else if (!std::isfinite(value[0]) || !std::isfinite(value[1]) || !std::isfinite(value[2]))
    wrong = "its prices must be finite";
  else if (value[1] < 0 || value[2] < 0) wrong = "a stop-loss or target below 0 (0 means none)";
  else if (given[0] && o->type == kMarket) wrong = "a Market order has no entry price";
  else if (given[0] && o->type == kStopLimit && o->triggered) wrong = "the StopLimit has triggered: its stop is spent";
  else if (given[0] && value[0] <= 0) wrong = "a Limit or Stop entry at or below 0";
  else if (given[3] && quantity < 1) wrong = "its quantity must be at least 1";
  else if (b->tick > 0)
    wrong = off_tick(b, given[0] ? value[0] : 0.0, given[1] ? value[1] : 0.0, given[2] ? value[2] : 0.0, 0.0);
  if (wrong.empty()) {
    const bool buy = o->direction > 0;
    const double s = given[1] ? value[1] : o->stop, g = given[2] ? value[2] : o->target;
    if (open) {
      // The levels given, against where the exit side closed last.
      const double last = b->last[buy ? BID_CLOSE : ASK_CLOSE];
      wrong = bracket_wrong(buy, given[1] ? s : 0, given[2] ? g : 0, last, last, "the last close");
    } else {
      double ref = given[0] ? value[0] : o->entry;
      if (o->type == kMarket && b->n) {
        bool at_open;
        effective_from(b, at_open);
        ref = at_open ? b->last[buy ? ASK_OPEN : BID_OPEN] : b->last[buy ? ASK_CLOSE : BID_CLOSE];
      }
      if (o->type != kMarket || b->n)
        wrong = bracket_wrong(buy, s, g, ref, o->type == kStopLimit && !o->triggered ? o->limit : ref, "the entry");
    }
  }
  if (!wrong.empty()) return refuse_call(b, "broker.modify", trade, k, wrong);
  // The note: what changed, to what.
  std::string what;
  const char* names[] = {"entry", "stop", "target", "quantity"};
  for (int i = 0; i < 4; ++i)
    if (given[i])
      what += (what.empty() ? "" : ", ") + std::string(names[i]) + " " +
              (i == 3 ? std::to_string(quantity) : repr_double(value[i]));
  Ref note = Ref::steal(PyUnicode_FromString(what.c_str()));
  if (!note) return nullptr;
  try {
    b->events->reserve(b->events->size() + 1);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Order& m = (*b->orders)[k];
  TradeObject* t = as_trade(m.trade);
  if (given[0]) m.entry = t->entryPrice = value[0];
  if (given[1]) m.stop = t->stopLossPrice = value[1];
  if (given[2]) m.target = t->profitTargetPrice = value[2];
  if (given[3]) m.quantity = t->quantity = quantity;
  m.modifications += 1;
  add_event(b, EV_MODIFY, k, note.release());
  if (!sync_views(b)) return nullptr;
  Py_RETURN_TRUE;
}

// oco(a, b): two working orders, one cancelled on the bar the other fills.
PyObject* Broker_oco(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(oco_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  BrokerObject* b = as_broker(self);
  if (!check_broker_call(b, "oco")) return nullptr;
  Ref keep_a = Ref::borrow(a[0]), keep_b = Ref::borrow(a[1]), keep_self = Ref::borrow(self);
  Busy busy(b);
  int32_t k[2];
  for (int i = 0; i < 2; ++i) {
    auto it = b->by_trade->find(a[i]);
    k[i] = it == b->by_trade->end() ? -1 : it->second;
    const Order* o = k[i] < 0 ? nullptr : &(*b->orders)[k[i]];
    const char* wrong = !o                       ? "not a working order of this run"
                        : o->status != WORKING   ? "the order is not working"
                        : o->oco != 0            ? "the order is one of another oco pair"
                        : i == 1 && k[1] == k[0] ? "an order cannot cancel itself"
                                                 : nullptr;
    if (wrong) return refuse_call(b, "broker.oco", a[i], k[i], wrong);
  }
  Order& first = (*b->orders)[k[0]];
  Order& second = (*b->orders)[k[1]];
  first.oco = second.id;
  second.oco = first.id;
  Py_RETURN_TRUE;
}

// ---------------------------------------------------------------- storing and restoring

// 3: the next order id at the end (_take_closed leaves fewer orders than ids);
// a state of version 2 has every order of its run, its ids counting on from them.
// 2: the period-closed flag; the equity holds the bars since it was last taken.
// 4: the instrument's terms, its money so far and each order's swap and margin
// call, one tuple at the end (money_state); a state of version 3 has no instrument.
constexpr long kStateVersion = 4;

// The instrument's part of the state: its terms, the swap day, the margin calls
// and swaps so far, and (swap, margin call) of each order.
PyObject* money_state(BrokerObject* b) {
  Ref extras = Ref::steal(PyList_New(static_cast<Py_ssize_t>(b->orders->size())));
  if (!extras) return nullptr;
  for (size_t i = 0; i < b->orders->size(); ++i) {
    const Order& o = (*b->orders)[i];
    PyObject* x = Py_BuildValue("(dB)", o.swap, static_cast<unsigned char>(o.margin_call));
    if (!x) return nullptr;
    PyList_SET_ITEM(extras.get(), i, x);
  }
  return Py_BuildValue("(dddddddddOLLdO)", b->lot, b->tick, b->margin, b->maintenance, b->swap_long, b->swap_short,
                       b->per_unit, b->per_order, b->minimum, b->commission_fn ? b->commission_fn : Py_None,
                       static_cast<long long>(b->swap_day), static_cast<long long>(b->margin_calls), b->swaps,
                       extras.get());
}

PyObject* order_state(const Order& o) {
  return Py_BuildValue("(OiiiiddddBBBBBLLLLdddddddddddd" "iiiiBB" "ddddi)", o.trade, o.id, o.quantity, o.direction, o.type,
                       o.submitted, o.entry, o.stop, o.target, o.status, o.reason,
                       static_cast<unsigned char>(o.periodic), static_cast<unsigned char>(o.gap),
                       static_cast<unsigned char>(o.closing), static_cast<long long>(o.from),
                       static_cast<long long>(o.close_from), static_cast<long long>(o.fill_index),
                       static_cast<long long>(o.exit_index), o.fill_time, o.fill_price, o.exit_time, o.exit_price,
                       o.expired_at, o.entry_commission, o.commission, o.gross_price, o.net_money, o.limit, o.trail,
                       o.good_until, o.oco, o.parent, o.modifications, o.trail_moves,
                       static_cast<unsigned char>(o.ioc), static_cast<unsigned char>(o.triggered), o.placed_entry,
                       o.placed_stop, o.placed_target, o.fill_commission, o.placed_quantity);
}

PyObject* index_list(const std::vector<int32_t>& v) {
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* x = PyLong_FromLong(v[i]);
    if (!x) return nullptr;
    PyList_SET_ITEM(out.get(), i, x);
  }
  return out.release();
}

PyObject* doubles(const double* v, size_t count) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v), static_cast<Py_ssize_t>(count * sizeof(double)));
}

PyObject* Broker_reduce(PyObject* self, PyObject*) {
  BrokerObject* b = as_broker(self);
  if (b->running || b->busy || b->matching) {
    PyErr_SetString(PyExc_RuntimeError, "a broker cannot be stored while the engine runs a bar");
    return nullptr;
  }
  Ref orders = Ref::steal(PyList_New(0));
  if (!orders) return nullptr;
  for (const Order& o : *b->orders) {
    Ref s = Ref::steal(order_state(o));
    if (!s || PyList_Append(orders.get(), s.get()) < 0) return nullptr;
  }
  Ref events = Ref::steal(PyList_New(0));
  if (!events) return nullptr;
  for (const Event& e : *b->events) {
    Ref s = Ref::steal(Py_BuildValue("(BdiOd)", e.kind, e.time, e.order, e.note ? e.note : Py_None, e.level));
    if (!s || PyList_Append(events.get(), s.get()) < 0) return nullptr;
  }
  std::vector<int32_t> still;  // the working list without the orders cancelled since the last match
  try {
    for (int32_t k : *b->working)
      if ((*b->orders)[k].status == WORKING) still.push_back(k);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Ref working = Ref::steal(index_list(still)), open = Ref::steal(index_list(*b->open)),
      closed = Ref::steal(index_list(*b->closed));
  Ref equity = Ref::steal(doubles(b->equity->data(), b->equity->size()));
  Ref last = Ref::steal(doubles(b->last, kFields)), agg = Ref::steal(doubles(b->agg, kFields));
  if (!working || !open || !closed || !equity || !last || !agg) return nullptr;
  Ref state = Ref::steal(Py_BuildValue(
      "(lOOddBBBBBddBdLLLBOOOOOOOOOLN)", kStateVersion, b->ctx, b->instrument, b->rate, b->leverage,
      static_cast<unsigned char>(b->periodic_while_open), static_cast<unsigned char>(b->submit_while_open),
      static_cast<unsigned char>(b->record_refusals), static_cast<unsigned char>(b->configured),
      static_cast<unsigned char>(b->finished), b->cash, b->equity_now, static_cast<unsigned char>(b->halted),
      b->halted_at, static_cast<long long>(b->n), static_cast<long long>(b->day),
      static_cast<long long>(b->periodic_calls),
      static_cast<unsigned char>(b->period_closed), last.get(), agg.get(), equity.get(), orders.get(), working.get(),
      open.get(), closed.get(), events.get(), b->failure ? b->failure : Py_None, static_cast<long long>(b->next_id),
      money_state(b)));
  if (!state) return nullptr;
  return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
}

bool read_doubles(PyObject* o, double* out, size_t count) {
  if (!PyBytes_Check(o) || static_cast<size_t>(PyBytes_GET_SIZE(o)) != count * sizeof(double)) {
    PyErr_SetString(PyExc_ValueError, "Broker state: a bytes field has the wrong size");
    return false;
  }
  if (count) std::memcpy(out, PyBytes_AS_STRING(o), count * sizeof(double));  // out may be null when empty
  return true;
}

bool read_indices(PyObject* o, std::vector<int32_t>& out, size_t limit) {
  if (!PyList_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Broker state: expected a list of order indices");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    long v = PyLong_AsLong(PyList_GET_ITEM(o, i));
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || static_cast<size_t>(v) >= limit) {
      PyErr_SetString(PyExc_ValueError, "Broker state: an order index is out of range");
      return false;
    }
    out.push_back(static_cast<int32_t>(v));
  }
  return true;
}

// What is wrong with a stored order (its fields as read), or "" when nothing
// is: each field the engine indexes or names by must hold a value it can,
// and the fields must agree with the status.
std::string check_stored_order(const Order& o, int64_t bars) {
  if (o.status >= NSTATUS) return "its status " + std::to_string(o.status) + " is none";
  if (o.reason >= NREASON) return "its exit reason " + std::to_string(o.reason) + " is none";
  if (o.direction != 1 && o.direction != -1) return "its direction " + std::to_string(o.direction) + " is not 1 or -1";
  if (o.type != kMarket && o.type != kLimit && o.type != kStop && o.type != kStopLimit)
    return "its entry type " + std::to_string(o.type) + " is not Market, Limit, Stop or StopLimit";
  if (o.triggered && o.type != kStopLimit) return "a triggered order that is no StopLimit";
  if (!std::isfinite(o.limit) || !std::isfinite(o.trail) || o.trail < 0) return "its limit or trail is not a price";
  if (o.quantity < 1) return "its quantity " + std::to_string(o.quantity) + " is below 1";
  const bool filled = o.status == OPEN || o.status == CLOSED;
  if ((o.status == CLOSED) != (o.reason != NO_REASON))
    return o.status == CLOSED ? "a closed order with no exit reason" : "an exit reason on an order that is not closed";
  if (filled ? !(o.fill_index >= 0 && o.fill_index < bars) : o.fill_index != -1)
    return "its fill bar " + std::to_string(o.fill_index) + " does not fit its status and the " +
           std::to_string(bars) + " bars";
  if (o.status == CLOSED ? !(o.exit_index >= o.fill_index && o.exit_index < bars) : o.exit_index != -1)
    return "its exit bar " + std::to_string(o.exit_index) + " does not fit its status and its fill";
  if (o.closing && !filled) return "an order being closed that never filled";
  return "";
}

// The list of the orders whose status is `status`, each once: `which` must be it.
std::string check_list(const std::vector<Order>& orders, const std::vector<int32_t>& which, uint8_t status,
                       const char* name) {
  size_t count = 0;
  for (const Order& o : orders) count += o.status == status;
  std::vector<bool> seen(orders.size());
  for (int32_t k : which) {
    if (orders[k].status != status || seen[k])
      return std::string("the ") + name + " list holds order index " + std::to_string(k) + " (status " +
             kStatusNames[orders[k].status] + (seen[k] ? ", twice)" : ")");
    seen[k] = true;
  }
  if (which.size() != count)
    return std::string("the ") + name + " list misses " + std::to_string(count - which.size()) + " of the " +
           kStatusNames[status] + " orders";
  return "";
}

std::string check_event(const std::vector<Order>& orders, size_t i, uint8_t kind, int order, PyObject* note) {
  const std::string which = "event " + std::to_string(i);
  if (kind >= NKIND) return which + ": its kind " + std::to_string(kind) + " is none";
  if (order < -1 || order >= static_cast<int>(orders.size()))
    return which + ": its order index " + std::to_string(order) + " is out of range";
  if (note != Py_None && !PyUnicode_Check(note)) return which + ": its note is not a str";
  if (kind == EV_REFUSE || (kind == EV_MARGIN_CALL && order == -1)) return "";
  if (order < 0) return which + " (" + kKindNames[kind] + ") names no order";
  const Order& o = orders[order];
  if (kind == EV_FILL && o.status != OPEN && o.status != CLOSED) return which + " (fill) names an order never filled";
  if (kind == EV_EXIT && o.status != CLOSED) return which + " (exit) names an order not closed";
  return "";
}

void clear_state(BrokerObject* b);

PyObject* Broker_setstate(PyObject* self, PyObject* state) {
  BrokerObject* b = as_broker(self);
  if (b->running || b->busy || b->configured || !b->orders->empty()) {
    PyErr_SetString(PyExc_RuntimeError, "__setstate__: only a new broker takes a stored state");
    return nullptr;
  }
  long version;
  PyObject *ctx, *instrument, *last, *agg, *equity, *orders, *working, *open, *closed, *events, *failure;
  double rate, leverage, cash, equity_now, halted_at;
  unsigned char f0, f1, f2, f3, f4, halted, closed_early;
  long long n, day, calls, next_id = -1;
  PyObject* money = nullptr;
  if (!PyTuple_Check(state) ||
      !PyArg_ParseTuple(state, "lOOddBBBBBddBdLLLBOOOO!O!O!O!O!O|LO", &version, &ctx, &instrument, &rate, &leverage,
                        &f0, &f1, &f2, &f3, &f4, &cash, &equity_now, &halted, &halted_at, &n, &day, &calls,
                        &closed_early, &last, &agg,
                        &equity, &PyList_Type, &orders, &PyList_Type, &working, &PyList_Type, &open, &PyList_Type,
                        &closed, &PyList_Type, &events, &failure, &next_id, &money)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__setstate__: not a Broker state");
    return nullptr;
  }
  if (version != kStateVersion && version != 3 && version != 2) {
    PyErr_Format(PyExc_ValueError, "__setstate__: a Broker state of version %ld, this build reads %ld", version,
                 kStateVersion);
    return nullptr;
  }
  if ((version == 2) != (next_id == -1) || (version == kStateVersion) != (money != nullptr)) {
    PyErr_Format(PyExc_TypeError, "__setstate__: not a Broker state of version %ld", version);
    return nullptr;
  }
  if (ctx != Py_None && !PyObject_TypeCheck(ctx, reinterpret_cast<PyTypeObject*>(g_context_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "__setstate__: the state's context is not a Context");
    return nullptr;
  }
  if (failure != Py_None && !PyUnicode_Check(failure)) {
    PyErr_SetString(PyExc_TypeError, "__setstate__: the state's failure is not a str");
    return nullptr;
  }
  const Py_ssize_t norders = PyList_GET_SIZE(orders);
  if (n < 0 || !PyBytes_Check(equity) || PyBytes_GET_SIZE(equity) % 8 || PyBytes_GET_SIZE(equity) / 8 > n) {
    PyErr_SetString(PyExc_ValueError,
                    "__setstate__: the equity does not fit the bars (whole float64 values, at most one a bar)");
    return nullptr;
  }
  if (version == 2) next_id = norders + 1;
  // The instrument's part (version 4): its terms as the engine checks them.
  double terms[9] = {1.0, 0, 0, 0, 0, 0, 0, 0, 0}, swaps = 0;
  PyObject *fn = Py_None, *extras = nullptr;
  long long swap_day = 0, margin_calls = 0;
  if (money) {
    if (!PyTuple_Check(money) ||
        !PyArg_ParseTuple(money, "dddddddddOLLdO!", &terms[0], &terms[1], &terms[2], &terms[3], &terms[4], &terms[5],
                          &terms[6], &terms[7], &terms[8], &fn, &swap_day, &margin_calls, &swaps, &PyList_Type,
                          &extras)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__setstate__: not a Broker state (its instrument)");
      return nullptr;
    }
    bool finite = std::isfinite(swaps);
    for (double t : terms) finite = finite && std::isfinite(t);
    const char* wrong = !finite                                                   ? "its instrument's terms are not finite"
                        : !(terms[0] > 0) || terms[1] < 0 || terms[8] < 0         ? "its lot, tick or minimum is out of range"
                        : terms[2] < 0 || terms[3] < 0 || margin_calls < 0        ? "its margin is out of range"
                        : fn != Py_None && !PyCallable_Check(fn)                  ? "its commission callable is not callable"
                                                                                  : nullptr;
    if (wrong) {
      PyErr_Format(PyExc_ValueError, "Broker state: %s", wrong);
      return nullptr;
    }
  }
  // The settings and the money as the engine takes them from its caller.
  const char* wrong = calls < 0                                               ? "its periodic calls are below 0"
                      : !(std::isfinite(rate) && rate >= 0)                   ? "its commission rate is not a number of at least 0"
                      : !(leverage > 0)                                       ? "its leverage is not above 0"
                      : !std::isfinite(cash) || !std::isfinite(equity_now)    ? "its money is not finite"
                      : !(std::isnan(halted_at) || std::isfinite(halted_at))  ? "its halt time is not finite"
                      : next_id < 1 || next_id > static_cast<long long>(INT32_MAX) + 1 ? "its next order id is out of range"
                                                                              : nullptr;
  if (wrong) {
    PyErr_Format(PyExc_ValueError, "Broker state: %s", wrong);
    return nullptr;
  }
  std::vector<Order> loaded;
  std::vector<Event> ev;
  auto let_go = [&]() -> PyObject* {  // what was read so far, with the error set
    for (Order& done : loaded) Py_DECREF(done.trade);
    for (Event& e : ev) Py_XDECREF(e.note);
    return nullptr;
  };
  auto refuse = [&](const std::string& message) {
    PyErr_Format(PyExc_ValueError, "Broker state: %s", message.c_str());
    return let_go();
  };
  try {
    std::unordered_map<PyObject*, int32_t> by_trade;
    for (Py_ssize_t i = 0; i < norders; ++i) {
      Order o;
      PyObject* trade;
      unsigned char status, reason, periodic, gap, closing, ioc = 0, triggered = 0;
      long long from, close_from, fill_index, exit_index;
      // A state stored before the order types beyond the three ends at net_money.
      o.placed_quantity = -1;
      if (!PyArg_ParseTuple(PyList_GET_ITEM(orders, i), "O!iiiiddddBBBBBLLLLddddddddd|ddd" "iiiiBB" "ddddi",
                            reinterpret_cast<PyTypeObject*>(g_trade_type.get()), &trade, &o.id, &o.quantity,
                            &o.direction, &o.type, &o.submitted, &o.entry, &o.stop, &o.target, &status, &reason,
                            &periodic, &gap, &closing, &from, &close_from, &fill_index, &exit_index, &o.fill_time,
                            &o.fill_price, &o.exit_time, &o.exit_price, &o.expired_at, &o.entry_commission,
                            &o.commission, &o.gross_price, &o.net_money, &o.limit, &o.trail, &o.good_until, &o.oco,
                            &o.parent, &o.modifications, &o.trail_moves, &ioc, &triggered, &o.placed_entry,
                            &o.placed_stop, &o.placed_target, &o.fill_commission, &o.placed_quantity))
        return let_go();
      if (o.placed_quantity == -1) {  // nothing changed an order of such a state
        o.placed_entry = o.entry;
        o.placed_stop = o.stop;
        o.placed_target = o.target;
        o.placed_quantity = o.quantity;
        o.fill_commission = o.entry_commission;
      }
      o.ioc = ioc;
      o.triggered = triggered;
      o.status = status;
      o.reason = reason;
      o.periodic = periodic;
      o.gap = gap;
      o.closing = closing;
      o.from = from;
      o.close_from = close_from;
      o.fill_index = fill_index;
      o.exit_index = exit_index;
      std::string bad = check_stored_order(o, n);
      if (bad.empty() && !(o.id >= 1 && o.id < next_id && (loaded.empty() || o.id > loaded.back().id)))
        bad = "its id is not above the one before and below the next id " + std::to_string(next_id);
      if (bad.empty() && !by_trade.emplace(trade, static_cast<int32_t>(i)).second)
        bad = "its Trade is the order at index " + std::to_string(by_trade[trade]) + " too";
      if (bad.empty()) {
        auto owner = placed().find(trade);
        if (owner != placed().end() && owner->second != b) bad = "its Trade is an order of another run";
      }
      if (bad.empty() && extras && i < PyList_GET_SIZE(extras)) {
        unsigned char called;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(extras, i), "dB", &o.swap, &called)) return let_go();
        o.margin_call = called;
        if (!std::isfinite(o.swap) || (called && !o.closing)) bad = "its swap or margin call does not fit it";
      }
      if (!bad.empty()) return refuse("order index " + std::to_string(i) + " (id " + std::to_string(o.id) + "): " + bad);
      o.trade = Py_NewRef(trade);
      loaded.push_back(o);
    }
    if (extras && PyList_GET_SIZE(extras) != norders) return refuse("its orders' swaps are not one an order");
    std::vector<int32_t> w, op, cl;
    bool ok = read_indices(working, w, loaded.size()) && read_indices(open, op, loaded.size()) &&
              read_indices(closed, cl, loaded.size()) && read_doubles(last, b->last, kFields) &&
              read_doubles(agg, b->agg, kFields);
    std::vector<double> eq(static_cast<size_t>(PyBytes_GET_SIZE(equity) / 8));
    if (ok) ok = read_doubles(equity, eq.data(), eq.size());
    if (!ok) return let_go();
    std::string bad = check_list(loaded, w, WORKING, "working");
    if (bad.empty()) bad = check_list(loaded, op, OPEN, "open");
    if (bad.empty()) bad = check_list(loaded, cl, CLOSED, "closed");
    if (!bad.empty()) return refuse(bad);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events); ++i) {
      unsigned char kind;
      double time, level = kNaN;
      int order;
      PyObject* note;
      ok = PyArg_ParseTuple(PyList_GET_ITEM(events, i), "BdiO|d", &kind, &time, &order, &note, &level);
      if (ok) bad = check_event(loaded, static_cast<size_t>(i), kind, order, note);
      if (!ok) return let_go();
      if (!bad.empty()) return refuse(bad);
      ev.push_back(Event{static_cast<uint8_t>(kind), time, order, note == Py_None ? nullptr : Py_NewRef(note), level});
    }
    // The whole state read: the broker takes it.
    for (const Order& o : loaded) placed().emplace(o.trade, b);
    b->orders->swap(loaded);
    b->by_trade->swap(by_trade);
    b->working->swap(w);
    b->open->swap(op);
    b->closed->swap(cl);
    b->events->swap(ev);
    b->equity->swap(eq);
  } catch (const std::bad_alloc&) {
    for (const Order& o : loaded) release_trade(b, o.trade);
    PyErr_NoMemory();
    return let_go();
  }
  b->working_count = static_cast<int64_t>(b->working->size());
  b->net = 0;
  b->closing_count = 0;
  for (int32_t k : *b->open) {
    const Order& o = (*b->orders)[k];
    b->net += static_cast<int64_t>(o.direction) * o.quantity;
    b->closing_count += o.closing;
  }
  b->next_id = next_id;
  b->lot = terms[0];
  b->tick = terms[1];
  b->margin = terms[2];
  b->maintenance = terms[3];
  b->swap_long = terms[4];
  b->swap_short = terms[5];
  b->per_unit = terms[6];
  b->per_order = terms[7];
  b->minimum = terms[8];
  Py_XSETREF(b->commission_fn, fn == Py_None ? nullptr : Py_NewRef(fn));
  b->swap_day = swap_day;
  b->margin_calls = margin_calls;
  b->swaps = swaps;
  if (ctx != Py_None) bc::store(b->ctx, ctx);
  bc::store(b->instrument, instrument);
  b->rate = rate;
  b->leverage = leverage;
  b->periodic_while_open = f0;
  b->submit_while_open = f1;
  b->record_refusals = f2;
  b->configured = f3;
  b->finished = f4;
  b->cash = cash;
  b->equity_now = equity_now;
  b->halted = halted;
  b->halted_at = halted_at;
  b->n = n;
  b->day = day;
  b->periodic_calls = calls;
  b->period_closed = closed_early;
  if (failure != Py_None) b->failure = Py_NewRef(failure);
  if (!sync_views(b)) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------- type slots

PyObject* Broker_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds))) {
    PyErr_SetString(PyExc_TypeError, "Broker() takes no arguments");
    return nullptr;
  }
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  BrokerObject* b = as_broker(self.get());
  b->ctx = bc::none();
  b->on_bar = bc::none();
  b->periodic = bc::none();
  b->instrument = bc::none();
  b->leverage = INFINITY;
  b->halted_at = kNaN;
  b->next_id = 1;
  b->submit_while_open = true;
  b->lot = 1.0;
  try {
    b->equity = new std::vector<double>();
    b->orders = new std::vector<Order>();
    b->working = new std::vector<int32_t>();
    b->open = new std::vector<int32_t>();
    b->closed = new std::vector<int32_t>();
    b->events = new std::vector<Event>();
    b->graveyard = new std::vector<PyObject*>();
    b->by_trade = new std::unordered_map<PyObject*, int32_t>();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!sync_views(b)) return nullptr;
  return self.release();
}

int Broker_traverse(PyObject* self, visitproc visit, void* arg) {
  BrokerObject* b = as_broker(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(b->ctx);
  Py_VISIT(b->on_bar);
  Py_VISIT(b->periodic);
  Py_VISIT(b->instrument);
  Py_VISIT(b->guard);
  Py_VISIT(b->commission_fn);
  if (b->orders)
    for (const Order& o : *b->orders) Py_VISIT(o.trade);
  return 0;
}

// Everything the broker holds, released after the fields are empty: a
// destructor that runs here finds a broker with nothing in it.
void clear_state(BrokerObject* b) {
  std::vector<PyObject*> dead;
  for (PyObject** f : {&b->ctx, &b->on_bar, &b->periodic, &b->instrument, &b->spare, &b->failure, &b->pending,
                       &b->guard, &b->commission_fn})
    dead.push_back(std::exchange(*f, nullptr));
  if (b->orders && b->working && b->open && b->closed && b->by_trade && b->events && b->graveyard) {
    std::vector<Order> orders;
    orders.swap(*b->orders);
    for (Order& o : orders) {
      release_trade(b, o.trade);
      dead.push_back(o.trade);
    }
    b->working->clear();
    b->open->clear();
    b->closed->clear();
    b->by_trade->clear();
    b->working_count = b->net = b->closing_count = 0;
    std::vector<Event> events;
    events.swap(*b->events);
    for (Event& e : events) dead.push_back(e.note);
    std::vector<PyObject*> graves;
    graves.swap(*b->graveyard);
    dead.insert(dead.end(), graves.begin(), graves.end());
  }
  b->configured = false;
  for (PyObject* o : dead) Py_XDECREF(o);
}

int Broker_clear(PyObject* self) {
  BrokerObject* b = as_broker(self);
  if (b->running) return 0;
  try {
    clear_state(b);
  } catch (const std::bad_alloc&) {
  }
  for (PyObject** f : {&b->ctx, &b->on_bar, &b->periodic, &b->instrument})
    if (!*f) *f = bc::none();
  return 0;
}

void Broker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  BrokerObject* b = as_broker(self);
  try {
    clear_state(b);
  } catch (const std::bad_alloc&) {
  }
  delete b->equity;
  delete b->orders;
  delete b->working;
  delete b->open;
  delete b->closed;
  delete b->events;
  delete b->graveyard;
  delete b->by_trade;
  for (PyObject* view : {b->position_view, b->cash_view, b->equity_view, b->order_count_view, b->trade_count_view})
    Py_XDECREF(view);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* Broker_repr(PyObject* self) {
  BrokerObject* b = as_broker(self);
  Ref cash = Ref::steal(PyFloat_FromDouble(b->cash)), equity = Ref::steal(PyFloat_FromDouble(b->equity_now));
  if (!cash || !equity) return nullptr;
  return PyUnicode_FromFormat("Broker(position=%lld, cash=%R, equity=%R, orders=%zd, open_trades=%zd)",
                              static_cast<long long>(position(b)), cash.get(), equity.get(),
                              static_cast<Py_ssize_t>(b->working_count), static_cast<Py_ssize_t>(b->open->size()));
}

PyGetSetDef Broker_getset[] = {
    {"orders", get_orders, nullptr, "The working orders (Trades), in the order they came.", nullptr},
    {"open_trades", get_open_trades, nullptr, "The open trades, in the order they filled.", nullptr},
    {"closed_trades", get_closed_trades, nullptr,
     "The closed trades, in the order they exited (since the host's last Engine.take_closed()).", nullptr},
    {"_last_start", get_last_start, nullptr, nullptr, nullptr},
    {"_halted_at", get_halted_at, nullptr, nullptr, nullptr},
    {"_periodic_calls", get_periodic_calls, nullptr, nullptr, nullptr},
    {"_period_closed", get_period_closed, nullptr, nullptr, nullptr},
    {"_bars", get_bars, nullptr, nullptr, nullptr},
    {"lot", get_lot, nullptr, "What one unit of quantity stands for (the instrument's lot; 1 without one).", nullptr},
    {"_margin_calls", get_margin_calls, nullptr, nullptr, nullptr},
    {"_swaps", get_swaps, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// _set_guard(check): `check(trade, at_open)` is called for each order about to be
// placed (after the broker's own checks; `at_open`: it works from this bar's open, not
// from the next bar); a str refuses it, None places it. None: no check.
// Not stored with the broker: the host sets it again on a restored one.
PyObject* Broker_set_guard(PyObject* self, PyObject* check) {
  if (check != Py_None && !PyCallable_Check(check))
    return PyErr_Format(PyExc_TypeError, "the guard must be callable or None, got %.200s", Py_TYPE(check)->tp_name);
  BrokerObject* b = as_broker(self);
  PyObject* old = std::exchange(b->guard, check == Py_None ? nullptr : Py_NewRef(check));
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

// Plain values, read from the instance: no call, no new object (sync_views).
PyMemberDef Broker_members[] = {
    {"position", Py_T_OBJECT_EX, offsetof(BrokerObject, position_view), Py_READONLY,
     "The signed net quantity of the open trades."},
    {"cash", Py_T_OBJECT_EX, offsetof(BrokerObject, cash_view), Py_READONLY,
     "Cash: the initial cash, the closed trades' results, less every commission."},
    {"equity", Py_T_OBJECT_EX, offsetof(BrokerObject, equity_view), Py_READONLY,
     "Cash plus the open trades marked at the last bar's close."},
    {"order_count", Py_T_OBJECT_EX, offsetof(BrokerObject, order_count_view), Py_READONLY,
     "The number of working orders, len(orders), without making the list."},
    {"trade_count", Py_T_OBJECT_EX, offsetof(BrokerObject, trade_count_view), Py_READONLY,
     "The number of open trades, len(open_trades), without making the list."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef Broker_methods[] = {
    {"submit", bc::fastcall(Broker_submit), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, /, trade)\n--\n\nPlaces `trade` as an order; returns it, its id set."},
    {"cancel", bc::fastcall(Broker_cancel), METH_FASTCALL | METH_KEYWORDS,
     "cancel($self, /, trade)\n--\n\nCancels a working order."},
    {"close", bc::fastcall(Broker_close), METH_FASTCALL | METH_KEYWORDS,
     "close($self, /, trade, quantity=None)\n--\n\nExits an open trade at the market: the next bar's open; "
     "`quantity` units of it only, split off as a trade of their own (its `parent` the trade's id)."},
    {"modify", bc::fastcall(Broker_modify), METH_FASTCALL | METH_KEYWORDS,
     "modify($self, /, trade, *, entry=None, stop=None, target=None, quantity=None)\n--\n\nChanges a working "
     "order (entry, stop, target, quantity) or an open trade's bracket (stop, target; 0 removes a level), from "
     "where an order placed now would take effect."},
    {"oco", bc::fastcall(Broker_oco), METH_FASTCALL | METH_KEYWORDS,
     "oco($self, /, a, b)\n--\n\nLinks two working orders: when one fills, the other is cancelled on that bar."},
    {"_feed", bc::fastcall(Broker_feed), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_finish", bc::fastcall(Broker_finish), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_bind", bc::fastcall(Broker_bind), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_instrument", bc::fastcall(Broker_instrument), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"size_by_equity", bc::fastcall(Broker_size_by_equity), METH_FASTCALL | METH_KEYWORDS,
     "size_by_equity($self, /, fraction, price)\n--\n\nThe whole units worth `fraction` of the equity at `price`."},
    {"size_by_risk", bc::fastcall(Broker_size_by_risk), METH_FASTCALL | METH_KEYWORDS,
     "size_by_risk($self, /, risk, distance)\n--\n\nThe whole units that lose `risk` over a move of `distance`."},
    {"_take_events", Broker_take_events, METH_NOARGS, nullptr},
    {"_take_closed", Broker_take_closed, METH_NOARGS, nullptr},
    {"_columns", Broker_columns, METH_NOARGS, nullptr},
    {"_trades", Broker_trades, METH_NOARGS, nullptr},
    {"_equity", Broker_equity_curve, METH_NOARGS, nullptr},
    {"_take_equity", Broker_take_equity, METH_NOARGS, nullptr},
    {"_close_period", bc::fastcall(Broker_close_period), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_set_guard", Broker_set_guard, METH_O, nullptr},
    {"__reduce__", Broker_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Broker_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Broker_slots[] = {
    {Py_tp_doc, const_cast<char*>("Broker()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Broker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Broker_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Broker_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Broker_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Broker_repr)},
    {Py_tp_getset, Broker_getset},
    {Py_tp_members, Broker_members},
    {Py_tp_methods, Broker_methods},
    {0, nullptr},
};

PyType_Spec Broker_spec{"runner._engine.Broker", sizeof(BrokerObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, Broker_slots};

int exec_module(PyObject* module) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return -1;
  // All three are read and written in place: their sizes and the fields they
  // declare as members are checked against the layouts.
  PyTypeObject* bar =
      bc::import_type("quotation.bar", "Bar", sizeof(BarObject), bc::Instances::read_in_place, bc::kBarFields);
  if (!bar) return -1;
  g_bar_type.reset(reinterpret_cast<PyObject*>(bar));
  PyTypeObject* trade =
      bc::import_type("trade.trade", "Trade", sizeof(TradeObject), bc::Instances::read_in_place, bc::kTradeFields);
  if (!trade) return -1;
  g_trade_type.reset(reinterpret_cast<PyObject*>(trade));
  // This host's Trade has the order properties beyond the declared fields;
  // another host's may not (its orders then have none).
  g_extras = static_cast<const bc_host::TradeExtrasApi*>(PyCapsule_Import(bc_host::kTradeExtrasCapsule, 0));
  if (!g_extras) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyErr_Clear();
  }
  PyTypeObject* context =
      bc::import_type("runner.context", "Context", sizeof(bc::ContextObject), bc::Instances::read_in_place,
                      bc::kContextFields);
  if (!context) return -1;
  g_context_type.reset(reinterpret_cast<PyObject*>(context));
  PyObject* run_error = PyErr_NewExceptionWithDoc(
      "runner.engine.RunError", "The run could not go on (a strategy call failed, an order was refused...).", nullptr,
      nullptr);
  if (!g_run_error.reset_checked(run_error) || PyModule_AddObjectRef(module, "RunError", run_error) < 0) return -1;
  if (!bc::add_type(module, &Broker_spec, g_broker_type)) return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit__engine, g_module, exec_module)
