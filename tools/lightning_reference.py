#!/usr/bin/env python3
"""Independent double-precision reference of the lightning flashes and channel geometry.

Written from the description of the flash schedule (half-second slots, strokes, afterglow),
the segment end points by flash type and the jagged polylines of the channel, with Python's
own integers for the unsigned 32-bit hashes. Prints the values pinned in
tests/model/lightning_test.cpp and tests/model/lightning_channel_test.cpp.
Usage: tools/lightning_reference.py
"""
import math

MASK = 0xFFFFFFFF


def fmix32(x):
    x &= MASK
    x ^= x >> 16
    x = (x * 0x85EBCA6B) & MASK
    x ^= x >> 13
    x = (x * 0xC2B2AE35) & MASK
    x ^= x >> 16
    return x


def lightning_hash(a, k, s=0):
    a &= MASK  # a signed value enters as its two's-complement bit pattern
    inner = (s + ((a << 6) & MASK) + (a >> 2) + 0x7F4A7C15 + k) & MASK
    return fmix32(((a * 0x9E3779B1) & MASK) ^ inner)


def frac24(x):
    return (x & 0xFFFFFF) / 16777216.0


def uniform(a, k):
    return frac24(lightning_hash(a, k, 0))


def seed_salt(seed):
    return int(math.trunc(seed * 7919)) & MASK


NO_FLASH = dict(intensity=0.0, azimuth=0.0, distance=8000.0, seed=0, type=1)


def flash_at(t, rate, seed, requested):
    rec = dict(NO_FLASH)
    if not rate > 0:
        return rec
    p = min(rate / 60 * 0.5, 1.0)
    s = seed_salt(seed)
    e = math.floor(2 * t)
    for i in (e - 3, e - 2, e - 1, e):
        f = lightning_hash(i, 17, s)
        if not frac24(f) < p:
            continue
        if requested in (1, 2, 3):
            typ = requested
        else:
            u = uniform(f, 5)
            typ = 1 if u < 0.3 else (2 if u < 0.85 else 3)
        start = 0.5 * i + 0.5 * uniform(f, 1)
        age = t - start
        if age < 0 or age > 1.4:
            continue
        if typ == 3:
            n = 2 + int(4 * uniform(f, 2))
        else:
            n = 1 + int(3 * uniform(f, 2))
        tau = 0.06 if typ == 2 else 0.035
        T = 0.0
        best = 0.0
        for j in range(n):
            w = 1.0 if j == 0 else 0.5 + 0.5 * uniform(f, 40 + j)
            if age >= T:
                best = max(best, w * math.exp(-(age - T) / tau))
            T = T + 0.06 + uniform(f, 10 + j) * (0.25 if typ == 3 else 0.12)
        value = max(0.12 * math.exp(-4 * age), best)
        if value > rec["intensity"]:
            rec = dict(intensity=value, azimuth=2 * math.pi * uniform(f, 3),
                       distance=(40000 + 110000 * uniform(f, 4)) if typ == 3
                       else (3000 + 17000 * uniform(f, 4)),
                       seed=f, type=typ)
    return rec


def segment(flash_seed, typ, d, A, cb):
    fw = (math.sin(A), 0.0, math.cos(A))
    sd = (math.cos(A), 0.0, -math.sin(A))
    g = lightning_hash(flash_seed, 77, 0)
    if typ == 1:
        a1 = (frac24(g) - 0.5) * 1500
        a2 = (uniform(g, 2) - 0.5) * 1500
        a3 = (uniform(g, 1) - 0.5) * 2500
        p1 = (d * fw[0] + a1 * sd[0], cb + 1200, d * fw[2] + a1 * sd[2])
        p2 = ((d + a2) * fw[0] + a3 * sd[0], 0.0, (d + a2) * fw[2] + a3 * sd[2])
    elif typ == 2:
        ln = 4000 + 8000 * frac24(g)
        b = 2 * math.pi * uniform(g, 1)
        h = ln / 2
        p1 = (d * fw[0] - h * math.cos(b), cb + 450 + 500 * uniform(g, 2),
              d * fw[2] - h * math.sin(b))
        p2 = (d * fw[0] + h * math.cos(b), cb + 150 + 400 * uniform(g, 3),
              d * fw[2] + h * math.sin(b))
    else:
        p1 = (d * fw[0], cb + 1000, d * fw[2])
        p2 = (d * fw[0] + 3000 * sd[0], cb + 5000, d * fw[2] + 3000 * sd[2])
    return p1, p2


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def norm(a):
    return math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])


def jagged(S, E, n, dev, seed, vf):
    pts = [S]
    l = norm(sub(E, S))
    cur = S
    for i in range(1, n):
        A = lightning_hash(seed, 3000 + i)
        dl = norm(sub(E, cur))
        d = scale(sub(E, cur), 1 / dl) if dl != 0 else (0.0, 1.0, 0.0)
        jd = (d[0] + 2 * (uniform(A, 1) - 0.5) * dev,
              d[1] + 2 * (uniform(A, 2) - 0.5) * dev * vf,
              d[2] + 2 * (uniform(A, 3) - 0.5) * dev)
        jl = norm(jd)
        nd = scale(jd, 1 / jl) if jl != 0 else (0.0, 1.0, 0.0)
        step = (l / n) * (0.6 + 0.8 * uniform(A, 4))
        P = add(cur, scale(nd, step))
        w = i / n
        T = add(S, scale(sub(E, S), w))
        cur = add(P, scale(sub(T, P), 0.15 * w))
        pts.append(cur)
    pts.append(E)
    out = []
    for j in range(len(pts) - 1):
        a, b = pts[j], pts[j + 1]
        t = lightning_hash(seed, 7000 + j)
        out.append(a)
        mid = scale(add(a, b), 0.5)
        off = 0.35 * norm(sub(b, a))
        out.append(add(mid, (off * (uniform(t, 1) - 0.5), off * (uniform(t, 2) - 0.5),
                             off * (uniform(t, 3) - 0.5))))
    out.append(pts[-1])
    return out


def direction(alpha, h, horizontal):
    if horizontal:
        v = (math.cos(alpha), 0.5 * (uniform(h, 3) - 0.6), math.sin(alpha))
    else:
        v = (1.3 * math.cos(alpha), -0.8, 1.3 * math.sin(alpha))
    return scale(v, 1 / norm(v))


def build(S, E, seed, horizontal):
    lst = []
    ln = norm(sub(E, S))
    main = jagged(S, E, 70 if horizontal else 40, 0.6 if horizontal else 0.7, seed,
                  0.35 if horizontal else 1.0)
    lst.append((main, 1.0))
    m = 10 if horizontal else 7
    for i in range(m):
        v = lightning_hash(seed, 500 + i)
        p = len(main)
        f = 0.95 if horizontal else 0.75
        B0 = main[int((p - 1) * frac24(v) * f)]
        if horizontal:
            lb = (0.15 + 0.3 * uniform(v, 1)) * ln
        else:
            lb = (0.12 + 0.28 * uniform(v, 1)) * ln
        alpha = 2 * math.pi * uniform(v, 2)
        D = direction(alpha, v, horizontal)
        wb = 0.3 + 0.15 * uniform(v, 4)
        vfb = 0.4 if horizontal else 1.0
        lst.append((jagged(B0, add(B0, scale(D, lb)), 14, 0.8, lightning_hash(v, 9), vfb), wb))
        for j in range(2):
            s = lightning_hash(v, 60 + j)
            src = lst[-1][0]
            q = len(src)
            Q0 = src[int((q - 1) * frac24(s) * 0.7)]
            a2 = alpha + 2 * (uniform(s, 1) - 0.5)
            D2 = direction(a2, s, horizontal)
            ls = (0.3 + 0.3 * uniform(s, 2)) * lb
            lst.append((jagged(Q0, add(Q0, scale(D2, ls)), 8, 0.8, lightning_hash(s, 9), vfb),
                        0.4 * wb))
    return lst


def show(name, v):
    if isinstance(v, tuple):
        print("%s = {%s}" % (name, ", ".join(repr(c) for c in v)))
    else:
        print("%s = %r" % (name, v))


def main():
    print("# hashes")
    for x in (0, 1, 0x7F4A7C15, 0xDEADBEEF, 0xFFFFFFFF):
        print("fmix32(0x%08X) = 0x%08X" % (x, fmix32(x)))
    for a, k, s in ((0, 0, 0), (1, 17, 0), (0xFFFFFFFF, 17, 7919), (12345, 77, 0),
                    (0x80000000, 3000, 0), (0xFFFFFFFD, 17, 0xFFFF0000)):
        print("LightningHash(0x%08X, %d, 0x%08X) = 0x%08X" % (a, k, s, lightning_hash(a, k, s)))
    for a, k in ((12345, 1), (12345, 4), (0, 5)):
        print("LightningUniform(%d, %d) = %r" % (a, k, uniform(a, k)))
    for seed in (0.0, 1.0, -1.0, 3.0, 123456789.0, -0.7, 2.5, 2e15, -2e15, 1e30):
        print("seed salt(%r) = 0x%08X" % (seed, seed_salt(seed)))

    print("# first firing slots at 30 per minute, seed 0: slot, start, type")
    shown = 0
    for i in range(-8, 60):
        f = lightning_hash(i, 17, 0)
        if frac24(f) < 0.25:
            u = uniform(f, 5)
            typ = 1 if u < 0.3 else (2 if u < 0.85 else 3)
            print("slot %d f=0x%08X start=%r type=%d strokes(t1/2)=%d strokes(t3)=%d" % (
                i, f, 0.5 * i + 0.5 * uniform(f, 1), typ, 1 + int(3 * uniform(f, 2)),
                2 + int(4 * uniform(f, 2))))
            shown += 1
    print("# flashes")
    cases = [(0.0, 30, 0, 0), (3.1, 30, 0, 0), (3.1, 30, 0, 3), (7.3, 30, 0, 0),
             (1.2, 60, 5, 2), (20.05, 120, 0, 1), (0.4, 240, 1, 0), (-2.2, 120, 3, 0),
             (1e12, 120, 0, 0)]
    for t, rate, seed, typ in cases:
        r = flash_at(t, rate, seed, typ)
        print("flash(%r, %r, %r, %r) = {%r, %r, %r, 0x%08X, %d}" % (
            t, rate, seed, typ, r["intensity"], r["azimuth"], r["distance"], r["seed"], r["type"]))
    print("# the lone flash of slot 11, seed 0, 30 a minute, through its strokes")
    start = 0.5 * 11 + 0.5 * uniform(lightning_hash(11, 17, 0), 1)
    print("start = %r" % start)
    for typ in (1, 2, 3):
        for age in (0.0, 0.01, 0.1, 0.5, 1.39):
            t = start + age
            r = flash_at(t, 30, 0, typ)
            print("type %d t=%r intensity=%r seed=0x%08X" % (typ, t, r["intensity"], r["seed"]))
    for target in (0.9, 0.7):
        t = start - 0.035 * math.log(target)
        print("type 1 at %r: t=%r intensity=%r" % (target, t, flash_at(t, 30, 0, 1)["intensity"]))
    print("# segments, seed 12345, cb 1500")
    for typ in (1, 2, 3):
        p1, p2 = segment(12345, typ, 8000.0, 0.7, 1500.0)
        show("type %d P1" % typ, p1)
        show("type %d P2" % typ, p2)
    print("# jagged 9 points")
    for p in jagged((0.0, 1200.0, 0.0), (0.0, 0.0, 0.0), 4, 0.7, 1, 1.0):
        show("  ", p)
    print("# channels")
    for typ, horizontal in ((1, False), (2, True)):
        p1, p2 = segment(12345, typ, 8000.0, 0.7, 1500.0)
        lst = build(p1, p2, 12345, horizontal)
        print("type %d: %d polylines, counts %s" % (typ, len(lst), [len(p) for p, _ in lst][:4]))
        show("  branch 0 first point", lst[1][0][0])
        show("  branch 0 last point", lst[1][0][-1])
        show("  branch 0 weight", lst[1][1])
        show("  sub-branch 1 of branch 0 first point", lst[3][0][0])
        show("  last polyline last point", lst[-1][0][-1])
        show("  last polyline weight", lst[-1][1])


if __name__ == "__main__":
    main()
