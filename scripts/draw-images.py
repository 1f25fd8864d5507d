#!/usr/bin/env python3
"""Draws the app's own pictures as SVG into app/assets/images/.

Everything here is drawn from simple shapes so the pictures belong to the project and
scale cleanly at any size the screens ask for. Run it after changing a drawing and
commit the output; `--check` only compares and exits 1 when a file is out of date (the
test suite runs it that way so a hand edit of a generated file does not drift away).

The empty-box picture (empty.svg) is hand-written and not touched here.
"""
import argparse
import math
import pathlib
import sys

ACCENT = "#DC5F0D"
ACCENT_DARK = "#3A1A06"
ACCENT_LIGHT = "#F8D6C0"
BACKGROUND = "#F9F9F9"

OUT = pathlib.Path(__file__).resolve().parent.parent / "app" / "assets" / "images"


def svg(width, height, body, comment):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<!-- {comment} Drawn by scripts/draw-images.py; edit the script, not this file. -->\n"
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}">\n' + "".join(f"  {line}\n" for line in body) + "</svg>\n"
    )


def app_icon():
    # A dragonfly seen from above on an accent disc, with speed lines trailing behind:
    # the app's mark, read at 30 px in the top bar as well as in a desktop's menu.
    wing = 'fill="#FFFFFF" fill-opacity="0.95" stroke="%s" stroke-opacity="0.35" stroke-width="1.5"' % ACCENT_DARK
    body = [
        '<circle cx="64" cy="64" r="60" fill="%s"/>' % ACCENT,
        '<ellipse cx="43" cy="46" rx="22" ry="7.5" %s transform="rotate(-14 43 46)"/>' % wing,
        '<ellipse cx="85" cy="46" rx="22" ry="7.5" %s transform="rotate(14 85 46)"/>' % wing,
        '<ellipse cx="45" cy="61" rx="19" ry="6.5" %s transform="rotate(14 45 61)"/>' % wing,
        '<ellipse cx="83" cy="61" rx="19" ry="6.5" %s transform="rotate(-14 83 61)"/>' % wing,
        '<circle cx="64" cy="35" r="6.5" fill="%s"/>' % ACCENT_DARK,
        '<ellipse cx="64" cy="50" rx="5.5" ry="9" fill="%s"/>' % ACCENT_DARK,
        '<rect x="61.5" y="56" width="5" height="48" rx="2.5" fill="%s"/>' % ACCENT_DARK,
        '<g stroke="#FFFFFF" stroke-linecap="round" stroke-width="4" stroke-opacity="0.8">',
        '  <line x1="30" y1="82" x2="52" y2="82"/>',
        '  <line x1="24" y1="92" x2="52" y2="92"/>',
        '  <line x1="34" y1="102" x2="52" y2="102"/>',
        '</g>',
    ]
    return svg(128, 128, body, "The app's mark.")


# Rough, invented land outlines on a 72 x 40 grid (x east, y south). They only have to
# read as "the world" behind the connect button, so they are deliberately loose.
LAND = [
    # the Americas
    [(6, 6), (16, 4), (24, 6), (22, 12), (18, 16), (16, 20), (13, 18), (9, 13), (5, 10)],
    [(17, 21), (22, 21), (26, 25), (24, 31), (21, 36), (19, 34), (18, 28)],
    # Greenland
    [(25, 2), (31, 2), (30, 6), (27, 7)],
    # Europe and Asia
    [(34, 6), (42, 4), (54, 4), (66, 6), (68, 11), (62, 15), (60, 20), (55, 19), (50, 17),
     (46, 14), (42, 14), (38, 13), (35, 10)],
    # Africa
    [(35, 15), (42, 15), (45, 19), (44, 26), (40, 32), (38, 28), (36, 22), (33, 19)],
    # South-east islands and Australia
    [(57, 21), (63, 22), (61, 24), (56, 23)],
    [(58, 28), (65, 27), (67, 31), (63, 34), (58, 33)],
]


def inside(px, py, polygon):
    # Even-odd ray casting: enough for these simple outlines.
    hit = False
    n = len(polygon)
    for i in range(n):
        x1, y1 = polygon[i]
        x2, y2 = polygon[(i + 1) % n]
        if (y1 > py) != (y2 > py):
            cross = x1 + (py - y1) * (x2 - x1) / (y2 - y1)
            if px < cross:
                hit = not hit
    return hit


def world_map():
    # A dotted world on the page's background colour: quiet enough that the connect
    # button and its text stay the thing the eye finds. Shown scaled to cover, so the
    # picture is wider than any window the page gets.
    cell = 10
    width, height = 72 * cell, 40 * cell
    dots = []
    for gy in range(40):
        for gx in range(72):
            if any(inside(gx + 0.5, gy + 0.5, land) for land in LAND):
                dots.append(f"M{gx * cell + cell / 2 - 3:g} {gy * cell + cell / 2:g}a3 3 0 1 0 6 0a3 3 0 1 0 -6 0")
    body = [f'<rect width="{width}" height="{height}" fill="{BACKGROUND}"/>']
    # Lines of latitude, faint, for the feel of a chart.
    for gy in (10, 20, 30):
        body.append(f'<line x1="0" y1="{gy * cell}" x2="{width}" y2="{gy * cell}" '
                    f'stroke="{ACCENT_LIGHT}" stroke-width="1" stroke-dasharray="4 6"/>')
    # One path for all dots keeps the file small and the render quick.
    body.append(f'<path fill="{ACCENT_LIGHT}" d="{"".join(dots)}"/>')
    # A few lit cities joined by routes: the picture of a tunnel across the map.
    cities = [(120, 110), (380, 90), (600, 150), (640, 300)]
    for (x1, y1), (x2, y2) in zip(cities, cities[1:]):
        mx, my = (x1 + x2) / 2, min(y1, y2) - 40
        body.append(f'<path d="M{x1} {y1} Q{mx:g} {my:g} {x2} {y2}" fill="none" stroke="{ACCENT}" '
                    f'stroke-opacity="0.35" stroke-width="2" stroke-dasharray="6 5"/>')
    for x, y in cities:
        body.append(f'<circle cx="{x}" cy="{y}" r="9" fill="{ACCENT}" fill-opacity="0.18"/>')
        body.append(f'<circle cx="{x}" cy="{y}" r="4" fill="{ACCENT}" fill-opacity="0.6"/>')
    return svg(width, height, body, "A dotted world map, the link page's background.")


def smart_mode():
    # One road that forks: some traffic goes straight on, some turns off. Used for both
    # routing modes, so it says "routing" rather than either choice.
    body = [
        f'<circle cx="24" cy="24" r="23" fill="{ACCENT_LIGHT}"/>',
        f'<path d="M24 40 L24 26 L14 16" fill="none" stroke="{ACCENT}" stroke-width="4" '
        'stroke-linecap="round" stroke-linejoin="round"/>',
        f'<path d="M24 26 L34 16" fill="none" stroke="{ACCENT_DARK}" stroke-width="4" stroke-linecap="round"/>',
        f'<path d="M9 19 L12 11 L20 13 Z" fill="{ACCENT}"/>',
        f'<path d="M39 19 L36 11 L28 13 Z" fill="{ACCENT_DARK}"/>',
        f'<circle cx="24" cy="26" r="3.5" fill="#FFFFFF" stroke="{ACCENT}" stroke-width="2"/>',
    ]
    return svg(48, 48, body, "The routing-mode picture.")


BADGE_R = 30  # the badge's disc, centred in a 64 x 64 picture


def badge(shapes, comment):
    # A round badge ringed in a faint line, so every node icon has the same outline in the
    # node list whatever its colours. The shapes must already lie inside the disc: Qt's
    # SVG renderer ignores clip paths, so clipping is done here, by geometry.
    body = [*shapes, f'<circle cx="32" cy="32" r="{BADGE_R}" fill="none" stroke="#000000" '
                     'stroke-opacity="0.15" stroke-width="2"/>']
    return svg(64, 64, body, comment)


def disc(colour):
    return f'<circle cx="32" cy="32" r="{BADGE_R}" fill="{colour}"/>'


def clip_to_disc(polygon):
    # Sutherland-Hodgman against a many-sided polygon standing in for the disc: exact
    # enough at badge sizes, and the ring drawn over the edge hides the facets.
    sides = 96
    edge = [(32 + BADGE_R * math.cos(2 * math.pi * k / sides), 32 + BADGE_R * math.sin(2 * math.pi * k / sides))
            for k in range(sides)]
    out = polygon
    for i in range(sides):
        (ax, ay), (bx, by) = edge[i], edge[(i + 1) % sides]

        def keep(p):
            return (bx - ax) * (p[1] - ay) - (by - ay) * (p[0] - ax) >= 0

        def cross(p, q):
            dx, dy = q[0] - p[0], q[1] - p[1]
            ex, ey = bx - ax, by - ay
            t = (ex * (ay - p[1]) - ey * (ax - p[0])) / (ex * dy - ey * dx)
            return (p[0] + t * dx, p[1] + t * dy)

        source, out = out, []
        for j, cur in enumerate(source):
            prev = source[j - 1]
            if keep(cur):
                if not keep(prev):
                    out.append(cross(prev, cur))
                out.append(cur)
            elif keep(prev):
                out.append(cross(prev, cur))
        if not out:
            break
    return out


def rect(x, y, w, h, colour):
    points = clip_to_disc([(x, y), (x + w, y), (x + w, y + h), (x, y + h)])
    if not points:
        return ""
    d = "M" + "L".join(f"{px:.2f} {py:.2f}" for px, py in points) + "Z"
    return f'<path d="{d}" fill="{colour}"/>'


def stripes(colours):
    step = 64 / len(colours)
    return [s for i, colour in enumerate(colours) if (s := rect(0, i * step, 64, step + 0.5, colour))]


def petals(cx, cy, radius, size, colour):
    out = []
    for k in range(5):
        a = math.radians(-90 + 72 * k)
        out.append(f'<circle cx="{cx + radius * math.cos(a):.2f}" cy="{cy + radius * math.sin(a):.2f}" '
                   f'r="{size}" fill="{colour}"/>')
    return out


# One badge per flag code the provider's nodes use: abstract colour schemes that call a
# place to mind, not reproductions of any flag.
NODE_BADGES = {
    "jp": ([disc("#FFFFFF"), '<circle cx="32" cy="32" r="13" fill="#C8102E"/>'],
           "Node badge: a red disc on white."),
    "hk": ([disc("#D52B1E"), *petals(32, 32, 10, 6, "#FFFFFF"), '<circle cx="32" cy="32" r="3" fill="#D52B1E"/>'],
           "Node badge: a white five-petal flower on red."),
    "sg": ([*stripes(["#D52B1E", "#FFFFFF"]), '<circle cx="20" cy="20" r="8" fill="#FFFFFF"/>',
            '<circle cx="23" cy="20" r="7" fill="#D52B1E"/>', *petals(34, 20, 5, 1.6, "#FFFFFF")],
           "Node badge: red over white with a crescent and small dots."),
    "us": ([*stripes(["#B22234", "#FFFFFF"] * 3 + ["#B22234"]), rect(0, 0, 32, 30, "#3C3B6E"),
            *(f'<circle cx="{x}" cy="{y}" r="1.8" fill="#FFFFFF"/>'
              for y in (11, 18, 25) for x in (13, 20, 27) if (x, y) != (13, 11))],
           "Node badge: red and white bands with a blue corner of dots."),
    "de": (stripes(["#1A1A1A", "#D00000", "#FFCE00"]), "Node badge: dark, red and gold bands."),
}


def node_generic():
    # For a node whose code has no badge of its own: a plain globe in the accent colour.
    shapes = [
        disc(ACCENT_LIGHT),
        f'<circle cx="32" cy="32" r="18" fill="none" stroke="{ACCENT}" stroke-width="3"/>',
        f'<ellipse cx="32" cy="32" rx="8" ry="18" fill="none" stroke="{ACCENT}" stroke-width="2.5"/>',
        f'<line x1="14" y1="32" x2="50" y2="32" stroke="{ACCENT}" stroke-width="2.5"/>',
    ]
    return badge(shapes, "Node badge for a place without its own: a globe.")


def check_circle():
    # The node list's mark of the current node: a filled accent disc with a white tick.
    body = [
        '<circle cx="32" cy="32" r="30" fill="%s"/>' % ACCENT,
        '<polyline points="17,33 27,43 47,22" fill="none" stroke="#FFFFFF" stroke-width="6" '
        'stroke-linecap="round" stroke-linejoin="round"/>',
    ]
    return svg(64, 64, body, "Current node mark: a check in a filled circle.")


def refresh():
    # The node list's reload button: a ring drawn clockwise from the right round to the
    # top, where an arrow head carries it on.
    r = 20
    start = math.radians(-30)
    x0, y0 = 32 + r * math.cos(start), 32 + r * math.sin(start)
    body = [
        '<path d="M %.2f %.2f A %d %d 0 1 1 32 12" fill="none" stroke="%s" stroke-width="6" '
        'stroke-linecap="round"/>' % (x0, y0, r, r, ACCENT),
        '<polygon points="42,12 31,3 31,21" fill="%s"/>' % ACCENT,
    ]
    return svg(64, 64, body, "Reload: a circular arrow.")


def pictures():
    out = {
        "icon_128.svg": app_icon(),
        "map.svg": world_map(),
        "smart_mode.svg": smart_mode(),
        "node.svg": node_generic(),
        "check_circle.svg": check_circle(),
        "refresh.svg": refresh(),
    }
    for code, (shapes, comment) in NODE_BADGES.items():
        out[f"{code}.svg"] = badge(shapes, comment)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare only; exit 1 when a file differs")
    parser.add_argument("--out", type=pathlib.Path, default=OUT)
    args = parser.parse_args()
    stale = []
    for name, text in pictures().items():
        path = args.out / name
        if args.check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(name)
        else:
            path.write_text(text, encoding="utf-8")
    if stale:
        print("out of date (run scripts/draw-images.py):", ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
