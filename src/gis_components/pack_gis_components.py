#!/usr/bin/env python3
"""Packs the three GIS component archives from the Python packages Debian installs, and writes
the catalogue that names them.

Each component takes the files that its Debian packages install under the Python package
folder (/usr/lib/python3/dist-packages), with the Python packages those depend on:

  gis-common  numpy, pyproj: what the raster and the vector scripts both import
  gis-raster  GDAL's Python bindings (osgeo), rasterio
  gis-vector  fiona, Shapely, GeoPandas, pandas (GeoPandas reads through fiona)

A dependency that both gis-raster and gis-vector need goes into gis-common, so every file is
in one component. The native libraries (libgdal, libgeos, libproj) stay the system's; PROJ's
data (proj-data) also goes into gis-common, in the folder where pyproj looks for its own copy,
because pyproj looks for the system's copy under the interpreter's prefix, which the Python
runtime's is not.

The archives are the same bytes for the same installed packages: entries sorted by name, one
fixed time and mode, no bytecode, manifest.json among them with its keys sorted. Written under
OUT: agent-updates/linux-x86_64/components/1/<id>-<sha256>.zip and gis-catalog.json, whose
download addresses are ORIGIN followed by that path (the bare path when no origin is given).

Usage: pack_gis_components.py OUT [--origin ORIGIN] [--pinned-source FILE]
--pinned-source also writes the C++ source that pins the catalogue into the program."""
import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import zipfile

SITE = "/usr/lib/python3/dist-packages/"
PLATFORM = "linux-x86_64"
COMPONENTS_PATH = "agent-updates/" + PLATFORM + "/components/1"
VERSION = "1.0.0"
# Catalogue order; the roots of each component.
COMPONENTS = [
    ("gis-common", ["python3-numpy", "python3-pyproj"]),
    ("gis-vector", ["python3-fiona", "python3-shapely", "python3-geopandas", "python3-pandas"]),
    ("gis-raster", ["python3-gdal", "python3-rasterio"]),
]
# Files of other packages that a component's Python package reads from a folder of its own:
# Debian package, the folder it installs them in, the folder they go to in the component.
DATA = {
    "python3-pyproj": [("proj-data", "/usr/share/proj/", "pyproj/proj_dir/share/proj/")],
}
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)
ENTRY_MODE = 0o100644
LEVEL = 6


class PackError(Exception):
    pass


def query(package, field):
    done = subprocess.run(["dpkg-query", "-W", "-f=${" + field + "}", package], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def installed(package):
    status = query(package, "db:Status-Status")
    return status == "installed"


def python_depends(package):
    """The installed python3-* packages that `package` depends on (the first installed one of
    each set of alternatives)."""
    out = []
    for field in ("Pre-Depends", "Depends"):
        for group in (query(package, field) or "").split(","):
            for alternative in group.split("|"):
                name = re.sub(r"\(.*?\)", "", alternative).strip().split(":")[0]
                if name and not name.startswith("python3-"):
                    break  # python3 itself or a library: the system's
                if name and installed(name):
                    out.append(name)
                    break
    return out


def closure(roots):
    seen = []
    todo = list(roots)
    while todo:
        package = todo.pop(0)
        if package in seen:
            continue
        if not installed(package):
            raise PackError(package + " is not installed (scripts/setup installs it)")
        seen.append(package)
        todo.extend(python_depends(package))
    return seen


def assign_packages():
    """Component id to its Debian packages, each package in one component."""
    common_id, common_roots = COMPONENTS[0]
    common = closure(common_roots)
    others = {cid: [p for p in closure(roots) if p not in common] for cid, roots in COMPONENTS[1:]}
    shared = [p for p in others["gis-vector"] if p in others["gis-raster"]]
    common += [p for p in shared if p not in common]
    result = {common_id: sorted(common)}
    for cid, packages in others.items():
        result[cid] = sorted(p for p in packages if p not in shared)
    return result


def package_files(package, source=SITE, target=""):
    """Relative path to source path of the files `package` installs in the folder `source`."""
    listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True, check=True).stdout
    files = {}
    for path in listed.splitlines():
        if not path.startswith(source) or os.path.isdir(path):
            continue
        relative = target + path[len(source):]
        parts = relative.split("/")
        if "__pycache__" in parts or relative.endswith((".pyc", ".pyo")):
            continue
        if not os.path.isfile(path):
            raise PackError(path + " is listed by " + package + " but missing")
        files[relative] = os.path.realpath(path)
    return files


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def entry(name):
    info = zipfile.ZipInfo(name, ENTRY_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = ENTRY_MODE << 16
    return info


def pack(component, packages):
    """The archive's bytes, its manifest's bytes, the installed size and the file count."""
    sources = {}
    parts = [(p, SITE, "") for p in packages]
    for package in packages:
        parts += DATA.get(package, [])
    for package, folder, target in parts:
        for relative, source in package_files(package, folder, target).items():
            if relative in sources and sources[relative] != source:
                raise PackError(relative + " is installed by two packages of " + component)
            sources[relative] = source
    contents = {}
    for relative, source in sources.items():
        with open(source, "rb") as f:
            contents[relative] = f.read()
    manifest = {
        "files": {name: sha256(data) for name, data in sorted(contents.items())},
        "id": component,
        "packages": {p: query(p, "Version") for p, _, _ in parts},
        "platform": PLATFORM,
        "version": VERSION,
    }
    manifest_bytes = (json.dumps(manifest, sort_keys=True, separators=(",", ":")) + "\n").encode()
    contents["manifest.json"] = manifest_bytes
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in sorted(contents):
            archive.writestr(entry(name), contents[name], compress_type=zipfile.ZIP_DEFLATED, compresslevel=LEVEL)
    installed_bytes = sum(len(data) for data in contents.values())
    return buffer.getvalue(), manifest_bytes, installed_bytes, len(manifest["files"])


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def pinned_source(catalog_text):
    return ("// Generated by src/gis_components/pack_gis_components.py. Do not edit.\n"
            "#include <string_view>\n"
            "namespace tellan::gis_components {\n"
            "extern const std::string_view kPinnedGisCatalog;\n"
            "const std::string_view kPinnedGisCatalog = R\"tellan_catalog(" + catalog_text + ")tellan_catalog\";\n"
            "}  // namespace tellan::gis_components\n").encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--origin", default="")
    parser.add_argument("--pinned-source")
    args = parser.parse_args()
    origin = args.origin.rstrip("/")
    folder = os.path.join(args.out, *COMPONENTS_PATH.split("/"))
    os.makedirs(folder, exist_ok=True)
    assigned = assign_packages()
    entries = []
    kept = set()
    for component, _ in COMPONENTS:
        archive, manifest, installed_bytes, files = pack(component, assigned[component])
        digest = sha256(archive)
        filename = component + "-" + digest + ".zip"
        write_if_changed(os.path.join(folder, filename), archive)
        kept.add(filename)
        entries.append({
            "id": component,
            "version": VERSION,
            "filename": filename,
            "url": origin + "/" + COMPONENTS_PATH + "/" + filename,
            "sha256": digest,
            "manifestSha256": sha256(manifest),
            "downloadBytes": len(archive),
            "installedBytes": installed_bytes,
            "files": files,
        })
    for name in os.listdir(folder):
        if name.endswith(".zip") and name not in kept:
            os.unlink(os.path.join(folder, name))
    catalog = json.dumps({"version": 1, "components": entries}, separators=(",", ":"))
    write_if_changed(os.path.join(args.out, "gis-catalog.json"), (catalog + "\n").encode())
    if args.pinned_source:
        write_if_changed(args.pinned_source, pinned_source(catalog))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (PackError, OSError, subprocess.CalledProcessError) as error:
        sys.stderr.write("pack_gis_components: %s\n" % error)
        sys.exit(1)
