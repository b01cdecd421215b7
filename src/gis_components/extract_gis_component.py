# Unpacks one GIS component archive into an empty folder: only the files its manifest lists,
# each checked against its digest, never outside the folder.
# Arguments: archive, destination, component id, expected manifest SHA-256.
import hashlib, json, os, stat, sys, zipfile

MAX_ENTRIES = 12000
MAX_MANIFEST = 2000000
MAX_FILE = 128000000
MAX_TOTAL = 600000000


class Refused(Exception):
    pass


def check(ok):
    if not ok:
        raise Refused()


def safe_name(name):
    check(name and not name.startswith("/") and ":" not in name and "\\" not in name)
    for part in name.split("/"):
        check(part not in ("", ".", ".."))


def main(archive, destination, component, manifest_digest):
    root = os.path.realpath(destination)
    check(os.path.isdir(root) and not os.listdir(root))
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        check(len(entries) <= MAX_ENTRIES)
        names = [e.filename for e in entries]
        check(len(set(names)) == len(names))
        manifest_entry = z.getinfo("manifest.json")
        check(manifest_entry.file_size <= MAX_MANIFEST)
        manifest_bytes = z.read(manifest_entry)
        check(hashlib.sha256(manifest_bytes).hexdigest() == manifest_digest)
        manifest = json.loads(manifest_bytes.decode("utf-8"))
        check(isinstance(manifest, dict) and manifest.get("id") == component and manifest.get("version") == "1.0.0")
        files = manifest.get("files")
        check(isinstance(files, dict) and set(names) == set(files) | {"manifest.json"})
        total = 0
        for entry in entries:
            name = entry.filename
            safe_name(name)
            mode = entry.external_attr >> 16
            check(not entry.is_dir() and not stat.S_ISDIR(mode) and not stat.S_ISLNK(mode))
            check(entry.file_size <= MAX_FILE)
            total += entry.file_size
            check(total <= MAX_TOTAL)
            target = os.path.join(root, *name.split("/"))
            check(os.path.commonpath([root, os.path.realpath(target)]) == root)
            data = z.read(entry)
            if name != "manifest.json":
                check(hashlib.sha256(data).hexdigest() == files[name])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            with os.fdopen(fd, "wb") as out:
                out.write(data)
    print(json.dumps({"installed": True, "files": len(files)}))


try:
    main(*sys.argv[1:5])
except Exception:
    print(json.dumps({"installed": False, "error": "GIS_COMPONENT_INVALID"}))
    sys.exit(1)
