#!/usr/bin/env python3
"""Writes the program icon as SVG for one pixel size: a rounded square in
the base colour with a lighter upper highlight and "QV" in white bold.
Every coordinate follows the pixel grid of that size, as the window draws it."""
import sys

COLOURS = {"active": ("#2F6DF6", "#7AA2FF"), "stopped": ("#9B9B9B", "#C4C4C4")}


def rounded(x1, y1, x2, y2, r, colour):
    # A rounded rectangle from (x1, y1) to (x2, y2) whose corner ellipses are r wide.
    return (f'<rect x="{x1}" y="{y1}" width="{x2 - x1}" height="{y2 - y1}" '
            f'rx="{r / 2:g}" ry="{r / 2:g}" fill="{colour}"/>')


def icon(size, state):
    base, light = COLOURS[state]
    r = max(size // 4, 4)
    font = int(size * 0.52 + 0.5)
    shapes = [
        f'<rect width="{size}" height="{size}" fill="{light}"/>',
        rounded(0, 0, size, size, r, base),
        rounded(1, 1, size - 1, size // 2, r, light),
        rounded(1, size // 4, size - 1, size - 1, r, base),
        # Capitals sit about 0.36 em above the middle of their height.
        f'<text x="{size / 2:g}" y="{size / 2 + font * 0.36:.2f}" fill="#FFFFFF" '
        f'font-family="Segoe UI, DejaVu Sans, Liberation Sans, sans-serif" '
        f'font-weight="bold" font-size="{font}px" text-anchor="middle">QV</text>',
    ]
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {size} {size}">\n'
            f'<clipPath id="shape">{rounded(0, 0, size, size, r, "#000")}</clipPath>\n'
            f'<g clip-path="url(#shape)">\n  ' + "\n  ".join(shapes) + '\n</g>\n</svg>\n')


if __name__ == "__main__":
    size, state, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(out, "w", encoding="utf-8") as f:
        f.write(icon(size, state))
