#!/usr/bin/env python3
"""Independent reference of the moon's truncated lunar series (geocentric right ascension,
declination and distance at a Julian date), from the table of leading terms of Meeus,
Astronomical Algorithms, chapter 47, as the sky model uses it.

Prints the rows pinned in tests/model/astronomy_test.cpp and checks that the chosen dates make
every term count: dropping any term, flipping its sign or changing any of its four argument
multipliers by one moves right ascension or declination by more than 1e-6 rad, or the
distance by more than 1e-3 km, at one of the dates at least (the test's tolerance is 1e-9 rad).
Usage: tools/lunar_reference.py
"""
import math

# (D, M, M', F, coefficient): sums of sin (longitude, latitude; degrees) and cos (distance, km).
LONGITUDE = [
    (0, 0, 1, 0, 6.288774), (2, 0, -1, 0, 1.274027), (2, 0, 0, 0, 0.658314),
    (0, 0, 2, 0, 0.213618), (0, 1, 0, 0, -0.185116), (0, 0, 0, 2, -0.114332),
    (2, 0, -2, 0, 0.058793), (2, -1, -1, 0, 0.057066), (2, 0, 1, 0, 0.053322),
    (2, -1, 0, 0, 0.045758), (0, 1, -1, 0, -0.040923), (1, 0, 0, 0, -0.034720),
    (0, 1, 1, 0, -0.030383),
]
LATITUDE = [
    (0, 0, 0, 1, 5.128122), (0, 0, 1, 1, 0.280602), (0, 0, 1, -1, 0.277693),
    (2, 0, 0, -1, 0.173237), (2, 0, -1, 1, 0.055413), (2, 0, -1, -1, 0.046271),
]
DISTANCE = [
    (0, 0, 1, 0, -20905.355), (2, 0, -1, 0, -3699.111), (2, 0, 0, 0, -2955.968),
]

# Julian dates: 1900 Jan 1 12h, 1969 Jul 20 20h17 UT, 1992 Apr 12 0h (Meeus' worked example),
# J2000.0, 2024 Jul 15 22h, 2061 Jul 28 6h, 2100 Dec 31 0h.
DATES = [2415021.0, 2440423.345139, 2448724.5, 2451545.0, 2460507.416667, 2474000.75,
         2488433.5]


def moon(jd, lon=LONGITUDE, lat=LATITUDE, dist=DISTANCE):
    T = (jd - 2451545.0) / 36525.0
    rad = math.pi / 180.0
    Lp = (218.3164477 + 481267.88123421 * T) * rad
    D = (297.8501921 + 445267.1114034 * T) * rad
    M = (357.5291092 + 35999.0502909 * T) * rad
    Mp = (134.9633964 + 477198.8675055 * T) * rad
    F = (93.272095 + 483202.0175233 * T) * rad

    def arg(t):
        return t[0] * D + t[1] * M + t[2] * Mp + t[3] * F

    lam = Lp + sum(t[4] * math.sin(arg(t)) for t in lon) * rad
    beta = sum(t[4] * math.sin(arg(t)) for t in lat) * rad
    delta = 385000.56 + sum(t[4] * math.cos(arg(t)) for t in dist)
    eps = (23.4393 - 0.013 * T) * rad
    ra = math.atan2(math.sin(lam) * math.cos(eps) - math.tan(beta) * math.sin(eps),
                    math.cos(lam))
    s = math.sin(beta) * math.cos(eps) + math.cos(beta) * math.sin(eps) * math.sin(lam)
    dec = math.asin(max(-1.0, min(1.0, s)))
    return ra, dec, delta


def angle_gap(a, b):
    return abs(math.remainder(a - b, 2.0 * math.pi))


def largest_change(variant):
    worst = (0.0, 0.0)
    for jd in DATES:
        r0, d0, k0 = moon(jd)
        r1, d1, k1 = moon(jd, *variant)
        worst = (max(worst[0], angle_gap(r0, r1), abs(d0 - d1)), max(worst[1], abs(k0 - k1)))
    return worst


def check_every_term_counts():
    tables = [LONGITUDE, LATITUDE, DISTANCE]
    names = ["longitude", "latitude", "distance"]
    weakest = None
    for which, table in enumerate(tables):
        for i, term in enumerate(table):
            edits = [("dropped", None), ("sign", term[:4] + (-term[4],))]
            for m in range(4):
                for step in (-1, 1):
                    changed = list(term)
                    changed[m] += step
                    edits.append(("multiplier %d %+d" % (m, step), tuple(changed)))
            for label, replacement in edits:
                variant = [list(t) for t in tables]
                if replacement is None:
                    del variant[which][i]
                else:
                    variant[which][i] = replacement
                angle, km = largest_change(variant)
                margin = max(angle / 1e-6, km / 1e-3)
                if margin <= 1.0:
                    raise SystemExit("%s term %d %s changes nothing at these dates" %
                                     (names[which], i, label))
                if weakest is None or margin < weakest[0]:
                    weakest = (margin, angle, km, names[which], i, label)
    print("// Every term counts; the weakest edit (%s term %d, %s) moves the moon by %.2e rad"
          " and %.2e km" % (weakest[3], weakest[4], weakest[5], weakest[1], weakest[2]))


def main():
    check_every_term_counts()
    for jd in DATES:
        ra, dec, delta = moon(jd)
        print("    {%r, %r, %r, %r}," % (jd, ra, dec, delta))


if __name__ == "__main__":
    main()
