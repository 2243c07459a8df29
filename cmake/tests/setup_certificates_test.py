#!/usr/bin/env python3
"""The set-up's npm steps behind a TLS root that only the system trusts.

A server on 127.0.0.1 presents a certificate from a root of the test's own,
standing for a company's inspecting proxy whose root is installed in the
system's store (here: a bundle file the test gives). Checks that
  - Node on PATH (the pinned one where the machine's is too old) refuses it
    alone and accepts it once `use_system_certificates` pointed it at the
    bundle, and leaves a bundle the user chose alone;
  - `npm_step` of a failing npm command names the step and prints the
    certificate error from npm's log.
Usage: setup_certificates_test.py SOURCE_DIR
"""

import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

SOURCE = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


with tempfile.TemporaryDirectory() as d:
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Test Company Root", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
            "/CN=127.0.0.1", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    with open(os.path.join(d, "chain.pem"), "w") as f:
        f.write(open(os.path.join(d, "srv.pem")).read() + open(os.path.join(d, "ca.pem")).read())

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"error":"not found"}'
            self.send_response(404 if "is-number" in self.path else 200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "chain.pem"), os.path.join(d, "srv.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"https://127.0.0.1:{server.server_address[1]}/"
    bundle = os.path.join(d, "ca.pem")

    env = {k: v for k, v in os.environ.items() if k != "NODE_EXTRA_CA_CERTS"}
    env["npm_config_cache"] = os.path.join(d, "npm-cache")
    fetch = ("node -e 'require(\"https\").get(process.argv[1], r => process.exit(0))"
             ".on(\"error\", e => { console.error(e.code); process.exit(4) })' " + url)

    def sh(script):
        return subprocess.run(["bash", "-c", ". scripts/setup_steps.sh; " + script], cwd=SOURCE, env=env,
                              capture_output=True, text=True, timeout=120)

    r = sh(fetch)
    check(r.returncode == 4, f"Node alone refuses the company root (rc {r.returncode}, {r.stderr.strip()})")
    r = sh(f"use_system_certificates {bundle}; " + fetch)
    check(r.returncode == 0, f"Node trusts the system's bundle (rc {r.returncode}, {r.stderr.strip()})")
    r = sh(f"export NODE_EXTRA_CA_CERTS=/nonexistent-choice; use_system_certificates {bundle}; "
           "echo \"$NODE_EXTRA_CA_CERTS\"")
    check(r.stdout.strip() == "/nonexistent-choice", "a bundle the user chose is kept")

    r = sh(f"npm_step 'npm view is-number' npm view is-number --registry {url} --fetch-retries=0")
    err = r.stderr
    check(r.returncode != 0, "npm fails without the root")
    check("setup: npm view is-number failed" in err, "the failed step is named:\n" + err)
    check(any(s in err for s in ("SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_GET_ISSUER_CERT", "self-signed certificate",
                                 "unable to get local issuer certificate")),
          "the certificate error is shown:\n" + err)
    server.shutdown()

print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
