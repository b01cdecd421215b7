#!/usr/bin/env python3
"""Assembles the dbhub-runtime folder beside the program: DBHub's configuration, the npm
packages (DBHub 1.4.0 and its drivers; the agent runtime's Node.js 24 runs it) and
manifest.json listing the SHA-256 of every file. Prints the manifest's own SHA-256, which the program pins."""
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


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    packages, out, tls_module = sys.argv[1], sys.argv[2], sys.argv[3]
    modules = os.path.join(packages, "node_modules")
    if not os.path.isfile(os.path.join(modules, "@bytebase", "dbhub", "dist", "index.js")):
        return 0  # npm packages not installed: no runtime, the program answers that it is missing
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "dbhub.toml"), "w", newline="") as f:
        f.write(TOML)
    # node_modules: every package linked from the npm project, except DBHub itself, which is
    # copied with the TLS session module beside its entry script and loaded by its first line.
    target = os.path.join(out, "node_modules")
    if os.path.islink(target):
        os.unlink(target)
    if os.path.isdir(target):
        shutil.rmtree(target)
    os.makedirs(target)
    for name in sorted(os.listdir(modules)):
        source = os.path.join(modules, name)
        if name == "@bytebase":
            os.makedirs(os.path.join(target, name))
            for inner in sorted(os.listdir(source)):
                if inner == "dbhub":
                    shutil.copytree(os.path.join(source, inner), os.path.join(target, name, inner), symlinks=True)
                else:
                    os.symlink(os.path.join(source, inner), os.path.join(target, name, inner))
        else:
            os.symlink(source, os.path.join(target, name))
    dist = os.path.join(target, "@bytebase", "dbhub", "dist")
    shutil.copyfile(tls_module, os.path.join(dist, "tellan-tls.mjs"))
    entry = os.path.join(dist, "index.js")
    with open(entry) as f:
        text = f.read()
    lines = text.split("\n", 1)
    if lines[0].startswith("#!"):
        text = lines[0] + "\nimport \"./tellan-tls.mjs\";\n" + lines[1]
    else:
        text = "import \"./tellan-tls.mjs\";\n" + text
    with open(entry, "w") as f:
        f.write(text)
    files = {"dbhub.toml": digest(os.path.join(out, "dbhub.toml"))}
    for root, dirs, names in os.walk(target, followlinks=True):
        dirs.sort()
        for name in names:
            full = os.path.join(root, name)
            if not os.path.isfile(full) or (os.path.islink(full) and root == target):
                continue
            rel = "node_modules/" + os.path.relpath(full, target).replace(os.sep, "/")
            files[rel] = digest(full)
    manifest = json.dumps({"dbhubVersion": "1.4.0", "files": dict(sorted(files.items())), "nodeVersion": "v24.21.0",
                           "source": "npm", "tellanTlsExtension": 3}, separators=(",", ":"))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write(manifest)
    sys.stdout.write(hashlib.sha256(manifest.encode()).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
