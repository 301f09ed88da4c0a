// runner._fix: FIX 4.4 sessions for the live runner, on QuickFIX.
//
// Session(settings, acceptor=False) runs the sessions of `settings` (QuickFIX's
// settings text): an initiator, or an acceptor listening on 127.0.0.1 (the
// test venue). QuickFIX's threads only fill a C++ queue (fix_engine.cpp);
// take() hands what came to Python, waiting with the GIL released, so no
// callback of theirs ever needs the interpreter.
#include <barcore/barcore.hpp>
#include <barcore/types.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fix_engine.hpp"

namespace {

using bc::Ref;

bc::ModuleInfo g_module{"runner._fix", "_fix", "runner/_fix"};
// Both globals are filled by exec_module when the module is set up; until then fail() and
// engine_of() have no exception type to raise.
bc::Global g_session_type;
bc::Global g_fix_error;

// The Python object owns its engine through a raw pointer. Null means closed, or not yet built, so
// methods reach it through engine_of() rather than directly.
struct SessionObject {
  PyObject_HEAD
  bcfix::Engine* engine;
  bool started;
};

SessionObject* as_session(PyObject* o) { return reinterpret_cast<SessionObject*>(o); }

// Sets FixError and returns null, so a method can write return fail(...). It touches the
// interpreter, so call it only with the GIL held, which is why the callers wait until after
// Py_END_ALLOW_THREADS.
PyObject* fail(const std::string& text) {
  PyErr_SetString(g_fix_error.get(), text.c_str());
  return nullptr;
}

// Returns null with FixError already set once close() has detached the engine; the caller just
// returns null. The pointer is borrowed: the object still owns it.
bcfix::Engine* engine_of(PyObject* self) {
  bcfix::Engine* e = as_session(self)->engine;
  if (e == nullptr) PyErr_SetString(g_fix_error.get(), "the session is closed");
  return e;
}

// "8=FIX.4.4\x019=...": ((8, "FIX.4.4"), (9, "..."), ...).
PyObject* fields_of(const std::string& raw) {
  // Built as a list because the number of fields isn't known ahead, then copied to a tuple at the
  // end.
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  size_t at = 0;
  while (at < raw.size()) {
    // For "8=FIX.4.4" followed by SOH, end is 9 and eq is 1, so the tag is "8", the value has 9 -
    // 1 - 1 = 7 characters, and the next field starts at 10. A last field without its SOH runs to
    // the end of the text.
    size_t end = raw.find('\x01', at);
    if (end == std::string::npos) end = raw.size();
    const size_t eq = raw.find('=', at);
    // The search for '=' isn't bounded by the field, so one found past end belongs to a later
    // field; a piece without its own '=' is skipped. Only the first '=' splits, and later ones
    // stay in the value.
    if (eq != std::string::npos && eq < end) {
      Ref tag = Ref::steal(PyLong_FromString(std::string(raw, at, eq - at).c_str(), nullptr, 10));
      if (!tag) {
        PyErr_Clear();
        tag = Ref::steal(PyLong_FromLong(0));  // a tag that is no number: 0, the caller's to refuse
        if (!tag) return nullptr;
      }
      // Latin-1 maps each byte to one character, so no byte in a received message can make the
      // decoding fail.
      Ref value = Ref::steal(PyUnicode_DecodeLatin1(raw.data() + eq + 1, static_cast<Py_ssize_t>(end - eq - 1),
                                                    nullptr));
      if (!value) return nullptr;
      Ref pair = Ref::steal(PyTuple_Pack(2, tag.get(), value.get()));
      if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
    }
    at = end + 1;
  }
  return PyList_AsTuple(out.get());
}

// None or an omitted argument leaves out untouched, so callers pass in a fresh empty string. False
// means a Python exception is set.
bool session_name(PyObject* o, std::string& out) {
  if (o == nullptr || o == Py_None) return true;
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "session must be a str or None, got %.200s", Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bc::Params<2> new_params{"Session", {"settings", "acceptor"}, 1};

PyObject* Session_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  bc::OwnedArgs<2> a;
  if (!bc::bind(new_params, args, kwds, a)) return nullptr;
  if (!PyUnicode_Check(a[0]))
    return PyErr_Format(PyExc_TypeError, "settings must be a str (QuickFIX's settings text), got %.200s",
                        Py_TYPE(a[0])->tp_name);
  int acceptor = 0;
  // An omitted acceptor arrives as null and keeps 0, an initiator. PyObject_IsTrue gives -1 when
  // the object's truth test raises.
  if (a[1] != nullptr && (acceptor = PyObject_IsTrue(a[1])) < 0) return nullptr;
  Py_ssize_t n;
  const char* text = PyUnicode_AsUTF8AndSize(a[0], &n);
  if (text == nullptr) return nullptr;
  // Copied into C++ memory while the GIL is held, so that the engine can be built from it with the
  // GIL released.
  const std::string settings(text, static_cast<size_t>(n));
  // tp_alloc zero-fills the object, so engine is null from the start. If creation fails below,
  // dropping self runs Session_dealloc, which then finds nothing to stop.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  std::string error;
  // Declared outside the GIL-free section because Py_BEGIN_ALLOW_THREADS opens a block that ends
  // at Py_END_ALLOW_THREADS.
  bcfix::Engine* engine;
  Py_BEGIN_ALLOW_THREADS
  engine = bcfix::Engine::create(settings, acceptor != 0, error);
  Py_END_ALLOW_THREADS
  if (engine == nullptr) return fail("the FIX settings: " + error);
  as_session(self.get())->engine = engine;
  return self.release();
}

// Shared by close() and the destructor. A second call finds null and does nothing, so closing
// twice is harmless.
void close_engine(SessionObject* s) {
  bcfix::Engine* e = s->engine;
  if (e == nullptr) return;
  // Cleared before the GIL is released: a Python thread that calls a method while the engine is
  // stopping gets "the session is closed" from engine_of(), and a second close returns at once.
  s->engine = nullptr;
  Py_BEGIN_ALLOW_THREADS
  e->stop();
  delete e;
  Py_END_ALLOW_THREADS
}

// Instances of a type made from a spec hold a reference to that type. It is read before tp_free,
// since self is gone afterwards, and given up last.
void Session_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  close_engine(as_session(self));
  type->tp_free(self);
  Py_DECREF(type);
}

// Construction only builds the engine; connecting or listening begins here. On failure the engine
// stays in place, so the object still has to be closed or dropped.
PyObject* Session_start(PyObject* self, PyObject*) {
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  std::string error;
  bool ok;
  Py_BEGIN_ALLOW_THREADS
  ok = e->start(error);
  Py_END_ALLOW_THREADS
  if (!ok) return fail("cannot start the FIX session: " + error);
  as_session(self)->started = true;
  return bc::none();
}

PyObject* Session_close(PyObject* self, PyObject*) {
  close_engine(as_session(self));
  return bc::none();
}

bc::Params<2> send_params{"send", {"fields", "session"}, 1};

// send(fields, session=None): `fields` a sequence of (tag, value) pairs, the
// MsgType (35) first; the header's other fields are the session's.
PyObject* Session_send(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  if (!bc::bind(send_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  std::string name;
  if (!session_name(a[1], name)) return nullptr;
  // Gives a list or tuple whatever sequence came in; the items read from it below are borrowed,
  // and seq keeps them alive.
  Ref seq = Ref::steal(PySequence_Fast(a[0], "fields must be a sequence of (tag, value) pairs"));
  if (!seq) return nullptr;
  bcfix::Fields fields;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyLong_Check(PyTuple_GET_ITEM(pair, 0)))
      return PyErr_Format(PyExc_TypeError, "fields[%zd] is not a (tag, value) pair with an int tag", i);
    const long tag = PyLong_AsLong(PyTuple_GET_ITEM(pair, 0));
    // -1 is also a valid result of PyLong_AsLong, so only a pending exception marks an overflow. A
    // real -1 goes on to the range check.
    if (tag == -1 && PyErr_Occurred()) return nullptr;
    // Values needn't be strings: (38, 100) is sent as "100", using the object's own str().
    Ref text = Ref::steal(PyObject_Str(PyTuple_GET_ITEM(pair, 1)));
    if (!text) return nullptr;
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (s == nullptr) return nullptr;
    std::string value(s, static_cast<size_t>(len));
    // A separator inside a value would end the field early: "A", SOH, "54=2" would be read as two
    // fields by the receiver.
    if (value.find('\x01') != std::string::npos)
      return PyErr_Format(PyExc_ValueError, "fields[%zd]: a value holds the field separator (SOH)", i);
    // The upper bound is the largest 32-bit int, as the tag is narrowed to int on the next line
    // and a wider long would lose its high bits.
    if (tag <= 0 || tag > 0x7fffffffL) return PyErr_Format(PyExc_ValueError, "fields[%zd]: tag %ld", i, tag);
    fields.emplace_back(static_cast<int>(tag), std::move(value));
  }
  std::string error;
  // Three outcomes: negative is a failure explained in error, 0 means stored for the next logon,
  // and positive means sent. The last two become False and True.
  int sent;
  Py_BEGIN_ALLOW_THREADS
  sent = e->send(fields, name, error);
  Py_END_ALLOW_THREADS
  if (sent < 0) return fail("cannot send: " + error);
  return PyBool_FromLong(sent);
}

bc::Params<1> take_params{"take", {"timeout"}, 0};

// take(timeout=0.0): the events since the last call, as (kind, session,
// fields) tuples; waits up to `timeout` seconds (None: without end) for one.
PyObject* Session_take(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bc::bind(take_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  double timeout = 0.0;
  if (a[0] == Py_None)
    timeout = -1.0;
  else if (a[0] != nullptr && !bc::as_double(a[0], timeout))
    return nullptr;
  // Written as a negated comparison so that NaN is refused too. None has been turned into -1.0
  // above and is let through.
  if (!(timeout >= 0.0) && a[0] != Py_None) return PyErr_Format(PyExc_ValueError, "timeout must be at least 0");
  std::vector<bcfix::Event> events;
  // A wait without end still comes back to the interpreter now and then, so
  // that a signal's handler (Ctrl-C) runs.
  for (;;) {
    // With a finite timeout this runs once and may leave events empty, which gives an empty list.
    // Without end it waits in slices of 0.25 seconds until something comes.
    Py_BEGIN_ALLOW_THREADS
    e->take(events, timeout < 0 ? 0.25 : timeout);
    Py_END_ALLOW_THREADS
    if (!events.empty() || timeout >= 0) break;
    // Runs pending signal handlers. If one raises, such as KeyboardInterrupt, the call ends here;
    // events is empty at this point, so nothing taken is lost.
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const bcfix::Event& ev : events) {
    // An "error" event carries plain text, so its third item is a str; other kinds carry a raw FIX
    // message, split into a tuple of pairs.
    Ref fields = Ref::steal(ev.kind == "error" ? PyUnicode_FromStringAndSize(ev.message.data(), ev.message.size())
                                               : fields_of(ev.message));
    if (!fields) return nullptr;
    // The O format takes its own reference to fields, so the Ref can still drop its one.
    Ref item = Ref::steal(Py_BuildValue("(s#s#O)", ev.kind.data(), static_cast<Py_ssize_t>(ev.kind.size()),
                                        ev.session.data(), static_cast<Py_ssize_t>(ev.session.size()),
                                        fields.get()));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* Session_states(PyObject* self, PyObject*) {
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  // The engine's states are collected into plain C++ values without the GIL, and the dicts are
  // built after it is held again.
  std::vector<bcfix::State> states;
  Py_BEGIN_ALLOW_THREADS
  states = e->states();
  Py_END_ALLOW_THREADS
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const bcfix::State& st : states) {
    // The format letters must match the arguments in order and type, since nothing checks variadic
    // arguments: each s# takes a pointer and a Py_ssize_t, hence the casts.
    Ref d = Ref::steal(Py_BuildValue(
        "{s:s#,s:O,s:i,s:i,s:s#,s:d,s:s#,s:d}", "session", st.session.data(),
        static_cast<Py_ssize_t>(st.session.size()), "logged_on", st.logged_on ? Py_True : Py_False,
        "next_sender_seq", st.next_sender, "next_target_seq", st.next_target, "last_received", st.last_in.data(),
        static_cast<Py_ssize_t>(st.last_in.size()), "last_received_at", st.last_in_time, "last_sent",
        st.last_out.data(), static_cast<Py_ssize_t>(st.last_out.size()), "last_sent_at", st.last_out_time));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

bc::Params<1> disconnect_params{"disconnect", {"session"}, 0};

PyObject* Session_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[1];
  if (!bc::bind(disconnect_params, args, bc::nargs_of(nargsf), kwnames, a)) return nullptr;
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  std::string name, error;
  // With None the name stays empty, which is how the engine is asked for every session.
  if (!session_name(a[0], name)) return nullptr;
  bool ok;
  Py_BEGIN_ALLOW_THREADS
  ok = e->disconnect(name, error);
  Py_END_ALLOW_THREADS
  if (!ok) return fail("cannot disconnect: " + error);
  return bc::none();
}

PyObject* Session_get_port(PyObject* self, void*) {
  bcfix::Engine* e = engine_of(self);
  if (e == nullptr) return nullptr;
  return PyLong_FromLong(e->port());
}

// The flags must agree with each function's signature: METH_NOARGS ones take two parameters,
// METH_FASTCALL with METH_KEYWORDS ones four. The null entry ends the table.
PyMethodDef Session_methods[] = {
    {"start", Session_start, METH_NOARGS, "start($self, /)\n--\n\nStarts the sessions (connects, or listens)."},
    {"close", Session_close, METH_NOARGS,
     "close($self, /)\n--\n\nStops the sessions and drops their connections; the store keeps its state."},
    {"send", bc::fastcall(Session_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, /, fields, session=None)\n--\n\nSends an application message, (tag, value) pairs with its MsgType "
     "(35) first; True when it went out, False when it waits in the store for the session's next logon."},
    {"take", bc::fastcall(Session_take), METH_FASTCALL | METH_KEYWORDS,
     "take($self, /, timeout=0.0)\n--\n\nThe events since the last call, (kind, session, fields) each, waiting up to "
     "`timeout` seconds (None: without end) for the first."},
    {"states", Session_states, METH_NOARGS,
     "states($self, /)\n--\n\nEach session's state: logged on, sequence numbers, last message each way."},
    {"disconnect", bc::fastcall(Session_disconnect), METH_FASTCALL | METH_KEYWORDS,
     "disconnect($self, /, session=None)\n--\n\nDrops the connection of `session` (None: every one) without a "
     "logout."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes port read-only. Reading it after close() raises FixError, like the methods
// that need the engine.
PyGetSetDef Session_getset[] = {
    {"port", Session_get_port, nullptr, "The port an acceptor listens on (127.0.0.1); 0 for an initiator.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Session_slots[] = {
    {Py_tp_doc, const_cast<char*>("Session(settings, acceptor=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Session_dealloc)},
    {Py_tp_methods, Session_methods},
    {Py_tp_getset, Session_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code can't subclass Session. The object holds no Python
// references of its own, so it needs no garbage collector support.
PyType_Spec Session_spec{"runner._fix.Session", sizeof(SessionObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, Session_slots};

int exec_module(PyObject* module) {
  PyObject* error = PyErr_NewExceptionWithDoc("runner._fix.FixError",
                                              "A FIX session could not be set up, started or written to.", nullptr,
                                              nullptr);
  // PyModule_AddObjectRef takes a reference of its own, so the module and g_fix_error each hold
  // one. A failed creation is caught by the first test, before the module is touched.
  if (!g_fix_error.reset_checked(error) || PyModule_AddObjectRef(module, "FixError", error) < 0) return -1;
  if (!bc::add_type(module, &Session_spec, g_session_type)) return -1;
  return 0;
}

}  // namespace

BC_DEFINE_MODULE(PyInit__fix, g_module, exec_module)
