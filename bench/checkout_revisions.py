"""The checkout of 100,000 files of 4 KiB by the commit_bench programs of
several revisions, paired in alternating rounds:

    python3 bench/checkout_revisions.py [--rounds=N] [--files=N] [--dir=PATH] NAME=COMMIT_BENCH...

Each NAME=PATH is the release commit_bench of one revision (the first is the
reference). The tree is committed once, by the first program, into one store
that every program checks out from. Each round runs every program once, in
an order that rotates from round to round, each as its own process after a
sync and with the last checkout removed, so that none always runs with the
page cache warmer or pays for another's write-back. A first round is not
counted. Prints each program's median, and the median of the rounds' own
ratios to the reference.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def parse(argv):
    options = {"rounds": 5, "files": 100_000, "dir": tempfile.gettempdir()}
    programs = []
    for arg in argv:
        if arg.startswith("--rounds="):
            options["rounds"] = max(1, int(arg[9:]))
        elif arg.startswith("--files="):
            options["files"] = max(1, int(arg[8:]))
        elif arg.startswith("--dir="):
            options["dir"] = arg[6:]
        elif "=" in arg:
            name, path = arg.split("=", 1)
            programs.append((name, path))
        else:
            sys.exit(f"checkout_revisions: unknown argument {arg}")
    if not programs:
        sys.exit(__doc__)
    return options, programs


def make_tree(tree, files):
    for i in range(files):
        folder = os.path.join(tree, f"{i % 500:03}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:06}.bin"), "wb") as out:
            out.write(os.urandom(4096))


def checkout(program, store, build, target):
    shutil.rmtree(target, ignore_errors=True)
    os.sync()
    start = time.monotonic()
    # The child's report of its peak memory (descriptor 3) is not wanted here:
    # the descriptor is closed and the report goes nowhere.
    with open(os.devnull, "wb") as null:
        subprocess.run([program, "--child-checkout", store, build, target], check=True, stdout=null,
                       stdin=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    options, programs = parse(sys.argv[1:])
    work = tempfile.mkdtemp(prefix="kovra-checkout-revisions-", dir=options["dir"])
    try:
        tree, store, target = (os.path.join(work, name) for name in ("tree", "store", "checkout"))
        make_tree(tree, options["files"])
        committed = subprocess.run([programs[0][1], "--child-commit", tree, store], check=True,
                                   capture_output=True, text=True)
        build = committed.stdout.split()[0]
        times = {name: [] for name, _ in programs}
        for round in range(options["rounds"] + 1):
            order = programs[round % len(programs):] + programs[:round % len(programs)]
            for name, path in order:
                seconds = checkout(path, store, build, target)
                if round > 0:
                    times[name].append(seconds)
            if round > 0:
                print(f"round {round}: " + ", ".join(f"{name} {times[name][-1]:.3f} s" for name, _ in programs),
                      flush=True)
        reference = programs[0][0]
        print(f"\n{options['files']} files of 4 KiB, {options['rounds']} rounds")
        for name, _ in programs:
            ratios = [t / r for t, r in zip(times[name], times[reference])]
            print(f"{name:>12}: median {statistics.median(times[name]):.3f} s, "
                  f"{statistics.median(ratios):.2f}x {reference}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
