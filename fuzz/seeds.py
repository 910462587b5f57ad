#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them. Certificates for the pem
target come from the openssl command line, so those files differ on every run."""
import gzip
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


AUTH = "Proxy-Authorization: Basic b3A6c2VjcmV0\r\n"

HEADS = {
    "get_absolute": "GET http://172.24.3.7/status?x=1 HTTP/1.1\r\nHost: 172.24.3.7\r\n"
    "User-Agent: curl/8.0\r\nAccept: */*\r\n" + AUTH + "\r\n",
    "post_length": "POST http://172.24.3.7:80/form HTTP/1.1\r\nHost: 172.24.3.7\r\n" + AUTH +
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2",
    "post_chunked": "POST http://[::1]:8080/up HTTP/1.1\r\nHost: [::1]:8080\r\n" + AUTH +
    "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
    "5\r\nhello\r\n6;name=val\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n",
    "http10_keepalive": "GET http://10.0.0.1/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "connect": "CONNECT 172.24.3.7:443 HTTP/1.1\r\nHost: 172.24.3.7:443\r\n\r\n",
    "options_star": "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "preface": "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "expect_pragma": "\r\n\r\nPUT http://op:pw@172.24.3.7/a%20b?q HTTP/1.1\nHost: h\n"
    "Expect: 100-continue\nPragma: no-cache\nContent-Length: 3\nContent-Length: 3\n\nabc",
    "both_framings": "POST http://1.2.3.4/ HTTP/1.1\r\nHost: 1.2.3.4\r\nContent-Length: 4\r\n"
    "Transfer-Encoding: chunked\r\nConnection: close, TE\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"
    "GET / HTTP/1.1\r\n",
}
for name, text in HEADS.items():
    write("request_head", name, text)
    write("request_body", name, text)
write("request_body", "chunked_lf_only", "POST http://1.2.3.4/ HTTP/1.1\nHost: a\n"
      "Transfer-Encoding: chunked\n\n3\nabc\n00A ; x=\"y\"\n0123456789\n0\nT: 1\nU: 2\n\nNEXT")

RESPONSES = {
    "ok_length": "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n"
    "Server: switch\r\n\r\nhello world\n",
    "redirect": "HTTP/1.1 302 Found\r\nLocation: http://172.24.3.7/login\r\nSet-Cookie: a=1\r\n"
    "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
    "chunked_gzip": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
    "Vary: Accept-Encoding\r\n\r\n",
    "continue": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    "http10_fold": "HTTP/1.0 200\nX-Long: first\n  second\n\tthird\nContent-Length: 5\n"
    "Content-Length: 5\n\nabcde",
    "no_reason": "HTTP/1.1 404 \r\nConnection: close\r\n\r\n",
}
for name, text in RESPONSES.items():
    write("response_head", name, text)

CHUNKED = {
    "simple": "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
    "ext_trailer": "1a;name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0;last\r\nX-Sum: 26\r\n"
    "X-More: a\r\n\r\nHTTP/1.1 200 OK\r\n",
    "lf_only": "3\nabc\nA \t;x\n0123456789\n0\n\n",
    "upper_zeros": "0000F\r\n0123456789abcde\r\n00\r\n\r\n",
    "truncated": "10\r\nonly a few",
}
for name, text in CHUNKED.items():
    write("response_chunked", name, text)
    write("chunked_diff", "raw_" + name, "\x00" + text)
rng = random.Random(1)
for i, seed in enumerate([b"\x01" + bytes(rng.randrange(256) for _ in range(64)) for _ in range(3)] +
                         [b"\x01" + bytes(range(256))]):
    write("chunked_diff", "recipe_%d" % i, seed)

PAGE = (b"<html><head><title>switch</title></head><body>" + b"port status " * 40 +
        b"</body></html>\n")
write("gzip", "page", gzip.compress(PAGE, mtime=0))
write("gzip", "two_members", gzip.compress(b"first\n", mtime=0) + gzip.compress(b"second\n", mtime=0))
write("gzip", "empty", gzip.compress(b"", mtime=0))
write("gzip", "bomb", gzip.compress(b"\0" * (2 << 20), compresslevel=9, mtime=0))
# FEXTRA, FNAME, FCOMMENT and FHCRC in the member header.
body = gzip.compress(b"named\n", mtime=0)
hdr = b"\x1f\x8b\x08" + bytes([0x04 | 0x08 | 0x10]) + b"\0\0\0\0\0\x03" + \
    b"\x04\x00ab12" + b"name.txt\0" + b"a comment\0"
write("gzip", "header_fields", hdr + body[10:])
write("gzip", "truncated", gzip.compress(PAGE, mtime=0)[:40])

URLS = ["http://172.24.3.7/status?x=1", "http://op:p%40ss@[::1]:8080/a%20b?q=%41#frag",
        "/relative/path?query", "*", "mailto:op@example", "172.24.3.7:443", "//host/path",
        "http://h:/", "HTTP://[fe80::1%25eth0]:80/x", "http://10.0.0.1?", "http://a/b;p?q"]
for i, u in enumerate(URLS):
    write("url", "u%d" % i, u)

IPS = ["172.24.3.7", "::1", "::ffff:10.1.2.3", "2001:db8::/32", "172.24.0.0/14", "10.0.0.0/8",
       "1.2.3.4/32", "fe80::1:2:3:4:5", "::ffff:0:0/96", "0.0.0.0/0", "::/0",
       "2001:db8:0:0:1:0:0:1/128", "1:2:3:4:5:6:1.2.3.4"]
for i, t in enumerate(IPS):
    write("ip", "ip%d" % i, t)

AUTHS = ["op\0secret\0Basic b3A6c2VjcmV0", "op\0secret\0Basic b3A6c2Vj\r\ncmV0",
         "user\0p:w\0Basic dXNlcjpwOnc=", "\0\0Basic Og==", "op\0x\0Bearer abc",
         "a\0b\0Basic YTpi\r\n"]
for i, t in enumerate(AUTHS):
    write("auth", "a%d" % i, t)

DURS = ["10s", "1m30s", "500ms", "1.5h", "-250ms", "0", "1\u00b5s", "2\u03bcs",
        "9223372036854775807ns", "+.5m", "1h2m3.004005006s"]
for i, t in enumerate(DURS):
    write("duration", "d%d" % i, t.encode("utf-8"))

FLAGS = [
    "KELP_PROXY_LISTEN=:8443\0KELP_PROXY_TIMEOUT=5s\0\0-listen\0127.0.0.1:8443\0-timeout=1m",
    "\0--user=op\0-pass\0pw\0-allow-cidr=10.0.0.0/8\0--\0-ignored",
    "KELP_PROXY_TIMEOUT=ten\0\0-listen=:1",
    "\0-h",
    "\0-timeout\0bad",
    "KELP_PROXY_USER=\0KELP_PROXY_UPSTREAM_PORT=8080\0\0-upstream-bind=::1\0-nosuch",
]
for i, t in enumerate(FLAGS):
    write("flags", "f%d" % i, t)


def pem_seeds():
    with tempfile.TemporaryDirectory() as d:
        def run(*args):
            subprocess.run(args, cwd=d, check=True, capture_output=True)

        def read(name):
            with open(os.path.join(d, name), "rb") as f:
                return f.read()

        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", "ec.key", "-out", "ec.crt")
        run("openssl", "ec", "-in", "ec.key", "-out", "ec_sec1.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-days", "2",
            "-subj", "/CN=r", "-keyout", "rsa.key", "-out", "rsa.crt")
        run("openssl", "rsa", "-in", "rsa.key", "-traditional", "-out", "rsa_pkcs1.key")
        run("openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "2",
            "-subj", "/CN=e", "-keyout", "ed.key", "-out", "ed.crt")
        write("pem", "ec_pkcs8", read("ec.crt") + b"\0" + read("ec.key"))
        write("pem", "ec_sec1", read("ec.crt") + b"\0" + read("ec_sec1.key"))
        write("pem", "rsa_pkcs1", read("rsa.crt") + b"\0" + read("rsa_pkcs1.key"))
        write("pem", "ed25519_combined", read("ed.crt") + read("ed.key"))
        write("pem", "chain_mismatch", read("ec.crt") + read("rsa.crt") + b"\0" + read("rsa.key"))
        write("pem", "headers", b"junk\n-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n"
              b"-----END X-----\n-----BEGIN Y-----\n!!\n-----END Y-----\n")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack(fields):
    # Literal fields without indexing and with new names, no Huffman coding.
    out = b""
    for name, value in fields:
        out += b"\0" + hpack_int(len(name), 7) + name.encode() + \
            hpack_int(len(value), 7) + value.encode()
    return out


SETTINGS = frame(4, 0, 0)
SETTINGS_ACK = frame(4, 1, 0)
AUTHF = ("proxy-authorization", "Basic b3A6c2VjcmV0")


def h2_seeds():
    get = hpack([(":method", "GET"), (":scheme", "https"), (":path", "http://172.24.3.7/status"),
                 (":authority", "172.24.3.7"), AUTHF, ("x-echo", "hi")])
    write("h2", "get_absolute", SETTINGS + SETTINGS_ACK + frame(1, 5, 1, get))
    browser = hpack([(":method", "GET"), (":scheme", "http"), (":authority", "172.24.3.7:80"),
                     (":path", "/big/page?x"), ("user-agent", "browser"), ("accept", "*/*")])
    write("h2", "browser_big", SETTINGS + frame(1, 5, 1, browser) + frame(8, 0, 0, b"\0\x01\0\0"))
    post = hpack([(":method", "POST"), (":scheme", "https"), (":path", "http://[::1]/up"),
                  (":authority", "[::1]"), ("content-length", "10"), AUTHF])
    write("h2", "post_body", SETTINGS + frame(1, 4, 1, post) + frame(0, 0, 1, b"hello") +
          frame(0, 1, 1, b"world"))
    trailers = hpack([("x-sum", "5")])
    put = hpack([(":method", "PUT"), (":scheme", "http"), (":authority", "1.2.3.4"),
                 (":path", "/t"), ("x-status", "201"), ("te", "trailers")])
    write("h2", "put_trailers", SETTINGS + frame(1, 4, 3, put) + frame(0, 0, 3, b"abcde") +
          frame(1, 5, 3, trailers) + frame(6, 0, 0, b"pingpong"))
    head = hpack([(":method", "HEAD"), (":scheme", "https"), (":path", "/status"),
                  (":authority", "x")])
    cont = hpack([("x-a", "1"), ("x-b", "2")])
    write("h2", "continuation_reset", SETTINGS + frame(1, 0, 5, head) + frame(9, 4, 5, cont) +
          frame(3, 0, 5, b"\0\0\0\x08") + frame(2, 0, 7, b"\0\0\0\x01\x10"))
    delete = hpack([(":method", "DELETE"), (":scheme", "https"),
                    (":path", "http://172.24.3.7/x"), ("expect", "100-continue")])
    write("h2", "delete_goaway", SETTINGS + frame(1, 4, 1, delete) + frame(0, 0, 1, b"x" * 100) +
          frame(7, 0, 0, b"\0\0\0\x01\0\0\0\0"))
    # A space in :path must not reach the destination's request line unencoded.
    spaced = hpack([(":method", "GET"), (":scheme", "http"), (":authority", "172.24.3.7"),
                    (":path", "/a b?c d"), AUTHF])
    write("h2", "path_space", SETTINGS + frame(1, 5, 1, spaced))
    # A status the handler may not write: the stream is reset as a handler fault.
    bad = hpack([(":method", "GET"), (":scheme", "http"), (":authority", "172.24.3.7"),
                 (":path", "/s"), ("x-status", "099"), AUTHF])
    write("h2", "bad_status", SETTINGS + frame(1, 5, 1, bad) + frame(1, 5, 3, get))
    write("h2", "settings_values", frame(4, 0, 0, struct.pack(">HI", 4, 65535 * 4) +
          struct.pack(">HI", 5, 32768) + struct.pack(">HI", 1, 0)) + frame(1, 5, 1, get))


pem_seeds()
h2_seeds()
print("seeds written to", CORPUS, file=sys.stderr)
