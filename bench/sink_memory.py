#!/usr/bin/env python3
"""Anonymous memory (RssAnon) of a real `velun-zuk serve` on a fresh
velun-test-server, in two runs, each with its own processes:

  burst      five connections send ten OTLP/JSON span payloads of 20 MiB, each
             sent again after the Retry-After of a 503, as an exporter does;
             memory before, at the peak (VmHWM, all resident memory), and once
             everything is stored and the sink is idle
  held-gzip  room for 100000 payloads and a flush interval of 300 s: 5000 gzip
             log payloads of about 200 bytes (1 MiB decoded) held in the
             buffer; memory before and after, and the growth per payload

  bench/sink_memory.py BUILD_DIR [burst] [held-gzip]     (both by default)
"""
import gzip
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ACCESS_KEY = "bench-ak"
SECRET_KEY = "bench-sk"
CORTEX = "demo"
AGENT = "agent-0"
MIB = 1 << 20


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


def status_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def control(url, method, path, body=b""):
    request = urllib.request.Request(url + path, data=body if method != "GET" else None, method=method)
    with urllib.request.urlopen(request) as response:
        return response.read()


class Warehouse:
    """A test server with one provisioned agent, and a serve process on it."""

    def __init__(self, build, work, serve_env):
        self.work = work
        self.server = subprocess.Popen(
            [f"{build}/testserver/velun-test-server", "--root", f"{work}/root", "--port", "0",
             "--access-key", ACCESS_KEY, "--secret-key", SECRET_KEY],
            stdout=open(f"{work}/server.out", "w"), stderr=open(f"{work}/server.err", "w"))
        self.url = first_line(f"{work}/server.out")
        control(self.url, "PUT", f"/_test/cortexes/{CORTEX}")
        record = {"capture_descriptors": {"v": 1, "conversation": {"session_id": "session.id"}}}
        control(self.url, "PUT", f"/_test/cortexes/{CORTEX}/agents/{AGENT}", json.dumps(record).encode())
        env = dict(os.environ, VELUN_ENDPOINT_URL=self.url, VELUN_ACCESS_KEY=ACCESS_KEY, VELUN_SECRET_KEY=SECRET_KEY)
        subprocess.run([f"{build}/src/velun-zuk", "provision", CORTEX, "--agent", AGENT], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        env.update(serve_env)
        self.serve = subprocess.Popen(
            [f"{build}/src/velun-zuk", "serve", CORTEX, "--agent", AGENT, "--endpoint-file", f"{work}/endpoint"],
            env=env, stdout=open(f"{work}/serve.out", "w"), stderr=open(f"{work}/serve.err", "w"))
        first_line(f"{work}/serve.out")
        endpoint = first_line(f"{work}/endpoint")
        self.port = int(endpoint.rsplit(":", 1)[1])

    def anon_mib(self):
        return status_mib(self.serve.pid, "RssAnon")

    def logged_requests(self):
        return len(json.loads(control(self.url, "GET", "/_test/requests"))["requests"])

    def wait_until_quiet(self, quiet_s=3.0):
        """Waits until the store has seen no request for `quiet_s`."""
        count, since = self.logged_requests(), time.monotonic()
        while time.monotonic() - since < quiet_s:
            time.sleep(0.25)
            now = self.logged_requests()
            if now != count:
                count, since = now, time.monotonic()

    def stop(self):
        self.serve.send_signal(signal.SIGTERM)
        self.serve.wait(timeout=120)
        with open(f"{self.work}/serve.err") as f:
            summary = f.read().strip().splitlines()
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=30)
        return summary[-1] if summary else ""


class Client:
    """One keep-alive connection at a time to the sink, opened again when it closes."""

    def __init__(self, port):
        self.port = port
        self.connection = None

    def post_until_accepted(self, path, body, headers):
        """Sends the body until it is answered 200, waiting Retry-After on 503."""
        while True:
            try:
                if self.connection is None:
                    self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                self.connection.request("POST", path, body=body, headers=headers)
                response = self.connection.getresponse()
                response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                if response.status == 200:
                    return
                if response.status != 503:
                    sys.exit(f"serve answered {response.status}")
                time.sleep(float(response.getheader("Retry-After", "1")))
            except (ConnectionError, http.client.HTTPException):
                self.close()
                time.sleep(0.1)

    def close(self):
        if self.connection is not None:
            self.connection.close()
        self.connection = None


def spans_body(size, seed):
    spans = []
    total = 0
    i = 0
    while total < size - 400:
        span = ('{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"%016x","name":"chat gpt-4o",'
                '"kind":3,"startTimeUnixNano":"1736935200000000000","endTimeUnixNano":"1736935201000000000",'
                '"attributes":[{"key":"session.id","value":{"stringValue":"sess-%d"}},'
                '{"key":"gen_ai.request.model","value":{"stringValue":"gpt-4o"}},'
                '{"key":"gen_ai.usage.input_tokens","value":{"intValue":"%d"}}]}' % (seed << 32 | i, i % 97, i))
        spans.append(span)
        total += len(span) + 1
        i += 1
    body = ('{"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"bench"}}]},'
            '"scopeSpans":[{"scope":{"name":"bench"},"spans":[' + ",".join(spans) + "]}]}]}")
    return body.encode().ljust(size)


def burst(build):
    with tempfile.TemporaryDirectory(prefix="sink-memory-") as work:
        warehouse = Warehouse(build, work, {})
        before = warehouse.anon_mib()
        bodies = [spans_body(20 * MIB, seed) for seed in range(10)]
        start = time.monotonic()

        def send(mine):
            client = Client(warehouse.port)
            for body in mine:
                client.post_until_accepted("/v1/traces", body, {"Content-Type": "application/json"})
            client.close()

        threads = [threading.Thread(target=send, args=(bodies[c::5],)) for c in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        accepted_s = time.monotonic() - start
        warehouse.wait_until_quiet()
        stored_s = time.monotonic() - start
        peak = status_mib(warehouse.serve.pid, "VmHWM")
        idle = warehouse.anon_mib()
        time.sleep(5)
        later = warehouse.anon_mib()
        summary = warehouse.stop()
        print(f"burst of 10 x 20 MiB over 5 connections: accepted after {accepted_s:.1f} s, stored after "
              f"{stored_s:.1f} s; RssAnon before {before:.0f} MiB, idle {idle:.0f} MiB, 5 s later {later:.0f} MiB; "
              f"peak RSS {peak:.0f} MiB\n  {summary}")


def held_gzip(build):
    with tempfile.TemporaryDirectory(prefix="sink-memory-") as work:
        warehouse = Warehouse(build, work, {"VELUN_OTLP_MAX_BUFFER_COUNT": "100000",
                                            "VELUN_OTLP_FLUSH_INTERVAL_MS": "300000"})
        before = warehouse.anon_mib()
        count = 5000
        decoded = 0
        client = Client(warehouse.port)
        for i in range(count):
            body = ('{"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"1736935200000000000",'
                    '"body":{"stringValue":"log line %06d of the held gzip run"},"attributes":[]}]}]}]}' % i).encode()
            decoded += len(body)
            client.post_until_accepted("/v1/logs", gzip.compress(body),
                                       {"Content-Type": "application/json", "Content-Encoding": "gzip"})
        client.close()
        time.sleep(0.5)
        after = warehouse.anon_mib()
        summary = warehouse.stop()
        print(f"{count} gzip log payloads of {decoded / count:.0f} bytes ({decoded / MIB:.2f} MiB decoded) held: "
              f"RssAnon before {before:.0f} MiB, after {after:.0f} MiB, growth {after - before:.0f} MiB = "
              f"{(after - before) * MIB / count / 1024:.1f} KiB per payload\n  {summary}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = sys.argv[2:] or ["burst", "held-gzip"]
    for run in runs:
        {"burst": burst, "held-gzip": held_gzip}[run](build)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
