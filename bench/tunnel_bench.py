#!/usr/bin/env python3
"""Anonymous download throughput on loopback: a seeding core (uTP, its own address), tunnel cores
of the test network (exits and relays, each on its own address) and opentracker; a fresh
downloader core fetches the same torrent plainly, with one hop and with three hops. Prints each
run's MB/s, its ratio to the plain run, the downloader's and the network's CPU seconds, the
datagrams the namespace dropped for full socket queues, and the CPU per MB of every tunnel node
that carried the download (the relays' and exits' cost of a relayed MB).

Usage: bench/tunnel_bench.py [--binary build/src/corvane] [--size-mib 256]
Runs inside a private network namespace (scripts/in-netns).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import download_bench as common  # noqa: E402

TOP = common.TOP
API_KEY = common.API_KEY
QUIET = "dht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
NO_METADATA = "[chant]\nenabled = False\n[torrent_checking]\nenabled = False\n"


def udp_drops():
    """Datagrams this network namespace dropped for full socket queues (received, sent)."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    counters = dict(zip(rows[0][1:], (int(value) for value in rows[1][1:])))
    return counters.get("RcvbufErrors", 0), counters.get("SndbufErrors", 0)


class Core:
    def __init__(self, binary, root, config, ready_path="/settings"):
        os.makedirs(os.path.join(root, "8.0"))
        with open(os.path.join(root, "8.0", "corvaned.conf"), "w") as conf:
            conf.write(config)
        self.port = common.free_port()
        environment = dict(os.environ, TSTATEDIR=root, CORE_API_KEY=API_KEY, CORE_API_PORT=str(self.port))
        self.log = open(os.path.join(root, "core.log"), "w")
        self.process = subprocess.Popen([binary, "--core"], env=environment, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                self.rest("GET", ready_path)
                return
            except OSError:
                time.sleep(0.1)
        self.process.kill()
        self.process.wait()
        self.log.close()
        raise RuntimeError("a core did not start; see " + root)

    def rest(self, method, path, body=None):
        return common.rest(self.port, method, path, body)

    def record(self, infohash):
        listed = self.rest("GET", "/downloads")["downloads"]
        return next((d for d in listed if d["infohash"] == infohash), None)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "src", "corvane"))
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--exits", type=int, default=2)
    parser.add_argument("--relays", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=900, help="seconds one download may take")
    parser.add_argument("--only", default="", help="comma-separated runs to do, e.g. 'plain,1 hop'")
    arguments = parser.parse_args()
    if os.environ.get("CORVANE_IN_NETNS") != "1":
        os.execv(os.path.join(TOP, "scripts", "in-netns"), [os.path.join(TOP, "scripts", "in-netns"), sys.executable,
                                                            os.path.abspath(__file__)] + sys.argv[1:])
    if not shutil.which("opentracker"):
        sys.exit("opentracker is missing: run scripts/install-deps")
    binary = os.path.abspath(arguments.binary)
    base = tempfile.mkdtemp(prefix="corvane-tunnel-bench-")
    cores = []
    tracker = None
    try:
        seed_dir = os.path.join(base, "seed")
        os.makedirs(seed_dir)
        data = os.path.join(seed_dir, "bench.bin")
        size = arguments.size_mib * 1024 * 1024
        print(f"making {arguments.size_mib} MiB of content and its torrent...", flush=True)
        info, infohash = common.make_content(data, size)
        tracker_dir = os.path.join(base, "tracker")
        os.makedirs(tracker_dir)
        with open(os.path.join(tracker_dir, "whitelist"), "w") as whitelist:
            whitelist.write(infohash + "\n")
        tracker_port = common.free_port()
        tracker = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(tracker_port), "-P", str(tracker_port),
                                    "-d", tracker_dir, "-w", "whitelist"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        torrent_path = os.path.join(base, "bench.torrent")
        with open(torrent_path, "wb") as out:
            out.write(common.bencode({"announce": f"http://127.0.0.1:{tracker_port}/announce", "info": info}))

        print("starting the seeder (it checks the content first)...", flush=True)
        seeder = Core(binary, os.path.join(base, "seeder"),
                      "[vorn]\nenabled = False\n[libtorrent]\n" + QUIET + "listen_address = 127.0.0.2\n" + NO_METADATA)
        cores.append(seeder)
        seeder.rest("PUT", "/downloads", {"uri": "file://" + torrent_path, "anon_hops": 0, "safe_seeding": 0,
                                          "destination": seed_dir})
        while (seeder.record(infohash) or {}).get("status") != "SEEDING":
            time.sleep(0.5)

        tunnel = []
        bootstrap = None
        for index in range(arguments.exits + arguments.relays):
            address = f"127.0.0.{3 + index}"
            port = common.free_port()
            bootstrap = bootstrap or f"{address}:{port}"
            exit_node = index < arguments.exits
            tunnel.append(Core(binary, os.path.join(base, f"node-{index}"),
                               f"[vorn]\naddress = {address}\nport = {port}\nbootstrap_override = {bootstrap}\n"
                               f"[tunnel_community]\nexitnode_enabled = {exit_node}\ntestnet = True\n"
                               "[libtorrent]\nenabled = False\n" + NO_METADATA, "/vorn/overlays"))
        cores.extend(tunnel)

        results = {}
        downloader_address = f"127.0.0.{3 + len(tunnel)}"
        # (label, hops): the plain run (uTP between the two cores) is the reference.
        for label, hops in (("plain", 0), ("1 hop", 1), ("3 hops", 3)):
            if arguments.only and label not in arguments.only.split(","):
                continue
            root = os.path.join(base, "downloader-" + label.replace(" ", "-"))
            downloader = Core(binary, root,
                              f"[vorn]\naddress = {downloader_address}\nport = {common.free_port()}\n"
                              f"bootstrap_override = {bootstrap}\n[tunnel_community]\ntestnet = True\n"
                              "[libtorrent]\n" + QUIET + f"listen_address = {downloader_address}\n" + NO_METADATA)
            try:
                if hops:
                    # Let it learn the tunnel nodes and build its circuits before the clock starts.
                    deadline = time.monotonic() + 120
                    while len(downloader.rest("GET", "/vorn/tunnel/peers")["peers"]) < len(tunnel):
                        if time.monotonic() > deadline:
                            raise RuntimeError("the downloader did not find the tunnel nodes")
                        time.sleep(0.5)
                node_cpu = [common.cpu_seconds(c.process.pid) for c in cores]
                drops_before = udp_drops()
                cpu_before = common.cpu_seconds(downloader.process.pid)
                target = os.path.join(root, "target")
                start = time.monotonic()
                downloader.rest("PUT", "/downloads", {"uri": "file://" + torrent_path, "anon_hops": hops,
                                                      "safe_seeding": 1 if hops else 0, "destination": target})
                while True:
                    time.sleep(0.25)
                    record = downloader.record(infohash)
                    if record and record["progress"] >= 1.0:
                        break
                    if time.monotonic() - start > arguments.timeout:
                        raise RuntimeError(f"the {label} download did not finish within {arguments.timeout} s")
                elapsed = time.monotonic() - start
                cpu = common.cpu_seconds(downloader.process.pid) - cpu_before
                node_cpu = [common.cpu_seconds(c.process.pid) - before for c, before in zip(cores, node_cpu)]
                drops = [after - before for after, before in zip(udp_drops(), drops_before)]
            finally:
                downloader.stop()
            if not common.same_file(os.path.join(target, "bench.bin"), data):
                raise RuntimeError(f"the {hops}-hop download produced different data")
            rate = size / elapsed / 1e6
            results[label] = rate
            reference = results.get("plain")
            ratio = f"{rate / reference:5.2f}" if reference else "  n/a"
            megabytes = size / 1e6
            print(f"{label:9} {elapsed:8.2f} s {rate:8.1f} MB/s  ratio to plain {ratio}  "
                  f"downloader cpu {cpu:6.2f} s ({1000 * cpu / megabytes:5.1f} ms/MB)  "
                  f"seeder+tunnel cpu {sum(node_cpu):6.2f} s  udp drops in/out {drops[0]}/{drops[1]}", flush=True)
            if hops:
                # Nodes idle during the run (below 1 ms per MB) did not carry it.
                for index, spent in enumerate(node_cpu[1:]):
                    if spent * 1000 / megabytes >= 1.0:
                        role = "exit" if index < arguments.exits else "relay"
                        print(f"          node-{index} ({role:5}) cpu {spent:6.2f} s ({1000 * spent / megabytes:5.1f} ms/MB)",
                              flush=True)
            shutil.rmtree(target, ignore_errors=True)
    finally:
        for core in cores:
            core.stop()
        if tracker:
            tracker.terminate()
            tracker.wait(timeout=30)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
