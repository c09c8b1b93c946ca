"""Which engine serves: io_uring wherever the kernel lets this process set up a ring, epoll where it is
refused (a seccomp filter, as container runtimes install, or kernel.io_uring_disabled), with the same answers
and log lines either way. A server that falls back where it should not is caught here."""

import ctypes
import os
import unittest

from harness import Conn, Server, ServerTest, binaryPath, launcher, request, seccompDeny

kIoUringSetup = 425  # the system call's number on x86-64


def kernelOffersIoUring():
    """Whether this process may set up a ring; the server, started the same way, may too."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    fd = libc.syscall(kIoUringSetup, 4, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


def ringDescriptors(pid):
    """How many io_uring instances the process holds open."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}") == "anon_inode:[io_uring]"
        except OSError:
            pass  # closed meanwhile
    return count


class EngineInUse(ServerTest):
    def test_io_uring_where_offered_epoll_otherwise(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        rings = ringDescriptors(self.server.proc.pid)
        if launcher() or not kernelOffersIoUring():
            self.assertEqual(rings, 0, "io_uring is refused, yet the server holds a ring")
        else:
            self.assertGreaterEqual(rings, 1, "the server fell back to epoll where io_uring is offered")


class RefusedIoUring(unittest.TestCase):
    """io_uring_setup refused with each error a kernel or a filter gives: the server serves on epoll, says
    nothing about it, and stops as usual."""

    def test_refused_setup_serves_on_epoll(self):
        tool = seccompDeny()
        binary = binaryPath("TARNWELL_BIN", "tarnwell")
        for errno in ("EPERM", "ENOSYS", "ENOMEM", "EINVAL"):
            with self.subTest(errno):
                server = Server(tool, ["--errno", errno, "io_uring_setup", "--", binary])
                self.addCleanup(server.kill)
                server.start()
                conn = Conn()
                try:
                    conn.send(request("GET", "/"))
                    self.assertEqual(conn.readResponse().status, 200)
                finally:
                    conn.close()
                self.assertEqual(ringDescriptors(server.proc.pid), 0)
                self.assertEqual(server.stop(), 0, server.stderrText())
                self.assertEqual(server.messages(), ["Starting Server", "Shutting down"])
