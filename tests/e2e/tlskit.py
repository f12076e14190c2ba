"""TLS and basic authentication for the end-to-end tests: certificates made
with the openssl command in the test's temporary directory, bcrypt hashes
from the system's libcrypt, an agent started with a web configuration, and
HTTPS clients (Python's ssl module and curl)."""

import ctypes
import http.client
import os
import socket
import ssl
import subprocess

import harness


def openssl(*args):
    p = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if p.returncode != 0:
        raise harness.TestFailure(f"openssl {' '.join(args)}: {p.stdout.decode(errors='replace')}")


class Certs:
    """A server CA with server certificates for 127.0.0.1 and localhost, and a
    client CA with client certificates; `path(name)` and `key(name)`."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        for ca in ("server-ca", "client-ca", "stranger-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", self.key(ca), "-out", self.path(ca), "-subj", f"/CN={ca}", "-days", "2")
        self.leaf("server", "server-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        self.leaf("server-renewed", "server-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        self.leaf("client", "client-ca", "subjectAltName=DNS:scraper.test")
        self.leaf("client-other", "client-ca", "subjectAltName=DNS:other.test")
        self.leaf("client-expired", "client-ca", "subjectAltName=DNS:scraper.test", days="-1")
        self.leaf("client-stranger", "stranger-ca", "subjectAltName=DNS:scraper.test")

    def path(self, name):
        return os.path.join(self.dir, name + ".pem")

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    def leaf(self, name, issuer, san, days="1"):
        csr = os.path.join(self.dir, name + ".csr")
        ext = os.path.join(self.dir, name + ".ext")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", self.key(name),
                "-out", csr, "-subj", f"/CN={name}")
        with open(ext, "w") as f:
            f.write(san + "\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.path(issuer), "-CAkey", self.key(issuer), "-CAcreateserial",
                "-days", days, "-extfile", ext, "-out", self.path(name))


_libcrypt = None


def bcrypt(password, cost=5):
    """A bcrypt hash of `password` made by the system's libcrypt."""
    global _libcrypt
    if _libcrypt is None:
        _libcrypt = ctypes.CDLL("libcrypt.so.1")
        _libcrypt.crypt_gensalt.restype = ctypes.c_char_p
        _libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
        _libcrypt.crypt.restype = ctypes.c_char_p
        _libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = _libcrypt.crypt_gensalt(b"$2b$", cost, None, 0)
    return _libcrypt.crypt(password.encode(), setting).decode()


def write_web_config(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def context(certs, client=None):
    """An SSL context that trusts the server CA, with a client certificate if named."""
    ctx = ssl.create_default_context(cafile=certs.path("server-ca"))
    if client:
        ctx.load_cert_chain(certs.path(client), certs.key(client))
    return ctx


class HTTPS:
    """One keep-alive HTTPS connection to the agent."""

    def __init__(self, port, certs, client=None, timeout=10):
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context(certs, client))

    def get(self, path, headers=None):
        self.conn.request("GET", path, headers=headers or {})
        r = self.conn.getresponse()
        data = r.read()
        return harness.Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)

    def peer_subject(self):
        cert = self.conn.sock.getpeercert()
        return dict(x[0] for x in cert["subject"])["commonName"]

    def close(self):
        self.conn.close()


def https_get(port, certs, path, headers=None, client=None):
    c = HTTPS(port, certs, client)
    try:
        return c.get(path, headers)
    finally:
        c.close()


def curl(*args):
    """Runs curl with a time limit; returns (exit status, HTTP status, body)."""
    p = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", *args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    out = p.stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    return p.returncode, int(code or 0), body


def start_agent(env, web_config, **kw):
    """An agent serving with `web_config`; waits until /healthz answers over HTTPS
    (or plain HTTP when the configuration has no TLS)."""
    extra = kw.pop("extra_yaml", "")
    agent = env.agent(extra_yaml=f"server:\n  webConfigFile: {web_config}\n" + extra, **kw)
    agent.start(wait=False)
    return agent


def wait_https(agent, certs, timeout=30):
    def up():
        if agent.proc.poll() is not None:
            raise harness.TestFailure(f"agent exited with {agent.proc.returncode}: {agent.stderr()!r}")
        return https_get(agent.port, certs, "/healthz").status == 200
    harness.wait_until(up, timeout, "the agent's /healthz over HTTPS")
    return agent


def tls_handshake_fails(port, certs):
    """True when a TLS handshake with the port fails."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            with context(certs).wrap_socket(s, server_hostname="127.0.0.1"):
                return False
    except (ssl.SSLError, OSError):
        return True
