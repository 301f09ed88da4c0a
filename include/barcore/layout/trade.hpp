// The host's order record, in the field order the host declares it.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "field.hpp"

namespace bc {

struct TradeObject {
  PyObject_HEAD
  int32_t id;
  // On a typical 64-bit build with a 16-byte object header, id fills bytes 16 to 19 and four bytes
  // of padding put this pointer at 24.
  PyObject* instrument;
  double entryPrice;
  double stopLossPrice;
  double profitTargetPrice;
  int32_t quantity;
  PyObject* submit_datetime;
  // Exit precedes entry here; both are object pointers, so swapping them would keep the size but
  // read the wrong datetime.
  PyObject* exit_datetime;
  PyObject* entry_datetime;
  double exit_price;
  int32_t direction;   // Direction
  double commission_rate;
  double commission;
  double profit;
  int32_t entry_type;  // OrderType
  int32_t exit_type;   // OrderType
  uint32_t state;      // State
};

// The kind is not derived from the member, so changing a member's C type means changing its entry
// too.
#define BC_TRADE_FIELD(f, kind) Field{#f, FieldKind::kind, offsetof(TradeObject, f)}
// check_members reports the first differing field in this order, so entries follow memory order.
inline constexpr Field kTradeFields[] = {
    BC_TRADE_FIELD(id, i32),
    BC_TRADE_FIELD(instrument, object),
    BC_TRADE_FIELD(entryPrice, f64),
    BC_TRADE_FIELD(stopLossPrice, f64),
    BC_TRADE_FIELD(profitTargetPrice, f64),
    BC_TRADE_FIELD(quantity, i32),
    BC_TRADE_FIELD(submit_datetime, object),
    BC_TRADE_FIELD(exit_datetime, object),
    BC_TRADE_FIELD(entry_datetime, object),
    BC_TRADE_FIELD(exit_price, f64),
    BC_TRADE_FIELD(direction, i32),
    BC_TRADE_FIELD(commission_rate, f64),
    BC_TRADE_FIELD(commission, f64),
    BC_TRADE_FIELD(profit, f64),
    BC_TRADE_FIELD(entry_type, i32),
    BC_TRADE_FIELD(exit_type, i32),
    BC_TRADE_FIELD(state, u32),
};
#undef BC_TRADE_FIELD

}  // namespace bc
