#!/usr/bin/env python3
"""GET /search latency of a running core: p50 and p95 per group of queries.

Usage: search_latency.py PORT API_KEY ROUNDS GROUPS [--record FILE | --compare FILE]
GROUPS is JSON: {"group name": [query, ...], ...}, a query being a list of [parameter, value]
pairs; every query also asks for rows 1 to 50 with adult entries hidden.
--record writes each query's results (infohashes or titles, in order) to FILE; --compare reads
such a file, made on the same database, and fails when a query's result set differs from it.
"""
import argparse
import http.client
import json
import statistics
import time
import urllib.parse


def result_key(result):
    return result.get("infohash") or result.get("public_key", "") + ":" + str(result.get("id", ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("key")
    parser.add_argument("rounds", type=int)
    parser.add_argument("groups")
    parser.add_argument("--record")
    parser.add_argument("--compare")
    arguments = parser.parse_args()
    groups = json.loads(arguments.groups)
    connection = http.client.HTTPConnection("127.0.0.1", arguments.port, timeout=120)

    def search(query):
        parameters = [tuple(pair) for pair in query] + [("first", 1), ("last", 50), ("hide_xxx", 1)]
        start = time.perf_counter()
        connection.request("GET", "/search?" + urllib.parse.urlencode(parameters), headers={"X-Api-Key": arguments.key})
        response = connection.getresponse()
        body = response.read()
        took = time.perf_counter() - start
        if response.status != 200:
            raise SystemExit(f"{query}: HTTP {response.status} {body[:200]!r}")
        return took, json.loads(body)["results"]

    answers = {}
    width = max(len(name) for name in groups)
    for name, queries in groups.items():
        for query in queries:
            _, results = search(query)  # warms the page cache too
            answers[json.dumps(query)] = [result_key(result) for result in results]
        times, hits = [], []
        for _ in range(arguments.rounds):
            for query in queries:
                took, results = search(query)
                times.append(took * 1000)
                hits.append(len(results))
        times.sort()
        p50 = statistics.median(times)
        p95 = times[int(len(times) * 0.95) - 1]
        print(f"GET /search {name:{width}s}: p50 {p50:7.1f} ms, p95 {p95:7.1f} ms over {len(times)} requests "
              f"({min(hits)}..{max(hits)} results)")

    if arguments.record:
        with open(arguments.record, "w") as out:
            json.dump(answers, out, indent=1)
        print(f"result sets of {len(answers)} queries written to {arguments.record}")
    if arguments.compare:
        with open(arguments.compare) as recorded_file:
            recorded = json.load(recorded_file)
        differing = []
        for query, keys in answers.items():
            if query not in recorded:
                continue
            if set(keys) != set(recorded[query]):
                differing.append(f"{query}: {len(set(keys) - set(recorded[query]))} results new, "
                                 f"{len(set(recorded[query]) - set(keys))} gone")
            elif keys != recorded[query]:
                print(f"same results in another order: {query}")
        compared = sum(1 for query in answers if query in recorded)
        if differing:
            raise SystemExit("result sets differ from " + arguments.compare + ":\n  " + "\n  ".join(differing))
        print(f"result sets of {compared} queries equal to those in {arguments.compare}")


if __name__ == "__main__":
    main()
