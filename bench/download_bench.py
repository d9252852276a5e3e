#!/usr/bin/env python3
"""Download throughput on 127.0.0.1: one seeder (aria2c) and one tracker (opentracker) serve a
large torrent; Corvane (driven over REST) and aria2c take turns as the leecher, several rounds
each. Prints MB/s, CPU seconds and peak anonymous memory of each run and the averages.

Usage: bench/download_bench.py [--binary build/src/corvane] [--size-mib 512] [--rounds 3]
Runs inside a private network namespace (scripts/in-netns) and needs about three times the
torrent's size of free space in the temporary directory.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PIECE_LENGTH = 1024 * 1024
API_KEY = "0123456789abcdef0123456789abcdef"
SEEDER_ADDRESS = "127.0.0.2"  # the engine keeps one connection per peer address


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(v) for k, v in sorted(value.items())) + b"e"


def make_content(path, size):
    """Random content and its v1 torrent; returns (torrent bytes, infohash hex)."""
    pieces = []
    with open(path, "wb") as out:
        remaining = size
        while remaining:
            block = os.urandom(min(PIECE_LENGTH, remaining))
            out.write(block)
            pieces.append(hashlib.sha1(block).digest())
            remaining -= len(block)
    info = {"name": os.path.basename(path), "length": size, "piece length": PIECE_LENGTH, "pieces": b"".join(pieces)}
    return info, hashlib.sha1(bencode(info)).hexdigest()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def rest(port, method, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"X-Api-Key": API_KEY})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def start_core(binary, work):
    """A core with its own state directory under `work`, engine quiet; returns (process, port, log)
    once its download list answers."""
    root = os.path.join(work, "core")
    os.makedirs(os.path.join(root, "8.0"))
    with open(os.path.join(root, "8.0", "corvaned.conf"), "w") as conf:
        conf.write("[vorn]\nenabled = False\n[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\n"
                   "dht_readiness_timeout = 0\n[download_defaults]\nnumber_hops = 0\nsafeseeding_enabled = False\n")
    port = free_port()
    environment = dict(os.environ, TSTATEDIR=root, CORE_API_KEY=API_KEY, CORE_API_PORT=str(port))
    log = open(os.path.join(work, "core.log"), "w")
    core = subprocess.Popen([binary, "--core"], env=environment, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(600):
        try:
            if rest(port, "GET", "/downloads")["checkpoints"]["all_loaded"]:
                break
        except OSError:
            pass
        time.sleep(0.1)
    return core, port, log


def start_swarm(base, data, info, infohash, seeder_options=()):
    """opentracker serving only `infohash` and aria2c seeding `data`; returns (torrent path, processes)."""
    tracker_dir = os.path.join(base, "tracker")
    os.makedirs(tracker_dir)
    with open(os.path.join(tracker_dir, "whitelist"), "w") as whitelist:
        whitelist.write(infohash + "\n")
    tracker_port = free_port()
    processes = [subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(tracker_port), "-P",
                                   str(tracker_port), "-d", tracker_dir, "-w", "whitelist"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    torrent_path = os.path.join(base, os.path.basename(data) + ".torrent")
    with open(torrent_path, "wb") as out:
        out.write(bencode({"announce": f"http://127.0.0.1:{tracker_port}/announce", "info": info}))
    processes.append(subprocess.Popen(
        ["aria2c", "--dir=" + os.path.dirname(data), "--interface=" + SEEDER_ADDRESS, "--enable-dht=false",
         "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
         "--check-integrity=true", "--seed-ratio=0.0", "--listen-port=" + str(free_port()),
         "--console-log-level=warn", "--summary-interval=0", *seeder_options, torrent_path],
        stdout=open(os.path.join(base, "seeder.log"), "w"), stderr=subprocess.STDOUT))
    return torrent_path, processes


def enter_private_network(script):
    """Runs `script` again inside a private network namespace unless it already runs in one, and
    checks that the seeder and the tracker are installed."""
    if os.environ.get("CORVANE_IN_NETNS") != "1":
        in_netns = os.path.join(TOP, "scripts", "in-netns")
        os.execv(in_netns, [in_netns, sys.executable, os.path.abspath(script)] + sys.argv[1:])
    for tool in ("aria2c", "opentracker"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/install-deps")


def stop_processes(processes):
    for process in processes:
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()


def run_corvane(binary, work, torrent_path, infohash):
    target = os.path.join(work, "target")
    core, port, log = start_core(binary, work)
    try:
        cpu_before = cpu_seconds(core.pid)
        peak = anon_kib(core.pid)
        start = time.monotonic()
        rest(port, "PUT", "/downloads", {"uri": "file://" + torrent_path, "anon_hops": 0, "safe_seeding": 0,
                                         "destination": target})
        while True:
            time.sleep(0.25)
            peak = max(peak, anon_kib(core.pid))
            listed = rest(port, "GET", "/downloads")["downloads"]
            record = next((d for d in listed if d["infohash"] == infohash), None)
            if record and record["status"] == "SEEDING" and record["progress"] >= 1.0:
                break
            if time.monotonic() - start > 3600:
                raise RuntimeError("Corvane did not finish within an hour")
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(core.pid) - cpu_before
    finally:
        core.send_signal(signal.SIGTERM)
        core.wait(timeout=120)
        log.close()
    return elapsed, cpu, peak, target


def run_aria2(work, torrent_path):
    """aria2c as the leecher; its CPU time comes from its resource usage."""
    target = os.path.join(work, "target")
    command = ["aria2c", "--dir=" + target, "--interface=127.0.0.3", "--enable-dht=false", "--enable-dht6=false",
               "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true", "--seed-time=0",
               "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
               "--listen-port=" + str(free_port()), torrent_path]
    log = open(os.path.join(work, "aria2.log"), "w")
    start = time.monotonic()
    pid = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT).pid
    peak = 0
    while True:
        finished, status, usage = os.wait4(pid, os.WNOHANG)
        if finished:
            break
        peak = max(peak, anon_kib(pid))
        time.sleep(0.1)
    elapsed = time.monotonic() - start
    log.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("aria2c failed; see " + os.path.join(work, "aria2.log"))
    return elapsed, usage.ru_utime + usage.ru_stime, peak, target


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            block_a, block_b = fa.read(1 << 22), fb.read(1 << 22)
            if block_a != block_b:
                return False
            if not block_a:
                return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "src", "corvane"))
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    enter_private_network(__file__)
    binary = os.path.abspath(arguments.binary)

    base = tempfile.mkdtemp(prefix="corvane-download-bench-")
    processes = []
    try:
        seed_dir = os.path.join(base, "seed")
        os.makedirs(seed_dir)
        data = os.path.join(seed_dir, "bench.bin")
        size = arguments.size_mib * 1024 * 1024
        print(f"making {arguments.size_mib} MiB of content and its torrent...", flush=True)
        info, infohash = make_content(data, size)

        print("starting the tracker and the seeder (it checks the content first)...", flush=True)
        torrent_path, started = start_swarm(base, data, info, infohash)
        processes.extend(started)
        time.sleep(max(5, arguments.size_mib / 100))

        results = []
        for round_number in range(1, arguments.rounds + 1):
            for client in ("corvane", "aria2c"):
                work = tempfile.mkdtemp(prefix=f"{client}-", dir=base)
                if client == "corvane":
                    elapsed, cpu, peak, target = run_corvane(binary, work, torrent_path, infohash)
                else:
                    elapsed, cpu, peak, target = run_aria2(work, torrent_path)
                if not same_file(os.path.join(target, "bench.bin"), data):
                    raise RuntimeError(f"{client} produced different data")
                rate = size / elapsed / 1e6
                results.append((client, round_number, elapsed, rate, cpu, peak / 1024))
                print(f"round {round_number} {client:8s} {elapsed:7.2f} s {rate:8.1f} MB/s  cpu {cpu:6.2f} s  "
                      f"peak anon {peak / 1024:7.1f} MiB", flush=True)
                shutil.rmtree(work, ignore_errors=True)

        print("\naverages over", arguments.rounds, "rounds:")
        print(f"{'client':8s} {'MB/s':>8s} {'cpu s':>8s} {'anon MiB':>9s}")
        for client in ("corvane", "aria2c"):
            rows = [r for r in results if r[0] == client]
            print(f"{client:8s} {sum(r[3] for r in rows) / len(rows):8.1f} {sum(r[4] for r in rows) / len(rows):8.2f} "
                  f"{sum(r[5] for r in rows) / len(rows):9.1f}")
    finally:
        stop_processes(processes)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
