#!/usr/bin/python3
"""Draws the program's icon at the hicolor theme's sizes from the folder picture.

    /usr/bin/python3 scripts/make_icons.py [OUT]

Reads window/resources/button_Open.png and writes, below the repository or
below OUT,
packaging/icons/<N>x<N>/org.quorvane.Quorvane.png, and the same pictures as
the Windows program's icon, window/win32/quorvane.ico. Needs Debian's python3-pil.
The picture is pixel art: sizes that are whole multiples of 32 are scaled with
hard edges, the smaller ones averaged so that the outline survives. Nothing
varies between runs, so the committed icons are reproduced byte for byte.
"""
import pathlib
import sys

from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "window" / "resources" / "button_Open.png"
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def main():
    out_root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT
    # The button's white ground becomes transparent: a desktop draws its own.
    picture = Image.open(SOURCE).convert("RGBA")
    picture.putdata([(r, g, b, 0) if (r, g, b) == (255, 255, 255) else (r, g, b, 255)
                     for r, g, b, _ in picture.getdata()])
    picture = picture.convert("RGBa")
    icons = {}
    for size in SIZES:
        if size % 32 == 0:
            icon = picture.resize((size, size), Image.Resampling.NEAREST)
        elif size > 32:
            # 1.5 x: double with hard edges, then average down
            icon = picture.resize((64, 64), Image.Resampling.NEAREST).resize(
                (size, size), Image.Resampling.LANCZOS)
        else:
            icon = picture.resize((size, size), Image.Resampling.LANCZOS)
        icon = icon.convert("RGBA")
        icons[size] = icon
        out = out_root / "packaging" / "icons" / f"{size}x{size}" / "org.quorvane.Quorvane.png"
        out.parent.mkdir(parents=True, exist_ok=True)
        icon.save(out, optimize=True)
    # The sizes Windows asks for, each the very picture drawn above, kept as
    # PNG inside the file (which Windows reads since Vista).
    ico = [icons[size] for size in (256, 128, 64, 48, 32, 24, 16)]
    ico_path = out_root / "window" / "win32" / "quorvane.ico"
    ico_path.parent.mkdir(parents=True, exist_ok=True)
    ico[0].save(ico_path, format="ICO",
                sizes=[i.size for i in ico], append_images=ico[1:])


if __name__ == "__main__":
    main()
