#!/usr/bin/env python3
"""The two sides of bench/trickle.sh.

trickle PORT CONNECTIONS ADDRESSES SECONDS INTERVAL: keeps CONNECTIONS connections open from the
loopback addresses 127.0.0.2 on (ADDRESSES of them, in turn), each sending the start of a request and
then one byte every INTERVAL seconds; a connection the server ends is replaced by a fresh one. Prints
at the end the connections opened and cut, and the shortest and longest time a cut one had been open
(the service's deadline for a request, within a round).

probe PORT SECONDS RATE: from 127.0.0.1 sends GET /Lists RATE times a second for SECONDS and prints
one line a probe: the milliseconds until the whole answer had arrived and its status code (000 when
none came within 10 s).
"""
import selectors
import socket
import sys
import time

REQUEST_START = b"GET /Lists HTTP/1.1\r\nHost: kelvora\r\nX-Trickle: "


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    s.send(REQUEST_START)
    return s


def trickle(port, connections, addresses, seconds, interval):
    sources = ["127.0.0.%d" % (2 + i) for i in range(addresses)]
    selector = selectors.DefaultSelector()
    opened = cut = 0
    since = {}
    ages = []

    def open_one(slot):
        nonlocal opened
        s = connect(port, sources[slot % addresses])
        selector.register(s, selectors.EVENT_READ, slot)
        since[slot] = time.monotonic()
        opened += 1

    for slot in range(connections):
        open_one(slot)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(interval)
        # Whatever the server sent ends the request: a refusal, or the close at its deadline.
        ended = []
        for key, _ in selector.select(0):
            ended.append(key)
        for key in ended:
            selector.unregister(key.fileobj)
            key.fileobj.close()
            ages.append(time.monotonic() - since[key.data])
            cut += 1
            open_one(key.data)
        for key in list(selector.get_map().values()):
            try:
                key.fileobj.send(b"x")
            except OSError:
                pass
    span = "open %.1f to %.1f s when cut" % (min(ages), max(ages)) if ages else "none cut"
    print("opened %d, cut %d, %s" % (opened, cut, span), flush=True)


def probe(port, seconds, rate):
    end = time.monotonic() + seconds
    next_start = time.monotonic()
    while next_start < end:
        time.sleep(max(0.0, next_start - time.monotonic()))
        next_start += 1.0 / rate
        started = time.monotonic()
        code = "000"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.1", 0)) as s:
                s.sendall(b"GET /Lists HTTP/1.1\r\nHost: kelvora\r\n\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            code = answer[9:12].decode("ascii", "replace") or "000"
        except OSError:
            pass
        print("%.3f %s" % ((time.monotonic() - started) * 1000, code), flush=True)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "trickle":
        trickle(int(args[0]), int(args[1]), int(args[2]), float(args[3]), float(args[4]))
    elif mode == "probe":
        probe(int(args[0]), float(args[1]), float(args[2]))
    else:
        sys.exit("usage: trickle.py trickle|probe ...")
