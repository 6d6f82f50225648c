"""The demo models of models/v17 in a model store, and the sample scenes."""

import contextlib
import hashlib
import json
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "models" / "v17"
SAMPLES = ROOT / "samples"


def records():
    """The package's records of the model files: name -> {"size", "sha256"}."""
    import kestrova_anpr

    manifest = Path(kestrova_anpr.__file__).parent / "models_v17.json"
    return json.loads(manifest.read_text(encoding="utf-8"))["files"]


def lay_demo_store(home):
    """Copies the demo models into the model store under `home`, each checked
    against the package's records; returns the store folder."""
    target = Path(home) / "models" / "v17"
    target.mkdir(parents=True, exist_ok=True)
    for name, rec in records().items():
        shutil.copyfile(MODELS / name, target / name)
        data = (target / name).read_bytes()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (rec["size"], rec["sha256"]), name
    return target


@contextlib.contextmanager
def demo_home(home):
    """Lays the demo models under `home` and makes it the model store (quietly)
    while the block runs; gives `home`."""
    lay_demo_store(home)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KESTROVA_ANPR_HOME", str(home))
        mp.delenv("KESTROVA_VERBOSE", raising=False)
        yield home


def sample_plates():
    """Sample scene -> {"region": its recogniser region, "plates": its plate texts}."""
    return json.loads((SAMPLES / "plates.json").read_text(encoding="utf-8"))


def _installed_fonts_only(*modules):
    """Narrows the scene generator's font lists to the fonts this machine has
    (the set-up installs only a basic family)."""
    for module in modules:
        for name in dir(module):
            if name.endswith("_FONTS"):
                fonts = getattr(module, name)
                setattr(module, name, [f for f in fonts if (Path(module.FONT_DIR) / f).is_file()])


def synthetic_scene(plates, seed, width=1920, height=1080):
    """A synthetic scene (blue-green-red array) with `plates` plates, from the
    demo models' scene generator; None when the generator is not available."""
    import sys

    import numpy as np

    sys.path.insert(0, str(ROOT / "tools" / "models"))
    try:
        import plates as plate_maker
        import scenes
    except Exception:  # the tools' own requirements are missing here
        return None
    finally:
        sys.path.pop(0)
    _installed_fonts_only(plate_maker, scenes)
    rng = np.random.default_rng([seed, plates])
    try:
        pic, placed = scenes.make_scene(
            rng, width, height, rel_width=(0.08, 0.16), max_plates=plates, groups=("euplus",)
        )
    except (OSError, ValueError):  # a font the scenes need is not installed at all
        return None
    if len(placed) != plates:
        return None
    return np.ascontiguousarray(np.asarray(pic.convert("RGB"))[:, :, ::-1])
