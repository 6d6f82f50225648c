#include "kanpr/cpus.hpp"

#include <Python.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace kanpr::cpus {
namespace {

// The most a kernel's mask can hold; sched_getaffinity refuses a smaller set
// than its own with EINVAL, so the set grows until it fits.
constexpr int kMaxMaskCpus = 1 << 16;
// Where the runs' share of the thread state lives: not a name any module shows.
constexpr const char* kRunsKey = "kestrova_anpr.concurrent_runs";

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

bool has_item(const std::string& list, const char* item) {
  for (const std::string& s : split(list, ',')) {
    if (s == item) return true;
  }
  return false;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<std::string> first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

std::optional<double> positive_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    const double v = std::stod(*text, &used);
    if (used != text->size() || !(v > 0)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// cgroup v2: cpu.max holds "<quota> <period>" or "max <period>".
std::optional<double> quota_v2(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  const auto q = positive_number(quota), p = positive_number(period);
  if (!q || !p) return std::nullopt;
  return *q / *p;
}

// cgroup v1: cpu.cfs_quota_us is -1 where no quota is set.
std::optional<double> quota_v1(const std::string& dir) {
  const auto q = positive_number(first_word(dir + "/cpu.cfs_quota_us"));
  const auto p = positive_number(first_word(dir + "/cpu.cfs_period_us"));
  if (!q || !p) return std::nullopt;
  return *q / *p;
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest quota from the process's cgroup up to the mount's top. The
// cgroup's path is given from the hierarchy's root; the mount shows the
// hierarchy from `mount_root` on (a container's own cgroup, say), so the
// part below it is what lies under the mount point. A cgroup outside the
// mounted part cannot be read here.
std::optional<double> quota_along(const std::string& root, const std::string& mount_point,
                                  const std::string& mount_root, const std::string& cgroup,
                                  bool v2) {
  std::string below;
  if (mount_root == "/") {
    below = cgroup;
  } else if (cgroup == mount_root) {
    below = "";
  } else if (cgroup.rfind(mount_root + "/", 0) == 0) {
    below = cgroup.substr(mount_root.size());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const std::string& p : split(below, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  std::optional<double> least;
  for (;;) {
    std::string dir = root + mount_point;
    for (const std::string& p : parts) dir += "/" + p;
    least = smaller(least, v2 ? quota_v2(dir) : quota_v1(dir));
    if (parts.empty()) break;
    parts.pop_back();
  }
  return least;
}

}  // namespace

int machine() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int affinity() {
  for (int size = CPU_SETSIZE; size <= kMaxMaskCpus; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    if (err != EINVAL) break;
  }
  return machine();
}

std::optional<double> cgroup_quota(const std::string& root) {
  // Each line: hierarchy id, its controllers (none for v2), the cgroup's path.
  std::optional<std::string> v2_path, v1_path;
  for (const std::string& line : lines_of(root + "/proc/self/cgroup")) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) v2_path = path;
    if (has_item(controllers, "cpu")) v1_path = path;
  }
  std::optional<double> least;
  for (const std::string& line : lines_of(root + "/proc/self/mountinfo")) {
    // id parent dev root mount-point options [optional fields] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, mount_root, mount_point, type, source, super;
    if (!(head >> id >> parent >> dev >> mount_root >> mount_point)) continue;
    if (!(tail >> type >> source >> super)) continue;
    mount_root = unescape(mount_root);
    mount_point = unescape(mount_point);
    if (type == "cgroup2" && v2_path) {
      least = smaller(least, quota_along(root, mount_point, mount_root, *v2_path, true));
    } else if (type == "cgroup" && v1_path && has_item(super, "cpu")) {
      least = smaller(least, quota_along(root, mount_point, mount_root, *v1_path, false));
    }
  }
  return least;
}

int usable(int affinity_count, std::optional<double> quota) {
  int n = std::max(affinity_count, 1);
  if (quota && *quota > 0) {
    const double whole = std::ceil(*quota - 1e-9);
    if (whole < n) n = std::max(static_cast<int>(whole), 1);
  }
  return n;
}

int usable() { return usable(affinity(), cgroup_quota()); }

std::optional<int> session_threads(int usable_count, int machine_count, int runs) {
  runs = std::max(runs, 1);
  if (runs == 1 && usable_count >= machine_count) return std::nullopt;
  return std::max(usable_count - runs + 1, 1);
}

int concurrent_runs() {
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return 1;
  PyObject* value = PyDict_GetItemString(dict, kRunsKey);
  if (value == nullptr) return 1;
  const long n = PyLong_AsLong(value);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 1;
  }
  return n > 1 ? static_cast<int>(n) : 1;
}

ConcurrentRuns::ConcurrentRuns(int runs) : previous_(concurrent_runs()) {
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return;
  PyObject* value = PyLong_FromLong(std::max(runs, 1));
  if (value == nullptr || PyDict_SetItemString(dict, kRunsKey, value) != 0) PyErr_Clear();
  Py_XDECREF(value);
}

ConcurrentRuns::~ConcurrentRuns() {
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return;
  if (previous_ == 1) {
    if (PyDict_DelItemString(dict, kRunsKey) != 0) PyErr_Clear();
    return;
  }
  PyObject* value = PyLong_FromLong(previous_);
  if (value == nullptr || PyDict_SetItemString(dict, kRunsKey, value) != 0) PyErr_Clear();
  Py_XDECREF(value);
}

}  // namespace kanpr::cpus
