"""The packed resize equals Pillow's Image.resize with a source box, and the
preview path (thumbnail geometry, Pillow's reduction, the resize) equals
Pillow's thumbnail, bit for bit at every level of vector kernels the
processor has (AVX-512, AVX2) and with the plain loops."""

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import _kanpr_testing as testing

LEVELS = range(testing.VECTOR_LEVEL + 1)


def noise(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def stripes(h, w):
    # Hard edges: the Lanczos filter's negative lobes overshoot both ends.
    img = np.zeros((h, w, 3), np.uint8)
    img[:, ::3] = 255
    img[::4, :, 1] = 255
    return img


@pytest.mark.parametrize(
    "shape,size,box",
    [
        ((500, 800), (480, 300), None),  # the preview's own resize
        ((540, 960), (480, 270), (0, 0, 960, 540)),  # after a reduction by 2
        ((1200, 300), (120, 480), None),  # vertical pass first
        ((100, 481), (480, 100), None),  # horizontal pass only
        ((333, 200), (200, 111), None),  # vertical pass only
        ((50, 60), (150, 120), None),  # grown
        ((50, 60), (50, 40), (1.5, 2.25, 58.75, 49.5)),  # fractional box
        ((80, 90), (33, 21), (10.2, 0, 80.9, 79.99)),
        ((40, 40), (30, 30), (10, 10, 40, 40)),  # a whole-pixel crop at its own size
        ((20, 6000), (100, 10), None),  # windows too wide for the vector kernel
        ((6000, 20), (20, 10), None),  # a column window of thousands of rows
        ((1, 1), (1, 1), (0, 0, 1, 1)),
        ((1, 1), (7, 5), None),
        ((64, 128), (128, 64), (0, 0, 128, 64)),  # no pass at all
    ],
)
@pytest.mark.parametrize("filt", [Image.LANCZOS, Image.BILINEAR])
def test_resize_with_box(shape, size, box, filt):
    box = box or (0, 0, shape[1], shape[0])
    for img in (noise(*shape, seed=shape[0] + shape[1]), stripes(*shape)):
        want = np.asarray(Image.fromarray(img).resize(size, filt, box=box))
        for level in LEVELS:
            got = testing.resize(img, box, size[1], size[0], filt, level)
            assert np.array_equal(got, want), (shape, size, box, filt, level)


def test_strided_source():
    img = noise(301, 403, seed=4)[::-1, 2:]
    want = np.asarray(Image.fromarray(np.ascontiguousarray(img)).resize((128, 64), Image.LANCZOS))
    for level in LEVELS:
        assert np.array_equal(testing.resize(img, (0, 0, 401, 301), 64, 128, 1, level), want)


def preview(img, level):
    """The preview as the server makes it, with the kernels at `level`."""
    plan = testing.thumbnail(*img.size, 480, 480, Image.LANCZOS, 2.0)
    if plan is None:
        return np.asarray(img)
    (w, h), factors, reduce_box, box = plan
    src = img.reduce(factors, box=reduce_box) if factors != (1, 1) else img
    return testing.resize(np.asarray(src), box, h, w, Image.LANCZOS, level)


@pytest.mark.parametrize(
    "size",
    [
        (800, 500),
        (1920, 1080),
        (4000, 3000),  # the last two reduce first
        (300, 1200),
        (481, 100),
        (1001, 333),
        (333, 1001),
        (979, 979),
        (5000, 2),
        (3, 4001),  # one side reduced, the other down to 1 pixel
        (480, 480),
        (479, 200),
        (1, 1),  # kept as they are
    ],
)
def test_preview_equals_thumbnail(size):
    img = Image.fromarray(noise(size[1], size[0], seed=size[0] * 7 + size[1]))
    want = img.copy()
    want.thumbnail((480, 480), Image.LANCZOS)
    for level in LEVELS:
        got = preview(img, level)
        assert got.shape == (want.height, want.width, 3) and np.array_equal(
            got, np.asarray(want)
        ), (size, level)


def test_random_sizes_and_boxes():
    rng = np.random.default_rng(16)
    for i in range(80):
        h, w, oh, ow = (int(v) for v in rng.integers(1, 400, 4))
        x0, x1 = sorted(rng.uniform(0, w, 2)) if i % 2 else (0, w)
        y0, y1 = sorted(rng.uniform(0, h, 2)) if i % 2 else (0, h)
        box = (float(x0), float(y0), float(x1), float(y1))
        img = noise(h, w, seed=i)
        filt = (Image.LANCZOS, Image.BILINEAR)[i % 3 == 0]
        want = np.asarray(Image.fromarray(img).resize((ow, oh), filt, box=box))
        for level in LEVELS:
            got = testing.resize(img, box, oh, ow, filt, level)
            assert np.array_equal(got, want), ((h, w), (oh, ow), box, filt, level)
