#!/usr/bin/env python3
"""Streaming latency on 127.0.0.1: one rate-limited seeder (aria2c) and a tracker (opentracker)
serve a torrent of one file; Corvane (driven over REST) streams it through
GET /downloads/{infohash}/stream/0 while it downloads. Each round starts a fresh core and
measures the time to the first byte of a read from the start of the file, then the seek latency:
the time to the first byte of a read that jumps to 80 % of the file. Every received byte is
compared with the original.

Usage: bench/stream_bench.py [--binary build/src/corvane] [--size-mib 128] [--rate 4M] [--rounds 3]
Runs inside a private network namespace (scripts/in-netns).
"""
import argparse
import http.client
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import download_bench as common  # noqa: E402  (the same seeder, tracker and REST helpers)

READ_BYTES = 256 * 1024


def timed_read(port, infohash, start, original):
    """Seconds from the request to the first byte, and to READ_BYTES bytes from `start`."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request("GET", f"/downloads/{infohash}/stream/0",
                       headers={"X-Api-Key": common.API_KEY, "Range": f"bytes={start}-{start + READ_BYTES - 1}"})
    response = connection.getresponse()
    if response.status != 206:
        raise RuntimeError(f"stream answered {response.status}: {response.read()[:200]!r}")
    first = response.read(1)
    first_byte = time.monotonic() - began
    data = first + response.read()
    whole = time.monotonic() - began
    connection.close()
    if data != original[start:start + READ_BYTES]:
        raise RuntimeError(f"wrong bytes at {start}")
    return first_byte, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(common.TOP, "build", "src", "corvane"))
    parser.add_argument("--size-mib", type=int, default=128)
    parser.add_argument("--rate", default="4M", help="the seeder's upload limit (aria2c syntax)")
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    common.enter_private_network(__file__)
    binary = os.path.abspath(arguments.binary)

    base = tempfile.mkdtemp(prefix="corvane-stream-bench-")
    processes = []
    try:
        seed_dir = os.path.join(base, "seed")
        os.makedirs(seed_dir)
        data = os.path.join(seed_dir, "film.bin")
        size = arguments.size_mib * 1024 * 1024
        info, infohash = common.make_content(data, size)
        with open(data, "rb") as f:
            original = f.read()

        torrent_path, started = common.start_swarm(base, data, info, infohash, ["--max-upload-limit=" + arguments.rate])
        processes.extend(started)
        time.sleep(max(5, arguments.size_mib / 100))

        print(f"{arguments.size_mib} MiB, pieces of {common.PIECE_LENGTH // 1024} KiB, seeder limited to "
              f"{arguments.rate}B/s; reads of {READ_BYTES // 1024} KiB", flush=True)
        results = []
        for round_number in range(1, arguments.rounds + 1):
            work = tempfile.mkdtemp(prefix="round-", dir=base)
            core, port, log = common.start_core(binary, work)
            try:
                common.rest(port, "PUT", "/downloads", {"uri": "file://" + torrent_path,
                                                        "destination": os.path.join(work, "target")})
                first_byte, first_read = timed_read(port, infohash, 0, original)
                seek_to = int(size * 0.8)
                seek_byte, seek_read = timed_read(port, infohash, seek_to, original)
                record = next(d for d in common.rest(port, "GET", "/downloads")["downloads"]
                              if d["infohash"] == infohash)
                results.append((first_byte, seek_byte))
                print(f"round {round_number}: first byte {first_byte:6.2f} s (read {first_read:6.2f} s), "
                      f"seek to 80 %: first byte {seek_byte:6.2f} s (read {seek_read:6.2f} s), "
                      f"progress then {record['progress'] * 100:5.1f} %", flush=True)
            finally:
                core.terminate()
                core.wait(timeout=120)
                log.close()
                shutil.rmtree(work, ignore_errors=True)
        print(f"\naverages over {arguments.rounds} rounds: time to first byte "
              f"{sum(r[0] for r in results) / len(results):.2f} s, seek latency "
              f"{sum(r[1] for r in results) / len(results):.2f} s")
    finally:
        common.stop_processes(processes)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
