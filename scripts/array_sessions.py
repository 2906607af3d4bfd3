#!/usr/bin/env python3
"""Runs the random sessions over array workbooks of tests/python/array_sessions.py over many seeds (the test
suite runs a few of each), and prints each failure and a count per kind. Run from the repository with the
package installed in .venv:

    .venv/bin/python scripts/array_sessions.py [--honest N] [--twins N] [--hostile N] [--first SEED]"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import array_sessions  # noqa: E402


def run(name, seeds, session):
    started = time.perf_counter()
    failed = 0
    for seed in seeds:
        try:
            found = session(seed)
        except Exception as error:  # a crash is a failure of the session, reported with its seed
            found = f"seed {seed}: {type(error).__name__}: {error}"
        if found:
            failed += 1
            print(f"{name}: {found[:600]}")
    print(f"{name}: {failed} of {len(seeds)} sessions failed in {time.perf_counter() - started:.1f} s")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--honest", type=int, default=1500)
    parser.add_argument("--twins", type=int, default=2000, help="for each of cached and recalculated")
    parser.add_argument("--hostile", type=int, default=600)
    parser.add_argument("--first", type=int, default=1000, help="the first seed")
    args = parser.parse_args()
    first = args.first
    failed = run("honest", range(first, first + args.honest), array_sessions.honest_session)
    for recalculate in (False, True):
        failed += run(f"twins {'recalculated' if recalculate else 'cached'}", range(first, first + args.twins),
                      lambda seed: array_sessions.twin_session(seed, recalculate))
    failed += run("hostile", range(first, first + args.hostile), array_sessions.hostile_session)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
