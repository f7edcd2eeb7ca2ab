#!/usr/bin/env python3
"""HTTPS end to end: the real binary with a certificate from a test CA.

The CA and the server certificates are made with the openssl program in a
temporary directory; curl, Python's ssl module and openssl s_client talk to
the server on 127.0.0.1 only.

    https_test.py TALLOWBIN_BINARY
"""

import gzip
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=60, **kw)


class Pki:
    """A test CA and server certificates signed by it, for localhost and 127.0.0.1."""

    def __init__(self, dir):
        self.dir = dir
        self.ca = os.path.join(dir, "ca.pem")
        self.ca_key = os.path.join(dir, "ca.key")
        subj = ["-subj", "/CN=tallowbin test CA"]
        r = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", self.ca_key, "-out", self.ca, "-days", "30", *subj)
        assert r.returncode == 0, r.stderr
        with open(os.path.join(dir, "leaf.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")

    def leaf(self, name, serial):
        """Makes name.pem (the leaf, then the CA) and name.key; returns both paths."""
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        cert = os.path.join(self.dir, name + ".pem")
        r = run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
        assert r.returncode == 0, r.stderr
        r = run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
                "-set_serial", hex(serial), "-days", "10", "-extfile",
                os.path.join(self.dir, "leaf.cnf"), "-out", cert)
        assert r.returncode == 0, r.stderr
        with open(cert, "a") as out, open(self.ca) as ca:
            out.write(ca.read())
        return cert, key


class Server:
    """tallowbin on a free port, its standard error collected in a file."""

    def __init__(self, root, args, env=None):
        self.port = free_port()
        self.log_path = os.path.join(os.path.dirname(root), "server-%d.log" % self.port)
        self.log = open(self.log_path, "wb")
        e = {k: v for k, v in os.environ.items() if k not in ("P", "D", "TLSCERT", "TLSKEY")}
        e.update(env or {})
        self.proc = subprocess.Popen([BINARY, "-p", str(self.port), "-d", root] + args,
                                     stdout=subprocess.DEVNULL, stderr=self.log, env=e)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, needle, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        return needle in self.text()

    def wait_listening(self):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("server ended: " + self.text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server not listening: " + self.text())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def offsets_bytes(n):
    """Bytes that tell their own offsets: each 8-byte group is its offset in hex."""
    return b"".join(b"%07x\n" % i for i in range(0, n, 8))[:n]


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowbin-https-")
        cls.pki = Pki(cls.tmp)
        cls.cert1 = cls.pki.leaf("one", 0x1001)
        cls.cert2 = cls.pki.leaf("two", 0x2002)
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        cls.offsets = offsets_bytes(100000)
        with open(os.path.join(cls.root, "offsets.txt"), "wb") as f:
            f.write(cls.offsets)
        # Large enough that the download is still going while the server reloads.
        cls.big = os.urandom(1 << 20) * 48
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.big)
        # The files the server is given, which the reload test replaces.
        cls.cert = os.path.join(cls.tmp, "served.pem")
        cls.key = os.path.join(cls.tmp, "served.key")
        shutil.copy(cls.cert1[0], cls.cert)
        shutil.copy(cls.cert1[1], cls.key)
        cls.server = Server(cls.root, ["-tlscert", cls.cert, "-tlskey", cls.key])
        cls.server.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        log = cls.server.text()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if re.search(r"AddressSanitizer|runtime error:", log):
            raise AssertionError("the server reported:\n" + log)

    def context(self):
        ctx = ssl.create_default_context(cafile=self.pki.ca)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def request(self, method, path, headers=None, body=None, host="localhost"):
        c = http.client.HTTPSConnection(host, self.server.port, context=self.context(), timeout=30)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def curl(self, *args):
        return run("curl", "-sS", "--cacert", self.pki.ca, *args)

    def test_start_up_lines(self):
        text = self.server.text()
        lines = text.splitlines()
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Serving %s on HTTP port: %d$"
                         % (re.escape(self.root), self.server.port))
        self.assertIn("Port %d serves HTTPS" % self.server.port, lines[1])

    def test_get_range_gzip_over_keep_alive(self):
        ctx = self.context()
        c = http.client.HTTPSConnection("localhost", self.server.port, context=ctx, timeout=30)
        cases = [
            ("whole file", {}, 200, self.offsets, None),
            ("a range", {"Range": "bytes=80-95"}, 206, self.offsets[80:96], None),
            ("a range to the end", {"Range": "bytes=-8"}, 206, self.offsets[-8:], None),
            ("gzip", {"Accept-Encoding": "gzip"}, 200, self.offsets, "gzip"),
        ]
        for what, headers, status, want, encoding in cases:
            with self.subTest(what):
                c.request("GET", "/offsets.txt", headers=headers)
                r = c.getresponse()
                data = r.read()
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Content-Encoding"), encoding)
                if encoding == "gzip":
                    data = gzip.decompress(data)
                self.assertEqual(data, want)
        self.assertEqual(c.sock.selected_alpn_protocol(), "http/1.1")
        self.assertIn(c.sock.version(), ("TLSv1.2", "TLSv1.3"))
        c.close()

    def test_curl_get_page_upload_delete(self):
        r = self.curl("https://localhost:%d/big.bin" % self.server.port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).digest(), hashlib.sha256(self.big).digest())

        page = self.curl("--compressed", "https://localhost:%d/" % self.server.port)
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn(b"__upload__", page.stdout)
        self.assertIn(b'href="offsets.txt"', page.stdout)

        src = os.path.join(self.tmp, "up load.txt")
        content = offsets_bytes(3 << 20)
        with open(src, "wb") as f:
            f.write(content)
        up = self.curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-F",
                       "file=@" + src, "https://localhost:%d/__upload__" % self.server.port)
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertEqual(up.stdout.decode(), "303 https://localhost:%d/" % self.server.port)
        with open(os.path.join(self.root, "up load.txt"), "rb") as f:
            self.assertEqual(f.read(), content)

        gone = self.curl("-o", "/dev/null", "-w", "%{http_code}",
                         "https://localhost:%d/up%%20load.txt/__delete__" % self.server.port)
        self.assertEqual(gone.stdout.decode(), "303", gone.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "up load.txt")))

    def test_python_upload_and_head(self):
        boundary = "b0undary"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nfrom python\r\n--%s--\r\n" % (boundary, boundary))
        r, _ = self.request("POST", "/__upload__",
                            {"Content-Type": "multipart/form-data; boundary=" + boundary},
                            body.encode())
        self.assertEqual(r.status, 303)
        with open(os.path.join(self.root, "p.txt"), "rb") as f:
            self.assertEqual(f.read(), b"from python")
        r, data = self.request("HEAD", "/p.txt")
        self.assertEqual((r.status, data, r.getheader("Content-Length")), (200, b"", "11"))
        os.remove(os.path.join(self.root, "p.txt"))

    def test_protocol_versions(self):
        cases = [("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)]
        for flag, accepted in cases:
            with self.subTest(flag):
                # Security level 0 lets this client offer what OpenSSL itself
                # no longer would: a refusal is then the server's.
                r = run("openssl", "s_client", "-connect", "127.0.0.1:%d" % self.server.port,
                        "-servername", "localhost", "-CAfile", self.pki.ca, flag,
                        "-cipher", "DEFAULT:@SECLEVEL=0", "-verify_return_error", "-ign_eof",
                        input=b"GET /offsets.txt HTTP/1.1\r\nHost: localhost\r\n"
                              b"Connection: close\r\n\r\n")
                out = r.stdout.decode("utf-8", "replace")
                if accepted:
                    self.assertEqual(r.returncode, 0, out + r.stderr.decode())
                    self.assertIn("Verify return code: 0 (ok)", out)
                    self.assertIn("HTTP/1.1 200 OK", out)
                else:
                    self.assertNotEqual(r.returncode, 0, out)
                    self.assertNotIn("HTTP/1.1", out)

    def test_plain_http_is_redirected(self):
        port = self.server.port
        cases = [
            ("GET with a query", b"GET /offsets.txt?a=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port,
             b"307 Temporary Redirect", b"Location: https://127.0.0.1:%d/offsets.txt?a=1\r\n" % port),
            ("POST keeps its method", b"POST /__upload__ HTTP/1.1\r\nHost: localhost:%d\r\n"
             b"Content-Length: 5\r\n\r\nabcde" % port, b"307", b"Location: https://localhost:%d/__upload__" % port),
            ("a Host that points elsewhere", b"GET / HTTP/1.1\r\nHost: evil/x@y\r\n\r\n", b"400", b""),
            ("no Host", b"GET / HTTP/1.0\r\n\r\n", b"400", b""),
        ]
        for what, req, status, location in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(req)
                    got = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got)
                self.assertIn(location, got)
                if not location:
                    self.assertNotIn(b"Location:", got)
        # curl follows the redirect to the same server over TLS.
        r = self.curl("-L", "http://localhost:%d/offsets.txt" % port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.offsets)

    def test_first_bytes_decide(self):
        port = self.server.port

        # A ClientHello that arrives one byte first, then the rest: the
        # first byte alone cannot tell TLS from anything else.
        inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = self.context().wrap_bio(inb, outb, server_hostname="localhost")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            hello = outb.read()
            s.sendall(hello[:1])
            time.sleep(0.2)
            s.sendall(hello[1:])
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    s.sendall(outb.read())
                    inb.write(s.recv(65536))
            s.sendall(outb.read())
            obj.write(b"GET /offsets.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            s.sendall(outb.read())
            got = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                inb.write(data)
                try:
                    while chunk := obj.read(65536):
                        got += chunk
                except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                    pass
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:100])
            self.assertTrue(got.endswith(self.offsets))

        # Neither TLS nor an HTTP method: closed without an answer.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"\x00\x01binary")
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass  # the unread bytes make the close a reset

        # A client that says nothing is closed after the handshake's time.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            start = time.monotonic()
            self.assertEqual(s.recv(100), b"")
            self.assertTrue(8 < time.monotonic() - start < 20, time.monotonic() - start)

    def test_hangup_reloads_for_new_connections_only(self):
        def serial():
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as raw:
                with self.context().wrap_socket(raw, server_hostname="localhost") as s:
                    return s.getpeercert()["serialNumber"]

        # The first of the test's reloads; another test may have made one before.
        self.assertIn(serial(), ("1001", "2002"))
        shutil.copy(self.cert1[0], self.cert)
        shutil.copy(self.cert1[1], self.key)
        self.reload("serial 1001")

        # A download on the old certificate, begun and paused.
        old = http.client.HTTPSConnection("localhost", self.server.port, context=self.context(),
                                          timeout=30)
        old.request("GET", "/big.bin")
        r = old.getresponse()
        first = r.read(1 << 20)

        shutil.copy(self.cert2[0], self.cert)
        shutil.copy(self.cert2[1], self.key)
        self.reload("reloaded, certificate serial 2002")
        self.assertEqual(serial(), "2002")

        # A key that is not the certificate's: the new pair stays.
        shutil.copy(self.cert1[1], self.key)
        self.reload("reload failed, keeping certificate serial 2002")
        self.assertIn("does not belong", self.server.text())
        self.assertEqual(serial(), "2002")

        rest = r.read()
        old.close()
        self.assertEqual(hashlib.sha256(first + rest).digest(), hashlib.sha256(self.big).digest())
        shutil.copy(self.cert2[1], self.key)

    def reload(self, needle):
        count = self.server.text().count(needle)
        os.kill(self.server.proc.pid, signal.SIGHUP)
        end = time.monotonic() + 10
        while self.server.text().count(needle) <= count and time.monotonic() < end:
            time.sleep(0.02)
        self.assertGreater(self.server.text().count(needle), count, self.server.text())


class SettingsTest(unittest.TestCase):
    """Start-up refuses a pair that cannot serve, with exit status 2."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallowbin-https-settings-")
        cls.pki = Pki(cls.tmp)
        cls.cert, cls.key = cls.pki.leaf("one", 0x1001)
        cls.other_cert, cls.other_key = cls.pki.leaf("two", 0x2002)
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_refusals(self):
        missing = os.path.join(self.tmp, "missing.pem")
        cases = [
            ("a certificate without a key", ["-tlscert", self.cert], {}, "tlskey"),
            ("a key without a certificate", ["-tlskey", self.key], {}, "tlscert"),
            ("a certificate file that is not there", ["-tlscert", missing, "-tlskey", self.key], {},
             "no such file or directory"),
            ("a key file that is a certificate", ["-tlscert", self.cert, "-tlskey", self.pki.ca], {},
             "no PEM private key"),
            ("a key that is another certificate's", ["-tlscert", self.cert, "-tlskey", self.other_key],
             {}, "does not belong"),
            ("from the environment, one of the two", [], {"TLSKEY": self.key}, "tlscert"),
        ]
        for what, args, env, needle in cases:
            with self.subTest(what):
                e = {k: v for k, v in os.environ.items() if k not in ("P", "D", "TLSCERT", "TLSKEY")}
                e.update(env)
                r = subprocess.run([BINARY, "-p", str(free_port()), "-d", self.root] + args,
                                   capture_output=True, timeout=20, env=e)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                self.assertIn(needle, err.lower() if needle.islower() else err)
                self.assertNotIn("Serving", err)

    def test_environment_pair_serves_https(self):
        server = Server(self.root, [], env={"TLSCERT": self.cert, "TLSKEY": self.key})
        try:
            server.wait_listening()
            self.assertTrue(server.wait_log("serves HTTPS"))
            ctx = ssl.create_default_context(cafile=self.pki.ca)
            c = http.client.HTTPSConnection("127.0.0.1", server.port, context=ctx, timeout=10)
            c.request("GET", "/")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
        finally:
            server.stop()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
