import kestrova_anpr
from kestrova_anpr import _version


def test_bound_names(cli):
    from kestrova_anpr import plate_regions

    assert cli.__version__ == _version.__version__
    assert cli.to_internal_region is plate_regions.to_internal_region
    for name in ("kestrova_anpr_from_image_file", "kt_anpr_detector_v17", "kt_anpr_ocr_v17"):
        assert getattr(cli, name) is getattr(kestrova_anpr, name)


def test_server_help_layout(cli):
    lines = cli._SERVER_HELP.split("\n")
    assert len(lines) == 42 and not cli._SERVER_HELP.endswith("\n")
    assert lines[0] == "Usage: kt-anpr server <command>"
    assert lines[-1] == "Run 'kt-anpr server <command> -h' for command options."
    assert all(line.index("#") == 43 for line in lines[19:30])
    assert all(line.index("#") == 44 for line in lines[38:40])
    assert [line[2:11].rstrip() for line in lines[3:11]] == [
        "start",
        "stop",
        "restart",
        "status",
        "list",
        "upgrade",
        "logs",
        "token",
    ]
    assert lines[32] == '  curl -X POST http://127.0.0.1:8000/api/anpr -F "image=@car.jpg"'


def test_console_entry_in_a_fresh_interpreter(console, cli):
    result = console("--version")
    assert (result.returncode, result.stdout) == (0, f"Kestrova ANPR CLI v{cli.__version__}\n")
    result = console("read", "missing.jpg")
    assert (result.returncode, result.stdout) == (1, "Skip: missing.jpg\nNo valid files\n")
    # Importing the module runs nothing and prints nothing.
    result = console(code="import kestrova_anpr.kestrova_anpr_cli")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


WINDOWS_LOAD = """
import sys, argparse, json, pathlib, platform, urllib.request, numpy, PIL.Image, PIL.ImageDraw
import PIL.ImageFont, kestrova_anpr.plate_regions, kestrova_anpr._version

class Stream:
    def __init__(self, fail):
        self.fail, self.calls = fail, []
    def reconfigure(self, **kw):
        self.calls.append(kw)
        if self.fail:
            raise OSError("refused")

out, real_err, err = sys.stdout, sys.stderr, Stream(fail=True)
sys.stdout = Stream(fail=False)
sys.stderr = err
sys.platform = "win32"
import kestrova_anpr.kestrova_anpr_cli
calls = sys.stdout.calls
sys.stdout, sys.stderr, sys.platform = out, real_err, "linux"
print(calls, err.calls)
"""


def test_windows_streams_switch_to_utf8(console):
    result = console(code=WINDOWS_LOAD)
    wanted = {"encoding": "utf-8", "errors": "backslashreplace"}
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"[{wanted!r}] [{wanted!r}]\n"


def test_windows_streams_that_are_missing_are_skipped(console):
    code = WINDOWS_LOAD.replace("sys.stderr = err", "sys.stderr = None")
    result = console(code=code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[{'encoding': 'utf-8', 'errors': 'backslashreplace'}] []\n"
