"""The small cipher package: tokens round-trip under their key only."""

import pytest

from kestrova_lumen import kt_lumen


def test_round_trip_and_wrong_key():
    token = kt_lumen("k" * 128).encrypt_string("Grüße {json}")
    assert kt_lumen("k" * 128).decrypt_string(token) == "Grüße {json}"
    assert kt_lumen("k" * 128).decrypt_string(token.encode()) == "Grüße {json}"
    for key, bad in (("other", token), ("k" * 128, token[:-4] + "AAAA"), ("k" * 128, "%%%")):
        with pytest.raises(ValueError, match="^invalid token$"):
            kt_lumen(key).decrypt_string(bad)
    with pytest.raises(ValueError):
        kt_lumen("")
