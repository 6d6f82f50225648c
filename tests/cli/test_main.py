import os
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest


@pytest.mark.parametrize(
    "argv,make,expected_inputs",
    [
        (["car.jpg"], [], ["car.jpg"]),
        (["./shots"], [], ["./shots"]),
        (["shots/"], [], ["shots/"]),
        (["shots\\car"], [], ["shots\\car"]),
        (["*.png"], [], ["*.png"]),
        (["cars"], ["cars/"], ["cars"]),
        (["plate"], ["plate"], ["plate"]),
        # "read" is not protected: a file of that name is itself read.
        (["read", "a.jpg"], ["read"], ["read", "a.jpg"]),
        (["read", "a.jpg", "b.jpg"], [], ["a.jpg", "b.jpg"]),
    ],
)
def test_bare_path_becomes_read(
    run_main, recorded, tmp_path, monkeypatch, argv, make, expected_inputs
):
    monkeypatch.chdir(tmp_path)
    for name in make:
        (tmp_path / name.rstrip("/")).mkdir() if name.endswith("/") else (tmp_path / name).touch()
    result = run_main(*argv)
    assert result.code == 0
    [(handler, args)] = recorded
    assert handler == "cmd_read" and args.input == expected_inputs
    # The inserted word stays in the process's argument list.
    assert sys.argv[1] == "read"


@pytest.mark.parametrize(
    "word,handler",
    [
        ("version", "cmd_version"),
        ("model-info", "cmd_model_info"),
        ("server", "cmd_server"),
        ("gpu-info", "cmd_gpu_info"),
        ("gpu-setup", "cmd_gpu_setup"),
    ],
)
def test_protected_words_are_never_rewritten(
    run_main, recorded, tmp_path, monkeypatch, word, handler
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / word).touch()
    assert run_main(word).code == 0
    assert [name for name, _ in recorded] == [handler]
    assert sys.argv == ["kt-anpr", word]


def test_options_after_a_bare_path_belong_to_read(run_main, recorded):
    assert run_main("car.jpg", "--json", "out.json", "--confidence", "0.7").code == 0
    [(_, args)] = recorded
    assert (args.input, args.json, args.confidence) == (["car.jpg"], "out.json", 0.7)


@pytest.mark.parametrize(
    "argv,needle",
    [
        (["cars"], "invalid choice"),  # no such file: not rewritten
        (["--json", "out.json", "car.jpg"], "invalid choice"),
        (["gpu-setup", "rocm"], "invalid choice"),
        (["read"], "required"),
        (["read", "a.jpg", "--backend", "trt"], "invalid choice"),
        (["read", "a.jpg", "--detector-version", "17"], "invalid choice"),
        (["read", "a.jpg", "--confidence", "high"], "invalid float value"),
        (["read", "a.jpg", "--json"], "expected one argument"),
        (["read", "a.jpg", "--o", "x.jpg"], "ambiguous option"),
        (["mmc-backend", "gpu"], "invalid choice"),
        (["server", "start", "--port", "abc"], "invalid int value"),
    ],
)
def test_argument_errors_end_with_2(run_main, recorded, tmp_path, monkeypatch, argv, needle):
    monkeypatch.chdir(tmp_path)
    result = run_main(*argv)
    assert result.code == 2
    assert needle in result.err and result.err.startswith("usage: kestrova-anpr")
    assert result.out == "" and recorded == []


@pytest.mark.parametrize(
    "argv,handler,expected",
    [
        (
            ["read", "a.jpg"],
            "cmd_read",
            dict(
                input=["a.jpg"],
                detector_model="640p_fp32",
                ocr_model="fp32",
                region="univ",
                detector_version="v17",
                ocr_version="v17",
                backend="cpu",
                confidence=0.5,
                output=None,
                json=None,
            ),
        ),
        (["read", "a.jpg", "--conf", "0.35"], "cmd_read", dict(confidence=0.35)),
        (["gpu-setup"], "cmd_gpu_setup", dict(gpu_target="cuda")),
        (["mmc-backend"], "cmd_mmc_backend", dict(backend=None, host=None, port=None)),
        (
            ["mmc-setup"],
            "cmd_mmc_setup",
            dict(
                hf_endpoint=None,
                server_bin=None,
                llama_variant="auto",
                llama_tag=None,
                skip_llama=False,
                no_download=False,
            ),
        ),
        (
            ["mmc-uninstall", "-y", "--all"],
            "cmd_mmc_uninstall",
            dict(all=True, models_only=False, yes=True),
        ),
        (["server"], "cmd_server", dict(server_command=None)),
        (
            ["server", "start", "-d", "--workers", "8"],
            "cmd_server",
            dict(server_command="start", daemon=True, threads=8, host=None, port=None, config=None),
        ),
        (
            ["server", "start", "--daemon", "--threads", "8"],
            "cmd_server",
            dict(daemon=True, threads=8),
        ),
        (
            ["server", "stop", "-f", "--port", "8000"],
            "cmd_server",
            dict(force=True, target_port=8000, target_pid=None, stop_all=False),
        ),
        (["server", "logs", "-n", "20", "-f"], "cmd_server", dict(lines=20, follow=True)),
        (["server", "logs"], "cmd_server", dict(lines=50, follow=False)),
        (["server", "region"], "cmd_server", dict(name=None, host=None, port=None)),
        (["server", "start", "--port", "0"], "cmd_server", dict(port=0)),
        (
            ["server", "detect", "a.jpg", "b.jpg", "--mmc"],
            "cmd_server",
            dict(images=["a.jpg", "b.jpg"], mmc=True, region=None),
        ),
        (["server", "upgrade", "--pip-args=--pre"], "cmd_server", dict(pip_args="--pre")),
    ],
)
def test_grammar_records(run_main, recorded, argv, handler, expected):
    assert run_main(*argv).code == 0
    [(name, args)] = recorded
    assert name == handler
    assert {key: getattr(args, key) for key in expected} == expected
    assert args.command == argv[0]


def test_version_option_and_command_print_the_same_line(run_main, cli):
    line = f"Kestrova ANPR CLI v{cli.__version__}\n"
    for argv in (["--version"], ["version"]):
        result = run_main(*argv)
        assert (result.code, result.out) == (0, line)


def test_no_command_prints_help(run_main):
    result = run_main()
    assert result.code == 0
    assert result.out.startswith("usage: kestrova-anpr")
    assert "Kestrova ANPR CLI - License Plate Detection and Recognition" in result.out
    # `read` is a choice without a help line of its own.
    assert (
        "{gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,"
        "server}" in result.out
    )
    assert "Display GPU/CUDA information" in result.out
    assert "\n    read" not in result.out


def test_server_help_ends_with_epilog(run_main, cli):
    result = run_main("server", "-h")
    assert result.code == 0
    assert "Send image(s) to running server for detection" in result.out
    epilog = cli._SERVER_HELP.split("\n", 1)[1]
    assert result.out.endswith("\n" + epilog + "\n")


@pytest.mark.parametrize("outcome,code", [(False, 1), (True, 0), (None, 0), (0, 0)])
def test_gpu_setup_result_decides_status(run_main, cli, monkeypatch, outcome, code):
    monkeypatch.setattr(cli, "cmd_gpu_setup", lambda args: outcome)
    result = run_main("gpu-setup", "cpu")
    assert (result.code, result.out) == (code, "")


@pytest.mark.parametrize(
    "error,code,out",
    [
        (KeyboardInterrupt(), 1, "\nOperation cancelled.\n"),
        (RuntimeError("boom"), 1, "Error: boom\n"),
        (KeyError("bbox"), 1, "Error: 'bbox'\n"),
        (ValueError(""), 1, "Error: \n"),
        (SystemExit(3), 3, ""),
    ],
)
def test_handler_failures(run_main, cli, monkeypatch, error, code, out):
    def handler(args):
        print("working")
        raise error

    monkeypatch.setattr(cli, "cmd_model_info", handler)
    result = run_main("model-info")
    assert (result.code, result.out) == (code, "working\n" + out)


def test_read_defaults_are_given_to_sparse_arguments(cli, monkeypatch):
    # Arguments built elsewhere may lack the read options; main fills them in.
    seen = []
    parsed = SimpleNamespace(command="read", input=["a.jpg"], confidence=0.9)
    monkeypatch.setattr(cli, "cmd_read", seen.append)
    monkeypatch.setattr(cli.argparse.ArgumentParser, "parse_args", lambda self, argv: parsed)
    monkeypatch.setattr(sys, "argv", ["kt-anpr", "read", "a.jpg"])
    cli.main()
    assert vars(seen[0]) == dict(
        command="read",
        input=["a.jpg"],
        confidence=0.9,
        detector_model="640p_fp32",
        ocr_model="fp32",
        detector_version="v17",
        ocr_version="v17",
        output=None,
        json=None,
        backend="cpu",
    )


def test_server_alone_prints_its_usage(run_main, cli):
    result = run_main("server")
    assert (result.code, result.out) == (0, cli._SERVER_HELP + "\n")


def test_server_usage_text_is_read_from_the_module(run_main, cli, monkeypatch):
    monkeypatch.setattr(cli, "_SERVER_HELP", "Usage: first\n\nSecond line\n  third")
    assert run_main("server", "-h").out.endswith("\n\nSecond line\n  third\n")
    assert run_main("server").out == "Usage: first\n\nSecond line\n  third\n"


SAMPLES = str(Path(__file__).resolve().parents[2] / "samples")
CONSOLE = "from kestrova_anpr.kestrova_anpr_cli import main; main()"


@pytest.mark.parametrize(
    "argv, unbuffered, status",
    [
        (["model-info"], False, 0),  # the output fails at the last flush
        (["model-info"], True, 0),  # the output fails at the first line
        (["server", "list"], False, 0),
        (["server"], False, 0),
        (["read", SAMPLES, "--json", "r.json"], False, 0),  # cut short at its first image
        (["read", "missing.jpg"], False, 1),  # a command that was failing keeps its status
    ],
)
def test_a_closed_output_pipe_ends_the_program_quietly(tmp_path, argv, unbuffered, status):
    """`kt-anpr ... | head -1`: the reader has gone before the output is written."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        child = subprocess.run(
            [sys.executable, "-c", CONSOLE, *argv],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            cwd=tmp_path,
            env=env,
            timeout=120,
        )
    finally:
        os.close(write_end)
    assert (child.returncode, child.stderr) == (status, "")
    assert not (tmp_path / "r.json").exists()
