// The run context record: its instance layout is shared by runner.context,
// which defines the type, and the strategy, which reads and writes the fields
// in place. Both sides are built against this one declaration.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "field.hpp"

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

#define BC_CONTEXT_FIELD(f, kind) Field{#f, FieldKind::kind, offsetof(ContextObject, f)}
inline constexpr Field kContextFields[] = {
    BC_CONTEXT_FIELD(instrument, object),    BC_CONTEXT_FIELD(quotation, object),
    BC_CONTEXT_FIELD(broker, object),        BC_CONTEXT_FIELD(parameters, object),
    BC_CONTEXT_FIELD(parameters_instance, object), BC_CONTEXT_FIELD(initial_cash, f64),
    BC_CONTEXT_FIELD(commission_rate, f64),  BC_CONTEXT_FIELD(str_name, object),
    BC_CONTEXT_FIELD(frequency, object),     BC_CONTEXT_FIELD(start_date, object),
    BC_CONTEXT_FIELD(end_date, object),
};
#undef BC_CONTEXT_FIELD

}  // namespace bc
