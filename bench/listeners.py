#!/usr/bin/env python3
"""Holds COUNT listening TCP sockets on 127.0.0.1 for the port probe benchmark.

    listeners.py COUNT READY_FILE

Writes READY_FILE once all sockets listen, then waits for a signal. Meant for a private network namespace only.
"""
import resource
import signal
import socket
import sys


def main():
    count = int(sys.argv[1])
    ready = sys.argv[2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        held.append(s)
    with open(ready, "w") as out:
        out.write("%d\n" % len(held))
    signal.pause()


if __name__ == "__main__":
    main()
