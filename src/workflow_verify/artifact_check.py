# Checks one file of the workspace (the working folder) against the conditions of an
# acceptance check read from standard input, and writes one JSON report. It only reads: the
# path is walked folder by folder from the workspace without following any link, the file is
# opened once without blocking and must be a regular file, and the libraries read that same
# open file; every failure gives the same answer, which names no path.
import hashlib
import json
import math
import os
import stat
import sys

FAILURE = {
    "verified": False,
    "error": "WORKFLOW_ARTIFACT_UNAVAILABLE",
    "message": "成果无法读取或检查条件不适用，请核对当前工作区与文件。",
}
JSON_LIMIT = 16 * 1024 * 1024
KINDS = ("file", "json", "raster", "vector")


class Unusable(Exception):
    pass


def number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Unusable()
    return value


def names(value):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise Unusable()
    return value


def open_checked(root, relative):
    """The open folder holding the file, the open file, its name, its path from the root and
    its status. No level may be a link, a parent step or the root itself."""
    if not isinstance(relative, str) or not relative or "\0" in relative:
        raise Unusable()
    if os.path.isabs(relative):
        if not relative.startswith(root.rstrip("/") + "/"):
            raise Unusable()
        relative = relative[len(root.rstrip("/")) + 1:]
    parts = [part for part in relative.split("/") if part not in ("", ".")]
    if not parts or ".." in parts:
        raise Unusable()
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
    folder = os.open(".", flags | os.O_DIRECTORY)
    try:
        for part in parts[:-1]:
            inner = os.open(part, flags | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        fd = os.open(parts[-1], flags | os.O_NONBLOCK, dir_fd=folder)
    except BaseException:
        os.close(folder)
        raise
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        os.close(folder)
        raise Unusable()
    return folder, fd, parts[-1], "/".join(parts), info


def opened_path(fd):
    # The file already opened and checked, not a second walk of its path.
    return "/dev/fd/%d" % fd


def digest(fd):
    h = hashlib.sha256()
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        piece = os.read(fd, 1 << 20)
        if not piece:
            return h.hexdigest()
        h.update(piece)


def check_json(fd, info, check, failed):
    if info.st_size > JSON_LIMIT:
        raise Unusable()
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while True:
        piece = os.read(fd, 1 << 20)
        if not piece:
            break
        data += piece
    value = json.loads(data.decode("utf-8-sig"))
    for field in names(check.get("requiredFields", [])):
        if not isinstance(value, dict) or field not in value:
            failed.append("requiredFields")
    if "minItems" in check and check["minItems"] is not None:
        least = number(check["minItems"])
        if not isinstance(value, list) or len(value) < least:
            failed.append("minItems")


def ceilings(width, height, factors):
    return [(math.ceil(width / number(f)), math.ceil(height / number(f))) for f in factors]


def check_raster(fd, check, report, failed):
    import rasterio
    from rasterio.crs import CRS

    with rasterio.open(opened_path(fd)) as dataset:
        crs = dataset.crs
        report["crs"] = crs.to_string() if crs else None
        report["width"] = dataset.width
        report["height"] = dataset.height
        report["bands"] = dataset.count
        report["overviews"] = list(dataset.overviews(1)) if dataset.count else []
        report["layout"] = dataset.tags(ns="IMAGE_STRUCTURE").get("LAYOUT")
        compression = dataset.compression
        report["compression"] = compression.name if compression else "none"
        if "crs" in check and check["crs"] is not None:
            wanted = CRS.from_user_input(check["crs"])
            if crs is None or crs != wanted:
                failed.append("crs")
        for key in ("width", "height", "bands", "layout"):
            if key in check and check[key] is not None and report[key] != check[key]:
                failed.append(key)
        if "compression" in check and check["compression"] is not None:
            if not isinstance(check["compression"], str):
                raise Unusable()
            if report["compression"].lower() != check["compression"].lower():
                failed.append("compression")
        if "overviews" in check and check["overviews"] is not None:
            given = ceilings(dataset.width, dataset.height, check["overviews"])
            if given != ceilings(dataset.width, dataset.height, report["overviews"]):
                failed.append("overviews")
        # Every block is decoded, so a file whose header opens but whose data is broken fails.
        for band in range(1, dataset.count + 1):
            for _, window in dataset.block_windows(band):
                dataset.read(band, window=window)


def check_vector(fd, check, report, failed):
    import fiona
    from pyproj import CRS

    with fiona.open(opened_path(fd)) as layer:
        crs = layer.crs_wkt or None
        report["crs"] = CRS.from_wkt(crs).to_string() if crs else None
        report["features"] = len(layer)
        report["fields"] = list(layer.schema["properties"].keys())
        if "crs" in check and check["crs"] is not None:
            wanted = CRS.from_user_input(check["crs"])
            if crs is None or CRS.from_wkt(crs) != wanted:
                failed.append("crs")
        if "minFeatures" in check and check["minFeatures"] is not None:
            if report["features"] < number(check["minFeatures"]):
                failed.append("minFeatures")
        wanted_fields = names(check.get("requiredFields", []) or [])
        if any(field not in report["fields"] for field in wanted_fields):
            failed.append("requiredFields")


def run(check):
    if not isinstance(check, dict) or check.get("kind") not in KINDS:
        raise Unusable()
    kind = check["kind"]
    root = os.path.realpath(os.getcwd())
    folder, fd, name, relative, before = open_checked(root, check.get("path"))
    try:
        report = {
            "kind": kind,
            "path": relative.replace("\\", "/"),
            "bytes": before.st_size,
            "sha256": digest(fd),
            "verified": before.st_size > 0,
        }
        failed = []
        if kind == "json":
            check_json(fd, before, check, failed)
        elif kind == "raster":
            check_raster(fd, check, report, failed)
        elif kind == "vector":
            check_vector(fd, check, report, failed)
        after = os.stat(name, dir_fd=folder, follow_symlinks=False)
        now = os.fstat(fd)
        if (after.st_ino, after.st_dev) != (before.st_ino, before.st_dev) or now.st_size != before.st_size or \
                now.st_mtime_ns != before.st_mtime_ns:
            failed.append("changedDuringVerification")
        report["verified"] = before.st_size > 0 and not failed
        if failed:
            report["failedChecks"] = failed
        return report
    finally:
        os.close(fd)
        os.close(folder)


def main():
    try:
        answer = run(json.loads(sys.stdin.buffer.read().decode("utf-8")))
        text = json.dumps(answer, ensure_ascii=False, allow_nan=False)
    except BaseException:
        text = json.dumps(FAILURE, ensure_ascii=False)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


main()
