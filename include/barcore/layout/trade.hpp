// The host's order record, in the field order the host declares it.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace bc {

struct TradeObject {
  PyObject_HEAD
  int32_t id;
  PyObject* instrument;
  double entryPrice;
  double stopLossPrice;
  double profitTargetPrice;
  int32_t quantity;
  PyObject* submit_datetime;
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

}  // namespace bc
