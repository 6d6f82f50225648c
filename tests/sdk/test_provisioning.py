import hashlib
import json
import os

import pytest

from kestrova_anpr import kestrova_anpr_p as p
from support.https_server import HttpsServer

DET = "kestrova_anpr_d_v17_320p_fp32.dat"
OCR = "kestrova_anpr_r_v17_fp32.dat"
OCR_CFG = "kestrova_anpr_r_v17_fp32_config.dat"


def record(body, **extra):
    return {"size": len(body), "sha256": hashlib.sha256(body).hexdigest(), "gen": 17, **extra}


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(h))
    return h


@pytest.fixture
def server(tmp_path, monkeypatch):
    (tmp_path / "tls").mkdir()
    srv = HttpsServer(tmp_path / "tls")
    monkeypatch.setenv("SSL_CERT_FILE", str(srv.cert))
    monkeypatch.setattr(p, "_V17_CDN_BASE", srv.base + "/data/v17/")
    yield srv
    srv.close()


def serve(server, monkeypatch, files, served=None):
    """Publishes `files` (name -> bytes) as records whose addresses point at the server.

    `served` overrides what the server sends for a name: (status, body, headers)."""
    served = served or {}
    records = {}
    for name, body in files.items():
        records[name] = (record(body), f"{server.base}/data/v17/g17/{name}?sig=abc")
        server.routes[f"/data/v17/g17/{name}"] = served.get(name, (200, body, {}))
    monkeypatch.setattr(p, "_v17_local_records", lambda: {})
    monkeypatch.setattr(p, "_v17_request_records", lambda names: {n: records[n] for n in names})
    return records


# --- names -----------------------------------------------------------------


@pytest.mark.parametrize(
    "getter,given,files",
    [
        (p.download_anpr_detector_v17_model, "v17_320p_fp32", [DET]),
        (p.download_anpr_detector_v17_model, "320p_fp32.dat", [DET]),
        (
            p.download_anpr_detector_v17_model,
            "v17_640p_fp32.dat",
            ["kestrova_anpr_d_v17_640p_fp32.dat"],
        ),
        (
            p.download_anpr_ocr_v17_model,
            "v17_int8",
            ["kestrova_anpr_r_v17_int8.dat", "kestrova_anpr_r_v17_int8_config.dat"],
        ),
        (p.download_anpr_ocr_v17_model, "fp32", [OCR, OCR_CFG]),
    ],
)
def test_accepted_names_resolve_to_their_files(monkeypatch, getter, given, files):
    asked = []
    monkeypatch.setattr(
        p, "_v17_obtain", lambda names: asked.append(list(names)) or ["/x/" + n for n in names]
    )
    result = getter(given)
    assert asked == [files]
    assert result == ("/x/" + files[0] if len(files) == 1 else ["/x/" + n for n in files])


DET_CHOICES = "320p_fp32, 640p_fp32"
OCR_CHOICES = "fp32, int8"


@pytest.mark.parametrize(
    "getter,given,shown,choices",
    [
        (p.download_anpr_detector_v17_model, "V17_320p_fp32", "V17_320p_fp32", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "320P_FP32", "320P_FP32", DET_CHOICES),
        (p.download_anpr_detector_v17_model, " 320p_fp32", " 320p_fp32", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "320p_fp32 ", "320p_fp32 ", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "v17_v17_320p_fp32", "v17_v17_320p_fp32", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "320p_fp32.dat.dat", "320p_fp32.dat.dat", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "fp32", "fp32", DET_CHOICES),
        (p.download_anpr_detector_v17_model, None, "None", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "", "", DET_CHOICES),
        (p.download_anpr_detector_v17_model, "{choices}", "{choices}", DET_CHOICES),
        (p.download_anpr_ocr_v17_model, "320p_fp32", "320p_fp32", OCR_CHOICES),
    ],
)
def test_refused_names(monkeypatch, getter, given, shown, choices):
    monkeypatch.setattr(p, "_v17_obtain", lambda names: pytest.fail("nothing may be obtained"))
    with pytest.raises(ValueError) as info:
        getter(given)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Unknown V17 model: {shown}. Use one of: {choices}"
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize(
    "getter,text",
    [
        (p.download_anpr_detector_v17_model, "Download failed (dadmv17)"),
        (p.download_anpr_ocr_v17_model, "Download failed (daomv17)"),
    ],
)
def test_other_failures_become_the_getters_fixed_text(monkeypatch, getter, text):
    def broken(names):
        raise OSError("disk on fire")

    monkeypatch.setattr(p, "_v17_obtain", broken)
    with pytest.raises(
        ValueError, match=r"^" + text.replace("(", r"\(").replace(")", r"\)") + "$"
    ) as info:
        getter("fp32" if "ocr" in getter.__name__ else "320p_fp32")
    assert info.value.__suppress_context__


# --- home folder -------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected_home",
    [
        (None, os.path.join(os.path.expanduser("~"), ".kestrova", "anpr")),
        ("", os.path.join(os.path.expanduser("~"), ".kestrova", "anpr")),
        ("rel/dir", "rel/dir"),
        ("~/anpr", "~/anpr"),
        (" spaced ", " spaced "),
        ("/srv/caf\udce9", "/srv/caf\udce9"),  # a non-UTF-8 byte in the folder name
    ],
)
def test_home_folder_rule(monkeypatch, value, expected_home):
    if value is None:
        monkeypatch.delenv("KESTROVA_ANPR_HOME", raising=False)
    else:
        monkeypatch.setenv("KESTROVA_ANPR_HOME", value)
    assert p._anpr_home() == expected_home
    assert p._v17_model_path("kestrova_anpr_d_v17_640p_fp32.dat") == os.path.join(
        expected_home, "models", "v17", "kestrova_anpr_d_v17_640p_fp32.dat"
    )


def test_home_is_read_on_every_call(monkeypatch):
    monkeypatch.setenv("KESTROVA_ANPR_HOME", "/a")
    first = p._v17_model_path(DET)
    monkeypatch.setenv("KESTROVA_ANPR_HOME", "/b")
    assert (first, p._v17_model_path(DET)) == (f"/a/models/v17/{DET}", f"/b/models/v17/{DET}")


# --- download ----------------------------------------------------------------


def store_files(home):
    store = home / "models" / "v17"
    return sorted(os.listdir(store)) if store.exists() else []


def test_good_download_is_placed_atomically_with_progress(home, server, monkeypatch, capsys):
    body = bytes(range(256)) * 5000  # 1,280,000 bytes: two chunks
    serve(server, monkeypatch, {DET: body})
    store = home / "models" / "v17"
    store.mkdir(parents=True)
    (store / f"{DET}.part{os.getpid()}").write_bytes(b"leftover of an earlier run" * 99999)
    path = p.download_anpr_detector_v17_model("320p_fp32")
    assert path == str(home / "models" / "v17" / DET)
    assert open(path, "rb").read() == body
    assert store_files(home) == [DET]
    out = capsys.readouterr().out
    assert out == f"\r{DET}: 1.0/1.2 MB (81%)\r{DET}: 1.2/1.2 MB (100%)\n"


@pytest.mark.parametrize(
    "served,text",
    [
        (
            (403, b"", {}),
            "The download address for {f} was already used or has expired. Run again for a new one.",
        ),
        ((404, b"", {}), "Could not download {f} (HTTP 404). Run again."),
        ((500, b"", {}), "Could not download {f} (HTTP 500). Run again."),
        ((200, b"x" * 99, {}), "The download of {f} was incomplete or altered. Run again."),
        ((200, b"x" * 101, {}), "The download of {f} was incomplete or altered. Run again."),
        ((200, b"y" * 100, {}), "The download of {f} was incomplete or altered. Run again."),
        (
            (302, b"", {"Location": "http://127.0.0.1:1/elsewhere"}),
            "Could not download {f}. Check the internet connection and run again.",
        ),
    ],
)
def test_failed_downloads_leave_the_store_untouched(
    home, server, monkeypatch, capsys, served, text
):
    store = home / "models" / "v17"
    store.mkdir(parents=True)
    (store / DET).write_bytes(b"old")
    serve(server, monkeypatch, {DET: b"x" * 100}, {DET: served})
    with pytest.raises(ValueError) as info:
        p.download_anpr_detector_v17_model("320p_fp32")
    assert str(info.value) == text.format(f=DET)
    assert info.value.__suppress_context__
    assert store_files(home) == [DET] and (store / DET).read_bytes() == b"old"
    out = capsys.readouterr().out
    if served[0] != 200:
        assert out == ""  # no progress line before the server answered with success
    else:
        assert out.endswith("\n")


@pytest.mark.parametrize(
    "change,text",
    [
        (
            {"sha256": hashlib.sha256(b"x" * 100).hexdigest().upper()},
            "The download of {f} was incomplete or altered. Run again.",
        ),
        ({"sha256": None}, "Could not download {f}. Check the internet connection and run again."),
    ],
)
def test_record_digest_faults(home, server, change, text):
    server.routes[f"/data/v17/g17/{DET}"] = (200, b"x" * 100, {})
    rec = {k: v for k, v in dict(record(b"x" * 100), **change).items() if v is not None}
    with pytest.raises(ValueError) as info:
        p._v17_fetch_model(DET, rec, f"{server.base}/data/v17/g17/{DET}?sig=1")
    assert str(info.value) == text.format(f=DET)
    assert store_files(home) == []


def test_interruption_passes_through_after_clean_up(home, server, monkeypatch, capsys):
    class Interrupting:
        def __init__(self, total, desc):
            pass

        def update(self, n):
            raise KeyboardInterrupt

        def close(self):
            print("<closed>", end="")

    serve(server, monkeypatch, {DET: b"x" * 100})
    monkeypatch.setattr(p, "_ProgressBar", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        p.download_anpr_detector_v17_model("320p_fp32")
    assert store_files(home) == [] and capsys.readouterr().out == "<closed>"


def test_redirect_to_https_in_capitals_is_followed(home, server, monkeypatch):
    body = b"model-bytes"
    serve(
        server,
        monkeypatch,
        {DET: body},
        {DET: (302, b"", {"Location": f"HTTPS://127.0.0.1:{server.port}/moved"})},
    )
    server.routes["/moved"] = (200, body, {})
    assert open(p.download_anpr_detector_v17_model("320p_fp32"), "rb").read() == body
    assert server.routes.hits == [f"/data/v17/g17/{DET}", "/moved"]


@pytest.mark.parametrize("folder", ["home", "caf\udce9"])  # the second is not UTF-8 on disk
def test_matching_file_is_used_without_network(tmp_path, monkeypatch, folder):
    home = tmp_path / folder
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(home))
    body = b"already here"
    store = home / "models" / "v17"
    store.mkdir(parents=True)
    (store / DET).write_bytes(body)
    monkeypatch.setattr(p, "_v17_local_records", lambda: {DET: record(body)})
    monkeypatch.setattr(p, "_v17_request_records", lambda names: pytest.fail("no request expected"))
    monkeypatch.setattr(p, "_v17_opener", lambda: pytest.fail("no network expected"))
    assert p.download_anpr_detector_v17_model("v17_320p_fp32") == str(store / DET)


def test_file_found_intact_with_the_obtained_record_is_not_fetched(home, monkeypatch):
    model, config = b"model", b"config"
    store = home / "models" / "v17"
    store.mkdir(parents=True)
    (store / OCR).write_bytes(model)
    (store / OCR_CFG).write_bytes(config)
    requests = []

    def request(names):
        requests.append(list(names))
        return {OCR: (record(model), None), OCR_CFG: (record(config), None)}

    monkeypatch.setattr(p, "_v17_local_records", lambda: {})
    monkeypatch.setattr(p, "_v17_request_records", request)
    monkeypatch.setattr(p, "_v17_fetch_model", lambda *a: pytest.fail("nothing may be fetched"))
    assert p.download_anpr_ocr_v17_model("fp32") == [str(store / OCR), str(store / OCR_CFG)]
    assert requests == [[OCR, OCR_CFG]]  # one request for every missing file


@pytest.mark.parametrize(
    "source,prefix", [({}, "/data/v17/"), ({"source": "bucket"}, "/b/data/v17/")]
)
def test_store_manifest_supplies_records_and_addresses(home, server, monkeypatch, source, prefix):
    body = b"from the store manifest"
    monkeypatch.setattr(p, "_V17_BUCKET_BASE", server.base + "/b/data/v17/")
    store = home / "models" / "v17"
    store.mkdir(parents=True)
    (store / "manifest.json").write_text(
        json.dumps({"files": {DET: record(body, query="sig=1", **source)}})
    )
    server.routes[f"{prefix}g17/{DET}"] = (200, body, {})
    assert open(p.download_anpr_detector_v17_model("320p_fp32"), "rb").read() == body
    # Second call: the file matches its record, nothing is fetched again.
    p.download_anpr_detector_v17_model("320p_fp32")
    assert server.routes.hits == [f"{prefix}g17/{DET}"]


def test_recogniser_keeps_its_model_when_the_configuration_fails(home, server, monkeypatch):
    model, config = b"M" * 50, b'{"cfg": 1}'
    serve(server, monkeypatch, {OCR: model, OCR_CFG: config}, {OCR_CFG: (404, b"", {})})
    with pytest.raises(ValueError, match=r"\(HTTP 404\)"):
        p.download_anpr_ocr_v17_model("fp32")
    assert store_files(home) == [OCR]
    # Next call: the model matches its record; only the configuration is fetched.
    local = {OCR: record(model)}
    monkeypatch.setattr(p, "_v17_local_records", lambda: local)
    server.routes[f"/data/v17/g17/{OCR_CFG}"] = (200, config, {})
    server.routes.hits.clear()
    paths = p.download_anpr_ocr_v17_model("fp32")
    assert paths == [str(home / "models" / "v17" / OCR), str(home / "models" / "v17" / OCR_CFG)]
    assert server.routes.hits == [f"/data/v17/g17/{OCR_CFG}"]


@pytest.mark.parametrize(
    "address",
    [
        None,
        "{base}/data/v17/g16/{f}?sig=1",
        "{base}/data/v17/g17/{f}",
        "https://elsewhere.test/data/v17/g17/{f}?sig=1",
    ],
)
def test_unusable_address_is_refused_before_anything_happens(home, server, address):
    rec = record(b"abc")
    if address:
        address = address.format(base=server.base, f=DET)
    with pytest.raises(ValueError) as info:
        p._v17_fetch_model(DET, rec, address)
    assert type(info.value) is p._V17ModelError and DET in str(info.value)
    assert not home.exists() and server.routes.hits == []


FILL_HINT = (
    "Fill it with scripts/install-demo-models (from the source folder), or copy the model files "
    "into that folder."
)


@pytest.mark.parametrize(
    "getter, name, missing",
    [
        (p.download_anpr_detector_v17_model, "640p_fp32", "kestrova_anpr_d_v17_640p_fp32.dat"),
        (p.download_anpr_ocr_v17_model, "int8", "kestrova_anpr_r_v17_int8.dat"),
    ],
)
def test_without_a_download_source_the_error_says_how_to_fill_the_store(
    home, getter, name, missing
):
    """The package's records name no download source (no public store exists):
    an empty store sends the user to the folder, not to run again."""
    with pytest.raises(ValueError) as info:
        getter(name)
    store = home / "models" / "v17"
    assert str(info.value) == (
        f"No download source is configured for {missing}, and the model store {store} holds "
        f"no matching copy. {FILL_HINT}"
    )
    assert not home.exists()  # nothing was created on the way


def test_the_engines_help_says_where_models_come_from():
    from kestrova_anpr import kt_anpr_detector_v17, kt_anpr_ocr_v17

    for doc in (
        kt_anpr_detector_v17.__doc__,
        kt_anpr_ocr_v17.__doc__,
        p.download_anpr_detector_v17_model.__doc__,
    ):
        assert "scripts/install-demo-models" in doc and "fetched first" not in doc


@pytest.mark.parametrize(
    "rec,error",
    [
        ({"sha256": "0", "gen": 17}, KeyError),
        ({"size": 3, "sha256": "0"}, KeyError),
        ({"size": 3.0, "sha256": "0", "gen": 17}, TypeError),
        ({"size": 2**63, "sha256": "0", "gen": 17}, OverflowError),
    ],
)
def test_incomplete_record_reaches_the_caller_unconverted(home, rec, error):
    with pytest.raises(error):
        p._v17_fetch_model(DET, rec, "https://x/")


def test_uppercase_digest_never_matches(tmp_path):
    body = b"abc"
    f = tmp_path / "f"
    f.write_bytes(body)
    rec = record(body)
    assert p._v17_model_matches(str(f), rec)
    assert not p._v17_model_matches(str(f), dict(rec, sha256=rec["sha256"].upper()))
    assert not p._v17_model_matches(str(f), dict(rec, size=4))
    assert not p._v17_model_matches(str(tmp_path), rec)
    f.write_bytes(b"abd")
    assert not p._v17_model_matches(str(f), rec)


def test_progress_bar_figures(capsys):
    bar = p._ProgressBar(total=10485760, desc="f.dat")
    bar.update(3145728)
    assert capsys.readouterr().out == "\rf.dat: 3.0/10.0 MB (30%)"
    bar.update(7340032)
    bar.close()
    assert capsys.readouterr().out == "\rf.dat: 10.0/10.0 MB (100%)\n"
    unknown = p._ProgressBar(desc="g")
    unknown.update(1572864)
    assert capsys.readouterr().out == "\rg: 1.5 MB"
