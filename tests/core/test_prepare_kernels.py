"""The image preparation equals Pillow's bilinear resize plus the NumPy steps
bit for bit, at every level of vector kernels the processor has (AVX-512,
AVX2) and with the plain loops."""

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import _kanpr_testing as testing


def reference(img, h, w):
    arr = np.asarray(Image.fromarray(np.ascontiguousarray(img)).resize((w, h), Image.BILINEAR))
    return (np.ascontiguousarray(arr[:, :, ::-1]).astype(np.float32) / 255).transpose(2, 0, 1)


def noise(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def assert_all_equal_pillow(img, h, w):
    want = reference(img, h, w)
    for level in range(testing.VECTOR_LEVEL + 1):
        assert np.array_equal(testing.prepare(img, h, w, level), want), (img.shape, h, w, level)


@pytest.mark.parametrize(
    "src,out",
    [
        ((1080, 1920), (320, 320)),  # the detector's frames
        ((1080, 1920), (640, 640)),
        ((37, 120), (64, 128)),  # a plate crop, grown
        ((30, 3000), (8, 250)),  # twelve-fold: fewer output pixels share one window
        ((20, 6000), (10, 100)),  # sixty-fold: windows too wide for the vector kernel
        ((900, 200), (64, 128)),  # vertical pass first
        ((320, 977), (320, 320)),  # horizontal pass only
        ((1001, 640), (640, 640)),  # vertical pass only
        ((64, 128), (64, 128)),  # no pass at all
        ((5, 5), (320, 320)),
        ((1, 1), (64, 128)),
        ((50, 64), (40, 7)),  # a short last group of output pixels
    ],
)
def test_sizes(src, out):
    assert_all_equal_pillow(noise(*src, seed=src[0] * src[1]), *out)


@pytest.mark.parametrize(
    "view",
    [
        lambda f: f[1:, 2:],  # packed pixels in longer rows
        lambda f: f[::-1, ::-1],  # both axes reversed
        lambda f: f[:, :, ::-1],  # channels reversed
        lambda f: f[50:87, 13:133],  # a crop, as the pipeline hands them
    ],
)
def test_views_are_read_in_place(view):
    assert_all_equal_pillow(view(noise(301, 403, seed=4)), 64, 128)


def test_random_sizes():
    rng = np.random.default_rng(12)
    for _ in range(60):
        h, w, oh, ow = (int(v) for v in rng.integers(1, 700, 4))
        assert_all_equal_pillow(noise(h, w, seed=h + w), oh, ow)


def test_extreme_samples():
    # All-white and all-black frames put the sums at their ends.
    for value in (0, 255):
        assert_all_equal_pillow(np.full((1080, 1920, 3), value, np.uint8), 320, 320)
