#!/usr/bin/env python3
"""Clients for bench/front.sh.

  front_load.py hold PORT TRICKLE IDLE    trickling and idle keep-alive sockets until killed
  front_load.py time PORT PATH COUNT      COUNT fresh connections, one GET each; prints median and p99 ms

Tricklers send a request header one byte per second (and connect again when the
server closes them); idle clients are answered once and then keep the
connection open without a word. They come from 127.0.0.2 to 127.0.0.4, so a cap
per address does not close them for the one fresh client from 127.0.0.1.
"""
import asyncio
import resource
import socket
import statistics
import sys
import time

HEADER = b"GET /api/whoami HTTP/1.1\r\nHost: bench\r\nUser-Agent: trickle\r\nX-Pad: " + b"a" * 200 + b"\r\n\r\n"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def trickler(port, source):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.5)
            continue
        try:
            for i in range(len(HEADER) - 4):  # never completes the header
                writer.write(HEADER[i:i + 1])
                await writer.drain()
                await asyncio.sleep(1.0)
        except OSError:
            pass
        writer.close()


async def idler(port, source):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            writer.write(b"GET /api/whoami HTTP/1.1\r\nHost: bench\r\n\r\n")
            await writer.drain()
            await reader.read(65536)
            await reader.read(65536)  # returns when the server closes it
            writer.close()
        except OSError:
            await asyncio.sleep(0.5)


async def hold(port, trickle, idle):
    tasks = [asyncio.create_task(trickler(port, "127.0.0.2" if i % 2 else "127.0.0.3")) for i in range(trickle)]
    tasks += [asyncio.create_task(idler(port, "127.0.0.4")) for _ in range(idle)]
    await asyncio.gather(*tasks)


def one_request(port, path):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
    return (time.perf_counter() - started) * 1000


def time_requests(port, path, count):
    for _ in range(5):
        one_request(port, path)
    times = sorted(one_request(port, path) for _ in range(count))
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("%.2f %.2f" % (statistics.median(times), p99))


if __name__ == "__main__":
    raise_fd_limit()
    if sys.argv[1] == "hold":
        asyncio.run(hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    else:
        time_requests(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
