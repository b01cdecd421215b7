# Takes the one executable out of an RTK release archive (ZIP or gzip-compressed tar).
# Arguments: archive, destination, member name, expected size, expected SHA-256.
import hashlib, json, os, stat, sys, tarfile, zipfile

EXECUTABLE = "rtk"


class Refused(Exception):
    pass


def check(ok):
    if not ok:
        raise Refused()


def member_bytes(archive, member, size):
    if zipfile.is_zipfile(archive):
        with zipfile.ZipFile(archive) as z:
            found = [e for e in z.infolist() if e.filename == member]
            check(len(found) == 1)
            entry = found[0]
            mode = entry.external_attr >> 16
            check(not entry.is_dir() and not stat.S_ISDIR(mode) and not stat.S_ISLNK(mode))
            check(entry.file_size == size)
            return z.read(entry)
    with tarfile.open(archive, "r:gz") as t:
        found = [e for e in t.getmembers() if e.name == member]
        check(len(found) == 1)
        entry = found[0]
        check(entry.isreg() and entry.size == size)
        return t.extractfile(entry).read()


def main(archive, destination, member, size, digest):
    root = os.path.realpath(destination)
    check(os.path.isdir(root) and not os.listdir(root))
    check(member == EXECUTABLE)
    data = member_bytes(archive, member, int(size))
    check(len(data) == int(size) and hashlib.sha256(data).hexdigest() == digest)
    fd = os.open(os.path.join(root, EXECUTABLE), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o755)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    print(json.dumps({"extracted": True}))


try:
    main(*sys.argv[1:6])
except Exception:
    print('{"extracted":false}')
    sys.exit(1)
