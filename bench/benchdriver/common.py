"""Constants and the error type shared by the benchmark driver's modules."""

import argparse
import datetime
import hashlib
import resource
import json
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
BUILD = os.path.join(HERE, "build")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import launcher  # noqa: E402  (the shared way to start a server)
RESULTS = os.path.join(HERE, "results")
PORT = 8080
CLK_TCK = os.sysconf("SC_CLK_TCK")
CONNS = 64              # keep-alive, pipelined and churn connections
PIPELINE_DEPTH = 16     # requests per write in the pipelined scenario
AB_CONNS = 32           # ab's concurrency in the HTTP/1.0 scenario
MANY_CONNS = 10000      # manyconns and memory
MEMORY_HOLD_S = 4       # memory: how long the 10,000 connections are held
BALANCE_CONNS = (2, 8, 64)  # balance: keep-alive connections of its three runs
SCENARIOS = ["keepalive-1core", "keepalive-1core-uc", "pipelined-1core", "pipelined-1core-uc",
             "churn-1core", "http10", "manyconns", "memory", "startup", "instructions", "balance", "wrk"]
# Earlier names of the scenarios, still accepted by --only/--skip and read from older JSON files.
ALIASES = {"keepalive": "keepalive-1core", "pipelined": "pipelined-1core", "churn": "churn-1core",
           "keepalive-uc": "keepalive-1core-uc", "pipelined-uc": "pipelined-1core-uc"}
# Built by run.sh from the shared harness at run time (by path, never copied into the repo).
SHARED_TOOLS = {"limit": "limit", "uring_limit": "uring_limit", "load_uring": "load_uring"}


class BenchError(Exception):
    """A run that could not be carried out; its record is void with this reason."""
