#!/usr/bin/env python3
"""A large channel between two cores on 127.0.0.1: core A adds N torrents to its channel and
commits it; core B discovers the channel, subscribes, downloads the channel torrent and
processes every blob. Prints the time of A's commit, B's time from subscribing to "Complete"
with entries/s, and B's peak memory (VmHWM and the largest anonymous RSS seen).

Usage: bench/channel_bench.py [--binary build/src/corvane] [--torrents 100000]
Runs inside a private network namespace (scripts/in-netns).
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
API_KEY = "0123456789abcdef0123456789abcdef"
VERSION_DIR = "8.0"
ENGINE_QUIET = "dht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bencode_text(value):
    if isinstance(value, str):
        value = value.encode()
    return b"%d:%s" % (len(value), value)


def torrent_bytes(index):
    name = f"linux distribution image {index} {hashlib.sha1(str(index).encode()).hexdigest()[:8]}.iso"
    pieces = hashlib.sha1(b"piece %d" % index).digest()
    # One piece each: the content never exists, channels carry only the metadata.
    info = (b"d6:lengthi%de4:name%s12:piece lengthi16384e6:pieces%se" %
            (1000 + index % 15000, bencode_text(name), bencode_text(pieces)))
    return b"d4:info" + info + b"e"


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def rest(port, method, path, body=None, timeout=60):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"X-Api-Key": API_KEY})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.loads(response.read())


class Core:
    def __init__(self, binary, work, name, ip, bittorrent_port, bootstrap=None):
        self.ip = ip
        self.root = os.path.join(work, name)
        os.makedirs(os.path.join(self.root, VERSION_DIR))
        self.overlay_port = free_port()
        config = ("[chant]\ntestnet = True\n[tunnel_community]\nenabled = False\n[popularity_community]\nenabled = False\n"
                  "[torrent_checking]\nenabled = False\n[libtorrent]\n" + ENGINE_QUIET +
                  f"listen_address = {ip}\nport = {bittorrent_port}\n[vorn]\naddress = {ip}\nport = {self.overlay_port}\n")
        if bootstrap:
            config += f"bootstrap_override = {bootstrap}\n"
        with open(os.path.join(self.root, VERSION_DIR, "corvaned.conf"), "w") as conf:
            conf.write(config)
        self.port = free_port()
        environment = dict(os.environ, TSTATEDIR=self.root, CORE_API_KEY=API_KEY, CORE_API_PORT=str(self.port))
        self.log = open(os.path.join(work, name + ".log"), "w")
        self.process = subprocess.Popen([binary, "--core"], env=environment, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                rest(self.port, "GET", "/settings")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(name + " did not start")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=120)
        self.log.close()


def channel_of(core, public_key):
    for channel in rest(core.port, "GET", "/channels?first=1&last=100")["results"]:
        if channel["public_key"] == public_key:
            return channel
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "src", "corvane"))
    parser.add_argument("--torrents", type=int, default=100000)
    arguments = parser.parse_args()
    if os.environ.get("CORVANE_IN_NETNS") != "1":
        os.execv(os.path.join(TOP, "scripts", "in-netns"), [os.path.join(TOP, "scripts", "in-netns"), sys.executable,
                                                            os.path.abspath(__file__)] + sys.argv[1:])
    binary = os.path.abspath(arguments.binary)
    work = tempfile.mkdtemp(prefix="corvane-channel-bench-")
    cores = []
    try:
        folder = os.path.join(work, "torrents")
        os.makedirs(folder)
        for index in range(arguments.torrents):
            with open(os.path.join(folder, f"{index}.torrent"), "wb") as out:
                out.write(torrent_bytes(index))
        bittorrent_port = free_port()
        publisher = Core(binary, work, "publisher", "127.0.0.2", bittorrent_port)
        cores.append(publisher)
        created = rest(publisher.port, "POST", "/channels/mychannel/0/channels", {"name": "Bench channel"})["results"][0]
        key, channel_id = created["public_key"], created["id"]
        start = time.monotonic()
        answer = rest(publisher.port, "PUT", f"/channels/mychannel/{channel_id}/torrents", {"torrents_dir": folder},
                      timeout=7200)
        if answer.get("errors"):
            raise RuntimeError(f"{len(answer['errors'])} torrents could not be added, e.g. {answer['errors'][:3]}")
        added = answer["added"]
        add_seconds = time.monotonic() - start
        start = time.monotonic()
        rest(publisher.port, "POST", "/channels/mychannel/0/commit", {}, timeout=7200)
        commit_seconds = time.monotonic() - start
        print(f"publisher: added {added} torrents in {add_seconds:.1f} s; commit took {commit_seconds:.1f} s", flush=True)

        subscriber = Core(binary, work, "subscriber", "127.0.0.3", bittorrent_port,
                          f"{publisher.ip}:{publisher.overlay_port}")
        cores.append(subscriber)
        start = time.monotonic()
        while channel_of(subscriber, key) is None:
            if time.monotonic() - start > 300:
                raise RuntimeError("the subscriber did not discover the channel")
            time.sleep(0.2)
        print(f"subscriber: discovered the channel after {time.monotonic() - start:.1f} s", flush=True)
        peak_anon = status_kib(subscriber.process.pid, "RssAnon")
        start = time.monotonic()
        rest(subscriber.port, "PATCH", f"/metadata/{key}/{channel_id}", {"subscribed": True})
        while True:
            peak_anon = max(peak_anon, status_kib(subscriber.process.pid, "RssAnon"))
            channel = channel_of(subscriber, key)
            if channel and channel["state"] == "Complete":
                break
            if time.monotonic() - start > 7200:
                raise RuntimeError("the subscriber did not complete the channel within two hours")
            time.sleep(0.25)
        seconds = time.monotonic() - start
        listed = rest(subscriber.port, "GET", f"/channels/{key}/{channel_id}?first=1&last=1&include_total=1")
        print(f"subscriber: subscribed to Complete in {seconds:.1f} s, {added / seconds:.0f} entries/s; "
              f"{listed['total']} entries listed; peak RSS {status_kib(subscriber.process.pid, 'VmHWM') / 1024:.1f} MiB, "
              f"peak anonymous {peak_anon / 1024:.1f} MiB", flush=True)
    finally:
        for core in cores:
            core.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
