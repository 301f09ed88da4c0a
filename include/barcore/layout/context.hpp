// The run context record: its instance layout is shared by runner.context,
// which defines the type, and the strategy, which reads and writes the fields
// in place. Both sides are built against this one declaration.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bc {

struct ContextObject {
  PyObject_HEAD
  PyObject* instrument;
  PyObject* quotation;
  PyObject* broker;
  PyObject* parameters;
  PyObject* parameters_instance;
  double initial_cash;
  double commission_rate;
  PyObject* str_name;
  PyObject* frequency;
  PyObject* start_date;
  PyObject* end_date;
};

}  // namespace bc
