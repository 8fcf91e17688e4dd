"""A backend that reads each request body to its end, drops it and answers with its size.

Usage: python3 discard_backend.py ADDRESS PORT

Used for the large-upload figure, where the reply must not come before the whole body has
arrived. Handles Content-Length and chunked bodies; one thread per connection.
"""

import socket
import sys
import threading

BUF = 1 << 20


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.view = memoryview(bytearray(BUF))

    def fill(self) -> bool:
        n = self.sock.recv_into(self.view)
        if n == 0:
            return False
        self.buf += self.view[:n]
        return True

    def line(self) -> bytes:
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return out
            if not self.fill():
                raise EOFError

    def skip(self, n: int) -> None:
        take = min(n, len(self.buf))
        del self.buf[:take]
        n -= take
        while n > 0:
            got = self.sock.recv_into(self.view, min(n, BUF))
            if got == 0:
                raise EOFError
            n -= got


def serve(sock):
    c = Conn(sock)
    try:
        while True:
            head = []
            while True:
                line = c.line()
                if not line:
                    break
                head.append(line)
            if not head:
                continue
            fields = {}
            for h in head[1:]:
                k, _, v = h.partition(b":")
                fields[k.strip().lower()] = v.strip()
            size = 0
            if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
                while True:
                    n = int(c.line().split(b";")[0], 16)
                    if n == 0:
                        while c.line():
                            pass
                        break
                    c.skip(n)
                    c.line()
                    size += n
            else:
                size = int(fields.get(b"content-length", b"0"))
                c.skip(size)
            body = b"received %d" % size
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except (EOFError, OSError, ValueError):
        pass
    finally:
        sock.close()


def main():
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((sys.argv[1], int(sys.argv[2])))
    lsock.listen(1024)
    print("ready", flush=True)
    while True:
        s, _ = lsock.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
