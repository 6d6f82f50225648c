// Ports: the listening TCP ports of this machine and their processes, read
// from the output of `ss`, `netstat` and `lsof` (`netstat -ano` on Windows),
// where a tool that fails gives fewer pairs; and the decisions a start takes
// on them: whether a port is taken, whose listener it is, and the configured
// port.
#include <functional>

#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {

namespace {

constexpr const char* kOwnerSuffix = " (PID {})";

using Pairs = std::vector<std::pair<long long, long long>>;

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// Port of an address field: the text after its last ":".
std::optional<long long> port_of(const std::string& address) {
  return parse_digits(std::string_view(address).substr(address.rfind(':') + 1));
}

std::optional<long long> last_field_number(const std::vector<std::string>& fields) {
  return fields.empty() ? std::nullopt : parse_digits(fields.back());
}

// The local address of a `netstat -ano` line: its first field with a colon.
const std::string* windows_address(const std::vector<std::string>& fields) {
  for (const auto& f : fields)
    if (f.find(':') != std::string::npos) return &f;
  return nullptr;
}

void guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
}

nb::list to_list(const Pairs& pairs) {
  nb::list out;
  for (auto [port, pid] : pairs) out.append(nb::make_tuple(port, pid));
  return out;
}

Pairs parse_windows_netstat(const std::string& out) {
  Pairs pairs;
  for (const auto& line : split_lines(out)) {
    if (!has(line, "LISTENING")) continue;
    auto fields = split_fields(line);
    const std::string* address = windows_address(fields);
    if (!address) continue;
    auto port = port_of(*address);
    auto pid = last_field_number(fields);
    if (port && pid && *port > 0) pairs.emplace_back(*port, *pid);
  }
  return pairs;
}

nb::object extract_pid_from_ss_line(const std::string& line) {
  // `ss` names the owner "pid=" and digits in its process column.
  for (size_t at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 1)) {
    size_t start = at + 4, end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > start) {
      if (auto pid = parse_digits(std::string_view(line).substr(start, end - start)))
        return nb::int_(*pid);
      return nb::none();
    }
  }
  // Unix `netstat`: the last column is the id, "/" and the program's name.
  auto fields = split_fields(line);
  if (fields.empty()) return nb::none();
  const std::string& last = fields.back();
  if (auto pid = parse_digits(std::string_view(last).substr(0, last.find('/'))))
    return nb::int_(*pid);
  return nb::none();
}

Pairs parse_socket_table(const std::string& out) {
  Pairs pairs;
  nb::object extract = mod.attr("_extract_pid_from_ss_line");
  for (const auto& line : split_lines(out)) {
    if (!has(line, "LISTEN")) continue;
    const std::string* address = nullptr;
    auto fields = split_fields(line);
    for (const auto& f : fields)
      if (f.find(':') != std::string::npos && f[0] != '(') {
        address = &f;
        break;
      }
    if (!address) continue;
    auto port = port_of(*address);
    if (!port || *port <= 0) continue;
    nb::object pid = extract(nb::str(line.c_str()));
    if (!pid.is_none() && nb::cast<long long>(pid) != 0)
      pairs.emplace_back(*port, nb::cast<long long>(pid));
  }
  return pairs;
}

Pairs lsof_pairs() {
  Pairs pairs;
  guarded([&] {
    ToolRun run = run_tool({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"});
    if (run.code != 0) return;
    auto lines = split_lines(run.out);
    for (size_t i = 1; i < lines.size(); ++i) {
      auto fields = split_fields(lines[i]);
      if (fields.size() < 9) continue;
      auto pid = parse_digits(fields[1]);
      if (!pid || fields[8].find(':') == std::string::npos) continue;
      auto port = port_of(fields[8]);
      if (port && *port > 0) pairs.emplace_back(*port, *pid);
    }
  });
  return pairs;
}

nb::list lsof_listeners() { return to_list(lsof_pairs()); }

// `_lsof_listeners` through the module, so that it can be replaced.
void append_lsof_listeners(Pairs& pairs) {
  for (auto item : mod.attr("_lsof_listeners")())
    pairs.emplace_back(nb::cast<long long>(item[0]), nb::cast<long long>(item[1]));
}

bool usable(const ToolRun& run) { return run.code == 0 && split_fields(run.out).size() > 0; }

nb::list list_listening_ports() {
  Pairs pairs;
  guarded([&] {
    std::string system = system_name();
    if (system == "Windows") {
      pairs = parse_windows_netstat(run_tool({"netstat", "-ano"}).out);
    } else if (system == "Darwin") {
      append_lsof_listeners(pairs);
    } else {
      ToolRun run = run_tool({"ss", "-tlnp"});
      if (!usable(run)) run = run_tool({"netstat", "-tlnp"});
      if (usable(run)) {
        pairs = parse_socket_table(run.out);
      } else {
        append_lsof_listeners(pairs);
      }
    }
  });
  // Each port once: an IPv4 and an IPv6 socket of one server show it twice.
  Pairs unique;
  for (auto pair : pairs) {
    bool seen = false;
    for (auto kept : unique) seen = seen || kept.first == pair.first;
    if (!seen) unique.push_back(pair);
  }
  return to_list(unique);
}

nb::object find_pid_on_port(nb::object port) {
  nb::object found = nb::none();
  guarded([&] {
    if (on_windows()) {
      for (const auto& line : split_lines(run_tool({"netstat", "-ano"}).out)) {
        if (!has(line, "LISTENING")) continue;
        auto fields = split_fields(line);
        const std::string* address = windows_address(fields);
        if (!address) continue;
        auto p = port_of(*address);
        if (!p || !nb::int_(*p).equal(port)) continue;
        if (auto pid = last_field_number(fields)) found = nb::int_(*pid);
        return;
      }
      return;
    }
    for (auto item : mod.attr("_list_listening_ports")())
      if (item[0].equal(port)) {
        found = item[1];
        return;
      }
  });
  return found;
}

nb::object port_for_pid(nb::object pid) {
  for (auto item : mod.attr("_list_listening_ports")())
    if (item[1].equal(pid)) return item[0];
  return nb::none();
}

}  // namespace

nb::object configured_port() {
  nb::object server = mod.attr("load_config")().attr("get")("server", nb::dict());
  return server.attr("get")("port", kDefaultPort);
}

nb::str PortUse::owner() const {
  return pid.is_none() ? nb::str("") : pyfmt::fill(kOwnerSuffix, pid);
}

PortUse port_in_use(nb::handle host, nb::handle port) {
  using namespace nb::literals;
  nb::object pid = mod.attr("_find_pid_on_port")(port);
  if (truthy(pid)) return {true, pid};
  // The port tools may be missing or may not show other users' sockets.
  try {
    nb::object sock = import("socket").attr("create_connection")(
        nb::make_tuple(probe_host(host), port), "timeout"_a = 1.0);
    sock.attr("close")();
    return {true, nb::none()};
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return {false, nb::none()};
}

void register_ports(nb::module_& m) {
  m.def("_extract_pid_from_ss_line", &extract_pid_from_ss_line, nb::arg("line"));
  m.def("_lsof_listeners", &lsof_listeners);
  m.def("_list_listening_ports", &list_listening_ports);
  m.def("_find_pid_on_port", &find_pid_on_port, nb::arg("port"));
  m.def("_port_for_pid", &port_for_pid, nb::arg("pid"));
}

}  // namespace kanpr::server_daemon
