#!/usr/bin/env python3
"""Black-box smoke of a server command: starts it, checks a 200, a 301 with its Location, a 431, a 400 with its
reason, then stops it with SIGTERM and checks the two log lines and exit status 0. Used for builds that cannot run
the whole black-box suite, such as the arm64 binary under user-mode emulation:

    scripts/wire-smoke.py qemu-aarch64-static build-arm64/tarnwell

It enters a private network namespace by itself (it needs port 8080 on loopback) and starts the server
through the shared launcher (tests/support/launcher.py), the command's first words as the prefix. Every wait is bounded and
generous, so an emulated server that is slow still passes; one that answers wrongly fails. Prints one line per
check and ends with "N passed, N failed"."""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import launcher  # noqa: E402

kStartTimeout = 30.0  # emulation makes start-up slower; this bounds it
kReadTimeout = 15.0
kStopTimeout = 20.0
kHeaderLimit = 1_048_576 + 4_096


def connect():
    deadline = time.monotonic() + kStartTimeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", 8080), timeout=kReadTimeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def exchange(raw):
    """Sends raw bytes on a new connection and returns (status line, headers, body) of the first answer."""
    with connect() as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and stop reading before the whole request is sent
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return lines[0], headers, rest[:length]


def main(command):
    results = []

    def check(name, ok, detail):
        results.append(ok)
        print("%s: %s: %s" % ("PASS" if ok else "FAIL", name, detail), flush=True)

    server = launcher.Server(command[-1:], prefix=command[:-1], probe="connect", startTimeout=kStartTimeout)
    try:
        server.start()
        status, headers, body = exchange(b"GET /anything HTTP/1.1\r\nHost: a\r\n\r\n")
        check("200", status == "HTTP/1.1 200 OK" and headers.get("content-length") == "0" and "date" in headers
              and body == b"", "%s, Content-Length %s" % (status, headers.get("content-length")))

        status, headers, body = exchange(b"GET /a//b/../c?x=1 HTTP/1.1\r\nHost: a\r\n\r\n")
        check("301", status == "HTTP/1.1 301 Moved Permanently" and headers.get("location") == "/a/c?x=1",
              "%s, Location %s" % (status, headers.get("location")))

        big = b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * kHeaderLimit + b"\r\n\r\n"
        status, headers, body = exchange(big)
        check("431", status == "HTTP/1.1 431 Request Header Fields Too Large"
              and headers.get("connection") == "close", "%s, Connection %s" % (status, headers.get("connection")))

        status, headers, body = exchange(b"GET / HTTP/1.1\r\n\r\n")
        check("400", status == "HTTP/1.1 400 Bad Request: missing required Host header"
              and body == b"400 Bad Request: missing required Host header", "%s, body %r" % (status, body))
    except OSError as e:
        check("exchange", False, "%s: %s" % (type(e).__name__, e))
    except AssertionError as e:
        check("start", False, str(e))
    finally:
        try:
            # A signal that beats the server's subscription would end it by the signal.
            code = server.stop(signal.SIGTERM, timeout=kStopTimeout, settle=0.2)
        except AssertionError:
            code = "killed after %.0f s" % kStopTimeout
        server.kill()
    lines = server.stderrText().splitlines()
    messages = server.messages()
    check("SIGTERM", code == 0 and messages == ["Starting Server", "Shutting down"] and len(lines) == 2,
          "exit %s, log %r" % (code, lines))
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if all(results) else 1


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    launcher.enterPrivateNetns()
    sys.exit(main(sys.argv[1:]))
