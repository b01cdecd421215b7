# Data input normaliser: one JSON request on standard input ({"paths", "layer", "sourceCrs"}),
# one JSON answer on standard output: the layer list, the chosen layer as a WGS 84 polygon
# FeatureCollection, or {"error": {...}}. Exit code 0 whatever the data holds.
# The program starts it under memory, CPU-time and file-size limits.
import json
import os
import re
import shutil
import stat
import sys
import zipfile

MAX_BYTES = 33554432
MAX_FEATURES = 10000
MAX_ENTRIES = 128
MAX_GEOJSON = 8388608
WGS84_NAMES = ("EPSG:4326", "OGC:CRS84", "urn:ogc:def:crs:OGC:1.3:CRS84", "urn:ogc:def:crs:EPSG::4326")
FORMATS = (".geojson", ".json", ".shp", ".gpkg", ".sqlite", ".db", ".kml", ".gml", ".fgb", ".gpx", ".wkt", ".csv")
READ_FAILED = "读取失败。请检查文件配套内容、格式和坐标系。"
WFS_NAMESPACES = (b"http://www.opengis.net/wfs/2.0", b"http://www.opengis.net/wfs")


class InputError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def ext_of(path):
    return os.path.splitext(path)[1].lower()


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.decode("utf-8-sig")


def plain_geojson_path(paths, source_crs):
    return bool(paths) and all(ext_of(p) in (".geojson", ".json") for p in paths) and source_crs in (
        None, "EPSG:4326", "OGC:CRS84")


def read_plain_geojson(paths, layer):
    entries, collections = [], {}
    for path in paths:
        if os.path.getsize(path) > MAX_BYTES:
            raise InputError("INPUT_TOO_LARGE", "输入超过 32 MiB。")
        doc = json.loads(read_text(path))
        crs = ((doc.get("crs") or {}).get("properties") or {}).get("name") if isinstance(doc, dict) else None
        if crs and crs not in WGS84_NAMES:
            raise InputError("GIS_SKILL_NOT_INSTALLED", "此 GeoJSON 需要坐标转换，请安装多格式范围导入技能。")
        kind = doc.get("type") if isinstance(doc, dict) else None
        if kind == "FeatureCollection":
            features = doc.get("features")
        elif kind == "Feature":
            features = [doc]
        else:
            features = [{"type": "Feature", "properties": {}, "geometry": doc}]
        if not isinstance(features, list) or not features:
            raise InputError("INPUT_EMPTY", "输入没有面几何。")
        if len(features) > MAX_FEATURES:
            raise InputError("INPUT_TOO_LARGE", "要素超过 10,000 个。")
        out = []
        for feature in features:
            geometry = feature.get("geometry") if isinstance(feature, dict) else None
            if not isinstance(geometry, dict) or geometry.get("type") not in ("Polygon", "MultiPolygon"):
                raise InputError("INPUT_NOT_POLYGON", "裁剪范围需要 Polygon / MultiPolygon。")
            out.append({"type": "Feature", "properties": {}, "geometry": geometry})
        collection = {"type": "FeatureCollection", "features": out}
        if len(json.dumps(collection)) > MAX_GEOJSON:
            raise InputError("INPUT_TOO_LARGE", "边界超过 8 MiB。")
        name = os.path.splitext(os.path.basename(path))[0]
        if name in collections:
            raise InputError("INPUT_LAYER_NOT_FOUND", "输入图层名称重复。")
        collections[name] = collection
        entries.append({"name": name, "geometryType": "Polygon", "crs": "EPSG:4326", "featureCount": len(out)})
    if not layer and len(entries) != 1:
        return {"layers": entries, "selectionRequired": True}
    chosen = layer or entries[0]["name"]
    if chosen not in collections:
        raise InputError("INPUT_LAYER_NOT_FOUND", "所选图层不存在。")
    return {"layers": entries, "selectedLayer": chosen, "sourceCrs": "EPSG:4326", "geojson": collections[chosen]}


def unsafe_entry(info):
    name = info.filename.replace("\\", "/")
    if name.startswith("/") or ":" in name or ".." in name.split("/"):
        return True
    return stat.S_IFMT(info.external_attr >> 16) == stat.S_IFLNK


def unpack(path, made):
    folder = os.path.join(os.path.dirname(path), os.path.splitext(os.path.basename(path))[0] + "-unpacked")
    made.append(folder)
    out = []
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        if len(infos) > MAX_ENTRIES:
            raise InputError("INPUT_ARCHIVE_INVALID", "压缩包文件过多。")
        declared = 0
        written = 0
        for info in infos:
            if unsafe_entry(info):
                raise InputError("INPUT_ARCHIVE_INVALID", "压缩包包含不安全的路径。")
            declared += info.file_size
            if declared > MAX_BYTES:
                raise InputError("INPUT_TOO_LARGE", "压缩包展开后超过 32 MiB。")
            target = os.path.join(folder, *[p for p in info.filename.replace("\\", "/").split("/") if p not in ("", ".")])
            if info.filename.endswith("/"):
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            # Declared sizes can lie: the bytes written count too.
            with archive.open(info) as src, open(target, "wb") as dst:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    written += len(chunk)
                    if written > MAX_BYTES:
                        raise InputError("INPUT_TOO_LARGE", "压缩包展开后超过 32 MiB。")
                    dst.write(chunk)
            out.append(target)
    return out


def gml_source(path):
    with open(path, "rb") as f:
        data = f.read()
    head = re.search(rb"<(?:([A-Za-z_][\w.-]*):)?FeatureCollection\b([^>]*)>", data[:65536])
    if head:
        attrs = head.group(2)
        prefix = head.group(1)
        ns_attr = rb"xmlns:" + prefix if prefix else rb"xmlns"
        ns = re.search(re.escape(ns_attr) + rb"\s*=\s*[\"']([^\"']*)[\"']", attrs)
        if ns and ns.group(1) in WFS_NAMESPACES:
            def attr(name):
                m = re.search(rb"\b" + name + rb"\s*=\s*[\"']([^\"']*)[\"']", attrs)
                return m.group(1) if m else None
            nxt = attr(rb"next")
            matched, returned = attr(rb"numberMatched"), attr(rb"numberReturned")
            if nxt or (matched and returned and matched.isdigit() and returned.isdigit() and int(matched) > int(returned)):
                raise InputError("INPUT_PAGED_RESULT", "在线结果还有下一页，请缩小查询范围后再导入，避免使用不完整边界。")
    rewritten, count = re.subn(
        rb"srsName(\s*=\s*)([\"'])https?://www\.opengis\.net/gml/srs/epsg\.xml#(\d+)\2",
        lambda m: b"srsName" + m.group(1) + m.group(2) + b"EPSG:" + m.group(3) + m.group(2), data)
    return rewritten if count else None


class Layer:
    def __init__(self, name, path, layer, kind, memory=None):
        self.name, self.path, self.layer, self.kind, self.memory = name, path, layer, kind, memory


def open_source(fiona, layer, **options):
    if layer.memory is not None:
        mem = fiona.io.MemoryFile(layer.memory, ext=".gml")
        return mem, mem.open(layer=layer.layer, **options)
    return None, fiona.open(layer.path, layer=layer.layer, **options)


def crs_text(crs):
    if not crs:
        return None
    try:
        from pyproj import CRS
        parsed = CRS.from_user_input(crs)
        auth = parsed.to_authority()
        return "%s:%s" % auth if auth else parsed.to_wkt()
    except Exception:
        return None


def feature_count(src):
    try:
        return len(src)
    except TypeError:  # drivers that cannot count without a full pass
        return None


def unique_name(name, taken):
    if name not in taken:
        return name
    n = 2
    while "%s (%d)" % (name, n) in taken:
        n += 1
    return "%s (%d)" % (name, n)


def list_layers(fiona, paths, source_crs, memories):
    entries, layers = [], []
    taken = set()
    several = len(paths) > 1
    for path in paths:
        ext = ext_of(path)
        base = os.path.basename(path)
        if ext in (".wkt", ".csv"):
            found = [(base, None, "WKT", source_crs, None)]
        else:
            memory = memories.get(path)
            found = []
            if memory is not None:
                with fiona.io.MemoryFile(memory, ext=".gml") as mem:
                    names = fiona.listlayers(mem.name)
            else:
                names = fiona.listlayers(path)
            for name in names:
                probe = Layer(name, path, name, "driver", memory)
                mem, src = open_source(fiona, probe)
                try:
                    found.append(((base + ":" + name) if several else name, name,
                                  src.schema.get("geometry") or "None", crs_text(src.crs), feature_count(src)))
                finally:
                    src.close()
                    if mem is not None:
                        mem.close()
        for shown, layer, geometry_type, crs, count in found:
            shown = unique_name(shown, taken)
            taken.add(shown)
            entries.append({"name": shown, "geometryType": geometry_type, "crs": crs, "featureCount": count})
            layers.append(Layer(shown, path, layer, ext if ext in (".wkt", ".csv") else "driver", memories.get(path)))
    return entries, layers


def parse_csv(path):
    import csv
    import io
    rows = list(csv.reader(io.StringIO(read_text(path))))
    header, body = (rows[0], rows[1:]) if rows else ([], [])
    if not body or len(body) > MAX_FEATURES:
        raise InputError("INPUT_TOO_LARGE", "CSV 为空或超过 10,000 行。")
    column = next((i for i, h in enumerate(header) if h.lower() in ("wkt", "geometry", "geom")), None)
    if column is None:
        raise InputError("INPUT_NOT_POLYGON", "CSV 范围需要 wkt / geometry / geom 列中的面几何。")
    return [row[column] if column < len(row) else "" for row in body]


def read_layer(fiona, layer, crs):
    from shapely import wkt
    from shapely.geometry import mapping
    if layer.kind == ".wkt":
        text = read_text(layer.path).strip()
        m = re.match(r"(?i)srid=(\d+);", text)
        if m:
            text = text[m.end():]
            if not crs:
                crs = "EPSG:" + m.group(1)
        return [mapping(wkt.loads(text))], crs
    if layer.kind == ".csv":
        return [mapping(wkt.loads(t)) if t.strip() else None for t in parse_csv(layer.path)], crs
    # Attributes are never kept, so none is read where the driver can leave them out.
    try:
        mem, src = open_source(fiona, layer, include_fields=[])
    except fiona.errors.DriverError:
        mem, src = open_source(fiona, layer)
    try:
        if not crs:
            crs = crs_text(src.crs)
        geometries = []
        for feature in src:
            geometry = feature.geometry
            geometries.append({"type": geometry.type, "coordinates": geometry.coordinates} if geometry else None)
            if len(geometries) > MAX_FEATURES:
                break
        return geometries, crs
    finally:
        src.close()
        if mem is not None:
            mem.close()


def polygons_of(geometry):
    return [geometry["coordinates"]] if geometry["type"] == "Polygon" else geometry["coordinates"]


def reproject(geometries, crs):
    """All rings to WGS 84 in one transformation, longitude first."""
    import numpy
    from pyproj import CRS, Transformer
    xs, ys, sizes = [], [], []
    for g in geometries:
        for polygon in polygons_of(g):
            for ring in polygon:
                sizes.append(len(ring))
                xs.extend(p[0] for p in ring)
                ys.extend(p[1] for p in ring)
    transformer = Transformer.from_crs(CRS.from_user_input(crs), CRS.from_epsg(4326), always_xy=True)
    lon, lat = transformer.transform(numpy.asarray(xs, dtype=float), numpy.asarray(ys, dtype=float))
    if not (numpy.isfinite(lon).all() and numpy.isfinite(lat).all()):
        raise InputError("INPUT_INVALID_GEOMETRY", "存在无效面几何，请修复后导入，原数据未被修改。")
    lon, lat = lon.tolist(), lat.tolist()
    at, ring_index, out = 0, 0, []
    for g in geometries:
        polygons = []
        for polygon in polygons_of(g):
            rings = []
            for _ in polygon:
                n = sizes[ring_index]
                ring_index += 1
                rings.append([[x, y] for x, y in zip(lon[at:at + n], lat[at:at + n])])
                at += n
            polygons.append(rings)
        out.append({"type": g["type"], "coordinates": polygons[0] if g["type"] == "Polygon" else polygons})
    return out


def normalise(geometries, crs):
    """The layer's polygons in WGS 84 as compact GeoJSON text."""
    import geopandas
    from shapely.geometry import shape
    if not crs:
        raise InputError("INPUT_CRS_REQUIRED", "数据未声明坐标系，请填写源 EPSG 编号后读取。")
    if not geometries:
        raise InputError("INPUT_EMPTY", "选中的图层没有几何数据。")
    if len(geometries) > MAX_FEATURES:
        raise InputError("INPUT_TOO_LARGE", "要素超过 10,000 个，请筛选较小的范围。")
    for g in geometries:
        if g is None or g["type"] not in ("Polygon", "MultiPolygon") or not g["coordinates"]:
            raise InputError("INPUT_NOT_POLYGON", "裁剪范围需要 Polygon / MultiPolygon；点和线不能直接作为裁剪边界。")
    projected = reproject(geometries, crs)
    if not geopandas.GeoSeries([shape(g) for g in projected]).is_valid.all():
        raise InputError("INPUT_INVALID_GEOMETRY", "存在无效面几何，请修复后导入，原数据未被修改。")
    features = [{"type": "Feature", "properties": {}, "geometry": g} for g in projected]
    text = json.dumps({"type": "FeatureCollection", "features": features}, separators=(",", ":"), ensure_ascii=False)
    if len(text.encode("utf-8")) > MAX_GEOJSON:
        raise InputError("INPUT_TOO_LARGE", "转换后的边界超过 8 MiB，请缩小输入范围。")
    return RawJson(text)


class RawJson:
    """JSON text written into the answer as it stands."""
    def __init__(self, text):
        self.text = text


def run(request):
    paths = request["paths"]
    layer = request.get("layer")
    source_crs = request.get("sourceCrs") or None
    if plain_geojson_path(paths, request.get("sourceCrs")):
        return read_plain_geojson(paths, layer)
    try:
        import fiona
        import fiona.errors
        import fiona.io
        import geopandas  # noqa: F401
        import numpy  # noqa: F401
        import pyproj  # noqa: F401
        from shapely import wkt  # noqa: F401
    except ImportError:
        raise InputError("GIS_SKILL_NOT_INSTALLED", "请在技能与连接器中安装“多格式范围导入”后读取此格式。")
    for driver, mode in (("KML", "r"), ("LIBKML", "r"), ("GML", "r"), ("GPX", "r"), ("FlatGeobuf", "r"),
                         ("SQLite", "r"), ("GPKG", "r")):
        fiona.supported_drivers.setdefault(driver, mode)
    made = []
    try:
        expanded = []
        for path in paths:
            if ext_of(path) in (".zip", ".kmz"):
                expanded.extend(unpack(path, made))
            else:
                expanded.append(path)
        kept = [p for p in expanded if ext_of(p) in FORMATS]
        if not kept:
            raise InputError("INPUT_FORMAT_UNSUPPORTED",
                             "未找到支持的矢量数据；Shapefile 请一起选择 .shp / .shx / .dbf / .prj，或提供 ZIP。")
        memories = {}
        with fiona.Env(GML_DOWNLOAD_SCHEMA="NO", GML_SKIP_RESOLVE_ELEMS="ALL"):
            for path in kept:
                if ext_of(path) == ".gml":
                    rewritten = gml_source(path)
                    if rewritten is not None:
                        memories[path] = rewritten
            entries, layers = list_layers(fiona, kept, source_crs, memories)
            if not layer and len(entries) != 1:
                return {"layers": entries, "selectionRequired": True}
            chosen = layer or entries[0]["name"]
            selected = next((l for l in layers if l.name == chosen), None)
            if selected is None:
                raise InputError("INPUT_LAYER_NOT_FOUND", "所选图层不存在，请重新读取图层列表。")
            geometries, crs = read_layer(fiona, selected, source_crs)
            collection = normalise(geometries, crs)
            return {"layers": entries, "selectedLayer": chosen, "sourceCrs": crs, "geojson": collection}
    finally:
        for folder in made:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    try:
        answer = run(json.loads(sys.stdin.buffer.read().decode("utf-8")))
    except InputError as e:
        answer = {"error": {"code": e.code, "message": e.message}}
    except Exception as e:  # driver messages may hold paths or tokens: only the class goes out
        answer = {"error": {"code": "INPUT_READ_FAILED", "message": READ_FAILED, "type": type(e).__name__}}
    raw = answer.pop("geojson", None) if isinstance(answer.get("geojson"), RawJson) else None
    text = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
    if raw is not None:
        text = text[:-1] + ',"geojson":' + raw.text + "}"
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


main()
