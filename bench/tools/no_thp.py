#!/usr/bin/env python3
"""Runs a program with transparent huge pages turned off for its process and its children, as a
machine without them would run it (the system's own setting is left alone).

  bench/tools/no_thp.py python3 bench/ratios.py build/bench/bench_CookBench quillmoor floor
"""
import ctypes
import os
import sys

PR_SET_THP_DISABLE = 41


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        sys.exit("no_thp: prctl(PR_SET_THP_DISABLE) failed: " + os.strerror(ctypes.get_errno()))
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
