// The CPU-count and session-sizing rules, with their readings given by the
// test: a fake /proc and cgroup tree, any affinity count.
#include "kanpr/cpus.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace cpus = kanpr::cpus;

namespace {
// What concurrent_runs() reads on this thread inside a scope of `runs`, and
// after the scope is closed.
nb::tuple runs_in_scope(int runs) {
  int inside;
  {
    cpus::ConcurrentRuns scope(runs);
    inside = cpus::concurrent_runs();
  }
  return nb::make_tuple(inside, cpus::concurrent_runs());
}
}  // namespace

void register_cpus(nb::module_& m) {
  m.def("cgroup_quota", &cpus::cgroup_quota, nb::arg("root"));
  m.def("usable_cpus", nb::overload_cast<int, std::optional<double>>(&cpus::usable),
        nb::arg("affinity"), nb::arg("quota").none());
  m.def("process_cpus", [] { return nb::make_tuple(cpus::usable(), cpus::machine()); });
  m.def("session_threads", &cpus::session_threads, nb::arg("usable"), nb::arg("machine"),
        nb::arg("runs"));
  m.def("runs_in_scope", &runs_in_scope, nb::arg("runs"));
}
