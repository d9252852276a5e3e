#!/usr/bin/env python3
"""Writes resume files of made-up downloads into a state directory, as the core leaves them.

Usage: resume_files.py CHECKPOINT_DIR COUNT DOWNLOAD_DIR
Each download is a plain (no hops) torrent of one file of 64 MiB in 256 pieces, not stopped by
the user, without engine resume data: the core restores it as after a restart.
"""
import base64
import hashlib
import os
import random
import sys
import time

from download_bench import bencode  # the benchmarks' one encoder; this folder is on the path


def main():
    directory, count, downloads = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    os.makedirs(directory, exist_ok=True)
    random_bytes = random.Random(19).randbytes
    now = int(time.time())
    for i in range(count):
        info = {"name": f"download {i:05d}.mkv", "piece length": 262144, "length": 256 * 262144,
                "pieces": random_bytes(20 * 256)}
        metainfo = {"announce": "udp://127.0.0.1:1/announce", "creation date": now, "info": info}
        infohash = hashlib.sha1(bencode(info)).hexdigest()
        text = (f"[download_defaults]\nsaveas = {downloads}\nhops = 0\nsafe_seeding = False\nuser_stopped = False\n"
                f"share_mode = False\nupload_mode = False\ntime_added = {now}\nselected_file_indexes = ,\n"
                f"channel_download = False\nadd_to_channel = False\nbootstrap_download = False\n\n[state]\n"
                f"metainfo = {base64.b64encode(bencode(metainfo)).decode()}\nengineresumedata = \n")
        with open(os.path.join(directory, infohash + ".conf"), "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
