"""An independent signer for the repository client's tests.

Started as `tuf_signer.py [--openssl PROGRAM] KEYSTORE REQUEST`. It shares no
code with the client: its canonical form, key ids and signatures are made
here, with the cryptography package (Debian's python3-cryptography is enough),
so that a fault in the client's own serialisation or verification cannot be
mirrored by the repositories its tests read. That package cannot make ML-DSA
keys or signatures; for those it runs PROGRAM, an `openssl` command of
OpenSSL 3.5 or later, as a separate process.

KEYSTORE is a JSON file of private keys by name, created or extended as
needed. REQUEST is a JSON file:

  {"keys": {NAME: TYPE, ...},
   "documents": [{"file": PATH, "signed": {...}, "signers": [SIGNER, ...]}, ...]}

TYPE is one of ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, rsa-sha256,
rsa-sha384, rsa-sha512, ml-dsa-44, ml-dsa-65, ml-dsa-87. A SIGNER is a key
NAME, or {"key": NAME, "keyid": TEXT, "corrupt": BOOL} to sign under another
key id (the key's alias record) or to spoil the signature. Documents are
written in order, pretty-printed, so a later document can describe an earlier
one: any object {"$describe": PATH, "version": N, "length": BOOL,
"hashes": [ALGORITHM, ...]} inside "signed" becomes that file's reference.

A request may also hold "identify": [RECORD, ...], any key records to give
key ids for.

Standard output: {"keys": {NAME: {"keyid", "record", "alias_keyid",
"alias_record"}}} for every key of the store, and "identified": [KEYID, ...]
for the records to identify. The alias record is the same
public key with one extra member, so it has a key id of its own.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

HASHES = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
CURVES = {
    "ecdsa-p256": (ec.SECP256R1, "ecdsa-sha2-nistp256", hashes.SHA256),
    "ecdsa-p384": (ec.SECP384R1, "ecdsa-sha2-nistp384", hashes.SHA384),
    "ecdsa-p521": (ec.SECP521R1, "ecdsa-sha2-nistp521", hashes.SHA512),
}
ML_DSA = {
    "ml-dsa-44": ("ML-DSA-44", "ml-dsa-44/1"),
    "ml-dsa-65": ("ML-DSA-65", "ml-dsa-65/1"),
    "ml-dsa-87": ("ML-DSA-87", "ml-dsa-87/1"),
}


class OpenSsl:
    """The `openssl` program, for what the cryptography package cannot do."""

    def __init__(self, program):
        self.program = program
        self.folder = None

    def run(self, arguments, data=b""):
        if not self.program:
            raise SystemExit("ML-DSA keys need --openssl PROGRAM, an openssl of OpenSSL 3.5 or later")
        done = subprocess.run([self.program] + arguments, input=data, capture_output=True)
        if done.returncode != 0:
            raise SystemExit("%s %s failed: %s" % (self.program, " ".join(arguments), done.stderr.decode(errors="replace")))
        return done.stdout

    def file(self, name, data):
        """Writes data to a file that only this process's owner can read, for the program to open."""
        if self.folder is None:
            self.folder = tempfile.TemporaryDirectory(prefix="tuf-signer-")
        path = os.path.join(self.folder.name, name)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "wb") as out:
            out.write(data)
        return path


class MlDsaKey:
    """An ML-DSA private key held as its PKCS#8 PEM, used through the openssl program."""

    def __init__(self, openssl, algorithm, private_pem, public_pem=None):
        self.openssl = openssl
        self.algorithm = algorithm
        self.private_pem = private_pem
        self.public_pem = public_pem or openssl.run(["pkey", "-pubout"], private_pem.encode()).decode()
        self.key_file = None

    @classmethod
    def generate(cls, openssl, algorithm):
        return cls(openssl, algorithm, openssl.run(["genpkey", "-algorithm", algorithm]).decode())

    def sign(self, message):
        # Pure ML-DSA over the whole message, with an empty context string.
        if self.key_file is None:
            self.key_file = self.openssl.file("%s-%d.pem" % (self.algorithm, id(self)), self.private_pem.encode())
        message_file = self.openssl.file("message", message)
        return self.openssl.run(["pkeyutl", "-sign", "-rawin", "-inkey", self.key_file, "-in", message_file])


def canonical(value):
    """Bytes of the canonical form: keys in byte order, no whitespace, only '"' and '\\' escaped."""
    if isinstance(value, bool):
        return b"true" if value else b"false"
    if value is None:
        return b"null"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, str):
        return b'"' + value.replace("\\", "\\\\").replace('"', '\\"').encode("utf-8") + b'"'
    if isinstance(value, list):
        return b"[" + b",".join(canonical(item) for item in value) + b"]"
    if isinstance(value, dict):
        members = sorted(value.items(), key=lambda item: item[0].encode("utf-8"))
        return b"{" + b",".join(canonical(k) + b":" + canonical(v) for k, v in members) + b"}"
    raise TypeError("cannot sign a value of type %s" % type(value).__name__)


def keyid(record):
    return hashlib.sha256(canonical(record)).hexdigest()


def generate(kind, openssl):
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    if kind in CURVES:
        return ec.generate_private_key(CURVES[kind][0]())
    if kind.startswith("rsa-"):
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind in ML_DSA:
        return MlDsaKey.generate(openssl, ML_DSA[kind][0])
    raise ValueError("unknown key type " + kind)


def public_pem(key):
    if isinstance(key, MlDsaKey):
        return key.public_pem
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode()


def record_of(kind, key):
    if kind == "ed25519":
        raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": raw.hex()}}
    if kind in CURVES:
        return {"keytype": "ecdsa", "scheme": CURVES[kind][1], "keyval": {"public": public_pem(key)}}
    if kind.startswith("rsa-"):
        return {"keytype": "rsa", "scheme": "rsassa-pss-" + kind[4:], "keyval": {"public": public_pem(key)}}
    return {"keytype": "ml-dsa", "scheme": ML_DSA[kind][1], "keyval": {"public": public_pem(key)}}


def sign(kind, key, message):
    if kind == "ed25519":
        return key.sign(message)
    if kind in CURVES:
        return key.sign(message, ec.ECDSA(CURVES[kind][2]()))
    if kind.startswith("rsa-"):
        digest = HASHES[kind[4:]]()
        # The salt is as long as the digest, not the library's maximum.
        pss = padding.PSS(mgf=padding.MGF1(digest), salt_length=digest.digest_size)
        return key.sign(message, pss, digest)
    # ML-DSA signs the tagged digest: "tuf", format version 1, SHA-512 of the payload.
    return key.sign(b"tuf\x01" + hashlib.sha512(message).digest())


class KeyStore:
    def __init__(self, path, openssl):
        self.path = path
        self.openssl = openssl
        self.entries = {}
        if os.path.exists(path):
            with open(path) as source:
                self.entries = json.load(source)
        self.keys = {}

    def ensure(self, name, kind):
        entry = self.entries.get(name)
        if entry is not None:
            if entry["type"] != kind:
                raise ValueError("key %s is a %s key, not %s" % (name, entry["type"], kind))
            return
        key = generate(kind, self.openssl)
        if isinstance(key, MlDsaKey):
            # The public key is kept too: deriving it again would take a process per key and run.
            self.entries[name] = {"type": kind, "private": key.private_pem, "public": key.public_pem}
        else:
            pem = key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ).decode()
            self.entries[name] = {"type": kind, "private": pem}
        self.keys[name] = key

    def key(self, name):
        if name not in self.keys:
            entry = self.entries[name]
            if entry["type"] in ML_DSA:
                key = MlDsaKey(self.openssl, ML_DSA[entry["type"]][0], entry["private"], entry.get("public"))
                entry["public"] = key.public_pem
            else:
                key = serialization.load_pem_private_key(entry["private"].encode(), password=None)
            self.keys[name] = key
        return self.entries[name]["type"], self.keys[name]

    def save(self):
        temporary = self.path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(self.entries, out)
        os.replace(temporary, self.path)

    def describe(self):
        result = {}
        for name in self.entries:
            kind, key = self.key(name)
            record = record_of(kind, key)
            alias = dict(record, **{"x-alias": name})
            result[name] = {"keyid": keyid(record), "record": record, "alias_keyid": keyid(alias), "alias_record": alias}
        return result


def describe_file(entry):
    with open(entry["$describe"], "rb") as source:
        data = source.read()
    reference = {"version": entry["version"]}
    if entry.get("length", True):
        reference["length"] = len(data)
    algorithms = entry.get("hashes", ["sha256"])
    if algorithms:
        reference["hashes"] = {name: hashlib.new(name, data).hexdigest() for name in algorithms}
    return reference


def resolve(value):
    if isinstance(value, dict):
        if "$describe" in value:
            return describe_file(value)
        return {k: resolve(v) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(item) for item in value]
    return value


def write_document(store, described, document):
    signed = resolve(document["signed"])
    message = canonical(signed)
    signatures = []
    for signer in document.get("signers", []):
        if isinstance(signer, str):
            signer = {"key": signer}
        kind, key = store.key(signer["key"])
        sig = bytearray(sign(kind, key, message))
        if signer.get("corrupt"):
            sig[len(sig) // 2] ^= 0x01
        signatures.append({"keyid": signer.get("keyid", described[signer["key"]]["keyid"]), "sig": sig.hex()})
    path = document["file"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(json.dumps({"signatures": signatures, "signed": signed}, indent=2, ensure_ascii=False).encode())
        out.write(b"\n")


def main():
    options = argparse.ArgumentParser(description="Signs test repositories independently of the client.")
    options.add_argument("--openssl", help="an openssl program of OpenSSL 3.5 or later, for ML-DSA")
    options.add_argument("keystore")
    options.add_argument("request")
    arguments = options.parse_args()
    store = KeyStore(arguments.keystore, OpenSsl(arguments.openssl))
    with open(arguments.request) as source:
        request = json.load(source)
    for name, kind in request.get("keys", {}).items():
        store.ensure(name, kind)
    described = store.describe()
    # Saved after describing, which also records the public keys of ML-DSA entries written without them.
    store.save()
    for document in request.get("documents", []):
        write_document(store, described, document)
    identified = [keyid(record) for record in request.get("identify", [])]
    json.dump({"keys": described, "identified": identified}, sys.stdout)


if __name__ == "__main__":
    main()
