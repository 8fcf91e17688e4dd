"""A scripted DNS server on UDP port 53 of the namespace's loopback: for each name it answers
with an address, says the name does not exist, or never answers. It records every query."""

import socket
import struct
import threading
import time
from typing import Dict, List, Optional, Tuple

TYPE_A = 1
TYPE_AAAA = 28
NXDOMAIN = 3
SILENT = "silent"  # a name whose queries get no answer
NONEXISTENT = "nxdomain"


def _qname(msg: bytes, at: int) -> Tuple[str, int]:
    labels = []
    while msg[at]:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels).lower(), at + 1


class DnsServer:
    """names maps a lower-case name to an IPv4 address text, NONEXISTENT or SILENT; any other
    name does not exist. queries holds (name, type, time.monotonic()) per query."""

    def __init__(self, names: Dict[str, str], address: str = "127.0.0.1", port: int = 53):
        self.names = dict(names)
        self.queries: List[Tuple[str, int, float]] = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((address, port))
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                msg, peer = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self._answer(msg)
            if reply is not None:
                self._sock.sendto(reply, peer)

    def _answer(self, msg: bytes) -> Optional[bytes]:
        if len(msg) < 12:
            return None
        qid, _flags, qdcount = struct.unpack("!HHH", msg[:6])
        if qdcount != 1:
            return None
        name, at = _qname(msg, 12)
        qtype, qclass = struct.unpack("!HH", msg[at:at + 4])
        question = msg[12:at + 4]
        with self._lock:
            self.queries.append((name, qtype, time.monotonic()))
        what = self.names.get(name, NONEXISTENT)
        if what == SILENT:
            return None
        rcode, answers = 0, b""
        if what == NONEXISTENT:
            rcode = NXDOMAIN
        elif qtype == TYPE_A:
            answers = (b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, qclass, 60, 4) +
                       socket.inet_aton(what))
        # Flags: a reply, recursion desired and available, the rcode.
        head = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
        return head + question + answers

    def asked(self, name: str) -> List[Tuple[str, int, float]]:
        with self._lock:
            return [q for q in self.queries if q[0] == name]

    def close(self) -> None:
        self._stop.set()
        self._sock.close()
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
