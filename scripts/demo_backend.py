"""A demo backend for scripts/demo.sh: answers every method on port 80 of one address, after a
fixed delay, with a short text that names the backend, the method and the body it received.

Usage: demo_backend.py ADDRESS NAME DELAY_SECONDS STYLE   (STYLE: json, text or html)
"""

import http.server
import json
import sys
import time

PORT = 80
CONTENT_TYPES = {"json": "application/json", "text": "text/plain", "html": "text/html"}


def decodeChunked(rfile) -> bytes:
    body = b""
    while True:
        size = int(rfile.readline().split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += rfile.read(size)
        rfile.readline()


def makeHandler(name: str, delay: float, style: str):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self) -> None:
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = decodeChunked(self.rfile)
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            time.sleep(delay)
            text = body.decode("utf-8", "replace")
            if style == "json":
                out = json.dumps({"backend": name, "method": self.command, "body": text})
            elif style == "html":
                out = f"<p>{name} saw {self.command} with {len(body)} body bytes</p>"
            else:
                out = f"{name}: {self.command} {self.path}, body {text!r}"
            data = out.encode()
            self.send_response(200)
            self.send_header("Content-Type", CONTENT_TYPES[style])
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def __getattr__(self, attr):
            # Every method the caller may use reaches the same answer.
            if attr.startswith("do_"):
                return self.answer
            raise AttributeError(attr)

        def log_message(self, *args) -> None:
            pass

    return Handler


def main() -> None:
    address, name, delay, style = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    server = http.server.ThreadingHTTPServer((address, PORT), makeHandler(name, delay, style))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
