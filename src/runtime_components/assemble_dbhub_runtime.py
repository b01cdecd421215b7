#!/usr/bin/env python3
"""Assembles the dbhub-runtime folder beside the program: DBHub's configuration, a copy of the
npm packages (DBHub 1.4.0 and its drivers; the agent runtime's Node.js 24 runs it) with the TLS
session module beside DBHub's entry script, and manifest.json listing the SHA-256 of every file.
Every file is a plain file inside the folder. Prints the manifest's own SHA-256, which the
program pins. An unchanged folder of the same inputs is kept rather than copied again."""
import hashlib
import json
import os
import shutil
import sys

TOML = (
    '[[sources]]\r\nid = "default"\r\ndsn = "${TELLAN_DBHUB_DSN}"\r\nconnection_timeout = 15\r\n'
    'query_timeout = 20\r\n\r\n[[tools]]\r\nname = "execute_sql"\r\nsource = "default"\r\nreadonly = true\r\n'
    'max_rows = 500\r\n\r\n[[tools]]\r\nname = "search_objects"\r\nsource = "default"\r\n'
)
ENTRY = "node_modules/@bytebase/dbhub/dist/index.js"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def inputs_digest(packages, tls_module):
    h = hashlib.sha256()
    for path in (os.path.join(packages, "package-lock.json"), os.path.join(packages, "node_modules", ".package-lock.json"),
                 tls_module, os.path.abspath(__file__)):
        h.update(digest(path).encode() if os.path.isfile(path) else b"-")
    return h.hexdigest()


def intact(out, stamp, wanted):
    """The folder holds exactly what its manifest lists, unchanged, from the same inputs."""
    try:
        with open(stamp) as f:
            if f.read() != wanted:
                return None
        with open(os.path.join(out, "manifest.json"), "rb") as f:
            manifest = f.read()
        files = json.loads(manifest)["files"]
    except (OSError, ValueError, KeyError):
        return None
    present = set()
    for root, dirs, names in os.walk(out):
        for name in dirs + names:
            if os.path.islink(os.path.join(root, name)):
                return None
        present.update(os.path.relpath(os.path.join(root, n), out).replace(os.sep, "/") for n in names)
    present.discard("manifest.json")
    if present != set(files):
        return None
    if any(digest(os.path.join(out, rel)) != sha for rel, sha in files.items()):
        return None
    return hashlib.sha256(manifest).hexdigest()


def main():
    packages, out, tls_module = sys.argv[1], sys.argv[2], sys.argv[3]
    modules = os.path.join(packages, "node_modules")
    stamp = out + ".inputs"
    if not os.path.isfile(os.path.join(modules, "@bytebase", "dbhub", "dist", "index.js")):
        return 0  # npm packages not installed: no runtime, the program answers that it is missing
    wanted = inputs_digest(packages, tls_module)
    kept = intact(out, stamp, wanted)
    if kept:
        sys.stdout.write(kept)
        return 0
    if os.path.lexists(stamp):
        os.unlink(stamp)
    if os.path.islink(out) or os.path.isfile(out):
        os.unlink(out)
    elif os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    with open(os.path.join(out, "dbhub.toml"), "w", newline="") as f:
        f.write(TOML)
    # Every package is copied as plain files; npm's command links and its hidden lock file
    # are left out (the program starts DBHub's entry script itself).
    target = os.path.join(out, "node_modules")
    shutil.copytree(modules, target, symlinks=False,
                    ignore=lambda folder, names: [n for n in names if folder == modules and n.startswith(".")])
    dist = os.path.join(out, os.path.dirname(ENTRY))
    shutil.copyfile(tls_module, os.path.join(dist, "tellan-tls.mjs"))
    entry = os.path.join(out, ENTRY)
    with open(entry) as f:
        text = f.read()
    lines = text.split("\n", 1)
    if lines[0].startswith("#!"):
        text = lines[0] + "\nimport \"./tellan-tls.mjs\";\n" + lines[1]
    else:
        text = "import \"./tellan-tls.mjs\";\n" + text
    with open(entry, "w") as f:
        f.write(text)
    files = {}
    for root, dirs, names in os.walk(out):
        for name in names:
            full = os.path.join(root, name)
            files[os.path.relpath(full, out).replace(os.sep, "/")] = digest(full)
    manifest = json.dumps({"dbhubVersion": "1.4.0", "files": dict(sorted(files.items())), "nodeVersion": "v24.21.0",
                           "source": "npm", "tellanTlsExtension": 3}, separators=(",", ":"))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write(manifest)
    with open(stamp, "w") as f:
        f.write(wanted)
    sys.stdout.write(hashlib.sha256(manifest.encode()).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
