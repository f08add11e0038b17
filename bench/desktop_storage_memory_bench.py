#!/usr/bin/env python3
"""The storage view's memory, this tree's build against a reference build.

    bench/desktop_storage_memory_bench.py NEW_BUILD REF_BUILD [--chunks=200000,1000000] [--rounds=3] [--views=10]
        [--work=/tmp/kovra-storage-bench]

Each build folder must hold bench/desktop_storage_memory_bench (a reference
commit builds it once the .cpp is copied into its bench/). For each store
size a store of that many fake chunk objects is made once under WORK and
kept; then, in rounds that alternate which build goes first, each build's
program answers the `storage` command VIEWS times over it, each view on a
worker thread of its own, and reports its resident memory before the first
view, its peak and its idle memory after the last. Printed per size: every
round's figures, the medians and the new/ref ratios of the medians.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

PROGRAM = "bench/desktop_storage_memory_bench"


def run(build, store, views):
    out = subprocess.run([str(Path(build) / PROGRAM), f"--store={store}", f"--views={views}"],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def mib(kib):
    return f"{kib / 1024:8.1f} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("ref")
    parser.add_argument("--chunks", default="200000,1000000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--views", type=int, default=10)
    parser.add_argument("--work", default="/tmp/kovra-storage-bench")
    args = parser.parse_args()

    builds = {"new": args.new, "ref": args.ref}
    for chunks in (int(c) for c in args.chunks.split(",")):
        store = Path(args.work) / f"store-{chunks}"
        if not (store / "objects").is_dir():
            print(f"making a store of {chunks} chunks in {store}", flush=True)
            subprocess.run([str(Path(args.new) / PROGRAM), "--make", f"--store={store}", f"--chunks={chunks}"],
                           check=True)
        runs = {"new": [], "ref": []}
        for round_ in range(args.rounds):
            order = ["ref", "new"] if round_ % 2 == 0 else ["new", "ref"]
            for name in order:
                figures = run(builds[name], store, args.views)
                runs[name].append(figures)
                print(f"{chunks:>8} chunks  round {round_ + 1}  {name}: before {mib(figures['before_kib'])}  "
                      f"peak {mib(figures['peak_kib'])}  idle {mib(figures['idle_kib'])}  "
                      f"{figures['seconds']:.1f} s", flush=True)
        print(f"{chunks:>8} chunks, {args.views} views, medians of {args.rounds} rounds:")
        medians = {}
        for name in ("ref", "new"):
            medians[name] = {key: statistics.median(r[key] for r in runs[name])
                             for key in ("before_kib", "peak_kib", "idle_kib", "seconds")}
            m = medians[name]
            print(f"    {name}: before {mib(m['before_kib'])}  peak {mib(m['peak_kib'])}  "
                  f"idle {mib(m['idle_kib'])}  {m['seconds']:.1f} s")
        for key in ("peak_kib", "idle_kib", "seconds"):
            print(f"    new/ref {key.split('_')[0]}: {medians['new'][key] / medians['ref'][key]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
