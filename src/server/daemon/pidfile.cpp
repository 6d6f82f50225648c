// The PID file of the background server: "server.pid" in the server folder,
// one process id in ASCII decimal digits; and the lock beside it that lets
// one start at a time into a home.
#include "daemon.hpp"

namespace kanpr::server_daemon {

RecordedPid read_pid_file() {
  nb::object path = mod.attr("get_pid_file")();
  if (!nb::cast<bool>(path.attr("exists")())) return {PidRead::Missing, 0};
  try {
    std::string content = nb::cast<std::string>(path.attr("read_text")().attr("strip")());
    if (auto pid = parse_digits(content)) return {PidRead::Ok, *pid};
  } catch (nb::python_error& e) {
    // Unreadable (OSError) or undecodable (ValueError) content counts as no id.
    if (!is_ordinary_error(e)) throw;
  }
  return {PidRead::Bad, 0};
}

void remove_pid_file() {
  using namespace nb::literals;
  mod.attr("get_pid_file")().attr("unlink")("missing_ok"_a = true);
}

void write_pid_file(long long pid) {
  mod.attr("get_pid_file")().attr("write_text")(std::to_string(pid));
}

nb::object take_start_lock() {
  using namespace nb::literals;
  nb::object dir = mod.attr("get_config_dir")();
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  nb::object file = import("builtins").attr("open")(dir.attr("joinpath")("server.lock"), "a");
  try {
    nb::object fd = file.attr("fileno")();
    if (on_windows()) {
      nb::object msvcrt = import("msvcrt");
      msvcrt.attr("locking")(fd, msvcrt.attr("LK_NBLCK"), 1);
    } else {
      nb::object fcntl = import("fcntl");
      fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
    }
  } catch (nb::python_error& e) {
    file.attr("close")();
    if (is_os_error(e)) return nb::none();
    throw;
  }
  return file;
}

namespace {

// A server that ends cleanly takes its record with it; a record that names
// another process (a later start) stays.
void forget_own_record() {
  RecordedPid rec = read_pid_file();
  if (rec.state == PidRead::Ok && nb::int_(rec.pid).equal(mod.attr("os").attr("getpid")()))
    remove_pid_file();
}

nb::object get_pid_file() { return mod.attr("get_config_dir")().attr("joinpath")("server.pid"); }

nb::object read_our_pid() {
  RecordedPid rec = read_pid_file();
  if (rec.state != PidRead::Ok) return nb::none();
  return nb::int_(rec.pid);
}

}  // namespace

constexpr const char* kGetPidFileDoc =
    R"(The PID file of the background server: "server.pid" in the server folder.

It holds the process id of the server that a background start left running,
in decimal. Nothing is read or created.

Returns:
    get_config_dir() / "server.pid".)";

void register_pidfile(nb::module_& m) {
  m.def("get_pid_file", &get_pid_file, nb::sig("def get_pid_file() -> pathlib.Path"),
        kGetPidFileDoc);
  m.def("_read_our_pid", &read_our_pid);
  m.def("_forget_own_record", &forget_own_record);
}

}  // namespace kanpr::server_daemon
