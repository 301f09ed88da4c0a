// The host's price bar, in the field order the host declares it.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "field.hpp"

namespace bc {

// All eleven members are doubles, so reordering them leaves the size unchanged; only the by-name
// check in check_members can notice, and only where the host type declares its fields as members.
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

// Name and offset come from the same token, so they cannot drift apart.
#define BC_BAR_FIELD(f) Field{#f, FieldKind::f64, offsetof(BarObject, f)}
inline constexpr Field kBarFields[] = {
    BC_BAR_FIELD(end),      BC_BAR_FIELD(start),     BC_BAR_FIELD(ask_open), BC_BAR_FIELD(ask_close),
    BC_BAR_FIELD(ask_low),  BC_BAR_FIELD(ask_high),  BC_BAR_FIELD(bid_open), BC_BAR_FIELD(bid_close),
    BC_BAR_FIELD(bid_low),  BC_BAR_FIELD(bid_high),  BC_BAR_FIELD(volume),
};
#undef BC_BAR_FIELD

}  // namespace bc
