// The host's price bar, in the field order the host declares it.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc {

struct BarObject {
  PyObject_HEAD
  double end;
  double start;
  double ask_open;
  double ask_close;
  double ask_low;
  double ask_high;
  double bid_open;
  double bid_close;
  double bid_low;
  double bid_high;
  double volume;
};

}  // namespace bc
