"""The program as a process: what it logs and how it exits when the port is taken, that both program names
serve alike, that arguments change nothing, and that a real client and IPv6 loopback are served."""

import socket
import subprocess
import unittest

from harness import Conn, Server, ServerTest, binaryPath, kPort, request


class PortInUse(unittest.TestCase):
    def test_port_taken_is_fatal(self):
        for envName, programName in (("TARNWELL_BIN", "tarnwell"), ("TARNWELL_SCALE_BIN", "tarnwell-scale")):
            with self.subTest(programName):
                holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.addCleanup(holder.close)
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("0.0.0.0", kPort))
                holder.listen(1)
                server = Server(binaryPath(envName, programName))
                self.addCleanup(server.kill)
                server.start(waitReady=False)
                status = server.waitExit()
                messages = server.messages()
                self.assertEqual(status, 1, server.stderrText())
                self.assertEqual(len(messages), 2, messages)
                self.assertEqual(messages[0], "Starting Server")
                self.assertIn("address already in use", messages[1].lower())
                self.assertIn("8080", messages[1])
                self.assertEqual(server.stdoutBytes(), b"")
                holder.close()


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
