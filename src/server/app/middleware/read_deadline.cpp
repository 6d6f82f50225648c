// _http_protocol: the HTTP/1.1 connection the server runs under uvicorn, its
// h11 protocol behind a read deadline. A connection whose request (headers
// and body) has not fully arrived within _REQUEST_READ_TIMEOUT seconds of its
// first byte, or of the connection's start, is answered 408 and closed: a
// client that trickles a few bytes would otherwise hold its socket, buffers
// and an application task for ever. The time a request then waits for its
// answer does not count.
#include <chrono>
#include <cmath>

#include "../app.hpp"
#include "kanpr/gc.hpp"
#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_app {
namespace {

constexpr int kReadTimeoutSeconds = 30;
constexpr const char* kTimeoutName = "_REQUEST_READ_TIMEOUT";
constexpr const char* kReadTimedOut = "Request not received within {} seconds";
constexpr const char* kTimeoutHead =
    "HTTP/1.1 408 Request Timeout\r\ncontent-type: text/plain; charset=utf-8\r\n"
    "connection: close\r\ncontent-length: {}\r\n\r\n";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object h11_state(const char* name) { return import("h11").attr(name); }

struct RequestDeadline {
  nb::object inner;      // uvicorn's H11Protocol
  nb::object transport;  // none once the connection is lost
  nb::object timer;      // the pending check (an asyncio TimerHandle) or none
  // When the request now awaited began (its first byte, or the connection's
  // start); NaN while none is awaited: between requests, and while one that
  // has fully arrived is being answered.
  double since = NAN;
  bool bytes_seen = false;  // some byte of the awaited request has come

  void refs(gc::Refs& r) {
    r(inner);
    r(transport);
    r(timer);
  }

  explicit RequestDeadline(nb::object inner_)
      : inner(std::move(inner_)), transport(nb::none()), timer(nb::none()) {}

  static double timeout() { return nb::cast<double>(mod.attr(kTimeoutName)); }

  nb::object their_state() const { return inner.attr("conn").attr("their_state"); }

  // Whether the client still owes bytes of a request: its headers are not
  // complete yet (IDLE) or its body is not (SEND_BODY).
  bool receiving() const {
    nb::object state = their_state();
    return state.is(h11_state("IDLE")) || state.is(h11_state("SEND_BODY"));
  }

  // A pipelined request that uvicorn began reading from its buffer, after
  // answering the one before, without new bytes arriving.
  bool buffered_request_begun() const {
    nb::object state = their_state();
    if (state.is(h11_state("SEND_BODY"))) return true;
    return state.is(h11_state("IDLE")) &&
           nb::len(nb::object(inner.attr("conn").attr("trailing_data")[0])) > 0;
  }

  bool closing() const { return transport.is_none() || truthy(transport.attr("is_closing")()); }

  void schedule(nb::handle self, double delay) {
    timer = inner.attr("loop").attr("call_later")(std::max(delay, 0.0), self.attr("_check"));
  }

  void connection_made(nb::handle self, nb::object transport_) {
    transport = transport_;
    since = now();
    bytes_seen = false;
    inner.attr("connection_made")(transport_);
    schedule(self, timeout());
  }

  void data_received(nb::handle data) {
    if (std::isnan(since)) since = now();
    bytes_seen = true;
    inner.attr("data_received")(data);
    if (!receiving()) {
      since = NAN;
      bytes_seen = false;
    }
  }

  void connection_lost(nb::handle exc) {
    if (!timer.is_none()) timer.attr("cancel")();
    timer = nb::none();
    transport = nb::none();
    inner.attr("connection_lost")(exc);
  }

  void check(nb::handle self) {
    timer = nb::none();
    if (closing()) return;
    const double limit = timeout();
    if (std::isnan(since) && buffered_request_begun()) {
      since = now();
      bytes_seen = true;
    }
    if (!std::isnan(since) && receiving() && now() - since >= limit) return expire();
    schedule(self, std::isnan(since) ? limit : since + limit - now());
  }

  // A client that sent part of a request learns why it is cut off; one that
  // sent nothing is simply disconnected. The answer bypasses h11, which
  // refuses a response to headers it has not parsed, as the connection ends
  // with it.
  void expire() {
    nb::object ours = inner.attr("conn").attr("our_state");
    const bool unanswered = ours.is(h11_state("IDLE")) || ours.is(h11_state("SEND_RESPONSE"));
    if (bytes_seen && unanswered) {
      nb::object text = pyfmt::fill(kReadTimedOut, mod.attr(kTimeoutName)).attr("encode")();
      nb::object head = pyfmt::fill(kTimeoutHead, nb::len(text)).attr("encode")();
      transport.attr("write")(head + text);
    }
    transport.attr("close")();
  }
};

nb::object http_protocol(nb::kwargs kwargs) {
  nb::object h11 = import("uvicorn.protocols.http.h11_impl").attr("H11Protocol");
  nb::object inner = h11(**kwargs);
  return nb::cast(RequestDeadline(std::move(inner)));
}

}  // namespace

void register_read_deadline(nb::module_& m) {
  m.attr(kTimeoutName) = kReadTimeoutSeconds;
  nb::class_<RequestDeadline>(m, "_RequestDeadline", nb::type_slots(gc::slots<RequestDeadline>()))
      .def("connection_made",
           [](nb::pointer_and_handle<RequestDeadline> self, nb::object transport) {
             self.p->connection_made(self.h, std::move(transport));
           })
      .def("data_received", &RequestDeadline::data_received, nb::arg("data"))
      .def("eof_received", [](RequestDeadline& d) { return d.inner.attr("eof_received")(); })
      .def("connection_lost", &RequestDeadline::connection_lost, nb::arg("exc").none())
      .def("pause_writing", [](RequestDeadline& d) { d.inner.attr("pause_writing")(); })
      .def("resume_writing", [](RequestDeadline& d) { d.inner.attr("resume_writing")(); })
      .def("_check", [](nb::pointer_and_handle<RequestDeadline> self) { self.p->check(self.h); });
  m.def("_http_protocol", &http_protocol);
}

}  // namespace kanpr::server_app
