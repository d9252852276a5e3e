#!/usr/bin/env python3
"""Download speed on loopback, side by side: one seeder (qbittorrent-nox) and one tracker
(opentracker) serve a large torrent; fresh leechers (Corvane driven over REST, qbittorrent-nox and
aria2c) take turns, several rounds each, first against a seeder that speaks only TCP, then against
one that speaks TCP and uTP. For every run, timed from the leecher's spawn: its API answering,
the first byte of content on disk, the download verified; the rate from spawn and from the first
byte, CPU seconds from spawn, peak anonymous memory. Prints each run and the medians.

The first byte is the first block of the content that the leecher has on disk (the allocated
size of the content file, looked at every 10 ms). aria2c keeps up to 16 MiB in its own cache
before it writes (with that cache off it moves data at a fifth of the rate), so its first byte
comes late by the time that cache takes to fill.

Usage: bench/download_bench.py [--binary build/src/corvane] [--size-mib 512] [--rounds 3]
                               [--seeders tcp,both] [--clients corvane,qbittorrent,aria2c]
Runs inside a private network namespace (scripts/in-netns) and needs about three times the
torrent's size of free space in the temporary directory.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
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
CLIENTS = ("corvane", "qbittorrent", "aria2c")
CONTENT_NAME = "bench.bin"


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


def start_core(binary, work, listen_address="0.0.0.0"):
    """A core with its own state directory under `work`, engine quiet; returns (process, port, log)
    once its download list answers."""
    root = os.path.join(work, "core")
    os.makedirs(os.path.join(root, "8.0"))
    with open(os.path.join(root, "8.0", "corvaned.conf"), "w") as conf:
        conf.write("[vorn]\nenabled = False\n[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\n"
                   f"dht_readiness_timeout = 0\nlisten_address = {listen_address}\n"
                   "[download_defaults]\nnumber_hops = 0\nsafeseeding_enabled = False\n")
    port = free_port()
    environment = dict(os.environ, TSTATEDIR=root, CORE_API_KEY=API_KEY, CORE_API_PORT=str(port))
    log = open(os.path.join(work, "core.log"), "w")
    core = subprocess.Popen([binary, "--core"], env=environment, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(3000):
        try:
            if rest(port, "GET", "/downloads")["checkpoints"]["all_loaded"]:
                break
        except OSError:
            pass
        time.sleep(0.02)
    return core, port, log


def qbittorrent_profile(work, address, save_path, protocol):
    """A qbittorrent-nox profile under `work`: legal notice accepted, Web API open to loopback
    without a login, DHT, PeX, LSD and port forwarding off, listening on `address`, speaking
    `protocol` ("TCP" or "Both"). Returns (profile directory, Web API port)."""
    profile = os.path.join(work, "qbittorrent")
    config = os.path.join(profile, "qBittorrent", "config")
    os.makedirs(config)
    web_port = free_port()
    with open(os.path.join(config, "qBittorrent.conf"), "w") as conf:
        conf.write("[LegalNotice]\nAccepted=true\n\n[BitTorrent]\n"
                   f"Session\\BTProtocol={protocol}\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n"
                   f"Session\\PeXEnabled=false\nSession\\InterfaceAddress={address}\nSession\\Port={free_port()}\n"
                   f"Session\\DefaultSavePath={save_path}\n\n[Network]\nPortForwardingEnabled=false\n\n"
                   f"[Preferences]\nWebUI\\LocalHostAuth=false\nWebUI\\Port={web_port}\n")
    return profile, web_port


def qbittorrent_torrent(web_port):
    """The first torrent qbittorrent-nox lists, or None (also while its Web API is not up yet)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/api/v2/torrents/info", timeout=10) as response:
            listed = json.loads(response.read())
    except OSError:
        return None
    return listed[0] if listed else None


QBITTORRENT_COMPLETE = ("uploading", "stalledUP", "queuedUP", "forcedUP", "pausedUP")


def start_tracker(base, data, info, infohash):
    """opentracker serving only `infohash`; returns (torrent path, process)."""
    tracker_dir = os.path.join(base, "tracker")
    os.makedirs(tracker_dir)
    with open(os.path.join(tracker_dir, "whitelist"), "w") as whitelist:
        whitelist.write(infohash + "\n")
    tracker_port = free_port()
    process = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(tracker_port), "-P", str(tracker_port),
                                "-d", tracker_dir, "-w", "whitelist"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    torrent_path = os.path.join(base, os.path.basename(data) + ".torrent")
    with open(torrent_path, "wb") as out:
        out.write(bencode({"announce": f"http://127.0.0.1:{tracker_port}/announce", "info": info}))
    return torrent_path, process


def start_swarm(base, data, info, infohash, seeder_options=()):
    """opentracker serving only `infohash` and aria2c seeding `data`; returns (torrent path, processes)."""
    torrent_path, tracker = start_tracker(base, data, info, infohash)
    seeder = subprocess.Popen(
        ["aria2c", "--dir=" + os.path.dirname(data), "--interface=" + SEEDER_ADDRESS, "--enable-dht=false",
         "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
         "--check-integrity=true", "--seed-ratio=0.0", "--listen-port=" + str(free_port()),
         "--console-log-level=warn", "--summary-interval=0", *seeder_options, torrent_path],
        stdout=open(os.path.join(base, "seeder.log"), "w"), stderr=subprocess.STDOUT)
    return torrent_path, [tracker, seeder]


def start_qbittorrent_swarm(base, data, info, infohash, protocol):
    """opentracker serving only `infohash` and qbittorrent-nox seeding `data` over `protocol`
    ("TCP" or "Both"); returns (torrent path, processes) once the seeder has checked the data."""
    torrent_path, tracker = start_tracker(base, data, info, infohash)
    processes = [tracker]
    seeder_dir = os.path.join(base, "seeder")
    profile, web_port = qbittorrent_profile(seeder_dir, SEEDER_ADDRESS, os.path.dirname(data), protocol)
    processes.append(subprocess.Popen(
        ["qbittorrent-nox", "--profile=" + profile, "--save-path=" + os.path.dirname(data), torrent_path],
        stdin=subprocess.DEVNULL, stdout=open(os.path.join(seeder_dir, "seeder.log"), "w"), stderr=subprocess.STDOUT))
    deadline = time.monotonic() + 600
    while True:
        torrent = qbittorrent_torrent(web_port)
        if torrent and torrent["state"] in QBITTORRENT_COMPLETE and torrent["progress"] >= 1.0:
            break
        if time.monotonic() > deadline or processes[-1].poll() is not None:
            stop_processes(processes)
            raise RuntimeError("the seeder did not check its data; see " + seeder_dir)
        time.sleep(0.2)
    return torrent_path, processes


def enter_private_network(script, tools=("aria2c", "opentracker")):
    """Runs `script` again inside a private network namespace unless it already runs in one, and
    checks that the seeder, the tracker and the other leechers are installed."""
    if os.environ.get("CORVANE_IN_NETNS") != "1":
        in_netns = os.path.join(TOP, "scripts", "in-netns")
        os.execv(in_netns, [in_netns, sys.executable, os.path.abspath(script)] + sys.argv[1:])
    for tool in tools:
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


def udp_receive_drops():
    """Datagrams this network namespace dropped for a full socket receive buffer (uTP's losses
    on loopback)."""
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Udp:")]
    return int(dict(zip(lines[0], lines[1]))["RcvbufErrors"])


def allocated_bytes(path):
    try:
        return os.stat(path).st_blocks * 512
    except FileNotFoundError:
        return 0


class Run:
    """The clock and the samples of one leecher run, timed from its spawn."""

    def __init__(self, target):
        self.target = target
        self.content = os.path.join(target, CONTENT_NAME)
        self.spawn = time.monotonic()
        self.ready = None
        self.first_byte = None
        self.peak = 0

    def look(self, pid):
        """One 10 ms step: notes the first byte on disk and the peak anonymous memory."""
        if self.first_byte is None and allocated_bytes(self.content) > 0:
            self.first_byte = time.monotonic() - self.spawn
        self.peak = max(self.peak, anon_kib(pid))
        time.sleep(0.01)

    def since_spawn(self):
        if time.monotonic() - self.spawn > 3600:
            raise RuntimeError("a leecher did not finish within an hour")
        return time.monotonic() - self.spawn


def run_corvane(binary, work, torrent_path, infohash, address):
    run = Run(os.path.join(work, "target"))
    os.makedirs(run.target)
    core, port, log = start_core(binary, work, address)
    try:
        run.ready = run.since_spawn()
        rest(port, "PUT", "/downloads", {"uri": "file://" + torrent_path, "anon_hops": 0, "safe_seeding": 0,
                                         "destination": run.target})
        asked = 0.0
        while True:
            run.look(core.pid)
            if run.since_spawn() - asked < 0.05:
                continue
            asked = run.since_spawn()
            listed = rest(port, "GET", "/downloads")["downloads"]
            record = next((d for d in listed if d["infohash"] == infohash), None)
            if record and record["status"] == "SEEDING" and record["progress"] >= 1.0:
                break
        elapsed = run.since_spawn()
        cpu = cpu_seconds(core.pid)
    finally:
        core.send_signal(signal.SIGTERM)
        core.wait(timeout=120)
        log.close()
    return run, elapsed, cpu


def run_qbittorrent(work, torrent_path, address):
    run = Run(os.path.join(work, "target"))
    os.makedirs(run.target)
    profile, web_port = qbittorrent_profile(work, address, run.target, "Both")
    log = open(os.path.join(work, "qbittorrent.log"), "w")
    process = subprocess.Popen(["qbittorrent-nox", "--profile=" + profile, "--save-path=" + run.target, torrent_path],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        asked = 0.0
        while True:
            run.look(process.pid)
            if run.since_spawn() - asked < 0.05:
                continue
            asked = run.since_spawn()
            torrent = qbittorrent_torrent(web_port)
            if run.ready is None and torrent is not None:
                run.ready = asked
            if torrent and torrent["state"] in QBITTORRENT_COMPLETE and torrent["progress"] >= 1.0:
                break
            if process.poll() is not None:
                raise RuntimeError("qbittorrent-nox stopped; see " + log.name)
        elapsed = run.since_spawn()
        cpu = cpu_seconds(process.pid)
    finally:
        stop_processes([process])
        log.close()
    return run, elapsed, cpu


def run_aria2(work, torrent_path, address):
    """aria2c as the leecher; its CPU time comes from its resource usage."""
    run = Run(os.path.join(work, "target"))
    command = ["aria2c", "--dir=" + run.target, "--interface=" + address, "--enable-dht=false",
               "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
               "--seed-time=0", "--file-allocation=none", "--console-log-level=warn",
               "--summary-interval=0", "--listen-port=" + str(free_port()), torrent_path]
    log = open(os.path.join(work, "aria2.log"), "w")
    pid = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT).pid
    while True:
        finished, status, usage = os.wait4(pid, os.WNOHANG)
        if finished:
            break
        run.look(pid)
        run.since_spawn()
    elapsed = run.since_spawn()
    log.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("aria2c failed; see " + os.path.join(work, "aria2.log"))
    return run, elapsed, usage.ru_utime + usage.ru_stime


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
    parser.add_argument("--seeders", default="tcp,both", help="what the seeder speaks, in turn: tcp, both")
    parser.add_argument("--clients", default=",".join(CLIENTS), help="the leechers, in turn")
    parser.add_argument("--keep", action="store_true", help="keep the logs of every run (and its data)")
    arguments = parser.parse_args()
    clients = arguments.clients.split(",")
    seeders = arguments.seeders.split(",")
    if not set(clients) <= set(CLIENTS) or not set(seeders) <= {"tcp", "both"}:
        parser.error("unknown client or seeder")
    enter_private_network(__file__, ("aria2c", "opentracker", "qbittorrent-nox"))
    binary = os.path.abspath(arguments.binary)

    base = tempfile.mkdtemp(prefix="corvane-download-bench-")
    try:
        seed_dir = os.path.join(base, "seed")
        os.makedirs(seed_dir)
        data = os.path.join(seed_dir, CONTENT_NAME)
        size = arguments.size_mib * 1024 * 1024
        print(f"making {arguments.size_mib} MiB of content and its torrent...", flush=True)
        info, infohash = make_content(data, size)

        results = []
        for seeder in seeders:
            print(f"\nseeder speaks {'TCP only' if seeder == 'tcp' else 'TCP and uTP'}: starting it and the "
                  "tracker (the seeder checks the content first)...", flush=True)
            swarm = os.path.join(base, "swarm-" + seeder)
            os.makedirs(swarm)
            torrent_path, processes = start_qbittorrent_swarm(swarm, data, info, infohash,
                                                             "TCP" if seeder == "tcp" else "Both")
            try:
                for round_number in range(1, arguments.rounds + 1):
                    for client in clients:
                        work = tempfile.mkdtemp(prefix=f"{seeder}-{client}-{round_number}-", dir=base)
                        # A fresh address for every leecher, as on a real network: the seeder
                        # remembers the peers it has seen, and a reused address meets that memory.
                        address = f"127.0.{len(results) // 200 + 1}.{len(results) % 200 + 10}"
                        drops = udp_receive_drops()
                        if client == "corvane":
                            run, elapsed, cpu = run_corvane(binary, work, torrent_path, infohash, address)
                        elif client == "qbittorrent":
                            run, elapsed, cpu = run_qbittorrent(work, torrent_path, address)
                        else:
                            run, elapsed, cpu = run_aria2(work, torrent_path, address)
                        if not same_file(run.content, data):
                            raise RuntimeError(f"{client} produced different data")
                        first = run.first_byte if run.first_byte is not None else elapsed
                        row = {"seeder": seeder, "client": client, "ready": run.ready, "first": first,
                               "elapsed": elapsed, "rate": size / elapsed / 1e6,
                               "after": size / max(elapsed - first, 1e-3) / 1e6, "cpu": cpu, "peak": run.peak / 1024,
                               "drops": udp_receive_drops() - drops}
                        results.append(row)
                        ready = f"{run.ready:5.2f}" if run.ready is not None else "    -"
                        print(f"round {round_number} {client:11s} api {ready} s  first byte {first:5.2f} s  "
                              f"verified {elapsed:6.2f} s  {row['rate']:6.1f} MB/s  after first byte "
                              f"{row['after']:6.1f} MB/s  cpu {cpu:5.2f} s  peak anon {row['peak']:6.1f} MiB  "
                              f"udp drops {row['drops']}",
                              flush=True)
                        if not arguments.keep:
                            shutil.rmtree(work, ignore_errors=True)
                        else:
                            shutil.rmtree(run.target, ignore_errors=True)
            finally:
                stop_processes(processes)

        print(f"\nmedians over {arguments.rounds} rounds, {arguments.size_mib} MiB:")
        print(f"{'seeder':7s} {'leecher':11s} {'MB/s':>7s} {'first s':>8s} {'MB/s after':>11s} {'cpu s':>6s} "
              f"{'anon MiB':>9s} {'api s':>6s}")
        for seeder in seeders:
            for client in clients:
                rows = [r for r in results if r["seeder"] == seeder and r["client"] == client]
                median = lambda key: statistics.median(r[key] for r in rows)  # noqa: E731
                readies = [r["ready"] for r in rows if r["ready"] is not None]
                ready = f"{statistics.median(readies):6.2f}" if readies else "     -"
                print(f"{seeder:7s} {client:11s} {median('rate'):7.1f} {median('first'):8.2f} {median('after'):11.1f} "
                      f"{median('cpu'):6.2f} {median('peak'):9.1f} {ready}")
    finally:
        if arguments.keep:
            print("kept", base)
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
