"""What a library user sees of the two make/model/colour back-ends: a class
description, and signatures typed as the methods accept their arguments."""

import pytest
from kestrova_anpr.kestrova_anpr_mmc import kt_anpr_mmc
from kestrova_anpr.kestrova_anpr_mmc_local import kt_anpr_mmc_local

METHODS = [
    (kt_anpr_mmc.__init__, {"user_name": "str | None", "mmc_secret": "str | None"}),
    (kt_anpr_mmc.enrich, {"anpr_results": "list[dict[str, typing.Any]]", "timeout": "float"}),
    (kt_anpr_mmc.status, {"timeout": "float"}),
    (
        kt_anpr_mmc_local.__init__,
        {
            "server_url": "str | None",
            "port": "int | None",
            "mmc_expand": "float",
            "allow_download": "bool",
        },
    ),
    (kt_anpr_mmc_local.enrich, {"img": "numpy.ndarray"}),
]


@pytest.mark.parametrize("cls", [kt_anpr_mmc, kt_anpr_mmc_local], ids=lambda c: c.__name__)
def test_classes_describe_themselves(cls):
    assert "mmc_make" in cls.__doc__ and "Raises" in cls.__doc__


@pytest.mark.parametrize("method,types", METHODS, ids=lambda v: getattr(v, "__qualname__", ""))
def test_signatures_are_typed(method, types):
    signature = method.__doc__.partition("\n")[0]
    for name, annotation in types.items():
        assert f"{name}: {annotation}" in signature
    assert "object | None" not in signature


@pytest.mark.parametrize(
    "name,returns",
    [
        ("ensure_models", "dict[str, str]"),
        ("find_server_bin", "str"),
        ("download_server_bin", "dict[str, str | None]"),
        ("remove_server_bin", "dict[str, typing.Any]"),
        ("remove_models", "dict[str, typing.Any]"),
    ],
)
def test_set_up_functions_are_typed_and_described(name, returns):
    from kestrova_anpr import kestrova_anpr_mmc_local as local

    signature, _, text = getattr(local, name).__doc__.partition("\n")
    assert signature.endswith(f"-> {returns}") and "object | None" not in signature
    assert text.strip()
