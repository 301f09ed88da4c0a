// bench_floor: the object work of an indicator update and nothing else, for
// bench/bench.py to time each to_next against. inN_outM(...) takes N floats
// bound as to_next binds its arguments (by position, converted and checked
// finite) and returns them: one as a float, several as a tuple of floats,
// as an indicator with M outputs returns its values.
#include <barcore/barcore.hpp>
#include <barcore/indicator.hpp>

#include <cstddef>

namespace {

bc::ModuleInfo g_module{"bench_floor", "bench_floor", "bench/floor/floor"};

constexpr const char* kNames[] = {"a", "b", "c", "d", "e"};

template <std::size_t N>
struct Names {
  const char* v[N];
};
template <std::size_t N>
constexpr Names<N> first_names() {
  Names<N> n{};
  for (std::size_t i = 0; i < N; ++i) n.v[i] = kNames[i];
  return n;
}

template <std::size_t N, int M>
struct Floor {
  static constexpr Names<N> names = first_names<N>();
  static inline bc::Params<N> sig{"floor", names.v, N};

  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[N];
    double in[N];
    if (!bc::bind(sig, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
    for (std::size_t i = 0; i < N; ++i)
      if (!bc::as_double(a[i], in[i]) || !bc::ind::finite_input(in[i], "floor", kNames[i])) return nullptr;
    if constexpr (M == 1) {
      return PyFloat_FromDouble(in[0]);
    } else {
      PyObject* t = PyTuple_New(M);
      if (!t) return nullptr;
      for (int j = 0; j < M; ++j) {
        PyObject* f = PyFloat_FromDouble(in[static_cast<std::size_t>(j) % N]);
        if (!f) {
          Py_DECREF(t);
          return nullptr;
        }
        PyTuple_SET_ITEM(t, j, f);
      }
      return t;
    }
  }
};

#define BC_FLOOR(n, m) {"in" #n "_out" #m, bc::fastcall(Floor<n, m>::call), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef g_methods[] = {
    BC_FLOOR(1, 1), BC_FLOOR(2, 1), BC_FLOOR(3, 1), BC_FLOOR(4, 1), BC_FLOOR(5, 1), BC_FLOOR(1, 3),
    BC_FLOOR(2, 2), BC_FLOOR(2, 3), BC_FLOOR(3, 2), BC_FLOOR(3, 3), {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) { return PyModule_AddFunctions(module, g_methods); }

}  // namespace

BC_DEFINE_MODULE(PyInit_bench_floor, g_module, exec_module)
