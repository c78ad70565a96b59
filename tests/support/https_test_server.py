"""A loopback HTTPS service for the transport's tests.

Started as `https_test_server.py FOLDER`. It makes a fresh CA and server
certificates in FOLDER/certs, opens one listener per certificate (and one that
speaks plain HTTP) on 127.0.0.1, and prints their ports as one JSON line:
{"trusted", "other_name", "expired", "unrelated", "plain"}.

A service whose CA and address were handed out before it runs (an installer
package names both) is started as
`https_test_server.py FOLDER --certificates DIR --port PORT`: the certificates
are read from DIR and the trusted listener opens on PORT.
`https_test_server.py --make-certificates DIR` only makes such certificates,
valid for ten years, and ends.

Every listener serves the same routes. Responses other than plain files are
written as raw bytes, so a test can put any status line, framing or body on
the wire. Each request is appended to FOLDER/requests.log as one JSON line
before any byte of its answer is sent.

Routes:
  GET  /files/PATH          FOLDER/files/PATH, honouring one "bytes=A-B" range
  GET  /full/PATH           the same file, always whole, whatever the Range
  GET  /tuf/PATH            FOLDER/files/tuf/PATH, ranges honoured: a repository
                            service's metadata and targets where clients expect them
  ANY  /raw/NAME            FOLDER/raw/NAME written verbatim, then closed
  ANY  /stall/NAME          FOLDER/raw/NAME written, then the connection held
  GET  /endless             a 200 without length whose body never ends
  POST /upload/STATUS/N     reads the body, answers STATUS with N reply bytes
  POST /upload-hold/STATUS/MARKER
                            reads the body, answers once FOLDER/MARKER exists
  POST /upload-early/STATUS answers before reading the body, then closes
"""

import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PIECE = 1 << 20
HOLD_SECONDS = 120


def write_pem(path, data):
    with open(path, "wb") as out:
        out.write(data)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def make_ca(folder, label, days):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name(label))
        .issuer_name(name(label))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=days))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    write_pem(os.path.join(folder, label + ".pem"), cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def make_leaf(folder, label, issuer_key, issuer_cert, alt_name, days, expired=False):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=days)
    if expired:
        start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name(label))
        .issuer_name(issuer_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName([alt_name]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False
        )
        .sign(issuer_key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, label + ".pem")
    key_path = os.path.join(folder, label + ".key")
    write_pem(cert_path, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(
        key_path,
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
    )
    return cert_path, key_path


LEAVES = {"trusted": "trusted", "other_name": "other-name", "expired": "expired", "unrelated": "unrelated"}


def make_certificates(folder, days=30):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_cert = make_ca(folder, "ca", days)
    other_key, other_cert = make_ca(folder, "unrelated-ca", days)
    loopback = x509.IPAddress(ipaddress.ip_address("127.0.0.1"))
    return {
        "trusted": make_leaf(folder, "trusted", ca_key, ca_cert, loopback, days),
        "other_name": make_leaf(folder, "other-name", ca_key, ca_cert, x509.DNSName("other.invalid"), days),
        "expired": make_leaf(folder, "expired", ca_key, ca_cert, loopback, days, expired=True),
        "unrelated": make_leaf(folder, "unrelated", other_key, other_cert, loopback, days),
    }


def existing_certificates(folder):
    paths = {}
    for label, name in LEAVES.items():
        cert_path, key_path = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
        if not (os.path.isfile(cert_path) and os.path.isfile(key_path)):
            sys.exit("no certificates in %s; make them with --make-certificates" % folder)
        paths[label] = (cert_path, key_path)
    return paths


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def dispatch(self):
        parts = self.path.lstrip("/").split("/")
        route, rest = parts[0], parts[1:]
        handlers = {
            "files": lambda: self.send_file(rest, honour_range=True),
            "full": lambda: self.send_file(rest, honour_range=False),
            "tuf": lambda: self.send_file(["tuf"] + rest, honour_range=True),
            "raw": lambda: self.send_raw(rest, hold=False),
            "stall": lambda: self.send_raw(rest, hold=True),
            "endless": self.send_endless,
            "upload": lambda: self.receive_upload(rest, marker=None),
            "upload-hold": lambda: self.receive_upload(rest[:1], marker=rest[1]),
            "upload-early": lambda: self.answer_early(rest),
        }
        try:
            handlers.get(route, self.send_missing)()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def folder(self, *names):
        return os.path.join(self.server.folder, *names)

    def log_request_line(self, body_sha256=None, body_length=None):
        record = {
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "user_agent": self.headers.get("User-Agent"),
            "authorization": self.headers.get("Authorization"),
            "content_length": self.headers.get("Content-Length"),
            "content_type": self.headers.get("Content-Type"),
            "expect": self.headers.get("Expect"),
            "transfer_encoding": self.headers.get("Transfer-Encoding"),
            "body_sha256": body_sha256,
            "body_length": body_length,
        }
        with self.server.log_lock, open(self.folder("requests.log"), "a") as log:
            log.write(json.dumps(record) + "\n")

    def write_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def send_missing(self):
        self.log_request_line()
        body = b"no such route"
        self.write_raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    def send_file(self, rest, honour_range):
        self.log_request_line()
        path = self.folder("files", *[urllib.parse.unquote(part) for part in rest])
        if not os.path.isfile(path):
            self.send_missing_file()
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        wanted = self.headers.get("Range") if honour_range else None
        if wanted:
            byte_range = wanted.removeprefix("bytes=")
            start, _, end = byte_range.partition("-")
            first = int(start)
            last = int(end) if end else size - 1
        if wanted and (first >= size or last < first):
            self.write_raw(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")
            return
        last = min(last, size - 1)
        head = b"HTTP/1.1 200 OK\r\n"
        if wanted:
            head = b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (first, last, size)
        self.wfile.write(head + b"Content-Length: %d\r\n\r\n" % (last - first + 1))
        with open(path, "rb") as source:
            source.seek(first)
            left = last - first + 1
            while left > 0:
                piece = source.read(min(PIECE, left))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)
        self.wfile.flush()

    def send_missing_file(self):
        body = b"missing file"
        self.write_raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    def send_raw(self, rest, hold):
        self.log_request_line()
        with open(self.folder("raw", *rest), "rb") as source:
            self.write_raw(source.read())
        if hold:
            self.hold_until_peer_closes()
        else:
            self.end_session()
        self.close_connection = True

    def end_session(self):
        # A close_notify marks a close-delimited body as ended rather than cut off.
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.settimeout(5)
                self.connection.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def hold_until_peer_closes(self):
        deadline = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable and not self.connection.recv(4096):
                return

    def send_endless(self):
        self.log_request_line()
        self.write_raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        piece = b"e" * 65536
        while True:
            self.wfile.write(piece)

    def read_body(self):
        digest = hashlib.sha256()
        left = int(self.headers.get("Content-Length") or 0)
        length = 0
        while left > 0:
            piece = self.rfile.read(min(65536, left))
            if not piece:
                break
            digest.update(piece)
            length += len(piece)
            left -= len(piece)
        return digest.hexdigest(), length

    def answer(self, status, reply_bytes):
        body = b"r" * reply_bytes
        self.write_raw(b"HTTP/1.1 %d Answer\r\nContent-Length: %d\r\n\r\n%s" % (status, len(body), body))

    def receive_upload(self, rest, marker):
        status = int(rest[0])
        reply_bytes = int(rest[1]) if len(rest) > 1 else 2
        body_sha256, body_length = self.read_body()
        self.log_request_line(body_sha256, body_length)
        if marker is not None:
            deadline = time.monotonic() + HOLD_SECONDS
            while not os.path.exists(self.folder(marker)) and time.monotonic() < deadline:
                time.sleep(0.01)
        self.answer(status, reply_bytes)

    def answer_early(self, rest):
        self.log_request_line()
        self.answer(int(rest[0]), 2)
        self.rfile.read(65536)
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, context, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.folder = folder
        self.context = context
        self.log_lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate never holds up the others.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def main():
    if sys.argv[1] == "--make-certificates":
        make_certificates(sys.argv[2], days=3650)
        return
    folder = sys.argv[1]
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    for sub in ("files", "raw"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    if "--certificates" in options:
        certificates = existing_certificates(options["--certificates"])
    else:
        certificates = make_certificates(os.path.join(folder, "certs"))
    servers = {}
    for label, (cert_path, key_path) in certificates.items():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
        port = int(options.get("--port", 0)) if label == "trusted" else 0
        try:
            servers[label] = Server(folder, context, port)
        except OSError as failure:
            sys.exit("Cannot serve on 127.0.0.1 port %d: %s" % (port, failure.strerror))
    servers["plain"] = Server(folder, None)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({label: server.server_address[1] for label, server in servers.items()}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
