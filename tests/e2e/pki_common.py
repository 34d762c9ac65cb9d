"""A private certificate authority for tests that need a TLS peer kivo verifies: EC P-256 keys,
valid for two days, made with the openssl command in a folder of the test's."""
import subprocess

_NEW_EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d, cn):
    """ca.key and ca.pem in d."""
    openssl("req", "-x509", *_NEW_EC_KEY, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", f"/CN={cn}",
            cwd=d)


def issue(d, name, cn, san):
    """<name>.key and <name>.pem in d (a pathlib.Path), signed by d's CA, for subjectAltName `san`."""
    openssl("req", *_NEW_EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn}", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
