#!/usr/bin/env python3
"""Login loads for bench/logins, over TLS to a kelp-proxy on loopback, HTTP/1.1 keep-alive.

  login_probe.py flood  PROXY TARGET USER:PASS --source IP --rate N --seconds S
      wrong passwords (or any login) at N requests per second from the local address IP, on
      16 connections; prints "FLOOD sent=.. statuses=.."
  login_probe.py timing PROXY TARGET USER:PASS USER:PASS -n N
      N requests of each login in turns on one connection; prints each one's median in us
"""
import argparse
import base64
import socket
import ssl
import statistics
import sys
import threading
import time


def connect(proxy, source=None):
    host, port = proxy.rsplit(":", 1)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection((host, int(port)), timeout=10,
                                   source_address=(source, 0) if source else None)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(raw)


def request(target, userpass):
    auth = base64.b64encode(userpass.encode()).decode()
    return (f"GET {target} HTTP/1.1\r\nHost: x\r\n"
            f"Proxy-Authorization: Basic {auth}\r\n\r\n").encode()


def read_answer(sock, buf):
    """One answer with Content-Length framing; (status, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        rest += data
    return status, rest[length:]


def flood(args):
    conns = 16
    interval = conns / args.rate
    end = time.monotonic() + args.seconds
    lock = threading.Lock()
    statuses = {}
    sent = [0]
    req = request(args.target, args.login[0])

    def one(slot):
        sock, buf = None, b""
        due = time.monotonic() + slot * interval / conns
        while due < end:
            time.sleep(max(0.0, due - time.monotonic()))
            due += interval
            try:
                if sock is None:
                    sock, buf = connect(args.proxy, args.source), b""
                sock.sendall(req)
                status, buf = read_answer(sock, buf)
            except (OSError, ConnectionError, ValueError):
                sock, status = None, 0
            with lock:
                sent[0] += 1
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("FLOOD sent=%d statuses=%s" % (sent[0], ",".join(
        "%d:%d" % kv for kv in sorted(statuses.items()))))


def timing(args):
    sock, buf = connect(args.proxy), b""
    times = {u: [] for u in args.login}
    reqs = {u: request(args.target, u) for u in args.login}
    for _ in range(args.n):
        for u in args.login:
            start = time.perf_counter_ns()
            sock.sendall(reqs[u])
            status, buf = read_answer(sock, buf)
            times[u].append((time.perf_counter_ns() - start) / 1000)
            if status != 407:
                sys.exit(f"timing: {u} got {status}, want 407")
    for u in args.login:
        print("TIMING login=%s median_us=%.0f p10_us=%.0f p90_us=%.0f" % (
            u.split(":")[0], statistics.median(times[u]),
            statistics.quantiles(times[u], n=10)[0], statistics.quantiles(times[u], n=10)[-1]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["flood", "timing"])
    p.add_argument("proxy")
    p.add_argument("target")
    p.add_argument("login", nargs="+")
    p.add_argument("--source")
    p.add_argument("--rate", type=float, default=200)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("-n", type=int, default=200)
    args = p.parse_args()
    flood(args) if args.mode == "flood" else timing(args)


if __name__ == "__main__":
    main()
