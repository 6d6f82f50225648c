"""The demo models of models/v17 in a model store, and the sample scenes."""

import hashlib
import json
import shutil
from pathlib import Path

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


def sample_plates():
    """Sample scene -> {"region": its recogniser region, "plates": its plate texts}."""
    return json.loads((SAMPLES / "plates.json").read_text(encoding="utf-8"))
