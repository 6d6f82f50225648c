// The server log: add_log keeps an entry in the state's log, prints it and
// fans it out to the live-event queues; texts that reach a client have their
// control characters escaped.
#include <cstdio>

#include "kanpr/pyfmt.hpp"
#include "state.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kDefaultLevel = "info";

const char* level_symbol(nb::handle level) {
  static const std::pair<const char*, const char*> kSymbols[] = {
      {"info", "i"}, {"success", "+"}, {"error", "x"}, {"warning", "!"}};
  for (const auto& [name, symbol] : kSymbols)
    if (nb::str(name).equal(level)) return symbol;
  return "i";
}

void write_console_line(nb::handle timestamp, const char* symbol, nb::handle message) {
  nb::object print = import("builtins").attr("print");
  auto line = [&](nb::handle text) { return pyfmt::fill("[{}] [{}] {}", timestamp, symbol, text); };
  try {
    try {
      print(line(message), nb::arg("flush") = true);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      // The console cannot write some character: write the message as ASCII,
      // every non-ASCII byte of its UTF-8 form shown as U+FFFD.
      nb::object safe = nb::str(message)
                            .attr("encode")("utf-8", "backslashreplace")
                            .attr("decode")("ascii", "replace");
      print(line(safe), nb::arg("flush") = true);
    }
  } catch (nb::python_error& e) {
    // A closed or broken console must not fail the caller: the entry is
    // already in the log and still goes to the live-event streams.
    if (!is_ordinary_error(e)) throw;
  }
}

void add_log(nb::object message, nb::object level) {
  nb::dict entry = make_log_entry(message, level);
  mod.attr("state").attr("log_queue").attr("append")(entry);
  write_console_line(entry["timestamp"], level_symbol(level), message);
  push_to_subscribers(entry);
}

// Code points that end a line for str.splitlines(), steer a terminal, or
// reorder the text around them on screen (bidirectional embeddings,
// overrides and isolates).
bool needs_escape(Py_UCS4 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

nb::dict make_log_entry(nb::handle message, nb::handle level) {
  nb::object now = mod.attr("datetime").attr("now");
  nb::dict entry;
  entry["timestamp"] = now().attr("strftime")("%H:%M:%S");
  entry["full_timestamp"] = now().attr("isoformat")();
  entry["message"] = message;
  entry["level"] = level;
  return entry;
}

void push_to_subscribers(nb::handle entry) {
  // A snapshot: streams may register or leave while this walks it.
  nb::object subscribers = import("builtins").attr("list")(mod.attr("_sse_subscribers"));
  for (nb::handle queue : subscribers) {
    try {
      queue.attr("append")(entry);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
}

void log(nb::handle message, const char* level) { mod.attr("add_log")(message, level); }

nb::str escape_controls(nb::handle text) {
  nb::str s = nb::str(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  auto part = [&](Py_ssize_t from, Py_ssize_t to) {
    nb::object piece = nb::steal(PyUnicode_Substring(s.ptr(), from, to));
    if (!piece.is_valid()) throw nb::python_error();
    return piece;
  };
  nb::list parts;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!needs_escape(c)) continue;
    parts.append(part(start, i));
    char buf[12];
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (!named) snprintf(buf, sizeof buf, c < 0x100 ? "\\x%02x" : "\\u%04x", unsigned(c));
    parts.append(nb::str(named ? named : buf));
    start = i + 1;
  }
  if (start == 0) return s;
  parts.append(part(start, n));
  return nb::str(nb::str("").attr("join")(parts));
}

constexpr const char* kAddLogDoc = R"(Adds an entry to the server log and shows it.

The entry {"timestamp" (HH:MM:SS), "full_timestamp" (ISO), "message",
"level"} joins state.log_queue, is printed as "[HH:MM:SS] [symbol] message"
(symbols "i", "+", "x", "!" for info, success, error, warning) and is pushed
to every live-event stream. A console that cannot print does not fail the
call.

Args:
    message: the text of the entry.
    level: "info", "success", "warning" or "error".)";

void register_log(nb::module_& m) {
  m.def("add_log", &add_log, nb::sig("def add_log(message: str, level: str = 'info') -> None"),
        nb::arg("message").none(), nb::arg("level").none() = kDefaultLevel, kAddLogDoc);
}

}  // namespace kanpr::server_app
