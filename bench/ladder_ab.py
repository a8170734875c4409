#!/usr/bin/env python3
# Ladder scan of two (or more) builds measured in turn on one core:
#   python3 bench/ladder_ab.py [--filter=REGEX] CORE ROUNDS BIN_A BIN_B ...
# (CORE "-": the first core this process may run on; REGEX the benchmarks,
# `ScanRatio/1/` unless given.)
# Each round runs every bench_ladder once (the benchmarks of REGEX, pinned with
# taskset), the order reversed every other round, so that a shared
# machine's load falls on all alike. Prints the load average and, for each
# binary and program size, the median and [min - max] of the ladder's ns a
# scan, the native loop's median and the median ratio; then ("fast") the
# medians of each run's tenth percentile of batches of the ladder and the
# native loop and of their ratio, which a core shared with other work moves
# less.
import json
import os
import statistics
import subprocess
import sys


def main():
    args = sys.argv[1:]
    flt = 'ScanRatio/1/'
    if args and args[0].startswith('--filter='):
        flt = args.pop(0)[len('--filter='):]
    if len(args) < 3:
        sys.exit("usage: ladder_ab.py [--filter=REGEX] CORE ROUNDS BIN [BIN ...]")
    core, rounds, bins = args[0], int(args[1]), args[2:]
    if core == '-':
        core = str(min(os.sched_getaffinity(0)))
    res = {b: {} for b in bins}
    for r in range(rounds):
        for b in bins if r % 2 == 0 else list(reversed(bins)):
            run = subprocess.run(['taskset', '-c', core, b, '--benchmark_filter=' + flt,
                                  '--benchmark_format=json', '--benchmark_min_time=0.3'],
                                 capture_output=True, text=True, check=True)
            for bm in json.loads(run.stdout)['benchmarks']:
                if 'error_occurred' in bm:
                    sys.exit(f"{b}: {bm['name']}: {bm.get('error_message')}")
                groups = bm['name'].split('/')[2]
                res[b].setdefault(groups, []).append((bm['ladder_ns'], bm['native_ns'], bm['ratio'],
                                                      bm['ladder_fast_ns'], bm['native_fast_ns'], bm['ratio_fast']))
    print('load', ' '.join(f'{x:.1f}' for x in os.getloadavg()))
    for b in bins:
        parts = []
        for groups, v in res[b].items():
            lad = [x[0] for x in v]
            parts.append(f"{groups} groups: ladder {statistics.median(lad):.0f} [{min(lad):.0f} - {max(lad):.0f}]"
                         f" native {statistics.median(x[1] for x in v):.0f}"
                         f" ratio {statistics.median(x[2] for x in v):.3f};"
                         f" fast: ladder {statistics.median(x[3] for x in v):.0f}"
                         f" native {statistics.median(x[4] for x in v):.0f}"
                         f" ratio {statistics.median(x[5] for x in v):.3f}")
        print(b, ' | '.join(parts))


if __name__ == '__main__':
    main()
