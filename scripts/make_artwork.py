#!/usr/bin/env python3
"""Draws the about box's artwork into BMP files: the 385 x 260 background
(24 bits) and the round close button in three states (30 x 30, 4 bits).

Usage: make_artwork.py OUTPUT_FOLDER

Everything is drawn here from simple shapes with 4 x 4 supersampling; only
the standard library is used.
"""
import math
import os
import struct
import sys

SS = 4  # supersamples per pixel along each axis

# The link's three colours; the button follows them.
LINK_NORMAL = (51, 109, 195)
LINK_HOVER = (145, 177, 223)
LINK_PRESSED = (255, 102, 51)


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[0.0, 0.0, 0.0] for _ in range(width * height)]

    def blend(self, x, y, colour, alpha):
        if alpha <= 0.0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        p = self.pixels[y * self.width + x]
        for i in range(3):
            p[i] += (colour[i] - p[i]) * alpha

    def fill(self, shade):
        """shade(x, y) -> colour of every pixel."""
        for y in range(self.height):
            for x in range(self.width):
                self.pixels[y * self.width + x] = list(shade(x, y))

    def cover(self, bbox, inside, colour, opacity=1.0):
        """Paints colour where inside(px, py) holds, antialiased, within bbox."""
        x0, y0, x1, y1 = (int(math.floor(v)) for v in bbox)
        for y in range(max(y0, 0), min(y1 + 1, self.height)):
            for x in range(max(x0, 0), min(x1 + 1, self.width)):
                hits = 0
                for sy in range(SS):
                    py = y + (sy + 0.5) / SS
                    for sx in range(SS):
                        if inside(x + (sx + 0.5) / SS, py):
                            hits += 1
                if hits:
                    c = colour(x, y) if callable(colour) else colour
                    self.blend(x, y, c, opacity * hits / (SS * SS))

    def rgb(self, x, y):
        return tuple(max(0, min(255, int(round(v)))) for v in self.pixels[y * self.width + x])


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def polygon_test(points):
    def inside(px, py):
        result = False
        n = len(points)
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
                result = not result
        return result

    return inside


def bbox_of(points, margin=1.0):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs) - margin, min(ys) - margin, max(xs) + margin, max(ys) + margin)


def ellipse_test(cx, cy, rx, ry):
    return lambda px, py: ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1.0


def bezier(p0, p1, p2, steps=12):
    """Points of a quadratic curve, p0 excluded."""
    out = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        out.append((u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0], u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]))
    return out


def path(start, *curves):
    """A closed outline from a start point and (control, end) pairs; a pair
    with control None is a straight line."""
    pts = [start]
    for control, end in curves:
        if control is None:
            pts.append(end)
        else:
            pts.extend(bezier(pts[-1], control, end))
    return pts


# A stroke font for the title: each glyph is polylines in units (baseline at
# y = 0, x-height 10, capitals 14, y grows downwards) and an advance.
def arc(cx, cy, rx, ry, a0, a1, steps=16):
    return [(cx + rx * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
             cy - ry * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]


GLYPHS = {
    "K": ([[(0, -14), (0, 0)], [(9, -14), (0, -5)], [(3, -8), (9.5, 0)]], 11),
    "e": ([[(0.2, -5), (9.8, -5)] + arc(5, -5, 4.8, 5, 0, 315)], 11.5),
    "s": ([[(8.6, -8.6), (7, -9.9), (2.8, -9.9), (0.8, -8.4), (1.2, -6.3), (5, -5.1), (8.8, -3.9),
            (9.2, -1.6), (7.2, 0), (2.6, 0), (0.4, -1.4)]], 10.5),
    "t": ([[(2.5, -13.5), (2.5, -2.2), (3.6, -0.2), (6.5, 0)], [(0, -10), (6.5, -10)]], 8.5),
    "r": ([[(0, -10), (0, 0)], [(0, -5.5), (1.6, -8.8), (4.2, -10), (7, -9.8)]], 8.5),
    "o": ([arc(5, -5, 5, 5, 0, 360, 28)], 12),
    "v": ([[(0, -10), (5, 0), (10, -10)]], 11.5),
    ".": ([[(1.2, -0.6), (1.2, -0.6)]], 5),
    "j": ([[(2.5, -10), (2.5, 2.6), (1.6, 4.6), (-0.8, 5)], [(2.5, -13.6), (2.5, -13.6)]], 6.5),
    "p": ([[(0, -10), (0, 5)], arc(5, -5, 5, 5, 0, 360, 28)], 12),
    "2": ([arc(4.8, -10, 4.6, 4, 165, -40) + [(0, 0), (10, 0)]], 11),
}


def draw_title(canvas, text, centre_x, baseline, scale, radius, colour):
    width = sum(GLYPHS[ch][1] for ch in text) * scale
    x = centre_x - width / 2
    for ch in text:
        strokes, advance = GLYPHS[ch]
        segments = []
        for line in strokes:
            pts = [(x + px * scale, baseline + py * scale) for px, py in line]
            segments.extend(zip(pts, pts[1:]))
        draw_segments(canvas, segments, radius, colour)
        x += advance * scale


def draw_segments(canvas, segments, radius, colour):
    xs = [p[0] for s in segments for p in s]
    ys = [p[1] for s in segments for p in s]
    r2 = radius * radius

    def inside(px, py):
        for (ax, ay), (bx, by) in segments:
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
            ex, ey = ax + t * dx - px, ay + t * dy - py
            if ex * ex + ey * ey <= r2:
                return True
        return False

    canvas.cover((min(xs) - radius - 1, min(ys) - radius - 1, max(xs) + radius + 1, max(ys) + radius + 1), inside, colour)


SKY_TOP = (252, 253, 255)
SKY_BOTTOM = (208, 222, 242)


def sky(height):
    return lambda x, y: mix(SKY_TOP, SKY_BOTTOM, (y / (height - 1)) ** 1.3)


def draw_background(width=385, height=260):
    c = Canvas(width, height)
    c.fill(sky(height))

    # A warm sun behind the bird, fading into the sky.
    sun_x, sun_y, sun_r = 92, 118, 96
    for y in range(height):
        for x in range(0, 200):
            d = math.hypot(x - sun_x, y - sun_y) / sun_r
            if d < 1.0:
                c.blend(x, y, (255, 226, 190), 0.75 * (1 - d * d) ** 1.5)

    # The kestrel hovering, seen from the front: spread wings with dark tips,
    # rufous back, blue-grey head and tail.
    rufous = (196, 104, 58)
    dark = (84, 52, 40)
    grey = (104, 122, 150)

    def wing_shade(x, y):
        return mix(rufous, dark, min(1.0, abs(x + 0.5 - 92) / 78) ** 2.2)

    left_wing = path((86, 104), ((52, 70), (12, 58)), ((34, 82), (30, 98)), ((52, 104), (58, 122)),
                     ((72, 126), (84, 132)))
    right_wing = [(184 - x, y) for x, y in reversed(left_wing)]
    for wing in (left_wing, right_wing):
        c.cover(bbox_of(wing), polygon_test(wing), wing_shade)

    tail = path((86, 146), (None, (98, 146)), (None, (112, 198)), ((92, 206), (72, 198)))
    c.cover(bbox_of(tail), polygon_test(tail), lambda x, y: mix(grey, (70, 84, 108), max(0.0, (y - 150) / 50)))
    band = path((74, 190), (None, (110, 190)), (None, (112, 198)), ((92, 206), (72, 198)))
    c.cover(bbox_of(band), polygon_test(band), (46, 40, 44))

    c.cover((78, 96, 106, 156), ellipse_test(92, 126, 12.5, 28), lambda x, y: mix((214, 150, 96), rufous, (y - 98) / 56))
    c.cover((80, 78, 104, 104), ellipse_test(92, 91, 10.5, 11), grey)
    c.cover((86, 86, 92, 92), ellipse_test(88.5, 89, 2.0, 2.0), (30, 26, 30))
    c.cover((92, 86, 98, 92), ellipse_test(95.5, 89, 2.0, 2.0), (30, 26, 30))
    beak = [(90, 95), (94, 95), (92, 100)]
    c.cover(bbox_of(beak), polygon_test(beak), (236, 196, 80))

    # The product's name, a rule under it, and room for the texts the
    # plug-in draws at y = 90 and 120 and its link at y = 150.
    draw_title(c, "Kestrove.jp2", 256, 58, 1.55, 1.9, (36, 58, 102))
    for x in range(150, 363):
        fade = min(1.0, (x - 150) / 40, (362 - x) / 40)
        c.blend(x, 74, LINK_NORMAL, 0.8 * fade)
        c.blend(x, 75, LINK_NORMAL, 0.35 * fade)

    # A soft frame so that the borderless box stands apart from what is behind it.
    for i, alpha in enumerate((0.55, 0.25, 0.1)):
        for x in range(i, width - i):
            c.blend(x, i, (60, 80, 120), alpha)
            c.blend(x, height - 1 - i, (60, 80, 120), alpha)
        for y in range(i + 1, height - 1 - i):
            c.blend(i, y, (60, 80, 120), alpha)
            c.blend(width - 1 - i, y, (60, 80, 120), alpha)
    return c


def draw_button(face, behind, size=30):
    """A round button with a white cross; behind is the colour around it."""
    c = Canvas(size, size)
    c.fill(lambda x, y: behind)
    centre = size / 2
    c.cover((0, 0, size, size), ellipse_test(centre + 0.6, centre + 0.9, 13.6, 13.6), mix(behind, (40, 50, 70), 0.45))
    c.cover((0, 0, size, size), ellipse_test(centre, centre, 13.4, 13.4), face)
    arm = 5.2
    cross = [((centre - arm, centre - arm), (centre + arm, centre + arm)),
             ((centre - arm, centre + arm), (centre + arm, centre - arm))]
    draw_segments(c, cross, 1.7, (255, 255, 255))
    return c


def palette_for(canvas, behind, face):
    """Sixteen colours: the blends behind -> shadow -> face -> white cover every
    antialiased edge of the button."""
    shadow = mix(behind, (40, 50, 70), 0.45)
    colours = [mix(behind, shadow, t / 3) for t in range(3)]
    colours += [mix(shadow, face, t / 4) for t in range(4)]
    colours += [mix(face, (255, 255, 255), t / 7) for t in range(8)]
    colours.append(mix(behind, face, 0.5))
    return [tuple(int(round(v)) for v in col) for col in colours[:16]]


def write_bmp24(canvas, file_name):
    row = (canvas.width * 3 + 3) & ~3
    data = bytearray()
    for y in range(canvas.height - 1, -1, -1):
        line = bytearray()
        for x in range(canvas.width):
            r, g, b = canvas.rgb(x, y)
            line += bytes((b, g, r))
        data += line + bytes(row - len(line))
    write_bmp(file_name, canvas.width, canvas.height, 24, b"", data)


def write_bmp4(canvas, palette, file_name):
    row = ((canvas.width + 1) // 2 + 3) & ~3
    data = bytearray()
    for y in range(canvas.height - 1, -1, -1):
        indices = []
        for x in range(canvas.width):
            r, g, b = canvas.rgb(x, y)
            indices.append(min(range(len(palette)),
                               key=lambda i: (palette[i][0] - r) ** 2 + (palette[i][1] - g) ** 2 + (palette[i][2] - b) ** 2))
        if len(indices) % 2:
            indices.append(0)
        line = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, len(indices), 2))
        data += line + bytes(row - len(line))
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    write_bmp(file_name, canvas.width, canvas.height, 4, table, data, colours=len(palette))


def write_bmp(file_name, width, height, bits, table, data, colours=0):
    offset = 14 + 40 + len(table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 2835, 2835, colours, colours)
    with open(file_name, "wb") as f:
        f.write(header + info + table + data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    background = draw_background()
    write_bmp24(background, os.path.join(out, "about_background.bmp"))
    # The button sits at (242, 194) to (272, 224) of the background.
    behind = sky(background.height)(0, 209)
    for name, face in (("normal", LINK_NORMAL), ("hover", LINK_HOVER), ("pressed", LINK_PRESSED)):
        button = draw_button(face, behind)
        write_bmp4(button, palette_for(button, behind, face), os.path.join(out, "button_%s.bmp" % name))


if __name__ == "__main__":
    main()
