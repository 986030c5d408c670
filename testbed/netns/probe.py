#!/usr/bin/env python3
"""Probes for the end-to-end runs (demo and tests). Never shipped.

  probe.py leak V4 V6 [--device DEV]...
      Sends one probe of each kind to each address, without waiting for an
      answer: TCP connect to 7001, a UDP datagram to 7002, an ICMP echo
      request, a DNS query over UDP and over TCP to 53; once per --device,
      with the sockets bound to that link (a path outside the tunnel), or by
      the routes for "-" (the default). Refusals by the local firewall are
      expected and ignored. Prints what it sent.
  probe.py ping ADDR [--count N] [--size BYTES]
      ICMP echo requests (of BYTES payload bytes), one per second at most;
      prints each reply and exits 0 when at least one came back.
"""

import argparse
import ipaddress
import os
import select
import socket
import struct
import sys
import time

TCP_PORT = 7001
UDP_PORT = 7002


def family_of(address):
    return socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET


def bind_device(sock, device):
    if device:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def echo_request(family, ident, sequence, size=None):
    kind = 128 if family == socket.AF_INET6 else 8
    payload = b"veraro-probe" if size is None else bytes(size)
    header = struct.pack("!BBHHH", kind, 0, 0, ident, sequence)
    if family == socket.AF_INET6:
        return header + payload  # the kernel fills in the ICMPv6 checksum
    return struct.pack("!BBHHH", kind, 0, checksum(header + payload), ident, sequence) + payload


def icmp_socket(family, device):
    proto = socket.IPPROTO_ICMPV6 if family == socket.AF_INET6 else socket.IPPROTO_ICMP
    sock = socket.socket(family, socket.SOCK_RAW, proto)
    bind_device(sock, device)
    return sock


def dns_query():
    # A query for "probe.test." of type A, id 0x7e57.
    question = b"\x05probe\x04test\x00" + struct.pack("!HH", 1, 1)
    return struct.pack("!HHHHHH", 0x7E57, 0x0100, 1, 0, 0, 0) + question


def attempt(what, action):
    try:
        action()
        return what
    except OSError as error:
        return "%s (%s)" % (what, error.strerror or error)


def tcp_connect(address, port, device, payload=b""):
    sock = socket.socket(family_of(address), socket.SOCK_STREAM)
    try:
        bind_device(sock, device)
        sock.setblocking(False)
        try:
            sock.connect((address, port))
        except BlockingIOError:
            pass
        # Long enough for the SYN to leave; an answer is not awaited.
        select.select([], [sock], [], 0.05)
        if payload:
            try:
                sock.send(struct.pack("!H", len(payload)) + payload)
            except OSError:
                pass
    finally:
        sock.close()


def udp_send(address, port, device, payload):
    sock = socket.socket(family_of(address), socket.SOCK_DGRAM)
    try:
        bind_device(sock, device)
        sock.sendto(payload, (address, port))
    finally:
        sock.close()


def icmp_send(address, device):
    family = family_of(address)
    sock = icmp_socket(family, device)
    try:
        sock.sendto(echo_request(family, os.getpid() & 0xFFFF, 1), (address, 0))
    finally:
        sock.close()


def leak(args):
    for device in args.device or ["-"]:
        leak_by(args, None if device == "-" else device)
    return 0


def leak_by(args, dev):
    sent = []
    for address in (args.v4, args.v6):
        sent.append(attempt("tcp %s:%d" % (address, TCP_PORT),
                            lambda: tcp_connect(address, TCP_PORT, dev)))
        sent.append(attempt("udp %s:%d" % (address, UDP_PORT),
                            lambda: udp_send(address, UDP_PORT, dev, b"veraro-probe")))
        sent.append(attempt("icmp %s" % address, lambda: icmp_send(address, dev)))
        sent.append(attempt("dns/udp %s" % address,
                            lambda: udp_send(address, 53, dev, dns_query())))
        sent.append(attempt("dns/tcp %s" % address,
                            lambda: tcp_connect(address, 53, dev, dns_query())))
    print("sent%s: %s" % (" via " + dev if dev else "", ", ".join(sent)))


def ping(args):
    family = family_of(args.address)
    sock = icmp_socket(family, None)
    ident = os.getpid() & 0xFFFF
    replies = 0
    for sequence in range(1, args.count + 1):
        started = time.monotonic()
        try:
            sock.sendto(echo_request(family, ident, sequence, args.size), (args.address, 0))
        except OSError as error:
            print("ping %s: %s" % (args.address, error.strerror))
            time.sleep(1)
            continue
        deadline = started + 1.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                print("ping %s seq=%d: no reply" % (args.address, sequence))
                break
            data, _ = sock.recvfrom(65535)
            icmp = data if family == socket.AF_INET6 else data[(data[0] & 0x0F) * 4:]
            kind, _, _, got_ident, got_sequence = struct.unpack("!BBHHH", icmp[:8])
            if kind in (0, 129) and got_ident == ident and got_sequence == sequence:
                replies += 1
                print("reply from %s seq=%d time=%.1f ms" %
                      (args.address, sequence, (time.monotonic() - started) * 1000))
                time.sleep(max(0.0, deadline - time.monotonic()) if sequence < args.count else 0)
                break
    return 0 if replies else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    leak_parser = commands.add_parser("leak")
    leak_parser.add_argument("v4")
    leak_parser.add_argument("v6")
    leak_parser.add_argument("--device", action="append")
    ping_parser = commands.add_parser("ping")
    ping_parser.add_argument("address")
    ping_parser.add_argument("--count", type=int, default=3)
    ping_parser.add_argument("--size", type=int, help="payload bytes of each echo request")
    args = parser.parse_args()
    return leak(args) if args.command == "leak" else ping(args)


if __name__ == "__main__":
    sys.exit(main())
