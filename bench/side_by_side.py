#!/usr/bin/env python3
"""Two builds' benchmarks side by side, alternately, in the same minutes.

Usage: bench/side_by_side.py OLD_BUILD_DIR NEW_BUILD_DIR [--rounds R] BENCH:FILTER ...

Each BENCH:FILTER runs build/bench/bench_BENCH with --benchmark_filter=FILTER,
old and new in turn (the order flips every round, so a machine that drifts
favours neither). Prints, per benchmark, the median real time of each build
over the rounds (CPU time with --cpu) and new/old; with --counter NAME, the same for that counter
of the benchmarks that report it. Example:

  bench/side_by_side.py /tmp/old/build build --rounds 5 replay:BM_Replay telemetry:. metrics:BM_Write
  bench/side_by_side.py /tmp/old/build build follow:. --counter agent_cpu_us_per_line
"""

import argparse
import json
import statistics
import subprocess
import sys


def run(build, bench, flt, counter, clock):
    out = subprocess.run([f"{build}/bench/bench_{bench}", f"--benchmark_filter={flt}", "--benchmark_format=json"],
                         capture_output=True, text=True, cwd=build)
    if out.returncode != 0:
        sys.exit(f"bench_{bench} in {build} failed: {out.stderr[-400:]}")
    found = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if clock in b:
            found[b["name"]] = b[clock]
        if counter and counter in b:
            found[f"{b['name']} {counter}"] = b[counter]
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("specs", nargs="+", metavar="BENCH:FILTER")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--counter", default="", help="also compare this counter of each benchmark")
    ap.add_argument("--cpu", action="store_true", help="compare the benchmarks' CPU time instead of their real time")
    args = ap.parse_args()
    times = {}
    for r in range(args.rounds):
        for spec in args.specs:
            bench, flt = spec.split(":", 1)
            order = [("old", args.old), ("new", args.new)]
            for tag, build in order if r % 2 == 0 else reversed(order):
                for name, t in run(build, bench, flt, args.counter, "cpu_time" if args.cpu else "real_time").items():
                    times.setdefault(name, {"old": [], "new": []})[tag].append(t)
    print(f"| benchmark | old | new | new/old |\n|---|---|---|---|")
    for name, v in times.items():
        if v["old"] and v["new"]:
            o, n = statistics.median(v["old"]), statistics.median(v["new"])
            print(f"| {name} | {o:.2f} | {n:.2f} | {n / o:.3f} |")


if __name__ == "__main__":
    main()
