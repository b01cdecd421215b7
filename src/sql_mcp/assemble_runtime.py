#!/usr/bin/env python3
"""Assembles the dbhub-runtime folder beside the program: DBHub's configuration, the npm
packages (DBHub 1.4.0, its drivers, Node.js 24) and manifest.json listing the SHA-256 of
every file. Prints the manifest's own SHA-256, which the program pins."""
import hashlib
import json
import os
import sys

TOML = (
    '[[sources]]\r\nid = "default"\r\ndsn = "${TELLAN_DBHUB_DSN}"\r\nconnection_timeout = 15\r\n'
    'query_timeout = 20\r\n\r\n[[tools]]\r\nname = "execute_sql"\r\nsource = "default"\r\nreadonly = true\r\n'
    'max_rows = 500\r\n\r\n[[tools]]\r\nname = "search_objects"\r\nsource = "default"\r\n'
)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    packages, out = sys.argv[1], sys.argv[2]
    modules = os.path.join(packages, "node_modules")
    if not os.path.isfile(os.path.join(modules, "@bytebase", "dbhub", "dist", "index.js")):
        return 0  # npm packages not installed: no runtime, the program answers that it is missing
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "dbhub.toml"), "w", newline="") as f:
        f.write(TOML)
    link = os.path.join(out, "node_modules")
    if os.path.islink(link) and os.readlink(link) != modules:
        os.unlink(link)
    if not os.path.lexists(link):
        os.symlink(modules, link)
    files = {"dbhub.toml": digest(os.path.join(out, "dbhub.toml"))}
    for root, dirs, names in os.walk(modules):
        dirs.sort()
        for name in names:
            full = os.path.join(root, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            rel = "node_modules/" + os.path.relpath(full, modules).replace(os.sep, "/")
            files[rel] = digest(full)
    manifest = json.dumps({"dbhubVersion": "1.4.0", "files": dict(sorted(files.items())), "nodeVersion": "v24.21.0",
                           "source": "npm", "tellanTlsExtension": 3}, separators=(",", ":"))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write(manifest)
    sys.stdout.write(hashlib.sha256(manifest.encode()).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
