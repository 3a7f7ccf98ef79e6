#!/usr/bin/env python3
"""`velun-zuk query --limit 10` on one large data file: a fresh
velun-test-server, one OTLP/JSON file of 150,000 spans (about 200 MiB, with
prompt-sized attribute texts that compress about as badly as real ones)
ingested into otel_spans as one data file of one row group, then the limited
query run by each build given, on the same warehouse, alternately. Shows
per run the peak RSS, the wall time, and the GETs of data files the server
saw; a full query (all rows to /dev/null) follows for the rate.

  bench/query_limit.py BUILD_DIR [OTHER_BUILD_DIR] [--spans=N] [--repeat=N]

With two builds, the first is read as "after" and the second as "before".
The local server hashes the whole object for every ranged GET, so the wall
times here hold that cost too.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import urllib.request

ACCESS_KEY = "bench-ak"
SECRET_KEY = "bench-sk"
CORTEX = "demo"
AGENT = "agent-0"


def first_line(path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if "\n" in text:
                return text.split("\n", 1)[0]
        time.sleep(0.05)
    sys.exit(f"nothing appeared in {path}")


def control(url, method, path, body=b""):
    request = urllib.request.Request(url + path, data=body if method != "GET" else None, method=method)
    with urllib.request.urlopen(request) as response:
        return response.read()


# Bytes to lowercase letters and blanks: about 4.8 bits a character after zstd.
LETTERS = bytes((ord("a") + i % 26) if i % 9 else ord(" ") for i in range(256))


def text(rng, length):
    return rng.randbytes(length).translate(LETTERS).decode()


def write_otlp(path, spans):
    rng = random.Random(7)
    t0 = 1736935200000000000
    with open(path, "w") as out:
        out.write('{"resourceSpans":[{"resource":{"attributes":['
                  f'{{"key":"velun.agent.id","value":{{"stringValue":"{AGENT}"}}}},'
                  '{"key":"service.name","value":{"stringValue":"support-bot"}}]},'
                  '"scopeSpans":[{"scope":{"name":"bench"},"spans":[')
        for i in range(spans):
            start = t0 + i * 100000
            span = {
                "traceId": f"{rng.getrandbits(128):032x}", "spanId": f"{rng.getrandbits(64):016x}",
                "name": "chat gpt-4o", "kind": 3, "startTimeUnixNano": str(start),
                "endTimeUnixNano": str(start + rng.randrange(10**9)),
                "attributes": [
                    {"key": "session.id", "value": {"stringValue": f"sess-{i // 200}"}},
                    {"key": "gen_ai.operation.name", "value": {"stringValue": "chat"}},
                    {"key": "gen_ai.request.model", "value": {"stringValue": "gpt-4o-2024-08-06"}},
                    {"key": "gen_ai.usage.input_tokens", "value": {"intValue": str(rng.randrange(4000))}},
                    {"key": "gen_ai.prompt", "value": {"stringValue": text(rng, 600 + rng.randrange(400))}},
                    {"key": "gen_ai.completion", "value": {"stringValue": text(rng, 100 + rng.randrange(200))}},
                ],
                "status": {"code": 1},
            }
            out.write(("," if i else "") + json.dumps(span, separators=(",", ":")))
        out.write("]}]}]}")


def run(argv, env, stdout=subprocess.DEVNULL):
    """Runs a process; returns (wall seconds, peak RSS MiB)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    err = process.stderr.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed: {err}")
    return wall, usage.ru_maxrss / 1024


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--"))
    if not args:
        sys.exit(__doc__)
    builds = args[:2]
    names = ["after", "before"] if len(builds) == 2 else ["build"]
    spans = int(flags.get("spans", 150000))
    repeat = int(flags.get("repeat", 3))
    with tempfile.TemporaryDirectory(prefix="velun-query-limit-") as work:
        source = f"{work}/spans.json"
        write_otlp(source, spans)
        print(f"OTLP/JSON: {spans} spans, {os.path.getsize(source) / 2**20:.1f} MiB")
        server = subprocess.Popen(
            [f"{builds[0]}/testserver/velun-test-server", "--root", f"{work}/root", "--port", "0",
             "--access-key", ACCESS_KEY, "--secret-key", SECRET_KEY],
            stdout=open(f"{work}/server.out", "w"), stderr=open(f"{work}/server.err", "w"))
        try:
            url = first_line(f"{work}/server.out")
            control(url, "PUT", f"/_test/cortexes/{CORTEX}")
            record = {"capture_descriptors": {"v": 1, "conversation": {"session_id": "session.id"}}}
            control(url, "PUT", f"/_test/cortexes/{CORTEX}/agents/{AGENT}", json.dumps(record).encode())
            env = dict(os.environ, VELUN_ENDPOINT_URL=url, VELUN_ACCESS_KEY=ACCESS_KEY, VELUN_SECRET_KEY=SECRET_KEY)
            zuk = [f"{b}/src/velun-zuk" for b in builds]
            run([zuk[0], "provision", CORTEX, "--agent", AGENT], env)
            wall, rss = run([zuk[0], "ingest", CORTEX, source], env)
            files = []
            for folder, _, names_in in os.walk(f"{work}/root"):
                files += [os.path.join(folder, n) for n in names_in if n.endswith(".parquet") and "otel_spans" in folder]
            print(f"ingest: {wall:.1f} s, {rss:.0f} MiB; otel_spans data files: "
                  + ", ".join(f"{os.path.getsize(f) / 1e6:.1f} MB" for f in files))

            def data_gets():
                log = json.loads(control(url, "GET", "/_test/requests"))["requests"]
                return sum(1 for r in log if r["method"] == "GET" and r["path"].endswith(".parquet"))

            for label, limit in (("--limit 10", ["--limit", "10"]), ("all rows", ["--limit", str(10 * spans)])):
                print(f"\nquery {label}    peak RSS MiB   wall s   data GETs")
                figures = {n: [] for n in names}
                for _ in range(repeat if label == "--limit 10" else 1):
                    for name, binary in zip(names, zuk):
                        control(url, "DELETE", "/_test/requests")
                        wall, rss = run([binary, "query", CORTEX, "--agent", AGENT] + limit, env)
                        figures[name].append((rss, wall, data_gets()))
                for name in names:
                    rss, wall, gets = sorted(figures[name])[len(figures[name]) // 2]
                    print(f"  {name:<16} {rss:>12.0f} {wall:>8.2f} {gets:>11}")
                if len(names) == 2:
                    after = sorted(figures["after"])[len(figures["after"]) // 2]
                    before = sorted(figures["before"])[len(figures["before"]) // 2]
                    print(f"  after / before: peak RSS x{after[0] / before[0]:.3f}, wall x{after[1] / before[1]:.3f}")
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
