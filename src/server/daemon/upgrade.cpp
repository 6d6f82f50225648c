// Restart, and the upgrade that installs the new package while the old server
// serves, proves it on a trial server, then swaps the servers.
#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

using namespace nb::literals;

constexpr const char* UNCHANGED = "  Old server unchanged \xE2\x80\x94 no downtime.";

std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

nb::object pip(const std::vector<nb::object>& words) {
  nb::list argv;
  argv.append(mod.attr("sys").attr("executable"));
  argv.append("-m");
  argv.append("pip");
  for (const auto& w : words) argv.append(w);
  return mod.attr("subprocess").attr("run")(argv, "capture_output"_a = true, "text"_a = true);
}

std::vector<nb::object> words(std::initializer_list<const char*> list) {
  std::vector<nb::object> out;
  for (const char* w : list) out.push_back(nb::str(w));
  return out;
}

// "onnxruntime-gpu" or "onnxruntime-directml" when one is installed; None otherwise.
nb::object gpu_build() {
  try {
    bool gpu = false, dml = false;
    for (auto dist : import("importlib.metadata").attr("distributions")()) {
      std::string name = nb::cast<std::string>(dist.attr("metadata")["Name"].attr("lower")());
      gpu = gpu || name == "onnxruntime-gpu";
      dml = dml || name == "onnxruntime-directml";
    }
    if (gpu) return nb::str("onnxruntime-gpu");
    if (dml) return nb::str("onnxruntime-directml");
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::none();
}

nb::object reloaded_version() {
  try {
    nb::object importlib = import("importlib");
    nb::object module = importlib.attr("import_module")("kestrova_anpr._version");
    return nb::str(importlib.attr("reload")(module).attr("__version__"));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
  return nb::str("unknown");
}

void restore_gpu_build(nb::handle name) {
  std::string n = text(name);
  say("  Restoring GPU backend (" + n + ")...");
  pip(words({"uninstall", "onnxruntime", "-y"}));
  nb::object done = pip({nb::str("install"), nb::str("--force-reinstall"), nb::borrow(name)});
  if (nb::cast<int>(done.attr("returncode")) == 0)
    say("  \xE2\x9C\x85 " + n + " restored");
  else
    say("  \xE2\x9A\xA0\xEF\xB8\x8F  Failed to restore " + n + ". Run: kt-anpr gpu-setup cuda");
}

bool upgrade_server(nb::object host, nb::object port, nb::object pip_args) {
  std::string installed = text(mod.attr("get_installed_version")());
  nb::object status = mod.attr("get_status")();
  bool running = truthy(status["running"]);
  nb::object old_pid = status.attr("get")("pid");
  nb::object server = mod.attr("load_config")()["server"];
  if (!truthy(host)) host = server.attr("get")("host", "127.0.0.1");
  if (!truthy(port)) port = server.attr("get")("port", 8000);
  nb::object temp_port = port + nb::int_(1);

  say(RULE);
  say("  Kestrova ANPR Server \xE2\x80\x94 Seamless Upgrade");
  say(RULE);
  say("  Installed version:  " + installed);
  if (running) {
    say("  Running version:    " + text(mod.attr("get_running_version")()) +
        " (PID: " + text(old_pid) + ")");
    say("  Old server stays live during upgrade");
  } else {
    say("  Running version:    (not running)");
  }
  nb::object gpu = gpu_build();
  if (!gpu.is_none()) say("  GPU backend:        " + text(gpu) + " (will restore after upgrade)");

  say("\n[1/5] Upgrading package (old server still serving)...");
  std::vector<nb::object> install = words({"install", "--upgrade", "kestrova-anpr"});
  if (nb::isinstance<nb::str>(pip_args) && truthy(pip_args))
    for (auto w : pip_args.attr("split")()) install.push_back(nb::borrow(w));
  nb::object done = pip(install);
  int code = nb::cast<int>(done.attr("returncode"));
  if (code != 0) {
    say("  pip upgrade FAILED (exit code " + std::to_string(code) + ")");
    std::string err = nb::cast<std::string>(done.attr("stderr").attr("strip")());
    if (!err.empty()) {
      auto lines = split_on(err, '\n');
      for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
        say("    " + lines[i]);
    }
    say(UNCHANGED);
    return false;
  }
  if (!gpu.is_none()) restore_gpu_build(gpu);
  std::string fresh = text(reloaded_version());
  say(fresh == installed ? "  Already at latest version (" + fresh + ")"
                         : "  Upgraded: " + installed + " -> " + fresh);

  if (!running) {
    say("\n[2/5] Server was not running \xE2\x80\x94 skip seamless swap");
    say("[3/5] Skip");
    say("[4/5] Skip");
    say("[5/5] Package upgraded to " + fresh);
    say("  Start with: kt-anpr server start --daemon");
    say(RULE);
    return true;
  }

  say("[2/5] Starting new server on temp port " + text(temp_port) + " (old still on " + text(port) +
      ")...");
  PortUse use = port_in_use(host, temp_port);
  if (use.taken) {
    say("  Temp port " + text(temp_port) + " is already in use" +
        (use.pid.is_none() ? std::string() : " (PID " + text(use.pid) + ")") + ".");
    say(UNCHANGED);
    return false;
  }
  nb::object trial = mod.attr("_start_daemon_raw")(host, temp_port);
  if (!truthy(trial)) {
    say("  Failed to start new server on temp port.");
    say(UNCHANGED);
    return false;
  }
  say("[3/5] Waiting for new server to load models...");
  if (!truthy(mod.attr("_wait_for_health")(host, temp_port, "timeout"_a = 120))) {
    say("  New server failed health check. Killing it.");
    mod.attr("_kill_pid")(trial);
    say(UNCHANGED);
    return false;
  }
  say("  New server healthy! (version: " + text(mod.attr("_query_version")(host, temp_port)) + ")");

  // The new server runs with the configuration file the old one was given.
  std::optional<std::string> config;
  if (auto argv = command_line(old_pid)) config = config_arg(*argv);

  say("[4/5] Swapping: kill old (PID " + text(old_pid) + "), restart new on port " + text(port) +
      "...");
  mod.attr("_kill_pid")(trial);
  mod.attr("_kill_pid")(old_pid);
  remove_pid_file();
  for (int i = 0; i < 10 && alive(old_pid); ++i) mod.attr("time").attr("sleep")(0.3);

  nb::object started = config ? mod.attr("_start_daemon")(host, port, *config)
                              : mod.attr("_start_daemon")(host, port);
  if (!truthy(started)) {
    say("  CRITICAL: Failed to start on real port after swap!");
    say("  Try manually: kt-anpr server start --daemon");
    return false;
  }
  say("[5/5] Verifying on port " + text(port) + "...");
  if (truthy(mod.attr("_wait_for_health")(host, port, "timeout"_a = 120))) {
    std::string final_version = text(mod.attr("_query_version")(host, port));
    say("  Server live! Version: " + final_version);
    if (final_version == fresh)
      say("  Upgrade verified \xE2\x80\x94 the server was down only between the stop and the "
          "restart.");
    else
      say("  Version mismatch (expected " + fresh + ", got " + final_version + ")");
  } else {
    say("  Server not responding yet (may still be loading models).");
    say("  Check: kt-anpr server status");
  }
  say(RULE);
  return true;
}

nb::object restart_server(nb::kwargs kwargs) {
  mod.attr("stop_server")();
  mod.attr("time").attr("sleep")(1.0);
  if (contains(kwargs, "daemon"))
    raise(PyExc_TypeError, "start_server() got multiple values for keyword argument 'daemon'");
  kwargs["daemon"] = true;
  return mod.attr("start_server")(**kwargs);
}

}  // namespace

void register_upgrade(nb::module_& m) {
  m.def("upgrade_server", &upgrade_server, opt("host") = nb::none(), opt("port") = nb::none(),
        opt("pip_args") = nb::none());
  m.def("restart_server", &restart_server);
}

}  // namespace kanpr::server_daemon
