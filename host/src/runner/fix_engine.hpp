// The FIX side of runner._fix: QuickFIX sessions (an initiator, or an acceptor on
// the loopback interface) whose callbacks only fill a queue. Plain C++ on both
// sides of this header: QuickFIX's threads never touch the interpreter, and the
// module's own translation unit never sees QuickFIX's headers (they need an
// older language standard than the shared layer).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bcfix {

// What a session reported: "logon", "logout" (a message: ""), "app" (an
// application message received), "reject" (a session-level Reject received)
// or "error" (the transport's one line), with its session ("FIX.4.4:A->B")
// and the message as received, fields separated by SOH.
struct Event {
  std::string kind;
  std::string session;
  std::string message;
};

struct State {
  std::string session;
  bool logged_on = false;
  bool connected = false;
  int next_sender = 0;   // the sequence number of the next message sent
  int next_target = 0;   // the sequence number expected of the next received
  std::string last_in;   // MsgType of the last message received, and its time (epoch s)
  double last_in_time = 0;
  std::string last_out;
  double last_out_time = 0;
};

using Fields = std::vector<std::pair<int, std::string>>;

class Engine {
 public:
  virtual ~Engine() = default;
  // Settings in QuickFIX's format; an acceptor listens on 127.0.0.1 at its
  // SocketAcceptPort (0: a free port, see port()). nullptr with `error` set.
  static Engine* create(const std::string& settings, bool acceptor, std::string& error);
  virtual bool start(std::string& error) = 0;
  virtual void stop() = 0;
  // Sends an application message (MsgType first) on `session` ("": the only
  // one). 1 sent, 0 stored to go out when the session is logged on again
  // (QuickFIX resends it on the counterparty's request), -1 an error.
  virtual int send(const Fields& fields, const std::string& session, std::string& error) = 0;
  // Moves the events received into `out`, waiting up to `timeout` seconds
  // (< 0: without end) for the first.
  virtual void take(std::vector<Event>& out, double timeout) = 0;
  virtual std::vector<State> states() = 0;
  // Drops the connection of `session` ("": every one); QuickFIX's own logout
  // is not sent.
  virtual bool disconnect(const std::string& session, std::string& error) = 0;
  virtual int port() = 0;
};

}  // namespace bcfix
