"""Inference sessions sized for the CPUs the process may use and for the
recognitions it runs at a time: what options they get in each case, and that
they read exactly what sessions with ONNX Runtime's default options read."""

import contextlib
import os
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnxruntime
import pytest
from PIL import Image

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_d_v17 as d_v17
from kestrova_anpr import kestrova_anpr_r_v17 as r_v17
from kestrova_anpr import kestrova_anpr_server_app as server
from support import demo_store
from support.model_builder import DETECTOR_FILES, OCR_FILES

CPU = ["CPUExecutionProvider"]
SPINNING = "session.intra_op.allow_spinning"
PAIRS = [("640p_fp32", "fp32"), ("320p_fp32", "int8")]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    home = tmp_path_factory.mktemp("anpr_home")
    models = demo_store.lay_demo_store(home)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KESTROVA_ANPR_HOME", str(home))
        mp.delenv("KESTROVA_VERBOSE", raising=False)
        yield models


@pytest.fixture(scope="module")
def pictures():
    """The samples and two synthetic scenes (where the scene generator runs here)."""
    pics = {
        name: np.ascontiguousarray(np.asarray(Image.open(demo_store.SAMPLES / name))[:, :, ::-1])
        for name in demo_store.sample_plates()
    }
    for plates in (1, 4):
        scene = next(
            (
                s
                for s in map(lambda seed: demo_store.synthetic_scene(plates, seed), range(5))
                if s is not None
            ),
            None,
        )
        if scene is not None:
            pics[f"scene with {plates}"] = scene
    return pics


@contextlib.contextmanager
def cpu_mask(count):
    """This thread confined to `count` of its CPUs (sessions made meanwhile see it)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:count])
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


@pytest.fixture
def made(monkeypatch):
    """The options of every session the engines make: (threads, spinning entry),
    None when no session options were passed."""
    seen = []

    def session(data, sess_options=None, providers=None):
        if sess_options is None:
            seen.append(None)
        else:
            try:
                spinning = sess_options.get_session_config_entry(SPINNING)
            except Exception:  # not set: the runtime's default
                spinning = None
            seen.append((sess_options.intra_op_num_threads, spinning))
        return onnxruntime.InferenceSession(data, sess_options=sess_options, providers=providers)

    fake = types.SimpleNamespace(
        InferenceSession=session,
        SessionOptions=onnxruntime.SessionOptions,
        get_available_providers=onnxruntime.get_available_providers,
    )
    for module in (d_v17, r_v17):
        monkeypatch.setattr(module, "ort", fake)
    return seen


def on_default_session(cls, path):
    """`cls` whose inference step runs a session the test made with the
    runtime's default options."""
    session = onnxruntime.InferenceSession(path.read_bytes(), providers=CPU)
    feed, out = session.get_inputs()[0].name, session.get_outputs()[0].name

    class OnDefaultSession(cls):
        def _run_inference(self, tensor):
            return session.run([out], {feed: tensor})[0]

    return OnDefaultSession


def readings(detector, ocr, pictures):
    return {
        name: kestrova_anpr.kestrova_anpr_from_cv2(detector, ocr, pic)["results"]
        for name, pic in pictures.items()
    }


def library_pair(det, ocr):
    return kestrova_anpr.kt_anpr_detector_v17(det, "cpu"), kestrova_anpr.kt_anpr_ocr_v17(
        ocr, "univ", "cpu"
    )


def machine_cpus():
    usable = len(os.sched_getaffinity(0))
    if usable != os.cpu_count():
        pytest.skip("this process does not have the whole machine")
    return usable


def test_library_sessions_keep_the_defaults_on_the_whole_machine(store, made):
    machine_cpus()
    library_pair("320p_fp32", "int8")
    assert made == [None, None]


@pytest.mark.parametrize("count", [1, 2])
def test_library_sessions_take_at_most_the_mask(store, made, count):
    if machine_cpus() <= count:
        pytest.skip("the machine has no more CPUs than the mask")
    with cpu_mask(count):
        library_pair("320p_fp32", "int8")
    # Pool threads never wait spinning on CPUs the process shares.
    assert made == [(count, "0")] * 2


@pytest.fixture
def server_models(monkeypatch):
    """Loads a model pair into a fresh server state whose worker pool has four
    workers; answers the state."""
    pool = ThreadPoolExecutor(max_workers=4)
    monkeypatch.setattr(server, "executor", pool)
    state = server.ServerState()
    monkeypatch.setattr(server, "state", state)

    def load(det, ocr):
        config = server.load_config()
        config["models"].update(detector_model=det, ocr_model=ocr, region="univ", backend="cpu")
        config["mmc"]["enabled"] = False
        state.config = config
        assert server.init_models(config)
        return state

    yield load
    pool.shutdown()


def test_server_sessions_share_the_cpus_between_its_workers(store, made, server_models):
    usable = machine_cpus()
    state = server_models("320p_fp32", "int8")
    # A recogniser of another region is built for the workers too.
    assert server._get_ocr_for_region("de") is not state.ocr
    assert made == [(max(usable - 3, 1), "0")] * 3


@pytest.mark.parametrize("det, ocr", PAIRS)
def test_sized_sessions_read_what_default_sessions_read(store, pictures, server_models, det, ocr):
    reference = readings(
        on_default_session(d_v17.kt_anpr_detector_v17_cpu, store / DETECTOR_FILES[det])(
            det.split("_")[0], "cpu", "fp32"
        ),
        on_default_session(r_v17.kt_anpr_ocr_v17_base, store / OCR_FILES[ocr][0])(
            ocr, "univ", "cpu"
        ),
        pictures,
    )
    assert sum(map(len, reference.values())) >= len(pictures)
    with cpu_mask(1):
        one_cpu = library_pair(det, ocr)
    state = server_models(det, ocr)
    for detector, recogniser in (one_cpu, (state.detector, state.ocr)):
        assert readings(detector, recogniser, pictures) == reference
