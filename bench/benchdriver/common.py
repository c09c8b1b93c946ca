"""Constants, the error type and the shared test-support modules of the benchmark driver."""

import os
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
REPO = os.path.dirname(HERE)
BUILD = os.path.join(HERE, "build")
RESULTS = os.path.join(HERE, "results")
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import launcher  # noqa: E402,F401  (the shared way to start a server)
import procfs  # noqa: E402,F401  (the shared /proc readers)

PORT = 8080
CLK_TCK = procfs.CLK_TCK
CONNS = 64              # keep-alive, pipelined and churn connections (per load process)
PIPELINE_DEPTH = 16     # requests per write in the pipelined scenarios
AB_CONNS = 32           # ab's concurrency in the HTTP/1.0 scenario
MANY_CONNS = 10000      # manyconns and memory (split between the load processes on several cores)
MEMORY_HOLD_S = 4       # memory: how long the 10,000 connections are held
BALANCE_CONNS = (2, 8, 64)  # balance: keep-alive connections of its three runs
MULTI_CORES = (2, 4)    # server CPUs of the multi-core scenarios (KIND-Ncore)
# Built by run.sh from the shared harness at run time (by path, never copied into the repo).
SHARED_TOOLS = ("limit", "uring_limit", "load_uring")
# Built by run.sh from tests/tools/seccomp_deny.c: runs a program with io_uring_setup refused.
SECCOMP_DENY = os.path.join(BUILD, "seccomp-deny")


class BenchError(Exception):
    """A run that could not be carried out; its record is void with this reason."""
