#!/usr/bin/env python3
"""Runs a Google Benchmark program whose benchmarks come in pairs that differ only in one label
(say "quillmoor" and "entt") and prints each pair's medians and the median of the per-repetition
ratios, first label over second, for the wall time and (a second table) the CPU time. Repetitions are interleaved at random, so a drift in the
machine's speed reaches both halves of a pair alike.

  bench/ratios.py build-bench/bench/bench_RegistryBench quillmoor entt [--repetitions 9] [--benchmark_filter=...]
"""
import argparse
import json
import statistics
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("label")
    parser.add_argument("peer")
    parser.add_argument("--repetitions", type=int, default=9)
    args, extra = parser.parse_known_args()

    run = subprocess.run(
        [args.program, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=false",
         *[a for a in extra if a != "--"]],
        check=True, stdout=subprocess.PIPE, text=True)
    results = json.loads(run.stdout)["benchmarks"]

    times = {}  # name with the label replaced by "{}" -> label -> [real times]
    cpu = {}    # the same with the CPU times
    unit = {}
    for b in results:
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")
        for label in (args.label, args.peer):
            if label in parts:
                key = "/".join("{}" if p == label else p for p in parts)
                times.setdefault(key, {}).setdefault(label, []).append(b["real_time"])
                cpu.setdefault(key, {}).setdefault(label, []).append(b["cpu_time"])
                unit[key] = b["time_unit"]

    worst = 0.0
    for title, table in (("wall", times), ("CPU", cpu)):
        print(f"{'benchmark (' + title + ')':40} {args.label:>14} {args.peer:>14} {'ratio':>7}")
        for key in sorted(table, key=lambda k: [int(p) if p.isdigit() else p for p in k.split('/')]):
            ours, theirs = table[key].get(args.label), table[key].get(args.peer)
            if not ours or not theirs:
                continue
            ratio = statistics.median(a / b for a, b in zip(ours, theirs))
            if table is times:
                worst = max(worst, ratio)
            print(f"{key.replace('{}/', '').replace('/{}', ''):40} {statistics.median(ours):11.1f} {unit[key]:2} "
                  f"{statistics.median(theirs):11.1f} {unit[key]:2} {ratio:7.2f}")
    print(f"largest wall ratio {worst:.2f}")


if __name__ == "__main__":
    sys.exit(main())
