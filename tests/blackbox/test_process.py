"""The program as a process: what it logs and how it exits when the port is taken or another server serves
on it, that both program names serve alike, that arguments change nothing, and that a real client and IPv6 loopback are served."""

import socket
import subprocess
import unittest

from harness import Conn, Server, ServerTest, binaryPath, kPort, request


def assertFailsToListen(test, server):
    """`server` logged its start and the port in use, and exited 1 having written nothing else."""
    status = server.waitExit()
    messages = server.messages()
    test.assertEqual(status, 1, server.stderrText())
    test.assertEqual(len(messages), 2, messages)
    test.assertEqual(messages[0], "Starting Server")
    test.assertIn("address already in use", messages[1].lower())
    test.assertIn("8080", messages[1])
    test.assertEqual(server.stdoutBytes(), b"")


def holdPort(family, reusePort):
    """A listening socket on port 8080 as another program would hold it: alone, or open to an
    SO_REUSEPORT group as a server with a socket per thread opens it."""
    holder = socket.socket(family, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reusePort:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", kPort))
    holder.listen(1)
    return holder


class PortInUse(unittest.TestCase):
    def test_port_taken_is_fatal(self):
        holders = ((socket.AF_INET, False), (socket.AF_INET, True), (socket.AF_INET6, True))
        for envName, programName in (("TARNWELL_BIN", "tarnwell"), ("TARNWELL_SCALE_BIN", "tarnwell-scale")):
            for family, reusePort in holders:
                if family == socket.AF_INET6 and not socket.has_ipv6:
                    continue
                with self.subTest(programName, family=family.name, reusePort=reusePort):
                    holder = holdPort(family, reusePort)
                    self.addCleanup(holder.close)
                    server = Server(binaryPath(envName, programName))
                    self.addCleanup(server.kill)
                    server.start(waitReady=False)
                    assertFailsToListen(self, server)
                    holder.close()


class SecondServer(ServerTest):
    def test_second_server_fails_and_the_first_keeps_every_connection(self):
        for envName, programName in (("TARNWELL_BIN", "tarnwell"), ("TARNWELL_SCALE_BIN", "tarnwell-scale")):
            with self.subTest(programName):
                second = Server(binaryPath(envName, programName))
                self.addCleanup(second.kill)
                second.start(waitReady=False)
                assertFailsToListen(self, second)
        # Had the second joined the first's sockets, some of these would have reached it, and been
        # reset when it exited; every one reaches the first and is answered.
        for _ in range(64):
            conn = Conn()
            conn.send(request("GET", "/", "Connection: close"))
            self.assertOk(conn.readResponse(), connection="close")
            conn.close()

class ScaleProgram(ServerTest):
    binaryEnv = "TARNWELL_SCALE_BIN"
    programName = "tarnwell-scale"

    def test_serves_like_the_main_program(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        self.assertOpen(conn)


class ArgumentsIgnored(ServerTest):
    serverArgs = ("--port", "9090", "-h", "extra")

    def test_still_serves_on_8080(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())


class RealClients(ServerTest):
    def curl(self, *args):
        result = subprocess.run(["/usr/bin/curl", "-sS", "--max-time", "5", *args], capture_output=True,
                                timeout=15)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode("latin-1")

    def test_curl_gets_200(self):
        out = self.curl("-i", "http://127.0.0.1:8080/")
        head, _, body = out.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK", out)
        self.assertIn("Content-Length: 0", lines[1:], out)
        self.assertEqual(body, "")

    def test_curl_reuses_connection_and_follows_redirect(self):
        out = self.curl("-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                        "http://127.0.0.1:8080/", "http://127.0.0.1:8080/x")
        self.assertEqual(out, "200 1\n200 0\n")
        out = self.curl("--path-as-is", "-L", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                        "http://127.0.0.1:8080/a//b/../c")
        self.assertEqual(out, "200 http://127.0.0.1:8080/a/c")

    def test_ipv6_loopback(self):
        try:
            check = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            check.bind(("::1", 0))
            check.close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        conn = Conn(host="::1", family=socket.AF_INET6)
        self.conns.append(conn)
        conn.send(request("GET", "/", host="[::1]:8080"))
        self.assertOk(conn.readResponse())
        self.assertOpen(conn)


if __name__ == "__main__":
    unittest.main()
