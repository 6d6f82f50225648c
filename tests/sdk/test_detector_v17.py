import gc
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import onnxruntime
import pytest

from kestrova_anpr import kestrova_anpr_d_v17 as dv
from support import model_builder

IMAGE = np.zeros((500, 1000, 3), np.uint8)
WORKED = [[0.5, 0.5, 0.2, 0.1, 0.9], [0.95, 0.1, 0.2, 0.4, 0.5]]


@pytest.fixture
def detector(model_store):
    return dv.kt_anpr_detector_v17("320p_fp32", backend="cpu")


def test_worked_example_through_the_model(model_store):
    model_store.lay(detector_rows=WORKED)
    det = dv.kt_anpr_detector_v17("v17_320p_fp32", backend="cpu")
    assert type(det) is dv.kt_anpr_detector_v17_cpu and det.active_backend == "cpu"
    result = det.detector(IMAGE)
    assert result == [
        {
            "bbox": [400.0, 225.0, 600.0, 275.0],
            "score": 0.8999999761581421,
            "class": "license_plate",
        },
        {"bbox": [850.0, 0.0, 1000.0, 150.0], "score": 0.5, "class": "license_plate"},
    ]
    assert [list(r) for r in result] == [["bbox", "score", "class"]] * 2
    assert all(isinstance(v, float) for r in result for v in r["bbox"])


def test_unbatched_output_and_pillow_picture(model_store):
    from PIL import Image

    model_store.lay(detector_rows=WORKED[:1], detector_batched=False)
    det = dv.kt_anpr_detector_v17("640p_fp32", backend="cpu")
    assert det.detector(Image.fromarray(IMAGE))[0]["bbox"] == [400.0, 225.0, 600.0, 275.0]
    assert det.detector(None) == []


def test_only_the_first_model_output_is_read(model_store, monkeypatch):
    model = model_builder.detector_model(WORKED[:1], extra_outputs=2)
    path = model_builder.write_store_files(model_store.home, {"multi.onnx": model})["multi.onnx"]
    monkeypatch.setattr(dv, "download_anpr_detector_v17_model", lambda name: str(path))
    det = dv.kt_anpr_detector_v17("320p_fp32", backend="cpu")
    assert [r["bbox"] for r in det.detector(IMAGE)] == [[400.0, 225.0, 600.0, 275.0]]


below = float(np.nextafter(np.float32(0.25), np.float32(0)))


@pytest.mark.parametrize(
    "rows,expected",
    [
        ([[0.1, 0.1, 0.1, 0.1, 0.25]], [[50.0, 25.0, 150.0, 75.0]]),  # equal to threshold passes
        ([[0.1, 0.1, 0.1, 0.1, below]], []),  # next float below dropped
        ([[-0.5, 0.5, 0.2, 0.2, 0.9]], []),  # wholly outside: collapses
        ([[0.5, 1.2, 0.2, 0.2, 0.9]], []),
        ([[0.0, 0.0, 3.0, 3.0, 0.9]], [[0.0, 0.0, 1000.0, 500.0]]),  # clipped to the full size
        ([[0.5, 0.5, 0.2, 0.2]], []),  # short rows are skipped
        (
            [[0.5, 0.5, 0.2, 0.2, 0.9, 7.0, 8.0]],
            [[400.0, 200.0, 600.0, 300.0]],
        ),  # extra values ignored
    ],
)
def test_postprocess_rows(detector, rows, expected):
    out = np.asarray(rows, np.float32)
    for shaped in (out, out[None]):
        assert [r["bbox"] for r in detector._postprocess(shaped, (500, 1000))] == expected
    # a batched output only reads its first entry
    other = np.full_like(out, 0.0)[None]
    assert [
        r["bbox"] for r in detector._postprocess(np.concatenate([out[None], other]), (500, 1000))
    ] == expected


@pytest.mark.parametrize(
    "shape,exc",
    [((500.0, 1000), TypeError), ((2**40, 1000), OverflowError), (("500", 1000), TypeError)],
)
def test_postprocess_image_size_is_a_32_bit_integer(detector, shape, exc):
    with pytest.raises(exc):
        detector._postprocess(np.asarray(WORKED, np.float32), shape)
    assert detector._postprocess(np.asarray(WORKED, np.float32), (np.int64(500), True))


def test_nms_result_is_checked(detector, monkeypatch):
    out = np.asarray(WORKED, np.float32)
    calls = []

    def fake(boxes, scores, iou):
        calls.append((boxes.dtype, boxes.shape, scores.dtype, iou))
        return np.array([1, 0], np.int64)

    monkeypatch.setattr(dv, "nms", fake)
    assert [r["score"] for r in detector._postprocess(out, (500, 1000))] == [
        0.5,
        0.8999999761581421,
    ]
    assert calls == [(np.float32, (2, 4), np.float32, 0.5)]
    for answer, exc in [
        ([0], TypeError),
        (np.array([0], np.int32), ValueError),
        (np.array([[0]], np.int64), ValueError),
        (np.array([2], np.int64), ValueError),
        (np.array([-1], np.int64), ValueError),
    ]:
        monkeypatch.setattr(dv, "nms", lambda b, s, i, a=answer: a)
        with pytest.raises(exc):
            detector._postprocess(out, (500, 1000))
    monkeypatch.setattr(dv, "nms", lambda *a: pytest.fail("nms called without candidates"))
    assert detector._postprocess(np.zeros((3, 5), np.float32), (500, 1000)) == []


def test_uninitialised_and_abstract(model_store):
    class Lazy(dv.kt_anpr_detector_v17_cpu):
        def _download_and_load_model(self, name):
            pass

    with pytest.raises(RuntimeError, match="^Detector not initialized$"):
        Lazy("320p").detector(None)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$") as info:
        dv.kt_anpr_detector_v17_base("320p")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    with pytest.raises(NotImplementedError, match="^Subclass must implement _run_inference$"):
        dv.kt_anpr_detector_v17_base._run_inference(Lazy("320p"), None)


def test_fields_are_fixed(detector):
    with pytest.raises(AttributeError):
        detector.conf_thres = 0.1
    with pytest.raises(AttributeError):
        detector.active_backend = "cuda"


@pytest.mark.parametrize("name", ["320P_FP32", "320p_fp16", "480p_fp32", "v17_v17_320p_fp32", ""])
def test_factory_refuses_model_names(model_store, name):
    with pytest.raises(ValueError, match=f"^Invalid model: {name}$"):
        dv.kt_anpr_detector_v17(name)


def test_factory_argument_types(model_store):
    with pytest.raises(AttributeError):
        dv.kt_anpr_detector_v17(None)
    with pytest.raises(TypeError):
        dv.kt_anpr_detector_v17(320)
    with pytest.raises(TypeError):
        dv.kt_anpr_detector_v17_cpu(320)
    with pytest.raises(TypeError):
        dv.kt_anpr_detector_v17_cpu("320p", conf_thres="high")


@pytest.mark.parametrize(
    "value,lines", [(None, 0), ("0", 0), ("-1", 0), ("yes", 0), ("1", 11), (" 2 ", 11)]
)
def test_progress_lines(model_store, monkeypatch, capsys, value, lines):
    if value is None:
        monkeypatch.delenv("KESTROVA_VERBOSE", raising=False)
    else:
        monkeypatch.setenv("KESTROVA_VERBOSE", value)
    dv.kt_anpr_detector_v17("v17_320p_fp32", backend="cpu")
    out = capsys.readouterr().out.splitlines()
    assert len(out) == lines
    if lines:
        assert out[0] == "\x1b[92m[DETECTOR-V17] Initializing Kestrova ANPR Detector v17\x1b[0m"
        assert [line[len("\x1b[92m[DETECTOR-V17] ") : -4] for line in out[1:7]] == [
            "Model: v17_320p_fp32",
            "Backend: CPU",
            "Precision: fp32",
            "Confidence threshold: 0.25",
            "IoU threshold: 0.5",
            "Downloading model: 320p_fp32",
        ]
        assert out[-1].endswith("Model ready for inference\x1b[0m")


def test_verbose_outside_32_bits(model_store, monkeypatch):
    monkeypatch.setenv("KESTROVA_VERBOSE", "2147483648")
    with pytest.raises(OverflowError):
        dv.kt_anpr_detector_v17("320p_fp32")


def test_load_failures(model_store, monkeypatch):
    cases = [
        (
            lambda name: (_ for _ in ()).throw(ValueError("Unknown V17 model: x")),
            "Unknown V17 model: x",
        ),
        (lambda name: (_ for _ in ()).throw(OSError("disk")), "Model load failed (dv17)"),
        (lambda name: 42, "Model load failed (dv17)"),
        (lambda name: str(model_store.store / "missing"), "Model load failed (dv17)"),
    ]
    empty = model_store.store / "empty.dat"
    empty.write_bytes(b"")
    cases.append((lambda name: str(empty), "Model load failed (dv17)"))
    for getter, text in cases:
        monkeypatch.setattr(dv, "download_anpr_detector_v17_model", getter)
        with pytest.raises(RuntimeError) as info:
            dv.kt_anpr_detector_v17("320p_fp32", backend="cpu")
        assert str(info.value) == text and info.value.__cause__ is None


class FakeOrt:
    """ONNX Runtime with a chosen provider list; sessions run on the CPU (with
    the options the engine sized for a narrow CPU mask, where it passes any)."""

    SessionOptions = onnxruntime.SessionOptions

    def __init__(self, providers):
        self.providers = providers
        self.sessions = []

    def get_available_providers(self):
        if isinstance(self.providers, Exception):
            raise self.providers
        return list(self.providers)

    def InferenceSession(self, data, providers, sess_options=None):
        self.sessions.append(providers)
        return onnxruntime.InferenceSession(
            data, sess_options=sess_options, providers=["CPUExecutionProvider"]
        )


@pytest.fixture
def machine(model_store, monkeypatch):
    calls = {"unavailable": [], "prepare": 0, "session_backend": [], "asked": []}
    real_getter = dv.download_anpr_detector_v17_model

    def getter(name):
        calls["asked"].append(name)
        return real_getter(name)

    def unavailable(name):
        calls["unavailable"].append(name)

    def prepare():
        calls["prepare"] += 1

    def session_backend(session, name):
        calls["session_backend"].append(name)
        return calls.get("answer", name)

    monkeypatch.setattr(dv, "download_anpr_detector_v17_model", getter)
    monkeypatch.setattr(dv, "backend_unavailable", unavailable)
    monkeypatch.setattr(dv, "prepare_gpu_runtime", prepare)
    monkeypatch.setattr(dv, "session_backend", session_backend)

    def use(providers, has_tensorrt=False):
        fake = FakeOrt(providers)
        monkeypatch.setattr(dv, "ort", fake)
        monkeypatch.setattr(dv, "HAS_TENSORRT", has_tensorrt)
        calls["ort"] = fake
        return calls

    return use


CUDA, DML, TRT, CPU = (
    "CUDAExecutionProvider",
    "DmlExecutionProvider",
    "TensorrtExecutionProvider",
    "CPUExecutionProvider",
)


@pytest.mark.parametrize(
    "providers,backend,cls,active,unavailable",
    [
        ([CUDA, DML, CPU], "auto", "cuda", "cuda", []),
        ([DML, CPU], "auto", "dml", "dml", []),
        ([CPU], "auto", "cpu", "cpu", []),
        ([TRT, CUDA, CPU], "auto", "cuda", "cuda", []),  # auto never picks TensorRT
        ([CPU], "cuda", "cpu", "cpu", ["cuda"]),
        ([CPU], "CUDA", "cpu", "cpu", ["cuda"]),  # the factory normalises spellings
        ([TRT, CPU], "trt", "cpu", "trt_onnx", []),
        ([CPU], "dml", "cpu", "cpu", ["dml"]),
        (RuntimeError("no runtime"), "cuda", "cpu", "cpu", ["cuda"]),
    ],
)
def test_backend_choice(machine, providers, backend, cls, active, unavailable):
    calls = machine(providers)
    det = dv.kt_anpr_detector_v17("320p_fp32", backend=backend)
    assert type(det).__name__ == f"kt_anpr_detector_v17_{cls}"
    assert det.active_backend == active
    assert calls["unavailable"] == unavailable
    assert calls["asked"] == ["320p_fp32"]
    expected = {"cpu": [CPU], "cuda": [CUDA, CPU], "dml": [DML, CPU]}[cls]
    assert calls["ort"].sessions == [expected]
    assert calls["prepare"] == (1 if cls == "cuda" else 0)
    assert calls["session_backend"] == ([cls] if cls in ("cuda", "dml") else [])


class _Named:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize(
    "names,answer",
    [
        (("images", "output"), [[[0.5, 0.5, 0.2, 0.1, 0.9]]]),  # first element not an array
        (("images", "output"), (np.zeros((1, 5), np.float32),)),  # not a list
        (("images", "output"), []),
        ((b"images", "output"), [np.zeros((1, 5), np.float32)]),  # names must be text
    ],
)
def test_run_answer_and_names_are_checked(machine, names, answer):
    class Session:
        def get_inputs(self):
            return [_Named(names[0])]

        def get_outputs(self):
            return [_Named(names[1])]

        def run(self, wanted, feed):
            return answer

    calls = machine([CPU])
    calls["ort"].InferenceSession = lambda data, providers: Session()
    det = dv.kt_anpr_detector_v17("320p_fp32", backend="cpu")
    with pytest.raises(TypeError):
        det.detector(IMAGE)


def test_gpu_session_reports_what_it_runs_on(machine):
    calls = machine([CUDA, CPU])
    calls["answer"] = "cpu"
    assert dv.kt_anpr_detector_v17("320p_fp32", backend="cuda").active_backend == "cpu"
    calls["answer"] = 3
    with pytest.raises(RuntimeError, match=r"Model load failed \(dv17\)"):
        dv.kt_anpr_detector_v17("320p_fp32", backend="cuda")


def test_direct_class_does_not_normalise(machine):
    calls = machine([CUDA, CPU])
    det = dv.kt_anpr_detector_v17_cpu("640p", "CUDA")
    assert det.active_backend == "cpu" and calls["unavailable"] == ["CUDA"]
    assert calls["asked"] == ["640p_fp32"]


def test_tensorrt_names_reach_provisioning(machine):
    calls = machine([CPU], has_tensorrt=True)
    with pytest.raises(RuntimeError, match="^Unknown V17 model: 320p_trt_fp16"):
        dv.kt_anpr_detector_v17("320p_fp32", backend="trt")
    with pytest.raises(RuntimeError):
        dv.kt_anpr_detector_v17_trt("640p", "trt", "fp8")
    assert calls["asked"] == ["320p_trt_fp16", "640p_trt_fp8"]


# --- TensorRT back-end on fake tensorrt / pycuda modules ---


class FakeCuda:
    """Device buffers are bytearrays found again by their address."""

    def __init__(self):
        self.buffers = {}

    class Buffer:
        def __init__(self, size):
            self.mem = bytearray(size)
            self.freed = False

        def __int__(self):
            return id(self)

        def free(self):
            self.freed = True

    def mem_alloc(self, size):
        buf = self.Buffer(size)
        self.buffers[id(buf)] = buf
        return buf

    class Stream:
        handle = 1234

        def synchronize(self):
            pass

    @staticmethod
    def memcpy_htod_async(dst, src, stream):
        data = np.ascontiguousarray(src).tobytes()
        assert len(data) <= len(dst.mem), "device buffer overrun"
        dst.mem[: len(data)] = data

    @staticmethod
    def memcpy_dtoh_async(host, src, stream):
        assert host.nbytes <= len(src.mem), "device buffer overrun"
        host.reshape(-1)[:] = np.frombuffer(bytes(src.mem[: host.nbytes]), np.float32)


def fake_trt(cuda, rows, out_shape=(1, 50, 5), named=True, apis=("v3",), bind_error=None):
    """A tensorrt module whose engine writes `rows` into its output buffer."""
    rows = np.asarray(rows, np.float32)
    state = {"busy": False, "overlaps": 0, "calls": []}

    class Context:
        def __init__(self):
            self.addresses = {}

        def set_tensor_address(self, name, address):
            if bind_error is not None:
                raise bind_error("binding refused")
            self.addresses[name] = address

        def _execute(self, api, out_address):
            state["calls"].append(api)
            if state["busy"]:
                state["overlaps"] += 1
            state["busy"] = True
            table = np.zeros(out_shape, np.float32)
            table.reshape(-1, 5)[: len(rows)] = rows
            threading.Event().wait(0.002)
            cuda.buffers[out_address].mem[: table.nbytes] = table.tobytes()
            state["busy"] = False
            return True

    if "v3" in apis:
        Context.execute_async_v3 = lambda self, h: self._execute("v3", self.addresses["output"])
    if "v2" in apis:
        Context.execute_async_v2 = lambda self, bindings, stream_handle: self._execute(
            "v2", bindings[1]
        )
    if "v1" in apis:
        Context.execute_async = lambda self, batch_size, bindings, stream_handle: self._execute(
            "v1", bindings[1]
        )

    class Engine:
        def create_execution_context(self):
            return Context()

    if named:
        Engine.num_io_tensors = 2
        Engine.get_tensor_name = lambda self, i: ["images", "output"][i]
        Engine.get_tensor_mode = lambda self, n: "IN" if n == "images" else "OUT"
        Engine.get_tensor_shape = lambda self, n: (1, 3, 320, 320) if n == "images" else out_shape

    class Trt:
        class Logger:
            WARNING = 2

            def __init__(self, severity):
                assert severity == 2

        class TensorIOMode:
            INPUT = "IN"

        class Runtime:
            def __init__(self, logger):
                pass

            def deserialize_cuda_engine(self, data):
                getattr(cuda, "on_deserialize", lambda: None)()
                return Engine() if data == b"ENGINE" else None

    Trt.state = state
    return Trt


@pytest.fixture
def tensorrt(model_store, monkeypatch):
    engine = model_store.store / "engine.plan"
    engine.write_bytes(b"ENGINE")
    cuda = FakeCuda()
    monkeypatch.setattr(dv, "download_anpr_detector_v17_model", lambda name: str(engine))
    monkeypatch.setattr(dv, "cuda", cuda)
    monkeypatch.setattr(dv, "cuda_autoinit", None)
    monkeypatch.setattr(dv, "HAS_TENSORRT", True)
    monkeypatch.setattr(dv, "ort", FakeOrt([CPU]))

    def make(**kwargs):
        cuda.buffers.clear()
        trt = fake_trt(cuda, WORKED, **kwargs)
        monkeypatch.setattr(dv, "trt", trt)
        return dv.kt_anpr_detector_v17_trt("320p", "trt"), trt

    return cuda, make


@pytest.mark.parametrize(
    "apis,named", [(("v3", "v2"), True), (("v2", "v1"), True), (("v1",), False)]
)
def test_tensorrt_detects_through_each_interface(tensorrt, apis, named):
    cuda, make = tensorrt
    det, trt = make(apis=apis, named=named)
    assert det.active_backend == "trt"
    assert sorted(len(b.mem) for b in cuda.buffers.values()) == [1000, 1228800]
    assert [r["bbox"] for r in det.detector(IMAGE)] == [
        [400.0, 225.0, 600.0, 275.0],
        [850.0, 0.0, 1000.0, 150.0],
    ]
    assert trt.state["calls"] == [apis[0]]
    buffers = list(cuda.buffers.values())
    del det
    gc.collect()
    assert all(b.freed for b in buffers)


def test_tensorrt_buffers_follow_the_engine_shapes(tensorrt):
    cuda, make = tensorrt
    det, _ = make(out_shape=(1, 100, 5))
    assert sorted(len(b.mem) for b in cuda.buffers.values()) == [2000, 1228800]
    assert len(det._run_inference(np.zeros((1, 3, 320, 320), np.float32)).reshape(-1, 5)) == 100
    with pytest.raises(ValueError):  # never copies past the device buffer
        det._run_inference(np.zeros((1, 3, 640, 640), np.float32))


def test_tensorrt_calls_are_serialised(tensorrt):
    _, make = tensorrt
    det, trt = make()
    tensor = np.zeros((1, 3, 320, 320), np.float32)
    threads = [
        threading.Thread(target=lambda: [det._run_inference(tensor) for _ in range(5)])
        for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(trt.state["calls"]) == 20 and trt.state["overlaps"] == 0


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_tensorrt_failures(tensorrt, monkeypatch):
    cuda, make = tensorrt
    det, _ = make(apis=())
    with pytest.raises(
        RuntimeError, match="^Failed to execute TensorRT inference - no compatible API found$"
    ):
        det.detector(IMAGE)
    monkeypatch.setattr(dv, "HAS_TENSORRT", False)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        make()
    assert cuda.buffers == {}
    # a start-up that fails after the buffers exist releases them and still
    # reports its own failure
    monkeypatch.setattr(dv, "HAS_TENSORRT", True)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        make(bind_error=RuntimeError)
    gc.collect()
    assert len(cuda.buffers) == 2 and all(b.freed for b in cuda.buffers.values())
    det, _ = make(bind_error=AttributeError)  # binding skipped silently
    assert det.active_backend == "trt"
    monkeypatch.setattr(dv, "HAS_TENSORRT", True)
    monkeypatch.setattr(
        dv,
        "download_anpr_detector_v17_model",
        lambda name: str(
            model_builder.write_store_files(
                os.environ["KESTROVA_ANPR_HOME"], {"bad.plan": b"NOT AN ENGINE"}
            )["bad.plan"]
        ),
    )
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        make()


FAKE_MODULES = {
    "tensorrt/__init__.py": "{tensorrt}",
    "pycuda/__init__.py": "",
    "pycuda/driver.py": "",
    "pycuda/autoinit.py": "context = None\n",
}


@pytest.mark.parametrize(
    "tensorrt_body,expected",
    [
        ("", "True"),
        ("raise ImportError('no tensorrt')", "False"),
        (
            "raise RuntimeError('CUDA driver too old')",
            "False",
        ),  # any failure only turns TensorRT off
    ],
)
def test_optional_gpu_modules_at_load(tmp_path, tensorrt_body, expected):
    for rel, body in FAKE_MODULES.items():
        path = tmp_path / rel
        path.parent.mkdir(exist_ok=True)
        path.write_text(body.format(tensorrt=tensorrt_body))
    code = textwrap.dedent("""
        from kestrova_anpr import kestrova_anpr_d_v17 as dv
        print(dv.HAS_TENSORRT, callable(dv.kt_anpr_detector_v17))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.split() == [expected, "True"], out.stderr


def test_tensorrt_makes_the_device_context_current_per_call(tensorrt, monkeypatch):
    _, make = tensorrt
    stack = []

    class Context:
        def push(self):
            stack.append("ctx")

        def pop(self):
            stack.pop()

    class AutoInit:
        context = Context()

    monkeypatch.setattr(dv, "cuda_autoinit", AutoInit)
    seen = []
    # a detector built on another thread (a model reload) deserialises in the context too
    monkeypatch.setattr(dv.cuda, "on_deserialize", lambda: seen.append(list(stack)), raising=False)
    built = []
    worker = threading.Thread(target=lambda: built.append(make()[0]))
    worker.start()
    worker.join()
    assert seen == [["ctx"]] and stack == []
    seen.clear()
    det = built.pop()
    real = dv.cuda.memcpy_htod_async
    monkeypatch.setattr(
        dv.cuda, "memcpy_htod_async", lambda *a: seen.append(list(stack)) or real(*a)
    )
    worker = threading.Thread(target=det.detector, args=(IMAGE,))
    worker.start()
    worker.join()
    det.detector(IMAGE)
    assert seen == [["ctx"], ["ctx"]] and stack == []
