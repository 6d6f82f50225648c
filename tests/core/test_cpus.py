"""The CPUs this process may use (affinity mask, cgroup CPU quota) and the
size of the inference sessions made from them. The cgroup readings come from
fake /proc and cgroup trees laid out under a temporary root."""

import os
import threading

import pytest

from kestrova_anpr import _kanpr_testing as t

V1_MOUNTS = (
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 {root} /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
)
V2_MOUNTS = "30 23 0:26 {root} /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"


def lay(root, mounts, cgroup, files):
    """A fake system under `root`: /proc/self/mountinfo, /proc/self/cgroup and
    the cgroup files ({path: text})."""
    (root / "proc" / "self").mkdir(parents=True)
    (root / "proc" / "self" / "mountinfo").write_text(mounts)
    (root / "proc" / "self" / "cgroup").write_text(cgroup)
    for path, text in files.items():
        target = root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return str(root)


V1_CPU = "/sys/fs/cgroup/cpu,cpuacct"


def v2(cgroup, cpu_max, mount_root="/"):
    """A v2 hierarchy: the process in `cgroup`, {folder below the mount: cpu.max}."""
    files = {f"/sys/fs/cgroup{d}/cpu.max": text for d, text in cpu_max.items()}
    return V2_MOUNTS.format(root=mount_root), f"0::{cgroup}\n", files


def v1(quota_us, period_us="100000"):
    """A v1 cpu hierarchy with the process in /job."""
    files = {
        f"{V1_CPU}/job/cpu.cfs_quota_us": quota_us,
        f"{V1_CPU}/job/cpu.cfs_period_us": period_us,
    }
    return V1_MOUNTS.format(root="/"), "4:cpuset:/\n3:cpu,cpuacct:/job\n", files


# cpuset and cpuacct are other controllers: their hierarchies hold no quota.
CPUSET_ONLY = (
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
    "4:cpuset:/job\n",
    {
        "/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us": "50000",
        "/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us": "100000",
    },
)

QUOTAS = {
    "v2, no limit": (v2("/app", {"/app": "max 100000"}), None),
    "v2, 1.5 CPUs": (v2("/app", {"/app": "150000 100000"}), 1.5),
    "v2, the parent's limit is the smaller": (
        v2("/a/b", {"/a": "100000 100000", "/a/b": "300000 100000"}),
        1.0,
    ),
    "v2, a container's own cgroup mounted as the top": (
        v2("/docker/c1", {"": "200000 100000"}, mount_root="/docker/c1"),
        2.0,
    ),
    "v2, cgroup outside the mounted part": (
        v2("/other", {"": "200000 100000"}, mount_root="/docker/c1"),
        None,
    ),
    "v2, unreadable text": (v2("/", {"": "lots"}), None),
    "v1, no limit": (v1("-1"), None),
    "v1, 0.5 CPUs": (v1("50000"), 0.5),
    "v1, no cpu controller mounted": (CPUSET_ONLY, None),
    "no cgroup file system": (("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", {}), None),
}


@pytest.mark.parametrize("system, quota", QUOTAS.values(), ids=QUOTAS.keys())
def test_cgroup_quota_read_from_the_processes_own_cgroup(tmp_path, system, quota):
    assert t.cgroup_quota(lay(tmp_path, *system)) == quota


def test_mount_points_with_escaped_characters(tmp_path):
    mounts = "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"
    root = lay(tmp_path, mounts, "0::/\n", {"/sys/fs/my cgroup/cpu.max": "250000 100000\n"})
    assert t.cgroup_quota(root) == 2.5


@pytest.mark.parametrize(
    "affinity, quota, usable",
    [
        (8, None, 8),
        (1, None, 1),
        (8, 1.5, 2),  # a part of a CPU counts as a whole one
        (8, 2.0, 2),
        (8, 0.2, 1),
        (2, 4.0, 2),  # the mask is the smaller bound
        (0, None, 1),
    ],
)
def test_usable_cpus_are_the_mask_bounded_by_the_quota_rounded_up(affinity, quota, usable):
    assert t.usable_cpus(affinity, quota) == usable


@pytest.mark.parametrize(
    "usable, machine, runs, threads",
    [
        (8, 8, 1, None),  # the whole machine, one run at a time: the runtime's defaults
        (16, 8, 1, None),
        (4, 8, 1, 4),
        (1, 8, 1, 1),
        (8, 8, 4, 5),  # the server's four workers: 4 callers + 4 pool threads
        (8, 8, 3, 6),
        (8, 8, 8, 1),  # a caller per CPU leaves nothing to a pool
        (8, 8, 16, 1),
        (2, 8, 4, 1),
        (1, 1, 4, 1),
    ],
)
def test_session_threads(usable, machine, runs, threads):
    assert t.session_threads(usable, machine, runs) == threads


def test_concurrent_runs_hold_for_the_scope_and_thread_that_set_them():
    assert t.runs_in_scope(4) == (4, 1)
    seen = []
    worker = threading.Thread(target=lambda: seen.append(t.runs_in_scope(1)))
    worker.start()
    worker.join()
    assert seen == [(1, 1)]


def test_this_process_reads_its_own_mask():
    usable, machine = t.process_cpus()
    assert machine == os.cpu_count()
    assert 1 <= usable <= len(os.sched_getaffinity(0))
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(before)})
    try:
        assert t.process_cpus()[0] == 1
    finally:
        os.sched_setaffinity(0, before)
