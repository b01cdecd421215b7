"""Local PEM/PKCS12 unlock; secrets use pipes, never files or argv."""
import base64
import binascii
import json
import sys

# The runtime folder is verified file by file: nothing may be written into it.
sys.dont_write_bytecode = True

MAX_REQUEST = 524288
MAX_BUNDLE_CHARS = 358400
MAX_BUNDLE_BYTES = 262144
MAX_KEY = 65536
MAX_CERTIFICATE = 262144
MAX_PASSWORD = 4096


def fail(code):
    sys.stdout.write(json.dumps({"ok": False, "error": code}) + "\n")
    sys.stdout.flush()
    sys.exit(1)


def utf8(text):
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return None


def absent(value):
    return value is None or value == ""


def main():
    if len(sys.argv) < 2:
        fail("INPUT_TLS_KEY_RUNTIME")
    sys.path.insert(0, sys.argv[1])
    try:
        from cryptography import x509
        from cryptography.exceptions import UnsupportedAlgorithm
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.serialization import pkcs12
    except Exception:
        fail("INPUT_TLS_KEY_RUNTIME")

    raw = sys.stdin.buffer.read(MAX_REQUEST + 1)
    if len(raw) > MAX_REQUEST:
        fail("INPUT_TLS_INVALID")

    bundle_mode = False
    try:
        request = json.loads(raw.decode("utf-8"))
        if not isinstance(request, dict):
            fail("INPUT_TLS_INVALID")
        password = request.get("password")
        secret = None
        if password is not None:
            secret = utf8(password) if isinstance(password, str) else None
            if secret is None or len(secret) > MAX_PASSWORD:
                fail("INPUT_TLS_KEY_PASSWORD_INPUT")
            if not secret:
                secret = None

        def public_der(key):
            return key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)

        answer = {"ok": True}
        bundle = request.get("bundle")
        if bundle is not None:
            bundle_mode = True
            if (not isinstance(bundle, str) or len(bundle) > MAX_BUNDLE_CHARS
                    or not absent(request.get("key")) or not absent(request.get("certificate"))):
                fail("INPUT_TLS_BUNDLE_INVALID")
            try:
                data = base64.b64decode(bundle.encode("ascii"), validate=True)
            except (binascii.Error, ValueError):
                fail("INPUT_TLS_BUNDLE_INVALID")
            if not data or len(data) > MAX_BUNDLE_BYTES:
                fail("INPUT_TLS_BUNDLE_INVALID")
            try:
                private_key, certificate, others = pkcs12.load_key_and_certificates(data, None)
            except ValueError:
                if secret is None:
                    fail("INPUT_TLS_BUNDLE_PASSWORD_REQUIRED")
                try:
                    private_key, certificate, others = pkcs12.load_key_and_certificates(data, secret)
                except ValueError:
                    fail("INPUT_TLS_BUNDLE_OPEN_FAILED")
            if private_key is None or certificate is None:
                fail("INPUT_TLS_BUNDLE_INVALID")
            chain = b"".join(c.public_bytes(serialization.Encoding.PEM) for c in [certificate] + list(others))
            if len(chain) > MAX_CERTIFICATE:
                fail("INPUT_TLS_BUNDLE_INVALID")
            answer["certificate"] = chain.decode("ascii")
        else:
            key_text = request.get("key")
            certificate_text = request.get("certificate")
            if not isinstance(key_text, str) or not isinstance(certificate_text, str):
                fail("INPUT_TLS_INVALID")
            key_bytes = utf8(key_text)
            certificate_bytes = utf8(certificate_text)
            if (key_bytes is None or certificate_bytes is None or len(key_bytes) > MAX_KEY
                    or len(certificate_bytes) > MAX_CERTIFICATE):
                fail("INPUT_TLS_INVALID")
            try:
                private_key = serialization.load_pem_private_key(key_bytes, None)
            except TypeError:
                if secret is None:
                    fail("INPUT_TLS_KEY_PASSWORD_REQUIRED")
                try:
                    private_key = serialization.load_pem_private_key(key_bytes, secret)
                except ValueError:
                    fail("INPUT_TLS_KEY_PASSWORD_INCORRECT")
            certificate = x509.load_pem_x509_certificate(certificate_bytes)

        if public_der(certificate.public_key()) != public_der(private_key.public_key()):
            fail("INPUT_TLS_INVALID")
        key_pem = private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption())
        if len(key_pem) > MAX_KEY:
            fail("INPUT_TLS_INVALID")
        answer["key"] = key_pem.decode("ascii")
    except UnsupportedAlgorithm:
        fail("INPUT_TLS_BUNDLE_UNSUPPORTED" if bundle_mode else "INPUT_TLS_KEY_UNSUPPORTED")
    except Exception:
        fail("INPUT_TLS_INVALID")
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    sys.exit(0)


main()
