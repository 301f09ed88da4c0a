// QuickFIX under runner._fix: the sessions, their store and log, and the queue
// their callbacks fill. Built to the language standard QuickFIX's headers are
// written for (see fix_engine.hpp); nothing here touches the interpreter.
//
// The initiator is QuickFIX's own. The acceptor is QuickFIX's sessions on a
// transport of this file: QuickFIX's socket acceptor listens on every
// interface, this one on 127.0.0.1 only. It reads bytes, cuts them into
// messages with QuickFIX's parser and hands each to its session, which does
// the rest (logon, sequence numbers, resend requests, gap fills, heartbeats).
#include "fix_engine.hpp"

#include <quickfix/Application.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/Log.h>
#include <quickfix/Parser.h>
#include <quickfix/Session.h>
#include <quickfix/SessionFactory.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bcfix {
namespace {

// Wall-clock time as epoch seconds with microseconds as the fraction: 1700000000 s and 250000 us
// give 1700000000.25. It can jump when the system clock is set, so loop() times its ticks with
// steady_clock instead.
double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// getFieldIfSet reports a missing MsgType instead of throwing, so a message without tag 35 gives
// "" and the callbacks that use this do not fail on it.
std::string type_of(const FIX::Message& m) {
  FIX::MsgType type;
  return m.getHeader().getFieldIfSet(type) ? type.getString() : std::string();
}

// Header tags go in the message's header, the rest in its body.
bool header_tag(int tag) {
  // QuickFIX writes the header ahead of the body, so send() has to put a field in the right part:
  // 35 or 49 goes to the header, 55 falls to the default and goes to the body.
  switch (tag) {
    case 8: case 9: case 34: case 35: case 43: case 49: case 50: case 52: case 56: case 57: case 97:
    case 115: case 116: case 122: case 128: case 129:
      return true;
    default:
      return false;
  }
}

// The meeting point of the threads: QuickFIX's callbacks push, the caller of take() drains. m_
// guards q_, which has no upper bound, so events pile up until someone takes them.
class Queue {
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> q_;

 public:
  void push(const char* kind, const FIX::SessionID& id, std::string message) {
    {
      // The lock ends with this block, before the notify, so a woken taker does not at once block
      // on a mutex still held here.
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(Event{kind, id.toString(), std::move(message)});
    }
    cv_.notify_all();
  }
  void take(std::vector<Event>& out, double timeout) {
    std::unique_lock<std::mutex> l(m_);
    auto ready = [&] { return !q_.empty(); };
    // A negative timeout sleeps until an event comes, 0.5 sleeps half a second at most, and 0
    // skips both waits and takes what is there. The predicate keeps a spurious wakeup from ending
    // the wait early.
    if (timeout < 0)
      cv_.wait(l, ready);
    else if (timeout > 0)
      cv_.wait_for(l, std::chrono::duration<double>(timeout), ready);
    // The wait has taken the mutex again by now. Everything queued is appended to `out` in order
    // of arrival, and what `out` held before stays in front.
    while (!q_.empty()) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
  }
};

// The latest MsgType and its time in each direction. A time of 0 means nothing has passed that way
// yet.
struct Last {
  std::string in, out;
  double in_time = 0, out_time = 0;
};

// QuickFIX calls these methods from whichever thread runs the session, so they only record and
// queue. `m` guards `last`, which states() reads from another thread; the queue has a mutex of its
// own.
class App : public FIX::Application {
 public:
  Queue queue;
  std::mutex m;
  std::map<std::string, Last> last;

  void note(const FIX::SessionID& id, const FIX::Message& msg, bool in) {
    std::lock_guard<std::mutex> l(m);
    // The first message of a session creates its entry here. The key is the SessionID's text, the
    // same form states() looks up.
    Last& e = last[id.toString()];
    (in ? e.in : e.out) = type_of(msg);
    (in ? e.in_time : e.out_time) = now();
  }
  void onCreate(const FIX::SessionID&) override {}
  void onLogon(const FIX::SessionID& id) override { queue.push("logon", id, ""); }
  void onLogout(const FIX::SessionID& id) override { queue.push("logout", id, ""); }
  void toAdmin(FIX::Message& msg, const FIX::SessionID& id) override { note(id, msg, false); }
  // The exception lists repeat those of QuickFIX's virtual functions, since an override may not
  // allow more than its base. C++17 removed such lists, which is what ties this file to an older
  // standard. DoNotSend is never thrown here, so no message is held back.
  void toApp(FIX::Message& msg, const FIX::SessionID& id) throw(FIX::DoNotSend) override { note(id, msg, false); }
  void fromAdmin(const FIX::Message& msg, const FIX::SessionID& id) throw(
      FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) override {
    note(id, msg, true);
    // Heartbeats, logons and other administrative messages only update `last`; a Reject, MsgType
    // 3, is also queued, because it tells the user that the counterparty refused something sent.
    if (type_of(msg) == "3") queue.push("reject", id, msg.toString());
  }
  void fromApp(const FIX::Message& msg, const FIX::SessionID& id) throw(
      FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) override {
    note(id, msg, true);
    queue.push("app", id, msg.toString());
  }
};

class NullLogs : public FIX::LogFactory {
 public:
  // QuickFIX gives each log back through destroy(), which deletes what these two allocate.
  FIX::Log* create() override { return new FIX::NullLog; }
  FIX::Log* create(const FIX::SessionID&) override { return new FIX::NullLog; }
  void destroy(FIX::Log* log) override { delete log; }
};

// A key counts whether it stands in the default section or in just one session, because a single
// store factory and a single log factory serve the whole engine.
bool has_key(const FIX::SessionSettings& s, const char* key) {
  if (s.get().has(key)) return true;
  for (const FIX::SessionID& id : s.getSessions())
    if (s.get(id).has(key)) return true;
  return false;
}

// The common part: settings, the application, the store and log factories.
class Base : public Engine {
 protected:
  FIX::SessionSettings settings_;
  App app_;
  // These live in the base so that they outlast the initiator or the sessions built on them: a
  // derived class's members are destroyed before those of its base.
  std::unique_ptr<FIX::MessageStoreFactory> store_;
  std::unique_ptr<FIX::LogFactory> logs_;
  std::set<FIX::SessionID> ids_;

  explicit Base(const FIX::SessionSettings& settings) : settings_(settings) {
    if (has_key(settings_, "FileStorePath"))
      store_.reset(new FIX::FileStoreFactory(settings_));
    else
      store_.reset(new FIX::MemoryStoreFactory);
    if (has_key(settings_, "FileLogPath"))
      logs_.reset(new FIX::FileLogFactory(settings_));
    else
      logs_.reset(new NullLogs);
    ids_ = settings_.getSessions();
  }

  bool resolve(const std::string& name, FIX::SessionID& id, std::string& error) {
    if (name.empty()) {
      // An empty name is accepted only when it can mean one thing. With two sessions the caller
      // gets "the settings hold 2 sessions: name one", and with none the same text with 0.
      if (ids_.size() == 1) {
        id = *ids_.begin();
        return true;
      }
      error = "the settings hold " + std::to_string(ids_.size()) + " sessions: name one";
      return false;
    }
    for (const FIX::SessionID& known : ids_)
      if (known.toString() == name) {
        id = known;
        return true;
      }
    error = "no session " + name + " in the settings";
    return false;
  }

 public:
  int send(const Fields& fields, const std::string& session, std::string& error) override {
    FIX::SessionID id;
    if (!resolve(session, id, error)) return -1;
    // The check is on position, not mere presence: {35, 55} passes, {55, 35} is refused before any
    // message is built.
    if (fields.empty() || fields[0].first != 35) {
      error = "a message starts with its MsgType (35)";
      return -1;
    }
    try {
      FIX::Message msg;
      for (const auto& f : fields) {
        if (f.first <= 0) {
          error = "tag " + std::to_string(f.first) + " is not a positive number";
          return -1;
        }
        if (header_tag(f.first))
          msg.getHeader().setField(f.first, f.second);
        else
          msg.setField(f.first, f.second);
      }
      // The lookup goes through QuickFIX's own registry of sessions, so an id that is in the
      // settings can still have no session behind it.
      FIX::Session* s = FIX::Session::lookupSession(id);
      if (s == nullptr) {
        error = "session " + id.toString() + " is not running";
        return -1;
      }
      // Read before the send, because a logon or logout on another thread may change it meanwhile.
      // It decides between 1 (sent) and 0 (stored) once QuickFIX has taken the message.
      const bool on = s->isLoggedOn();
      if (!s->send(msg)) {
        error = "QuickFIX did not take the message";
        return -1;
      }
      return on ? 1 : 0;
    } catch (std::exception& exc) {
      error = exc.what();
      return -1;
    }
  }

  void take(std::vector<Event>& out, double timeout) override { app_.queue.take(out, timeout); }

  std::vector<State> states() override {
    std::vector<State> out;
    // Every session of the settings gets an entry, in the set's order. One that QuickFIX does not
    // know keeps the defaults: not logged on, sequence numbers 0.
    for (const FIX::SessionID& id : ids_) {
      State st;
      st.session = id.toString();
      if (FIX::Session* s = FIX::Session::lookupSession(id)) {
        st.logged_on = s->isLoggedOn();
        st.next_sender = s->getExpectedSenderNum();
        st.next_target = s->getExpectedTargetNum();
      }
      {
        // Locked only after the calls into the session are done. note() takes this mutex inside
        // QuickFIX's callbacks, so holding it while waiting on QuickFIX could lock both threads
        // up.
        std::lock_guard<std::mutex> l(app_.m);
        auto it = app_.last.find(st.session);
        if (it != app_.last.end()) {
          st.last_in = it->second.in;
          st.last_in_time = it->second.in_time;
          st.last_out = it->second.out;
          st.last_out_time = it->second.out_time;
        }
      }
      out.push_back(st);
    }
    return out;
  }
  int port() override { return 0; }
};

class Initiator : public Base {
  std::unique_ptr<FIX::SocketInitiator> initiator_;
  bool running_ = false;

 public:
  explicit Initiator(const FIX::SessionSettings& settings) : Base(settings) {
    // The base is complete by now, so the application and both factories exist. A configuration
    // error thrown here travels up to Engine::create, which turns it into its error text.
    initiator_.reset(new FIX::SocketInitiator(app_, *store_, settings_, *logs_));
  }
  // Must happen in this destructor and not in the base's: until the initiator has stopped, its
  // thread still calls app_, which goes away with Base.
  ~Initiator() override { stop(); }
  bool start(std::string& error) override {
    if (running_) return true;
    try {
      initiator_->start();
      running_ = true;
      return true;
    } catch (std::exception& exc) {
      error = exc.what();
      return false;
    }
  }
  void stop() override {
    if (!running_) return;
    running_ = false;
    // `true` is QuickFIX's force flag: it does not wait for the sessions to finish logging out.
    initiator_->stop(true);
  }
  bool disconnect(const std::string& session, std::string& error) override {
    FIX::SessionID id;
    // A name, or a lone session, goes through resolve(), so an unknown name is an error. An empty
    // name with several sessions falls through to the loop over all of them. A session that
    // QuickFIX does not hold counts as disconnected.
    if (!session.empty() || ids_.size() == 1) {
      if (!resolve(session, id, error)) return false;
      if (FIX::Session* s = FIX::Session::lookupSession(id)) s->disconnect();
      return true;
    }
    for (const FIX::SessionID& each : ids_)
      if (FIX::Session* s = FIX::Session::lookupSession(each)) s->disconnect();
    return true;
  }
};

// One accepted connection; QuickFIX's session writes through it.
struct Connection : FIX::Responder {
  // Owned: the destructor closes it, so a Connection must stay unique, which the unique_ptr in
  // conns_ sees to.
  int fd;
  // Keeps the bytes of an unfinished message between two reads.
  FIX::Parser parser;
  // Stays null until the first message shows which session the peer wants; close_connection() sets
  // it back to null.
  FIX::Session* session = nullptr;
  bool dead = false;
  explicit Connection(int f) : fd(f) {}
  ~Connection() override { ::close(fd); }
  bool send(const std::string& data) override {
    size_t done = 0;
    while (done < data.size()) {
      // The kernel may take part of the data: of 300 bytes it accepts 200, then the next turn
      // sends the 100 from offset 200. MSG_NOSIGNAL turns a closed peer into an error return,
      // where SIGPIPE would end the process by default.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        dead = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Only a mark. The session can call this from inside next(), while feed() is still using the
  // connection; loop() deletes it at the end of its round.
  void disconnect() override { dead = true; }
};

class Acceptor : public Base {
  FIX::SessionFactory factory_;
  std::map<FIX::SessionID, FIX::Session*> sessions_;
  // Belongs to the loop thread while that runs; stop() touches it only after the join.
  std::vector<std::unique_ptr<Connection>> conns_;
  int listen_ = -1, port_ = 0;
  // A pipe whose read end sits in the poll set, so stop() and disconnect() can end a wait at once
  // instead of after its timeout.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex m_;
  std::vector<std::string> drops_;  // sessions to disconnect, "" for all

 public:
  explicit Acceptor(const FIX::SessionSettings& settings)
      : Base(settings), factory_(app_, *store_, logs_.get()) {
    int wanted = -1;
    for (const FIX::SessionID& id : ids_) {
      const FIX::Dictionary& d = settings_.get(id);
      const int p = d.has("SocketAcceptPort") ? static_cast<int>(d.getInt("SocketAcceptPort")) : 0;
      // One listening socket serves all sessions, so their ports must agree. -1 stands for no
      // session seen yet, and a session without the key counts as port 0: 5001 and 5001 pass, 5001
      // and a missing port throw.
      if (wanted != -1 && p != wanted) throw FIX::ConfigError("every session listens on one SocketAcceptPort");
      wanted = p;
      sessions_[id] = factory_.create(id, d);
    }
    // With no session `wanted` would still be -1 and be taken for the port.
    if (ids_.empty()) throw FIX::ConfigError("no session in the settings");
    port_ = wanted;
  }
  ~Acceptor() override {
    // The thread and the connections hold pointers to the sessions, so they have to be gone before
    // the factory destroys those.
    stop();
    for (auto& entry : sessions_) factory_.destroy(entry.second);
  }
  int port() override { return port_; }

  bool start(std::string& error) override {
    if (running_) return true;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    // SO_REUSEADDR lets a restart bind the port while old connections on it linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_, 8) < 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      error = "127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno);
      ::close(listen_);
      listen_ = -1;
      return false;
    }
    // With port 0 the kernel chose one, say 40123, and getsockname read it back. port_ keeps it,
    // so a later start() asks for 40123 again.
    port_ = ntohs(addr.sin_port);
    // Non-blocking at both ends: the drain in loop() ends when the pipe is empty, and wake() never
    // hangs on a full one.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      ::close(listen_);
      listen_ = -1;
      return false;
    }
    // Set before the thread exists; otherwise loop() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() override {
    if (!running_) return;
    running_ = false;
    // The order matters: clear the flag, wake the poll so the thread sees it, join, and only then
    // close the connections and descriptors that thread was using.
    wake();
    thread_.join();
    for (auto& c : conns_) close_connection(*c);
    conns_.clear();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_ = wake_[0] = wake_[1] = -1;
  }

  bool disconnect(const std::string& session, std::string& error) override {
    FIX::SessionID id;
    if (!session.empty() && !resolve(session, id, error)) return false;
    {
      std::lock_guard<std::mutex> l(m_);
      // The drop is only requested here and happens on the loop thread, so the call returns before
      // the connection is gone. An empty name is passed on as it is and matches every connection.
      drops_.push_back(session);
    }
    wake();
    return true;
  }

 private:
  void wake() {
    const char c = 1;
    // The byte's value means nothing. A failed write to a full pipe can be ignored, since the
    // bytes already in it will wake the loop.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }

  void close_connection(Connection& c) {
    if (c.session != nullptr) {
      const FIX::SessionID id = c.session->getSessionID();
      // disconnect() makes the session let go of its responder, so it no longer writes to a
      // Connection about to be deleted. Unregistering then frees the session for the next peer, as
      // feed() refuses one still registered.
      c.session->disconnect();
      FIX::Session::unregisterSession(id);
      c.session = nullptr;
    }
  }

  void error(const std::string& text) {
    // An event needs a session, but a transport error may come before one is known, so the first
    // of the settings stands in.
    app_.queue.push("error", ids_.empty() ? FIX::SessionID() : *ids_.begin(), text);
  }

  void feed(Connection& c) {
    char buf[8192];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return;
    // 0 means the peer closed its side; other errors end the connection the same way.
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.parser.addToStream(buf, static_cast<size_t>(n));
    std::string msg;
    // One read can bring two and a half messages: two are handled here and the half waits in the
    // parser. `dead` is checked each time because next() may disconnect.
    while (!c.dead) {
      try {
        if (!c.parser.readFixMessage(msg)) break;
      } catch (std::exception& exc) {
        error(std::string("a message that cannot be read, connection dropped: ") + exc.what());
        c.dead = true;
        break;
      }
      if (c.session == nullptr) {
        // `true` looks the session up with sender and target swapped: a message from B to A
        // belongs to the session FIX.4.4:A->B.
        FIX::Session* s = FIX::Session::lookupSession(msg, true);
        // QuickFIX's registry spans the process, so a session found there must also be one of this
        // engine, and not already in use by another connection.
        if (s == nullptr || sessions_.count(s->getSessionID()) == 0 ||
            FIX::Session::isSessionRegistered(s->getSessionID())) {
          error("a connection for no free session of the settings, dropped");
          c.dead = true;
          break;
        }
        c.session = FIX::Session::registerSession(s->getSessionID());
        // Needed before next(), since the session answers the logon through this responder.
        c.session->setResponder(&c);
      }
      try {
        c.session->next(msg, FIX::UtcTimeStamp());
      } catch (std::exception& exc) {
        error(std::string("session: ") + exc.what());
      }
    }
  }

  void loop() {
    auto tick = std::chrono::steady_clock::now();
    while (running_) {
      // Slot 0 is the pipe, slot 1 the listener, and connection i sits in slot i + 2. The feeding
      // loop below relies on this layout.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 200);
      if (!running_) break;
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::vector<std::string> drops;
        {
          std::lock_guard<std::mutex> l(m_);
          // Swapped out under the lock so that disconnect() is not held up while the names are
          // matched.
          drops.swap(drops_);
        }
        for (const std::string& name : drops)
          for (auto& c : conns_)
            if (name.empty() || (c->session && c->session->getSessionID().toString() == name)) c->dead = true;
      }
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_.emplace_back(new Connection(fd));
        }
      }
      // Bounded by fds, not conns_: a connection accepted just above has no slot until the next
      // round. Nothing is erased before this loop is done, so the indexes still match.
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) feed(*conns_[i - 2]);
      const auto t = std::chrono::steady_clock::now();
      // Sessions need next() without input too, for heartbeats and timeouts. The time check keeps
      // that to once per 200 ms however often traffic ends the poll.
      if (t - tick >= std::chrono::milliseconds(200)) {
        tick = t;
        for (auto& entry : sessions_) {
          try {
            entry.second->next();
          } catch (std::exception& exc) {
            error(std::string("session: ") + exc.what());
          }
        }
      }
      // Erasing moves the rest down, so the index only advances past a live connection: with a
      // dead one at 0, the next one becomes 0 and is looked at again.
      for (size_t i = 0; i < conns_.size();) {
        if (conns_[i]->dead) {
          close_connection(*conns_[i]);
          conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
  }
};

}  // namespace

// The caller owns the engine returned. Bad settings and errors from either constructor end up as
// `error` and nullptr, so no exception derived from std::exception leaves here.
Engine* Engine::create(const std::string& settings, bool acceptor, std::string& error) {
  try {
    std::istringstream in(settings);
    FIX::SessionSettings parsed(in);
    if (acceptor) return new Acceptor(parsed);
    return new Initiator(parsed);
  } catch (std::exception& exc) {
    error = exc.what();
    return nullptr;
  }
}

}  // namespace bcfix
