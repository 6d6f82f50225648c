"""Local back-end construction and its own llama-server child: argument list,
readiness polling, time-outs, early exit, stopping the process group."""

import gc
import os
import time

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import alive

Backend = local.kt_anpr_mmc_local


def test_given_address_starts_nothing_and_keeps_it_without_trailing_slashes(local_home):
    b = Backend(server_url="http://127.0.0.1:9//")
    assert (b.server_url, b._owns, b._proc, b._expand10) == ("http://127.0.0.1:9", False, None, 120)
    with pytest.raises(
        AttributeError, match="^'kt_anpr_mmc_local' object has no attribute 'port'$"
    ):
        _ = b.port
    empty = Backend(server_url="")
    assert empty.server_url == "" and not empty._owns
    b.close()
    b.close()


@pytest.mark.parametrize("expand, tenths", [(12.0, 120), (0.25, 2), (0.35, 4), ("1.5", 15)])
def test_expand_factor_is_kept_in_tenths_rounded_half_to_even(expand, tenths):
    assert Backend(server_url="x", mmc_expand=expand)._expand10 == tenths


def test_integer_settings_truncate_and_bad_numbers_fail():
    b = Backend(server_url="x", target_long=640.9, max_new_tokens=32, jpeg_quality=75.5)
    assert (b._target_long, b._max_tok, b._jpeg_q) == (640, 32, 75)
    for bad, error in (
        ("big", ValueError),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
    ):
        with pytest.raises(error):
            Backend(server_url="x", mmc_expand=bad)


def test_prompt_is_the_deciphered_instruction_naming_every_field():
    prompt = Backend(server_url="x")._prompt
    assert all(f'"{name}"' in prompt for name in local._FIELDS) and "_conf" in prompt


def test_own_server_gets_the_exact_command_line_and_waits_for_health(fake_llama):
    fake_llama.configure(**{"503": 3})
    b = Backend(server_bin=str(fake_llama.path), n_gpu_layers=7.9, ctx=2048, startup_timeout=20)
    try:
        port = b.port
        assert b.server_url == f"http://127.0.0.1:{port}"
        assert fake_llama.argv()[1:] == [
            "-m",
            os.path.join(local._MODEL_DIR, local._LLM_FILE),
            "--mmproj",
            os.path.join(local._MODEL_DIR, local._MMPROJ_FILE),
            "-ngl",
            "7",
            "-c",
            "2048",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--parallel",
            "1",
        ]
        assert b._proc.poll() is None and os.getpgid(b._proc.pid) == b._proc.pid
    finally:
        b.close()
    assert b._proc is None


def test_scoped_use_stops_the_child_and_its_group(fake_llama):
    fake_llama.configure(grandchild=1)
    with Backend(server_bin=str(fake_llama.path), startup_timeout=20) as b:
        proc = b._proc
    assert b._proc is None and proc.poll() is not None
    deadline = time.time() + 5
    while any(alive(pid) for pid in fake_llama.pids()) and time.time() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in fake_llama.pids())


def test_dropping_the_object_stops_its_child(fake_llama):
    b = Backend(server_bin=str(fake_llama.path), startup_timeout=20)
    proc = b._proc
    del b
    gc.collect()
    assert proc.poll() is not None


def test_child_ignoring_sigterm_is_killed_after_the_wait(fake_llama, monkeypatch):
    monkeypatch.setattr(local, "_TERM_WAIT", 0.5)
    fake_llama.configure(ignore_term=1)
    b = Backend(server_bin=str(fake_llama.path), startup_timeout=20)
    proc = b._proc
    started = time.monotonic()
    b.close()
    assert proc.returncode == -9 and time.monotonic() - started >= 0.5


def test_not_ready_in_time_stops_the_child_and_names_the_limit(fake_llama):
    fake_llama.configure(**{"503": 10_000})
    with pytest.raises(TimeoutError, match=r"^llama-server not ready within 1\.5s$"):
        Backend(server_bin=str(fake_llama.path), startup_timeout=1.5)
    (pid,) = fake_llama.pids()
    assert not alive(pid)


def test_zero_time_out_sends_no_probe(fake_llama):
    with pytest.raises(TimeoutError, match=r"within 0\.0s"):
        Backend(server_bin=str(fake_llama.path), startup_timeout=0)


def test_early_exit_reports_the_status(fake_llama):
    fake_llama.configure(exit=3)
    with pytest.raises(RuntimeError, match=r"^llama-server exited early \(code 3\)$"):
        Backend(server_bin=str(fake_llama.path), startup_timeout=20)


def test_missing_program_and_missing_models(fake_llama, local_home, tmp_path):
    with pytest.raises(FileNotFoundError, match="^llama-server not found: llama-server$"):
        Backend(startup_timeout=1)
    os.remove(os.path.join(local._MODEL_DIR, local._LLM_FILE))
    with pytest.raises(
        FileNotFoundError, match=f"^{local._LLM_FILE} not found and downloads disabled$"
    ):
        Backend(model_path="", allow_download=None, server_bin=str(fake_llama.path))
    assert fake_llama.pids() == []


def test_given_port_is_used_and_exit_registration_closes_live_objects(fake_llama):
    port = Backend._free_port()
    b = Backend(server_bin=str(fake_llama.path), port=port, startup_timeout=20)
    assert b.port == port and b in set(local._live)
    proc = b._proc
    local._close_live()
    assert proc.poll() is not None and b._proc is None


def test_a_construction_failing_after_the_start_stops_the_child(fake_llama):
    started = []

    class Failing(Backend):
        def _wait_ready(self, timeout):
            started.append(self._proc)
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        Failing(server_bin=str(fake_llama.path), startup_timeout=20)
    gc.collect()
    (proc,) = started
    assert proc.poll() is not None
