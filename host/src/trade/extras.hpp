// The host's own order properties of a Trade, beyond the declared fields.
//
// The declared record (barcore/layout/trade.hpp) is what the modules rely on,
// size included: a Trade of another size makes them warn or refuse. So the
// properties only this host's engine reads live beside the record, in a table
// of trade.trade keyed by the Trade, holding an entry only for a Trade that
// sets one; the engine reaches it through the capsule trade.trade._extras.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>

namespace bc_host {

struct TradeExtras {
  double limit = 0.0;             // a StopLimit order's limit price (0: none)
  double trail = 0.0;             // a trailing stop's distance in price (0: none)
  double good_until = std::nan("");  // tif UNTIL: the epoch seconds the order works before
  int32_t tif = 0;                // TimeInForce, 0: the placing call's own
  int32_t parent = 0;             // the id of the trade a partial close split this one off (0: none)
};

// TimeInForce values.
constexpr int32_t kGtc = 1, kPeriod = 2, kIoc = 3, kUntil = 4;

struct TradeExtrasApi {
  // The Trade's properties, or nullptr when it sets none (all the defaults).
  const TradeExtras* (*find)(PyObject* trade);
  // Sets a Trade's parent; false with an exception set (memory).
  bool (*set_parent)(PyObject* trade, int32_t parent);
};

inline constexpr const char* kTradeExtrasCapsule = "trade.trade._extras";

}  // namespace bc_host
