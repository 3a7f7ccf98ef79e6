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
  many-rows  one small request that decodes into millions of rows, between
             ordinary span payloads: a 32 KiB gzip protobuf body of 32 MiB of
             empty spans, then a 32 MiB OTLP/JSON body of `{}` spans; the peak
             (VmHWM) of each, once without a limit and once under a 2.5 GB
             address-space limit (ulimit -v 2500000), and what was stored of
             the payloads around it and of the big one

  bench/sink_memory.py BUILD_DIR [burst] [held-gzip] [many-rows]     (all by default)
"""
import gzip
import http.client
import json
import os
import resource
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

    def __init__(self, build, work, serve_env, address_space_limit=None):
        self.build = build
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
        self.env = env
        limit = None
        if address_space_limit is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (address_space_limit, address_space_limit))
        self.serve = subprocess.Popen(
            [f"{build}/src/velun-zuk", "serve", CORTEX, "--agent", AGENT, "--endpoint-file", f"{work}/endpoint"],
            env=env, stdout=open(f"{work}/serve.out", "w"), stderr=open(f"{work}/serve.err", "w"),
            preexec_fn=limit)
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

    def query_lines(self, table, session=None):
        """The number of rows `query` prints of the agent's table (up to 1000)."""
        args = [f"{self.build}/src/velun-zuk", "query", CORTEX, "--agent", AGENT, "--table", table, "--limit", "1000"]
        if session is not None:
            args += ["--where", f"session_id = {session}"]
        out = subprocess.run(args, env=self.env, capture_output=True, text=True).stdout
        return len([line for line in out.splitlines() if line.startswith("{")])

    def wait_until_idle(self, idle_s=3.0):
        """Waits until serve has used under 5% of a core for `idle_s` (or ended)."""
        def cpu_s():
            with open(f"/proc/{self.serve.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        last, since = cpu_s(), time.monotonic()
        while time.monotonic() - since < idle_s and self.serve.poll() is None:
            time.sleep(0.5)
            now = cpu_s()
            if now - last > 0.025:
                since = time.monotonic()
            last = now

    def stop(self):
        if self.serve.poll() is not None:
            with open(f"{self.work}/serve.err") as f:
                return f"serve had ended with status {self.serve.returncode}: " + " / ".join(f.read().strip().splitlines()[-2:])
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

    def post_until_accepted(self, path, body, headers, give_up_s=None):
        """Sends the body until it is answered 200, waiting Retry-After on 503;
        False when `give_up_s` passed first."""
        deadline = None if give_up_s is None else time.monotonic() + give_up_s
        while deadline is None or time.monotonic() < deadline:
            try:
                if self.connection is None:
                    self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                self.connection.request("POST", path, body=body, headers=headers)
                response = self.connection.getresponse()
                response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                if response.status == 200:
                    return True
                if response.status != 503:
                    sys.exit(f"serve answered {response.status}")
                time.sleep(float(response.getheader("Retry-After", "1")))
            except (ConnectionError, http.client.HTTPException):
                self.close()
                time.sleep(0.1)
        return False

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


def around_body(i):
    """One ordinary span payload whose rows carry the session "around"."""
    span = ('{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"%016x","name":"chat","kind":3,'
            '"startTimeUnixNano":"1736935200000000000","endTimeUnixNano":"1736935201000000000",'
            '"attributes":[{"key":"session.id","value":{"stringValue":"around"}}]}' % (i + 1))
    return ('{"resourceSpans":[{"scopeSpans":[{"spans":[' + span + ']}]}]}').encode()


def empty_spans_protobuf():
    """An ExportTraceServiceRequest of one ScopeSpans holding only empty spans
    (the bytes 12 00 repeated), 32 MiB decoded, gzip-compressed."""
    spans = b"\x12\x00" * ((32 * MIB - 16) // 2)

    def varint(n):
        out = bytearray()
        while n >= 0x80:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        out.append(n)
        return bytes(out)

    resource_spans = b"\x12" + varint(len(spans)) + spans
    request = b"\x0a" + varint(len(resource_spans)) + resource_spans
    return gzip.compress(request, 9), len(spans) // 2


def empty_spans_json():
    count = (32 * MIB - 64) // 3
    return (b'{"resourceSpans":[{"scopeSpans":[{"spans":[' + b",".join([b"{}"] * count) + b"]}]}]}"), count


def many_rows_run(build, name, body, headers, spans, limit):
    with tempfile.TemporaryDirectory(prefix="sink-memory-") as work:
        warehouse = Warehouse(build, work, {"VELUN_OTLP_FLUSH_INTERVAL_MS": "200"}, limit)
        client = Client(warehouse.port)
        json_headers = {"Content-Type": "application/json"}
        for i in range(3):
            client.post_until_accepted("/v1/traces", around_body(i), json_headers)
        time.sleep(0.5)
        start = time.monotonic()
        client.post_until_accepted("/v1/traces", body, headers)
        time.sleep(0.5)
        # A sink whose export has died silently keeps the big payload in flight,
        # and its buffer is full for good.
        accepted = 3 + client.post_until_accepted("/v1/traces", around_body(3), json_headers, give_up_s=120)
        client.close()
        warehouse.wait_until_idle()
        stored_s = time.monotonic() - start
        alive = warehouse.serve.poll() is None
        peak = status_mib(warehouse.serve.pid, "VmHWM") if alive else float("nan")
        around = warehouse.query_lines("otel_spans", "around")
        quarantined = warehouse.query_lines("otel_quarantine")
        big = warehouse.query_lines("otel_spans") - around
        summary = warehouse.stop()
        with open(f"{work}/serve.err") as f:
            notes = [line for line in f.read().splitlines() if line.startswith("error: ")][:2]
        limit_text = f"under ulimit -v {limit // 1024}" if limit else "no limit"
        print(f"{name}, {len(body)} bytes sent, {spans} spans, {limit_text}: peak RSS {peak:.0f} MiB, done after "
              f"{stored_s:.1f} s; stored {around} of the {accepted} accepted of 4 payloads around it, {big}{'+' if big >= 1000 - around else ''} "
              f"rows of the big one, {quarantined} quarantine row(s)\n  {summary}")
        for line in notes:
            print("  " + line[:300])


def many_rows(build):
    pb_body, pb_spans = empty_spans_protobuf()
    json_body, json_spans = empty_spans_json()
    pb_headers = {"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"}
    for limit in (None, 2500000 * 1024):
        many_rows_run(build, "gzip protobuf of empty spans", pb_body, pb_headers, pb_spans, limit)
        many_rows_run(build, "OTLP/JSON of {} spans", json_body, {"Content-Type": "application/json"}, json_spans,
                      limit)
        sys.stdout.flush()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = sys.argv[2:] or ["burst", "held-gzip", "many-rows"]
    for run in runs:
        {"burst": burst, "held-gzip": held_gzip, "many-rows": many_rows}[run](build)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
