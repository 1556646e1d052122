#!/usr/bin/env python3
"""Runs a Google Benchmark program whose benchmarks come in pairs that differ only in one label
(say "quillmoor" and "entt") and prints each pair's medians and the median of the per-repetition
ratios, first label over second. Repetitions are interleaved at random, so a drift in the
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
    unit = {}
    for b in results:
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")
        for label in (args.label, args.peer):
            if label in parts:
                key = "/".join("{}" if p == label else p for p in parts)
                times.setdefault(key, {}).setdefault(label, []).append(b["real_time"])
                unit[key] = b["time_unit"]

    print(f"{'benchmark':40} {args.label:>14} {args.peer:>14} {'ratio':>7}")
    worst = 0.0
    for key in sorted(times, key=lambda k: [int(p) if p.isdigit() else p for p in k.split('/')]):
        ours, theirs = times[key].get(args.label), times[key].get(args.peer)
        if not ours or not theirs:
            continue
        ratio = statistics.median(a / b for a, b in zip(ours, theirs))
        worst = max(worst, ratio)
        print(f"{key.replace('{}/', '').replace('/{}', ''):40} {statistics.median(ours):11.1f} {unit[key]:2} "
              f"{statistics.median(theirs):11.1f} {unit[key]:2} {ratio:7.2f}")
    print(f"largest ratio {worst:.2f}")


if __name__ == "__main__":
    sys.exit(main())
