#!/usr/bin/env python3
"""Per-connection timelines of a transfer over the shaped link.

  link_sampler.py record OUT STOPFILE     (inside the client namespace)
      every ~10 ms until STOPFILE exists, one line per connection to the
      server: "T PORT BYTES_RECEIVED BYTES_ACKED RETRANS"
  link_sampler.py summary OUT START_EPOCH WALL [RATE_BIT_S]
      one line per connection (when its first and last bytes moved, MB),
      how many connections were moving bytes in each tenth of the run and,
      given the link's rate, the share of it the transfer used in each
      100 ms (where the start and the end lose time)
"""
import os
import re
import subprocess
import sys
import time

SOCKET = re.compile(r"10\.77\.4\.2:(\d+)\s+10\.77\.4\.1:\d+")


def record(out_path, stop_file):
    with open(out_path, "w") as out:
        while not os.path.exists(stop_file):
            text = subprocess.run(["ss", "-tinH", "state", "established", "dst", "10.77.4.1"],
                                  capture_output=True, text=True).stdout
            now = time.time()
            port = None
            for line in text.splitlines():
                m = SOCKET.search(line)
                if m:
                    port = m.group(1)
                    continue
                if port is None:
                    continue
                got = re.search(r"bytes_received:(\d+)", line)
                acked = re.search(r"bytes_acked:(\d+)", line)
                retrans = re.search(r"retrans:\d+/(\d+)", line)
                out.write("%.4f %s %s %s %s\n" % (now, port, got.group(1) if got else 0,
                                                  acked.group(1) if acked else 0,
                                                  retrans.group(1) if retrans else 0))
                port = None
            time.sleep(0.008)


def link_use(conns, wall, rate):
    """Percent of the link's rate moved in each 100 ms of the run."""
    steps = int(wall * 10) + 1
    moved = [0] * steps
    for samples in conns.values():
        prev_t, prev_b = 0.0, 0
        for t, b in samples:
            if b > prev_b and t > 0:
                # Spread what moved between two samples over the time between them.
                lo, hi = max(prev_t, 0.0), min(t, wall)
                for i in range(int(lo * 10), min(steps, int(hi * 10) + 1)):
                    overlap = min(hi, (i + 1) / 10) - max(lo, i / 10)
                    if overlap > 0 and hi > lo:
                        moved[i] += (b - prev_b) * overlap / (hi - lo)
            prev_t, prev_b = t, b
    return [100 * m * 8 / (rate / 10) for m in moved]


def summary(path, start, wall, rate=None):
    conns = {}
    for line in open(path):
        t, port, got, acked, _ = line.split()
        moved = max(int(got), int(acked))
        conns.setdefault(port, []).append((float(t) - start, moved))
    slices = [set() for _ in range(10)]
    rows = []
    for port, samples in sorted(conns.items(), key=lambda kv: kv[1][0][0]):
        first = next((t for t, b in samples if b > 0), None)
        total = samples[-1][1]
        last = next((t for t, b in samples if b >= total), samples[-1][0])
        if total < 100_000:  # the manifest's or the presence question's connection only
            rows.append("    :%s %.2f MB (small)" % (port, total / 1e6))
            continue
        rows.append("    :%s bytes from %.2f s to %.2f s, %.1f MB" % (port, first or -1, last, total / 1e6))
        prev = None
        for t, b in samples:
            if prev is not None and b > prev and 0 <= t < wall:
                slices[min(9, int(10 * t / wall))].add(port)
            prev = b
    busy = [len(s) for s in slices]
    print("  connections moving bytes per tenth of the run: " + " ".join(str(b) for b in busy))
    if rate:
        print("  link used per 100 ms, %: " + " ".join("%.0f" % u for u in link_use(conns, wall, rate)))
    for row in rows:
        print(row)


if __name__ == "__main__":
    if sys.argv[1] == "record":
        record(sys.argv[2], sys.argv[3])
    else:
        summary(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]),
                float(sys.argv[5]) if len(sys.argv) > 5 else None)
