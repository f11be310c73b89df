#!/usr/bin/env python3
"""The soak's load and its watch: CONNECTIONS workers send mixed commands to the service (reads,
adds, edits, deletes, /Sync), one connection per request as IP-Symcon's library makes them, for
SECONDS seconds; every 10 s the service's resident memory, threads and open descriptors are
printed. Every answer must be one of the described ones. At the end the log must consist of
well-formed lines only, and memory, threads and descriptors must not have grown after the first
minute (the first half of a shorter run). Exit code 0 when all holds.

Usage: soak.py PORT PID LOGFILE SECONDS CONNECTIONS
"""
import collections
import random
import re
import socket
import sys
import threading
import time

port, pid, log_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
seconds, connections = float(sys.argv[4]), int(sys.argv[5])
HEAD = b"HTTP/1.1 200 Kelvora: 200 OK\r\n"
FRAME = b"Kelvora\r\n\r\n---\r\n"
ROW = re.compile(rb"^('(?:[^']|'')*';)*'(?:[^']|'')*'$")
STAMP = re.compile(rb"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d ->   ")

lock = threading.Lock()
counts = collections.Counter()
undescribed = []
known_tasks = []
stop = threading.Event()


def get(target):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: kelvora\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def payload_of(answer):
    """The payload of a described answer, or None."""
    if not answer.startswith(HEAD) or b"\r\n\r\n" not in answer:
        return None
    head, body = answer.split(b"\r\n\r\n", 1)
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    if not length or int(length.group(1)) != len(body) or not body.startswith(FRAME):
        return None
    return body[len(FRAME):]


def rows_ok(payload):
    return all(ROW.match(line) for line in payload.split(b"\r\n") if line)


def cloud_ok(payload):
    # One line: the cloud's status line or the described error text.
    lines = payload.split(b"\r\n")
    return len(lines) == 2 and lines[1] == b"" and lines[0] != b""


def worker(number):
    rnd = random.Random(number)
    serial = 0
    while not stop.is_set():
        roll = rnd.random()
        with lock:
            task = rnd.choice(known_tasks) if known_tasks else 101
        if roll < 0.25:
            kind, target = "read", "/Lists"
        elif roll < 0.50:
            kind, target = "read", rnd.choice(["/Tasks", "/Tasks?list=1", "/Tasks?completed=true", "/Tasks?id=%d" % task])
        elif roll < 0.65:
            serial += 1
            kind, target = "add", "/AddTask?list=%d&title=soak-%d-%d" % (rnd.choice([1, 2, 3]), number, serial)
        elif roll < 0.78:
            kind, target = "edit", "/EditTask?id=%d&title=edited-%d&starred=%s" % (task, number, rnd.choice(["true", "false"]))
        elif roll < 0.95:
            kind, target = "delete", "/DeleteTask?id=%d" % task
        else:
            kind, target = "sync", "/Sync"
        try:
            answer = get(target)
        except OSError as error:
            answer = ("no answer: %s" % error).encode()
        payload = payload_of(answer)
        good = payload is not None and (rows_ok(payload) if kind == "read" else cloud_ok(payload))
        with lock:
            counts[kind] += 1
            if not good:
                undescribed.append((target, answer[:300]))
            elif kind == "read" and target.startswith("/Tasks"):
                ids = [int(line.split(b"'")[1]) for line in payload.split(b"\r\n") if line]
                if target == "/Tasks":
                    known_tasks[:] = [i for i in ids if i > 103] or ids


def status(name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def sample():
    import os
    return status("VmRSS"), status("Threads"), len(os.listdir("/proc/%d/fd" % pid))


threads = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(connections)]
start = time.monotonic()
for t in threads:
    t.start()
samples = []
print("   time  RSS (KiB)  threads  descriptors  requests", flush=True)
while time.monotonic() - start < seconds:
    time.sleep(min(10, max(0.0, seconds - (time.monotonic() - start))))
    elapsed = time.monotonic() - start
    rss, nthreads, fds = sample()
    samples.append((elapsed, rss, nthreads, fds))
    with lock:
        total = sum(counts.values())
    print("%6.0fs %10d %8d %12d %9d" % (elapsed, rss, nthreads, fds, total), flush=True)
stop.set()
for t in threads:
    t.join(90)

failures = []
with lock:
    print("requests: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    if undescribed:
        failures.append("%d answers were not described ones, first: %r" % (len(undescribed), undescribed[0]))
with open(log_file, "rb") as f:
    lines = f.read().split(b"\r\n")
bad = [line for line in lines[:-1] if not STAMP.match(line)]
print("log: %d lines" % (len(lines) - 1))
if lines[-1] != b"" or bad:
    failures.append("malformed log lines, first: %r" % (bad[0] if bad else lines[-1]))

settle = min(60.0, seconds / 2)
early = [s for s in samples if s[0] <= settle + 1] or samples[:1]
late = [s for s in samples if s[0] > settle + 1]
if late:
    limits = {"RSS": (1, lambda v: v * 1.25 + 8192), "threads": (2, lambda v: v + 8), "descriptors": (3, lambda v: v + 16)}
    for name, (index, limit) in limits.items():
        ceiling = limit(max(s[index] for s in early))
        # The last third of the run decides, so a burst in the middle does not.
        tail = late[len(late) * 2 // 3:] or late
        peak = max(s[index] for s in tail)
        print("%s: first minute at most %d, at the end at most %d (limit %d)" % (name, max(s[index] for s in early), peak, ceiling))
        if peak > ceiling:
            failures.append("%s grew from %d to %d" % (name, max(s[index] for s in early), peak))
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
