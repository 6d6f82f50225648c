// Which servers belong to this home. A home has one server folder; its
// background server is recorded in the PID file there, and a server names
// its folder in its health answer. A recorded process id may have been
// reused since it was written, also by a server of another home, so a
// record alone never makes a process ours.
#include "daemon.hpp"
#include "kanpr/truth.hpp"

namespace kanpr::server_daemon {
namespace {

nb::object home_server() {
  auto server = recorded_home_server();
  if (!server) return nb::none();
  nb::dict record;
  record["pid"] = server->pid;
  record["host"] = server->host;
  record["port"] = server->port;
  record["url"] = base_url(server->host, server->port);
  return record;
}

}  // namespace

bool same_home(nb::handle answer) {
  nb::object folder = answer.attr("get")("config_dir");
  return folder.is_none() || text(folder) == text(mod.attr("get_config_dir")());
}

bool Judged::serves_here() const {
  return answering && owner != Owner::OtherHome && owner != Owner::NotAServer;
}

Judged judge_process(long long pid) {
  nb::int_ id(pid);
  Judged out{Owner::NotAServer, nb::none(), nb::none(), false};
  if (!alive(id)) return out;
  auto argv = command_line(id);
  if (argv && !shows_our_server(*argv)) return out;
  if (argv) {
    auto port = option_value(*argv, "--port");
    if (auto number = port ? parse_digits(*port) : std::nullopt) out.port = nb::int_(*number);
    if (auto host = option_value(*argv, "--host")) out.host = nb::str(host->c_str());
  }
  if (out.port.is_none()) out.port = mod.attr("_port_for_pid")(id);
  if (out.host.is_none()) out.host = nb::str(kDefaultHost);
  nb::object answer = nb::none();
  if (!out.port.is_none()) {
    answer = mod.attr("_query_health")(out.port, probe_host(out.host));
    // The answer is this process's only when no other process holds the port.
    nb::object owner = mod.attr("_find_pid_on_port")(out.port);
    out.answering =
        is_our_answer(answer) && (!truthy(owner) || is_descendant(nb::cast<long long>(owner), pid));
  }
  if (!argv && !out.answering) return out;
  // Its own word on its folder decides; without it (a public answer from a
  // server bound beyond loopback, or none yet) the home its environment
  // names, and where that cannot be read only this home's configured port
  // makes it ours.
  if (out.answering && !answer.attr("get")("config_dir").is_none())
    out.owner = same_home(answer) ? Owner::Ours : Owner::OtherHome;
  else if (auto here = runs_in_this_home(pid))
    out.owner = *here ? Owner::Ours : Owner::OtherHome;
  else
    out.owner =
        !out.port.is_none() && out.port.equal(configured_port()) ? Owner::Ours : Owner::Unsure;
  return out;
}

std::optional<HomeServer> recorded_home_server() {
  RecordedPid rec = read_pid_file();
  if (rec.state != PidRead::Ok || rec.pid <= 0) return std::nullopt;
  Judged judged = judge_process(rec.pid);
  if (!judged.serves_here()) return std::nullopt;
  return HomeServer{rec.pid, judged.host, judged.port};
}

void register_home(nb::module_& m) { m.def("_home_server", &home_server); }

}  // namespace kanpr::server_daemon
