#!/usr/bin/env python3
"""Generates the thermocouple and RTD linearisation tables of the analogue
input modules (src/devices/io_tables.cpp, committed).

Entries are temperatures in 1/20 degree C plus 5,600.

Thermocouples: 513 entries per type J, K, N, T, E, R, S, B, indexed by the
cold-junction-compensated 16-bit reading / 128. The reading is the converter
count centred on 0x8000: count 0 is -FS and 0x10000 is +FS, where FS is the
converter's span for the type's range code (64 mV for J, K, N; 128 mV for E,
whose range uses the converter's doubled span; 32 mV for T, R, S, B, whose
code keeps one more bit). The temperature is the inverse of the ITS-90
reference function of the type (bisection), limited to the type's table
limits.

Pt100: 257 entries indexed by the 14-bit reading / 64. The reading is the
converter's ratio of the RTD against its reference, r = K (R - R0) / (Rs - R)
over 0..1; R0, Rs and K are fitted so that entries 0, 128 and 256 are the
resistances of -206.2, 426.15 and 856.85 degree C (IEC 60751 relation).

Usage: tctables.py [output]  (default: src/devices/io_tables.cpp beside this tree)
"""
import math
import os
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gencli  # noqa: E402

# ITS-90 reference functions: E (mV) = sum c_i t^i per range, type K adds
# a0 exp(a1 (t - a2)^2) above 0 degree C.
TYPES = {
    "J": ([(-210, 760, [0.0, 0.503811878150e-1, 0.304758369300e-4, -0.856810657200e-7, 0.132281952950e-9,
                        -0.170529583370e-12, 0.209480906970e-15, -0.125383953360e-18, 0.156317256970e-22]),
           (760, 1200, [0.296456256810e3, -0.149761277860e1, 0.317871039240e-2, -0.318476867010e-5,
                        0.157208190040e-8, -0.306913690560e-12])], 64.0, -220, 770),
    "K": ([(-270, 0, [0.0, 0.394501280250e-1, 0.236223735980e-4, -0.328589067840e-6, -0.499048287770e-8,
                      -0.675090591730e-10, -0.574103274280e-12, -0.310888728940e-14, -0.104516093650e-16,
                      -0.198892668780e-19, -0.163226974860e-22]),
           (0, 1372, [-0.176004136860e-1, 0.389212049750e-1, 0.185587700320e-4, -0.994575928740e-7,
                      0.318409457190e-9, -0.560728448890e-12, 0.560750590590e-15, -0.320207200030e-18,
                      0.971511471520e-22, -0.121047212750e-25])], 64.0, -280, 1380),
    "N": ([(-270, 0, [0.0, 0.261591059620e-1, 0.109574842280e-4, -0.938411115540e-7, -0.464120397590e-10,
                      -0.263033577160e-11, -0.226534380030e-13, -0.760893007910e-16, -0.934196678350e-19]),
           (0, 1300, [0.0, 0.259293946010e-1, 0.157101418800e-4, 0.438256272370e-7, -0.252611697940e-9,
                      0.643118193390e-12, -0.100634715190e-14, 0.997453389920e-18, -0.608632456070e-21,
                      0.208492293390e-24, -0.306821961510e-28])], 64.0, -280, 1310),
    "T": ([(-270, 0, [0.0, 0.387481063640e-1, 0.441944343470e-4, 0.118443231050e-6, 0.200329735540e-7,
                      0.901380195590e-9, 0.226511565930e-10, 0.360711542050e-12, 0.384939398830e-14,
                      0.282135219250e-16, 0.142515947790e-18, 0.487686622860e-21, 0.107955392700e-23,
                      0.139450270620e-26, 0.797951539270e-30]),
           (0, 400, [0.0, 0.387481063640e-1, 0.332922278800e-4, 0.206182434040e-6, -0.218822568460e-8,
                     0.109968809280e-10, -0.308157587720e-13, 0.454791352900e-16, -0.275129016730e-19])],
          32.0, -280, 410),
    "E": ([(-270, 0, [0.0, 0.586655087080e-1, 0.454109771240e-4, -0.779980486860e-6, -0.258001608430e-7,
                      -0.594525830570e-9, -0.932140586670e-11, -0.102876055340e-12, -0.803701236210e-15,
                      -0.439794973910e-17, -0.164147763550e-19, -0.396736195160e-22, -0.558273287210e-25,
                      -0.346578420130e-28]),
           (0, 1000, [0.0, 0.586655087100e-1, 0.450322755820e-4, 0.289084072120e-7, -0.330568966520e-9,
                      0.650244032700e-12, -0.191974955040e-15, -0.125366004970e-17, 0.214892175690e-20,
                      -0.143880417820e-23, 0.359608994810e-27])], 128.0, -280, 1010),
    "R": ([(-50, 1064.18, [0.0, 0.528961729765e-2, 0.139166589782e-4, -0.238855693017e-7, 0.356916001063e-10,
                           -0.462347666298e-13, 0.500777441034e-16, -0.373105886191e-19, 0.157716482367e-22,
                           -0.281038625251e-26]),
           (1064.18, 1664.5, [0.295157925316e1, -0.252061251332e-2, 0.159564501865e-4, -0.764085947576e-8,
                              0.205305291024e-11, -0.293359668173e-15]),
           (1664.5, 1768.1, [0.152232118209e3, -0.268819888545e0, 0.171280280471e-3, -0.345895706453e-7,
                             -0.934633971046e-14])], 32.0, -10, 1770),
    "S": ([(-50, 1064.18, [0.0, 0.540313308631e-2, 0.125934289740e-4, -0.232477968689e-7, 0.322028823036e-10,
                           -0.331465196389e-13, 0.255744251786e-16, -0.125068871393e-19, 0.271443176145e-23]),
           (1064.18, 1664.5, [0.132900444085e1, 0.334509311344e-2, 0.654805192818e-5, -0.164856259209e-8,
                              0.129989605174e-13]),
           (1664.5, 1768.1, [0.146628232636e3, -0.258430516752e0, 0.163693574641e-3, -0.330439046987e-7,
                             -0.943223690612e-14])], 32.0, -10, 1770),
    "B": ([(0, 630.615, [0.0, -0.246508183460e-3, 0.590404211710e-5, -0.132579316360e-8, 0.156682919010e-11,
                         -0.169445292400e-14, 0.629903470940e-18]),
           (630.615, 1820, [-0.389381686210e1, 0.285717474700e-1, -0.848851047850e-4, 0.157852801640e-6,
                            -0.168353448640e-9, 0.111097940130e-12, -0.445154310330e-16, 0.989756408210e-20,
                            -0.937913302890e-24])], 32.0, -10, 1830),
}
K_EXP = (0.118597600000e0, -0.118343200000e-3, 0.126968600000e3)

# Reference values (mV) the functions must reproduce: a check on the coefficients.
CHECKS = {"J": (760, 42.919), "K": (1000, 41.276), "N": (1300, 47.513), "T": (400, 20.872),
          "E": (1000, 76.373), "R": (1768.1, 21.103), "S": (1768.1, 18.693), "B": (1820, 13.820)}


def emf(kind, t):
    ranges = TYPES[kind][0]
    for lo, hi, c in ranges:
        if lo <= t <= hi:
            e = sum(ci * t ** i for i, ci in enumerate(c))
            if kind == "K" and t > 0:
                a0, a1, a2 = K_EXP
                e += a0 * math.exp(a1 * (t - a2) ** 2)
            return e
    raise ValueError(t)


def inverse(kind, mv):
    ranges = TYPES[kind][0]
    lo, hi = ranges[0][0], ranges[-1][1]
    if mv <= emf(kind, lo):
        return -1e9
    if mv >= emf(kind, hi):
        return 1e9
    a, b = lo, hi
    for _ in range(200):
        m = (a + b) / 2
        if emf(kind, m) < mv:
            a = m
        else:
            b = m
    return (a + b) / 2


def unit(t):
    return int(math.floor(t * 20 + 5600 + 0.5))


def tc_table(kind):
    _, fs, tlo, thi = TYPES[kind]
    out = []
    for i in range(513):
        x = 128 * i
        mv = (x - 32768) * fs / 32768.0
        t = min(max(inverse(kind, mv), tlo), thi)
        out.append(unit(t))
    return out


def pt100(t):
    a, b, c = 3.9083e-3, -5.775e-7, -4.183e-12
    r = 1 + a * t + b * t * t
    if t < 0:
        r += c * (t - 100) * t ** 3
    return 100 * r


def pt100_inverse(r):
    a, b = -250.0, 900.0
    for _ in range(200):
        m = (a + b) / 2
        if pt100(m) < r:
            a = m
        else:
            b = m
    return (a + b) / 2


def rtd_table():
    r0, rm, r1 = pt100(-206.2), pt100(426.15), pt100(856.85)
    # r = K (R - R0) / (Rs - R): r(rm) = 0.5, r(r1) = 1.
    rs = (2 * (rm - r0) * r1 - (r1 - r0) * rm) / (2 * (rm - r0) - (r1 - r0))
    k = (rs - r1) / (r1 - r0)
    out = []
    for i in range(257):
        r = i / 256.0
        res = (r * rs / k + r0) / (1 + r / k)
        out.append(unit(pt100_inverse(res)))
    return out


def main():
    gencli.handle_options(__doc__, __file__)
    for kind, (t, mv) in CHECKS.items():
        got = emf(kind, t)
        assert abs(got - mv) < 0.002, (kind, got, mv)
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src", "devices", "io_tables.cpp")
    lines = ["// Generated by tools/tctables/tctables.py; do not edit.",
             "// Thermocouple and Pt100 linearisation tables: 1/20 degree C plus 5,600.",
             '#include "devices/io_tables.h"', ""]
    for kind in "JKNTERSB":
        t = tc_table(kind)
        lines.append("const uint16_t %s_tab[IO_TC_ENTRIES] = {" % kind.lower())
        for i in range(0, len(t), 12):
            lines.append("    " + ", ".join(str(v) for v in t[i:i + 12]) + ",")
        lines.append("};")
        lines.append("")
    t = rtd_table()
    assert t[0] == 1476 and t[128] == 14123 and t[256] == 22737, (t[0], t[128], t[256])
    lines.append("const uint16_t pt100e_tab[IO_RTD_ENTRIES] = {")
    for i in range(0, len(t), 12):
        lines.append("    " + ", ".join(str(v) for v in t[i:i + 12]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("const uint16_t* const tctbl[8] = {j_tab, k_tab, n_tab, t_tab, e_tab, r_tab, s_tab, b_tab};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
