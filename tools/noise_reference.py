#!/usr/bin/env python3
"""Independent single-precision reference of the cloud noise functions.

Emulates every float operation by rounding a double result to float32 (exact for +, -, *, /
and sqrt on float operands), in the rounding order of model/clouds/noise.h. Prints the table
of exact values pinned in tests/model/noise_test.cpp. Usage: tools/noise_reference.py
"""
import math
import struct

MASK = 0xFFFFFFFF

POINTS = [
    ("0.3", "-1.7", "2.25"), ("-0.25", "0.5", "0.75"), ("12.5", "-3.125", "-7.75"),
    ("-100.3", "45.6", "0.01"), ("1.1", "2.2", "3.3"), ("-0.001", "-0.999", "0.5"),
    ("7.77", "-0.33", "-12.9"), ("-3.5", "-2.5", "-1.5"), ("250.125", "-17.0625", "33.3"),
    ("-4096.7", "0.125", "981.25"), ("0.9999", "1e-05", "-0.0001"),
    ("-63.21", "128.5", "-255.75"),
]
SEEDS = [0, 1234567]


def f(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def lattice_hash(cx, cy, cz, seed):
    h = ((seed * 0x9E3779B1) ^ (cx * 73856093) ^ (cy * 19349663) ^ (cz * 83492791)) & MASK
    h ^= h >> 13
    h = (h * 0x5BD1E995) & MASK
    h ^= h >> 15
    return h


def gradient_dot(h, x, y, z):
    k = h & 15
    table = {0: (x, y, 1), 1: (y, x, -1), 2: (x, y, -1), 4: (x, z, 1), 5: (z, x, -1),
             6: (x, z, -1), 8: (y, z, 1), 9: (z, y, -1), 10: (y, z, -1), 12: (x, y, 1),
             13: (y, x, -1), 14: (z, y, -1)}
    if k in (3,):
        return f(-x - y)
    if k in (7,):
        return f(-x - z)
    if k in (11, 15):
        return f(-y - z)
    a, b, sign = table[k]
    return f(a + b) if sign > 0 else f(a - b)


def fade(t):
    a = f(f(f(f(t * 6) - 15) * t) + 10)
    b = f(f(t * t) * t)
    return f(a * b)


def lerp(p, q, s):
    return f(f(f(q - p) * s) + p)


def gradient_noise(x, y, z, seed):
    fx, fy, fz = math.floor(x), math.floor(y), math.floor(z)
    tx, ty, tz = f(x - fx), f(y - fy), f(z - fz)
    c = {}
    for dx in (0, 1):
        for dy in (0, 1):
            for dz in (0, 1):
                h = lattice_hash(fx + dx, fy + dy, fz + dz, seed)
                c[dx, dy, dz] = gradient_dot(h, f(tx - dx), f(ty - dy), f(tz - dz))
    u, v, w = fade(tx), fade(ty), fade(tz)
    x00 = lerp(c[0, 0, 0], c[1, 0, 0], u)
    x10 = lerp(c[0, 1, 0], c[1, 1, 0], u)
    x01 = lerp(c[0, 0, 1], c[1, 0, 1], u)
    x11 = lerp(c[0, 1, 1], c[1, 1, 1], u)
    return lerp(lerp(x00, x10, v), lerp(x01, x11, v), w)


def fbm(x, y, z, octaves, seed):
    lac = f(2.03)
    amplitude, total, amplitude_sum = 0.5, 0.0, 0.0
    for i in range(octaves):
        n = gradient_noise(x, y, z, (seed + 17 * i) & MASK)
        total = f(total + f(n * amplitude))
        amplitude_sum = f(amplitude_sum + amplitude)
        x = f(f(x * lac) + f(1.7))
        y = f(f(y * lac) - f(3.1))
        z = f(f(z * lac) + f(2.3))
        amplitude = f(amplitude * 0.5)
    r = f(f(f(total * 0.75) / amplitude_sum) + 0.5)
    return 0.0 if r < 0 else min(1.0, r)


def worley_f1f2(x, y, z, seed):
    fx, fy, fz = math.floor(x), math.floor(y), math.floor(z)
    rx, ry, rz = f(x - fx), f(y - fy), f(z - fz)
    d1 = d2 = 9.0
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                h = lattice_hash(fx + dx, fy + dy, fz + dz, seed)
                ox, oy, oz = (h & 1023) / 1024, ((h >> 10) & 1023) / 1024, ((h >> 20) & 1023) / 1024
                ex, ey, ez = f(f(ox + dx) - rx), f(f(oy + dy) - ry), f(f(oz + dz) - rz)
                d = f(f(f(ey * ey) + f(ex * ex)) + f(ez * ez))
                if d1 > d:
                    d2, d1 = d1, d
                else:
                    d2 = min(d, d2)
    return f(math.sqrt(d1)), f(math.sqrt(d2))


def worley_fbm(x, y, z, seed):
    a = worley_f1f2(f(f(x + x) + f(0.31)), f(f(y + y) - f(0.17)), f(f(z + z) + f(0.53)),
                    (seed + 1) & MASK)[0]
    b = worley_f1f2(x, y, z, seed & MASK)[0]
    c = worley_f1f2(f(f(x * 4) - f(0.73)), f(f(y * 4) + f(0.29)), f(f(z * 4) - f(0.11)),
                    (seed + 2) & MASK)[0]
    r = f(f(f(f(1 - a) * 0.25) + f(f(1 - b) * 0.625)) + f(f(1 - c) * 0.125))
    return 0.0 if r < 0 else min(1.0, r)


def cpp_hex(v):
    """A C++ hex float literal of a float32 value."""
    if v == 0:
        return "0.0f"
    bits = struct.unpack("<I", struct.pack("<f", v))[0]
    mantissa = (bits & 0x7FFFFF) << 1  # 24 bits -> 6 hex digits
    exponent = ((bits >> 23) & 0xFF) - 127
    digits = f"{mantissa:06x}".rstrip("0") or "0"
    sign = "-" if v < 0 else ""
    return f"{sign}0x1.{digits}p{exponent}f"


def main():
    for seed in SEEDS:
        for xs, ys, zs in POINTS:
            x, y, z = f(float(xs)), f(float(ys)), f(float(zs))
            f1, f2 = worley_f1f2(x, y, z, seed)
            values = [gradient_noise(x, y, z, seed), fbm(x, y, z, 5, seed), f1, f2,
                      worley_fbm(x, y, z, seed)]
            print(f"    {{{xs}f, {ys}f, {zs}f, {seed}u, " +
                  ", ".join(cpp_hex(v) for v in values) + "},")


if __name__ == "__main__":
    main()
