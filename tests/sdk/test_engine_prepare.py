"""The engines' fused image preparation equals Pillow's bilinear resize plus
the NumPy steps (channel reversal, /255 in float32, planar layout) bit for bit."""

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_d_v17 as dv
from kestrova_anpr import kestrova_anpr_r_v17 as rv


def reference(img, w, h):
    arr = np.asarray(Image.fromarray(img).resize((w, h), Image.BILINEAR))
    return (np.ascontiguousarray(arr[:, :, ::-1]).astype(np.float32) / 255).transpose(2, 0, 1)


def noise(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    mp = pytest.MonkeyPatch()
    from support import model_builder

    home = tmp_path_factory.mktemp("home")
    model_builder.lay_model_store(home)
    mp.setenv("KESTROVA_ANPR_HOME", str(home))
    engines = {
        320: dv.kt_anpr_detector_v17("320p_fp32", backend="cpu"),
        640: dv.kt_anpr_detector_v17("640p_fp32", backend="cpu"),
        "ocr": rv.kt_anpr_ocr_v17("fp32", "de", backend="cpu"),
    }
    yield engines
    mp.undo()


@pytest.mark.parametrize(
    "src,size",
    [
        ((1080, 1920), 320),  # strong reduction
        ((1080, 1920), 640),
        ((479, 641), 640),  # one side grows, the other shrinks
        ((5, 5), 320),  # tiny input, large growth
        ((320, 320), 320),  # same size: no resampling pass at all
        ((320, 977), 320),  # only the horizontal pass
        ((1001, 640), 640),  # only the vertical pass
        ((1, 1), 320),
    ],
)
def test_detector_tensor_equals_pillow_and_numpy(engines, src, size):
    img = noise(*src, seed=src[0] + src[1])
    got = engines[size]._preprocess(img)
    assert got.dtype == np.float32 and got.shape == (1, 3, size, size)
    assert np.array_equal(got[0], reference(img, size, size))


@pytest.mark.parametrize("src", [(37, 120), (64, 128), (200, 90), (3, 700), (1, 1)])
def test_recogniser_batch_equals_pillow_and_numpy(engines, src):
    ocr = engines["ocr"]
    imgs = [noise(*src, seed=1), noise(*src, seed=2)[::-1]]  # second one a strided view
    got = ocr._preprocess_batch(imgs)
    assert got.shape == (2, 3, 64, 128)
    for i, img in enumerate(imgs):
        assert np.array_equal(got[i], reference(np.ascontiguousarray(img), 128, 64))


def test_crop_views_are_read_in_place(engines):
    frame = noise(300, 400, seed=7)
    crop = frame[50:87, 13:133]  # a non-contiguous view, as the pipeline hands crops
    got = engines["ocr"]._preprocess_batch([crop, frame[:, ::-1]])
    assert np.array_equal(got[0], reference(np.ascontiguousarray(crop), 128, 64))
    assert np.array_equal(got[1], reference(np.ascontiguousarray(frame[:, ::-1]), 128, 64))


def test_other_inputs_fail_as_the_libraries_decide(engines):
    det = engines[320]
    with pytest.raises(IndexError):  # a grey picture has no channel axis
        det._preprocess(np.zeros((20, 30), np.uint8))
    rgba = det._preprocess(np.zeros((20, 30, 4), np.uint8))  # passes, fails later in the model
    assert rgba.shape == (1, 4, 320, 320)
    with pytest.raises(TypeError):  # list element that is not an array
        engines["ocr"]._preprocess_batch([[[1, 2, 3]]])


def test_random_sizes_cover_both_pass_orders(engines):
    # Pillow runs the vertical pass first when it shrinks the rows much more
    # than the horizontal pass shrinks the columns; random sizes hit both.
    rng = np.random.default_rng(11)
    sizes = [tuple(int(v) for v in rng.integers(1, 400, 2)) for _ in range(40)]
    sizes += [(300, 129), (300, 250), (65, 128), (200, 60)]
    imgs = [noise(h, w, seed=h * w) for h, w in sizes]
    got = engines["ocr"]._preprocess_batch(imgs)
    for i, img in enumerate(imgs):
        assert np.array_equal(got[i], reference(img, 128, 64)), sizes[i]


@pytest.mark.parametrize(
    "shape,view",
    [
        ((1081, 1923), lambda f: f[::-1, ::-1]),  # strided, both axes reversed
        ((1081, 1923), lambda f: f[1:, 2:]),  # packed pixels, longer rows
        ((3001, 700), lambda f: f),  # vertical pass first
    ],
)
def test_large_frames_split_across_threads_equal_pillow(engines, shape, view):
    # Frames this large are resampled in row bands on several threads; odd
    # sizes put the band edges where a tap window straddles them.
    img = view(noise(*shape, seed=3))
    got = engines[640]._preprocess(img)
    assert np.array_equal(got[0], reference(np.ascontiguousarray(img), 640, 640))
