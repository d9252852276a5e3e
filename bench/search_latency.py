#!/usr/bin/env python3
"""GET /search latency of a running core: p50 and p95 per group of queries.

Usage: search_latency.py PORT API_KEY ROUNDS GROUPS
GROUPS is JSON: {"group name": [query, ...], ...}, a query being a list of [parameter, value]
pairs; every query also asks for rows 1 to 50 with adult entries hidden.
"""
import http.client
import json
import statistics
import sys
import time
import urllib.parse


def main():
    port, key, rounds, groups = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def search(query):
        parameters = [tuple(pair) for pair in query] + [("first", 1), ("last", 50), ("hide_xxx", 1)]
        start = time.perf_counter()
        connection.request("GET", "/search?" + urllib.parse.urlencode(parameters), headers={"X-Api-Key": key})
        response = connection.getresponse()
        body = response.read()
        took = time.perf_counter() - start
        if response.status != 200:
            raise SystemExit(f"{query}: HTTP {response.status} {body[:200]!r}")
        return took, len(json.loads(body)["results"])

    width = max(len(name) for name in groups)
    for name, queries in groups.items():
        for query in queries:
            search(query)  # warm the page cache once
        times, hits = [], []
        for _ in range(rounds):
            for query in queries:
                took, count = search(query)
                times.append(took * 1000)
                hits.append(count)
        times.sort()
        p50 = statistics.median(times)
        p95 = times[int(len(times) * 0.95) - 1]
        print(f"GET /search {name:{width}s}: p50 {p50:7.1f} ms, p95 {p95:7.1f} ms over {len(times)} requests "
              f"({min(hits)}..{max(hits)} results)")


if __name__ == "__main__":
    main()
