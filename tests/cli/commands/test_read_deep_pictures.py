"""`read` with the demo models on pictures of more than 8 bits a channel: each
reads the plate of its 8-bit picture and is drawn as that picture is."""

import numpy as np
from PIL import Image

from support import deep_pictures, demo_store


def test_sixteen_bit_files_read_and_draw_as_the_eight_bit_one(run_main, tmp_path, monkeypatch):
    home = tmp_path / "anpr_home"
    demo_store.lay_demo_store(home)
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(home))
    pictures = tmp_path / "in"
    pictures.mkdir()
    deep_pictures.write(pictures)
    # The console takes PNG and TIFF files among others, not portable graymaps.
    names = [deep_pictures.GREY, "i16.png", "i16.tiff", "i16b.tiff"]
    out = tmp_path / "out"
    out.mkdir()
    files = [str(pictures / n) for n in names]
    result = run_main("read", *files, "--region", "eup", "--output", str(out))
    assert result.code == 0, result.out + result.err
    plate_lines = [line for line in result.out.splitlines() if " plates: " in line]
    assert plate_lines == [f"{n}: 1 plates: {deep_pictures.PLATE} (0.99)" for n in names]
    drawn = [np.asarray(Image.open(out / f"detected_{n}")) for n in names]
    assert all(d.shape == drawn[0].shape and (d == drawn[0]).all() for d in drawn[1:])
