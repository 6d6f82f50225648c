// The CPUs this process may run on, and how many threads an inference
// session gets from them. ONNX Runtime's default sessions assume the whole
// machine: one pool thread per core, each pinned to its own core, spinning
// between runs. Under a narrower affinity mask or a cgroup CPU quota that
// overrides the operator's mask and turns a run into one core shared by
// spinning threads, so sessions are sized from what the process really has.
#pragma once

#include <optional>
#include <string>

namespace kanpr::cpus {

// Online CPUs of the machine.
int machine();

// CPUs in this process's affinity mask (the calling thread's).
int affinity();

// The CPU quota of this process's cgroup in CPUs (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us / cpu.cfs_period_us), the smallest along its cgroup and
// the cgroup's ancestors within the mount; nullopt where none is set. Every
// path is read under `root` ("" for the real system), so tests can lay out a
// fake /proc and cgroup file system.
std::optional<double> cgroup_quota(const std::string& root = "");

// CPUs the process may use: the affinity count, bounded by the quota rounded
// up (1.5 CPUs count as 2), at least 1.
int usable(int affinity_count, std::optional<double> quota);
int usable();

// The intra-op threads of an inference session serving `runs` recognitions
// at a time on `usable_count` of the machine's `machine_count` CPUs, at least
// one. The runs share the session's one pool, each adding its calling thread
// to it: a pool of usable - runs threads besides the caller keeps every run
// busy on its own core even when all of them are in this session at once,
// and a lone run gets nearly every CPU. Such a session's pool threads never
// spin waiting for work, since its CPUs are shared (with the other runs, the
// process's other threads or neighbours on a narrow mask). nullopt keeps ONNX
// Runtime's defaults: one run at a time on the whole machine.
std::optional<int> session_threads(int usable_count, int machine_count, int runs);

// Recognitions at a time that sessions made on this thread serve: 1 unless a
// ConcurrentRuns scope is open on the thread. The server opens one around
// the engines it builds for its worker pool; the library never does.
int concurrent_runs();

class ConcurrentRuns {
 public:
  explicit ConcurrentRuns(int runs);
  ~ConcurrentRuns();
  ConcurrentRuns(const ConcurrentRuns&) = delete;
  ConcurrentRuns& operator=(const ConcurrentRuns&) = delete;

 private:
  int previous_;
};

}  // namespace kanpr::cpus
