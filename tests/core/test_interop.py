from decimal import Decimal

import pytest

from kestrova_anpr import _kanpr_testing as t


class Closable:
    def __init__(self, error=None):
        self.closed = 0
        self.error = error

    def close(self):
        self.closed += 1
        if self.error is not None:
            raise self.error


def test_closing_closes_on_every_path_and_keeps_the_first_error():
    ok = Closable()
    assert t.close_after(ok, lambda: "done") == "done"
    assert ok.closed == 1

    def boom():
        raise ValueError("body")

    # The body's error is the one reported, even when closing fails too.
    for obj in (Closable(), Closable(OSError("close"))):
        with pytest.raises(ValueError, match="body"):
            t.close_after(obj, boom)
        assert obj.closed == 1

    # Without another error under way, a failing close is reported.
    failing = Closable(OSError("close"))
    with pytest.raises(OSError, match="close"):
        t.close_after(failing, lambda: None)
    assert failing.closed == 1


class Broken:
    def __contains__(self, item):
        raise KeyError(item)


class OnlyIterable:
    def __iter__(self):
        return iter(["a", "b"])


@pytest.mark.parametrize(
    "container, item, expected",
    [
        (["a", "b"], "b", True),
        ({"k": 1}, "v", False),
        ("plate", "at", True),
        (OnlyIterable(), "a", True),
    ],
)
def test_contains_is_the_in_operator(container, item, expected):
    assert t.contains(container, item) is expected


def test_contains_passes_the_containers_error_on():
    with pytest.raises(KeyError):
        t.contains(Broken(), "x")


def test_fill_is_str_format():
    assert t.fill("{} of {:>3}", 1, 2) == "1 of   2"
    with pytest.raises(IndexError):
        t.fill("{} {}", 1)


@pytest.mark.parametrize(
    "value, ndigits, expected",
    [
        (0.5, None, 0),  # half to even, and an int without ndigits
        (2.5, None, 2),
        (-0.5, None, 0),
        (2.675, 2, 2.67),  # the binary value lies below the half
        (0.125, 2, 0.12),
        (0.375, 2, 0.38),
        (1234, -2, 1200),  # an int stays an int
        (25, -1, 20),
        (True, 1, 1),
        (Decimal("2.675"), 2, Decimal("2.68")),  # the value's own rules
        (float("inf"), 2, float("inf")),
    ],
)
def test_round_is_pythons_round(value, ndigits, expected):
    got = t.round(value, ndigits)
    assert type(got) is type(expected) and got == expected


def test_round_passes_pythons_errors_on():
    with pytest.raises(OverflowError):
        t.round(float("inf"))
    with pytest.raises(TypeError):
        t.round("1.5", 1)


@pytest.mark.parametrize(
    "x, ndigits, expected", [(2.675, 2, 2.67), (0.5, 0, 0.0), (1.5, 0, 2.0), (1e-5, 4, 0.0)]
)
def test_round_double_is_round_of_the_float(x, ndigits, expected):
    assert t.round_double(x, ndigits) == expected
