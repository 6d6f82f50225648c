"""What help() and the type stubs show of the modules: every module describes
itself, and the server, process-management, configuration, tool-server and
console modules describe every public function and class with its arguments,
typed wherever the type is known."""

import ast
import importlib
import inspect
import pathlib
import typing
from pathlib import Path

import pytest

import kestrova_anpr

DELIVERABLES = [
    "kestrova_anpr_p",
    "kestrova_anpr_d_v17",
    "kestrova_anpr_r_v17",
    "kestrova_anpr_r_wrapper",
    "plate_regions",
    "kestrova_anpr_sdk",
    "kestrova_anpr_mmc",
    "kestrova_anpr_mmc_local",
    "kestrova_anpr_server_config",
    "kestrova_anpr_server_db",
    "kestrova_anpr_server_app",
    "kestrova_anpr_server_mcp",
    "kestrova_anpr_server_daemon",
    "kestrova_anpr_cli",
]
DESCRIBED = [
    "kestrova_anpr_server_app",
    "kestrova_anpr_server_daemon",
    "kestrova_anpr_server_config",
    "kestrova_anpr_server_mcp",
    "kestrova_anpr_cli",
]


def module(name):
    return importlib.import_module(f"kestrova_anpr.{name}")


def own_callables(mod):
    """The public functions and classes a module defines itself, with the
    public methods of those classes (the constructor among them)."""
    for name in dir(mod):
        value = getattr(mod, name)
        if name.startswith("_") or not callable(value):
            continue
        if getattr(value, "__module__", None) != mod.__name__:
            continue  # imported from elsewhere
        yield f"{mod.__name__.rpartition('.')[2]}.{name}", value
        if inspect.isclass(value):
            for member, attr in vars(value).items():
                if (member == "__init__" or not member.startswith("_")) and callable(attr):
                    yield f"{name}.{member}", attr


def described_callables():
    return [
        pytest.param(fn, id=label)
        for name in DESCRIBED
        for label, fn in own_callables(module(name))
    ]


def signature(fn):
    """(parameter name -> annotation text, return annotation text, description)
    as help() shows them; annotations are None where the callable has none."""
    nb = getattr(fn, "__nb_signature__", None)
    if nb is None:
        params = inspect.signature(fn).parameters
        return {p: None for p in params}, None, inspect.getdoc(fn) or ""
    text, doc, _ = nb[0]
    tree = ast.parse(text + ": ...").body[0]
    args = tree.args
    every = (
        args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
    )
    params = {a.arg: a.annotation and ast.unparse(a.annotation) for a in every if a.arg != "self"}
    return params, tree.returns and ast.unparse(tree.returns), doc or ""


def is_bare(annotation):
    return annotation in ("object", "object | None")


@pytest.mark.parametrize("name", DELIVERABLES)
def test_every_module_describes_itself(name):
    summary, _, rest = (module(name).__doc__ or "").partition("\n")
    assert summary.strip() and rest.strip()


@pytest.mark.parametrize("fn", described_callables())
def test_public_callables_describe_their_arguments_result_and_type(fn):
    if inspect.isclass(fn):
        # the fields are named in the class description
        assert fn.__doc__ and fn.__doc__.strip()
        for field, attr in vars(fn).items():
            if isinstance(attr, property) and not field.startswith("_"):
                assert f"{field}" in fn.__doc__, field
        return
    params, returns, doc = signature(fn)
    assert doc.partition("\n")[0].strip(), "no summary line"
    if params:
        section = doc.partition("Args:\n")[2]
        assert section, "no Args section"
        for name in params:
            assert f"    {name}:" in section or f"**{name}:" in section, name
    if returns not in (None, "None") and fn.__name__ != "__init__":
        assert "Returns:" in doc
    if hasattr(fn, "__nb_signature__"):
        assert not any(is_bare(a) for a in params.values()), params
        assert not is_bare(returns) and returns is not None


def test_properties_are_found():
    # the class check above reads nanobind's fields as properties
    from kestrova_anpr.kestrova_anpr_server_app import ServerState

    assert isinstance(vars(ServerState)["request_count"], property)


# The types meant, where a wrong one would mislead a caller.
TYPES = [
    (
        "kestrova_anpr_server_config.load_config",
        {"config_path": "str | os.PathLike[str] | None"},
        "dict[str, typing.Any]",
    ),
    ("kestrova_anpr_server_config.ensure_api_token", {"rotate": "bool"}, "str"),
    (
        "kestrova_anpr_server_daemon.start_server",
        {"host": "str | None", "port": "int | None", "daemon": "bool", "threads": "int | None"},
        "bool",
    ),
    (
        "kestrova_anpr_server_daemon.stop_server",
        {"target_port": "int | None", "target_pid": "int | None"},
        "bool",
    ),
    ("kestrova_anpr_server_daemon.get_running_version", {}, "str | None"),
    (
        "kestrova_anpr_server_app.create_app",
        {"config": "dict[str, typing.Any] | None"},
        "fastapi.FastAPI",
    ),
    (
        "kestrova_anpr_server_app.process_image",
        {"image_bytes": "bytes", "region": "str | None", "use_mmc": "int", "store": "bool"},
        "dict[str, typing.Any]",
    ),
    ("kestrova_anpr_server_mcp.create_mcp_server", {}, "mcp.server.lowlevel.Server | None"),
    ("kestrova_anpr_cli.draw_results", {"image": "numpy.ndarray"}, "numpy.ndarray"),
    ("kestrova_anpr_cli.cmd_gpu_setup", {"args": "argparse.Namespace"}, "bool"),
]


@pytest.mark.parametrize("path,types,returns", TYPES, ids=lambda v: v if isinstance(v, str) else "")
def test_signatures_carry_the_types_meant(path, types, returns):
    mod_name, _, fn_name = path.partition(".")
    params, shown_return, _ = signature(getattr(module(mod_name), fn_name))
    assert {name: params[name] for name in types} == types and shown_return == returns


# Functions without arguments or side effects: their results are what their
# signatures promise.
RESULTS = [
    "kestrova_anpr_server_config.get_anpr_home",
    "kestrova_anpr_server_config.get_config_dir",
    "kestrova_anpr_server_config.get_api_token_path",
    "kestrova_anpr_server_config.get_default_config",
    "kestrova_anpr_server_config.local_api_token",
    "kestrova_anpr_server_daemon.get_pid_file",
    "kestrova_anpr_server_daemon.get_installed_version",
]


@pytest.mark.parametrize("path", RESULTS)
def test_results_have_the_shown_type(path, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(tmp_path))
    monkeypatch.delenv("KESTROVA_ANPR_API_TOKEN", raising=False)
    mod_name, _, fn_name = path.partition(".")
    fn = getattr(module(mod_name), fn_name)
    _, returns, _ = signature(fn)
    shown = eval(returns, {"pathlib": pathlib, "typing": typing})
    assert isinstance(fn(), typing.get_origin(shown) or shown)


@pytest.mark.parametrize("name", DESCRIBED)
def test_stubs_carry_the_descriptions_and_types(name):
    folder = Path(kestrova_anpr.kestrova_anpr_sdk.__file__).parent
    tree = ast.parse((folder / f"{name}.pyi").read_text())
    assert ast.get_docstring(tree) == module(name).__doc__.strip()
    # every function and method but the accessors of plain data fields
    functions = [
        node
        for node in ast.walk(tree)
        if isinstance(node, ast.FunctionDef) and not node.decorator_list
    ]
    assert functions
    for node in functions:
        annotations = [
            a.annotation for a in node.args.args + node.args.kwonlyargs if a.arg != "self"
        ] + [node.returns]
        assert not any(a is None or is_bare(ast.unparse(a)) for a in annotations), node.name
        assert ast.get_docstring(node) or node.name == "__init__", node.name
