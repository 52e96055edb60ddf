#!/usr/bin/env python3
"""Generates model/moon_albedo_table.cpp: the built-in moon albedo map of the sky model.

256 columns (selenographic longitude, column c centred at ((c + 0.5)/256 - 0.5) * 360 degrees)
by 128 rows (latitude, row r centred at (0.5 - (r + 0.5)/128) * 180 degrees), one byte per
texel, albedo = byte * 0.01 relative to the mean surface.

The map is a smooth synthetic moon: bright highlands, brighter still on the far side and toward
the poles, dark maria laid out roughly like the real ones on the side facing the Earth, a few
bright young craters, and a little value noise for texture. A handful of texels are fixed to
the values the renderer's reference figures depend on (PINNED below); their neighbourhood is
blended toward them so they sit in the picture without seams. Finally the facing and the far
half are brought to their exact mean by a smooth offset and a scattered +-1 dither.

Uses the Python standard library only and is fully deterministic.
Usage: tools/make_moon_albedo_table.py [output.cpp]   (default: model/moon_albedo_table.cpp)
"""

import math
import os
import sys

COLS = 256
ROWS = 128

# Texels whose values are fixed: (row, column) -> byte.
PINNED = {}
for i, v in enumerate((127, 128, 129, 130)):
    PINNED[(0, i)] = v
for i, v in enumerate((148, 148, 147, 147)):
    PINNED[(127, i)] = v
for i, v in enumerate((69, 71, 82, 92, 85, 81, 70, 68, 81, 89, 102, 99, 101, 105, 105, 108, 104)):
    PINNED[(64, 120 + i)] = v
MIN_CELL, MIN_VALUE = (54, 143), 48
MAX_CELL, MAX_VALUE = (52, 253), 161
PINNED[MIN_CELL] = MIN_VALUE
PINNED[MAX_CELL] = MAX_VALUE

# Every other texel stays strictly inside the extremes, so both are unique.
LOW, HIGH = MIN_VALUE + 1, MAX_VALUE - 1

# Exact byte sums of the two halves: facing (columns 64..191) mean 100.02, far side 109.52,
# so the whole table averages 104.77.
HALF_COUNT = ROWS * COLS // 2
FACING_SUM = round(100.02 * HALF_COUNT)
FAR_SUM = round(109.52 * HALF_COUNT)


def is_facing(col):
    return 64 <= col <= 191


def longitude(col):  # degrees, 0 at the centre of the facing side, east positive
    return ((col + 0.5) / COLS - 0.5) * 360.0


def latitude(row):  # degrees, north positive
    return (0.5 - (row + 0.5) / ROWS) * 180.0


def unit(lon, lat):
    lo, la = math.radians(lon), math.radians(lat)
    return (math.cos(la) * math.sin(lo), math.sin(la), math.cos(la) * math.cos(lo))


def angle_between(a, b):  # degrees
    d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2]
    return math.degrees(math.acos(max(-1.0, min(1.0, d))))


def smoothstep(e0, e1, x):
    t = max(0.0, min(1.0, (x - e0) / (e1 - e0)))
    return t * t * (3.0 - 2.0 * t)


# Maria: (longitude, latitude, radius in degrees, stretch in longitude, albedo byte).
MARIA = [
    (-16.0, 33.0, 15.0, 1.2, 74.0),   # Imbrium
    (17.5, 28.0, 9.0, 1.0, 70.0),     # Serenitatis
    (30.0, 9.0, 11.0, 1.2, 64.0),     # Tranquillitatis, the darkest
    (59.0, 17.0, 7.0, 1.2, 68.0),     # Crisium
    (51.0, -7.0, 9.0, 0.8, 78.0),     # Fecunditatis
    (34.0, -15.0, 5.0, 1.0, 76.0),    # Nectaris
    (-17.0, -21.0, 9.0, 1.1, 80.0),   # Nubium
    (-39.0, -24.0, 5.0, 1.0, 78.0),   # Humorum
    (-57.0, 18.0, 22.0, 0.7, 76.0),   # Oceanus Procellarum
    (-30.0, -2.0, 12.0, 1.0, 80.0),   # Procellarum's southern reach and Cognitum
    (-6.0, 0.0, 8.5, 1.0, 70.0),      # Sinus Medii and the central maria
    (4.0, 14.0, 4.0, 1.0, 74.0),      # Vaporum
    (-25.0, 55.0, 6.0, 2.0, 82.0),    # Frigoris, a band of patches in the north
    (5.0, 57.0, 5.0, 2.2, 80.0),
    (32.0, 56.0, 5.0, 1.6, 84.0),
    (147.0, 27.0, 3.0, 1.0, 86.0),    # Moscoviense, far side
    (-95.0, -20.0, 4.0, 1.0, 88.0),   # Orientale, on the western limb
    (162.0, -18.0, 5.0, 1.0, 92.0),   # Ingenii, far side
]

# Bright young craters: (longitude, latitude, radius, peak gain, halo radius, halo gain).
CRATERS = [
    (-11.0, -43.0, 1.5, 36.0, 16.0, 8.0),  # Tycho and its rays
    (-20.0, 10.0, 1.5, 24.0, 9.0, 5.0),    # Copernicus
    (-38.0, 8.0, 1.2, 20.0, 6.0, 4.0),     # Kepler
    (-47.0, 24.0, 1.2, 34.0, 5.0, 4.0),    # Aristarchus
    (176.5, 16.2, 2.0, 40.0, 8.0, 8.0),    # the far side's brightest ray crater
    (103.0, 36.0, 1.2, 26.0, 6.0, 5.0),    # Giordano Bruno
    (-6.0, -0.7, 2.2, 14.0, 1.5, 2.0),     # a small crater on the floor of Sinus Medii
]

# Small craters scattered everywhere: a bright rim around a slightly darker floor.
SMALL_CRATER_COUNT = 300
SMALL_CRATER_SEED = 74647


class ValueNoise:
    """3D value noise on a lattice with a fixed integer hash: seamless over the sphere."""

    def __init__(self, seed):
        self.seed = seed

    def lattice(self, x, y, z):
        h = (x * 73856093) ^ (y * 19349663) ^ (z * 83492791) ^ (self.seed * 2654435761)
        h &= 0xFFFFFFFF
        h ^= h >> 16
        h = (h * 0x7FEB352D) & 0xFFFFFFFF
        h ^= h >> 15
        h = (h * 0x846CA68B) & 0xFFFFFFFF
        h ^= h >> 16
        return h / 4294967295.0 * 2.0 - 1.0

    def __call__(self, p):
        xi = [math.floor(c) for c in p]
        f = [c - i for c, i in zip(p, xi)]
        s = [t * t * (3.0 - 2.0 * t) for t in f]
        total = 0.0
        for dx in (0, 1):
            for dy in (0, 1):
                for dz in (0, 1):
                    w = ((s[0] if dx else 1 - s[0]) * (s[1] if dy else 1 - s[1]) *
                         (s[2] if dz else 1 - s[2]))
                    total += w * self.lattice(xi[0] + dx, xi[1] + dy, xi[2] + dz)
        return total


NOISE = ValueNoise(74)
EDGE_NOISE = ValueNoise(75)


def fbm(p, noise=NOISE, octaves=5):
    total, amp, freq = 0.0, 1.0, 2.0
    for _ in range(octaves):
        total += amp * noise((p[0] * freq, p[1] * freq, p[2] * freq))
        amp *= 0.5
        freq *= 2.03
    return total


def mare_cover(lon, lat, p):
    """Strongest mare at this point: (cover 0..1, albedo byte of that mare)."""
    best, level = 0.0, 0.0
    # Ragged shores: the distance to every mare is stretched by a slow noise.
    ragged = 1.0 + 0.55 * fbm((p[0] * 2.5, p[1] * 2.5, p[2] * 2.5), EDGE_NOISE, 4)
    for mlon, mlat, radius, stretch, albedo in MARIA:
        dlon = (lon - mlon + 180.0) % 360.0 - 180.0
        dx = dlon * math.cos(math.radians(0.5 * (lat + mlat))) / stretch
        d = math.hypot(dx, lat - mlat) / radius * ragged
        cover = 1.0 - smoothstep(0.6, 1.4, d)
        if cover > best:
            best, level = cover, albedo
    return best, level


def base_albedo(row, col):
    lon, lat = longitude(col), latitude(row)
    p = unit(lon, lat)
    far = smoothstep(60.0, 120.0, abs(lon))  # 0 on the facing side, 1 on the far side
    highland = 104.0 + 10.0 * far
    cover, mare = mare_cover(lon, lat, p)
    # The maria's own texture is weaker than the cratered highlands'.
    value = highland * (1.0 - cover) + mare * cover + fbm(p) * (8.0 - 4.0 * cover)
    for clon, clat, radius, peak, halo, gain in CRATERS:
        d = angle_between(p, unit(clon, clat))
        value += peak * math.exp(-(d / radius) ** 2) + gain * math.exp(-d / halo)
    # Polar caps: the north cap about 129, the south cap brighter, about 147.
    cap = 129.0 if lat > 0 else 147.0
    w = smoothstep(55.0, 88.0, abs(lat))
    return value * (1.0 - w) + (cap + 3.0 * fbm((p[0] * 3, p[1] * 3, p[2] * 3))) * w


def add_small_craters(field):
    state = SMALL_CRATER_SEED

    def uniform():
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return (state >> 11) / float(1 << 53)

    for _ in range(SMALL_CRATER_COUNT):
        clon = uniform() * 360.0 - 180.0
        clat = math.degrees(math.asin(2.0 * uniform() - 1.0))
        radius = 1.4 + 4.0 * uniform() ** 2  # degrees; many small, few large
        gain = 2.5 + 4.0 * uniform()
        centre = unit(clon, clat)
        reach = 2.5 * radius
        for r in range(ROWS):
            if abs(latitude(r) - clat) > reach:
                continue
            for c in range(COLS):
                d = angle_between(unit(longitude(c), latitude(r)), centre)
                if d > reach:
                    continue
                rim = math.exp(-((d - radius) / (0.5 * radius)) ** 2)
                floor = 1.0 - smoothstep(0.0, radius, d)
                field[r][c] += gain * (rim - 0.6 * floor)


def blend_toward_pins(field):
    """Spreads the gap between each pinned value and the field into its neighbourhood."""
    sigma = 2.0
    reach = 5
    correction = [[0.0] * COLS for _ in range(ROWS)]
    weight = [[0.0] * COLS for _ in range(ROWS)]
    for (pr, pc), v in PINNED.items():
        gap = v - field[pr][pc]
        for dr in range(-reach, reach + 1):
            r = pr + dr
            if r < 0 or r >= ROWS:
                continue
            for dc in range(-reach, reach + 1):
                c = (pc + dc) % COLS
                w = math.exp(-(dr * dr + dc * dc) / (2.0 * sigma * sigma))
                correction[r][c] += w * gap
                weight[r][c] += w
    for r in range(ROWS):
        for c in range(COLS):
            if weight[r][c] > 0.0:
                field[r][c] += correction[r][c] / max(1.0, weight[r][c])


def facing_weight(col):  # 1 well inside the facing half, 0 well inside the far half
    return smoothstep(-0.25, 0.25, math.cos(math.radians(longitude(col))))


def quantise(field, facing_offset, far_offset):
    shifted = [[field[r][c] + facing_offset * facing_weight(c) +
                far_offset * (1.0 - facing_weight(c)) for c in range(COLS)] for r in range(ROWS)]
    blend_toward_pins(shifted)
    table = [[min(HIGH, max(LOW, int(math.floor(v + 0.5)))) for v in row] for row in shifted]
    for (r, c), v in PINNED.items():
        table[r][c] = v
    return table


def half_sums(table):
    facing = sum(table[r][c] for r in range(ROWS) for c in range(COLS) if is_facing(c))
    far = sum(table[r][c] for r in range(ROWS) for c in range(COLS) if not is_facing(c))
    return facing, far


def dither_to_sum(table, facing_half, target):
    """Moves the half's byte sum to target by +-1 steps at scattered free texels."""
    near_pin = set()
    for (pr, pc) in PINNED:
        for dr in range(-2, 3):
            for dc in range(-2, 3):
                near_pin.add((pr + dr, (pc + dc) % COLS))
    cells = [(r, c) for r in range(ROWS) for c in range(COLS)
             if is_facing(c) == facing_half and (r, c) not in near_pin]
    # A stride coprime with the cell count visits every cell once per cycle, scattered.
    stride = 7919
    while math.gcd(stride, len(cells)) != 1:
        stride += 2
    facing, far = half_sums(table)
    delta = target - (facing if facing_half else far)
    step = 1 if delta > 0 else -1
    k = 0
    while delta != 0:
        r, c = cells[(k * stride) % len(cells)]
        k += 1
        if LOW <= table[r][c] + step <= HIGH:
            table[r][c] += step
            delta -= step
        if k > 4 * len(cells):
            raise RuntimeError("cannot reach the target sum")


def build():
    field = [[base_albedo(r, c) for c in range(COLS)] for r in range(ROWS)]
    add_small_craters(field)
    facing_offset = far_offset = 0.0
    for _ in range(12):
        table = quantise(field, facing_offset, far_offset)
        facing, far = half_sums(table)
        facing_offset += (FACING_SUM - facing) / HALF_COUNT
        far_offset += (FAR_SUM - far) / HALF_COUNT
    table = quantise(field, facing_offset, far_offset)
    dither_to_sum(table, True, FACING_SUM)
    dither_to_sum(table, False, FAR_SUM)
    return table


def write(table, path):
    lines = [
        "// Generated by tools/make_moon_albedo_table.py; edit the script, not this file.",
        "// The built-in moon albedo map: 128 rows (north to south) x 256 columns (longitude",
        "// -180 to +180 degrees), albedo = byte * 0.01.",
        '#include "model/moon_albedo_table.h"',
        "",
        "namespace helio {",
        "",
        "// clang-format off",
        "const std::array<uint8_t, kMoonAlbedoRows * kMoonAlbedoColumns> MoonAlbedoTable = {",
    ]
    for r in range(ROWS):
        lines.append(f"    // row {r}")
        for start in range(0, COLS, 16):
            lines.append("    " + " ".join(f"{v:3d}," for v in table[r][start:start + 16]))
    lines += ["};", "// clang-format on", "", "}  // namespace helio", ""]
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "model",
                                                              "moon_albedo_table.cpp")
    table = build()
    flat = [v for row in table for v in row]
    facing, far = half_sums(table)
    assert min(flat) == MIN_VALUE and flat.count(MIN_VALUE) == 1
    assert max(flat) == MAX_VALUE and flat.count(MAX_VALUE) == 1
    assert (facing, far) == (FACING_SUM, FAR_SUM)
    write(table, path)
    print(f"{path}: mean {sum(flat) / len(flat):.4f}, facing {facing / HALF_COUNT:.4f}, "
          f"far {far / HALF_COUNT:.4f}, range {min(flat)}..{max(flat)}")


if __name__ == "__main__":
    main()
