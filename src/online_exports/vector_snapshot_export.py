"""Export of an already retrieved local vector snapshot: no service credentials, no network.

Reads one export request (JSON) on standard input, writes features.geojson and/or
features.gpkg and preview.geojson into the request's directory, reads each requested file
back to verify it, and prints one JSON result on standard output.
"""
import hashlib
import json
import math
import os
import re
import sys

MAX_SNAPSHOT_BYTES = 33554432
MAX_ASSET_BYTES = 268435456
PREVIEW_FEATURES = 1000
GENERAL_ERROR = "在线数据导出或核验失败，请检查字段、几何和坐标系"
INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1


class ExportError(Exception):
    pass


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def emit(result):
    sys.stdout.write(dumps(result) + "\n")
    sys.stdout.flush()


def wgs84():
    from pyproj import CRS
    return CRS.from_epsg(4326)


def is_wgs84(crs):
    return crs.equals(wgs84())


def crs_text(crs, given):
    authority = crs.to_authority(min_confidence=100)
    if authority:
        return authority[0] + ":" + authority[1]
    return given


def load_json(path):
    with open(path, "rb") as handle:
        raw = handle.read()
    return json.loads(raw.decode("utf-8-sig"))


def is_geojson(document):
    return isinstance(document, dict) and document and document.get("type") in ("FeatureCollection", "Feature")


def is_arcgis(document):
    if not isinstance(document, dict) or "features" not in document or "spatialReference" not in document:
        return False
    features = document.get("features")
    return isinstance(features, list) and all(
        isinstance(f, dict) and isinstance(f.get("attributes"), dict) for f in features)


def geojson_snapshot(document, request):
    import copy
    from shapely.geometry import shape
    crs = request.get("sourceCrs")
    if not crs:
        legacy = document.get("crs") if isinstance(document, dict) else None
        props = legacy.get("properties") if isinstance(legacy, dict) else None
        name = props.get("name") if isinstance(props, dict) else None
        crs = name if isinstance(name, str) and name else "EPSG:4326"
    raw = document.get("features") if document.get("type") == "FeatureCollection" else [document]
    if not isinstance(raw, list):
        raise ExportError(GENERAL_ERROR)
    features = []
    for item in raw:
        item = copy.deepcopy(item) if isinstance(item, dict) else {}
        properties = item.get("properties")
        if "properties" in item and properties is not None and not isinstance(properties, dict):
            raise ExportError("要素属性不是有效对象")
        geometry = item.get("geometry")
        geom = None if geometry is None or geometry == {} else shape(geometry)
        feature = {"properties": properties if isinstance(properties, dict) else {}}
        if "id" in item:
            feature["id"] = item["id"]
        features.append((feature, geom))
    return crs, features


def rewrite_gml_srs(raw):
    pattern = re.compile(
        rb'(\bsrsName\s*=\s*)(["\'])https?://www\.opengis\.net/gml/srs/epsg\.xml#([0-9]+)\2')
    return pattern.sub(lambda m: m.group(1) + m.group(2) + b"EPSG:" + m.group(3) + m.group(2), raw)


def open_collection(path, request):
    import fiona
    from fiona.io import MemoryFile
    storage = request.get("storageLayer") or None
    if path.lower().endswith(".gml"):
        with open(path, "rb") as handle:
            raw = rewrite_gml_srs(handle.read())
        memory = MemoryFile(raw, ext="gml")
        layers = memory.listlayers() if hasattr(memory, "listlayers") else fiona.listlayers(memory.name)
        if len(layers) != 1 and not storage:
            raise ExportError("请指定文件中的一个实际图层")
        # The open option, not only the configuration option, keeps GDAL from fetching the
        # schema that a WFS answer's schemaLocation names.
        return memory, memory.open(layer=storage if storage else layers[0], DOWNLOAD_SCHEMA="NO")
    layers = fiona.listlayers(path)
    if len(layers) != 1 and not storage:
        raise ExportError("请指定文件中的一个实际图层")
    return None, fiona.open(path, layer=storage if storage else layers[0])


def gdal_snapshot(path, request, arcgis_document):
    from shapely.geometry import shape
    limit = int(request["maxFeatures"]) + 1
    memory, collection = open_collection(path, request)
    try:
        crs = request.get("sourceCrs")
        if not crs:
            if collection.crs_wkt:
                crs = collection.crs_wkt
            else:
                raise ExportError("数据没有声明坐标系，请填写源 EPSG 编号")
        schema = collection.schema.get("properties", {})
        datetime_fields = [k for k, v in schema.items() if str(v).split(":")[0] in ("datetime", "date", "time")]
        read = []
        for index, record in enumerate(collection):
            if index >= limit:
                break
            geometry = record["geometry"]
            geom = shape(geometry) if geometry is not None else None
            read.append((record, geom))
    finally:
        collection.close()
        if memory is not None:
            memory.close()

    if arcgis_document is not None:
        source = arcgis_document["features"]
        if len(read) != min(len(source), limit):
            raise ExportError("ArcGIS 实际几何与属性数量不一致")
        oid = None
        for field in arcgis_document.get("fields") or []:
            if isinstance(field, dict) and field.get("type") == "esriFieldTypeOID":
                oid = field.get("name")
                break
        if oid is None:
            oid = arcgis_document.get("objectIdFieldName")
        features = []
        for position, (record, geom) in enumerate(read):
            attributes = dict(source[position]["attributes"])
            if oid is not None:
                read_id = dict(record["properties"]).get(oid)
                if attributes.get(oid) != read_id:
                    raise ExportError("ArcGIS 实际几何与原始要素 ID 顺序不一致")
            feature = {"properties": attributes}
            if oid is not None and oid in attributes:
                feature["id"] = attributes[oid]
            features.append((feature, geom))
        return crs, features

    features = []
    for record, geom in read:
        properties = {}
        for key, value in dict(record["properties"]).items():
            if key in datetime_fields:
                value = None if value is None else str(value)
            properties[key] = value
        features.append(({"properties": properties}, geom))
    return crs, features


def load_snapshot(request):
    path = request["inputPath"]
    if os.path.getsize(path) > MAX_SNAPSHOT_BYTES:
        raise ExportError("在线数据超过 32 MiB")
    arcgis = None
    if path.lower().endswith((".json", ".geojson")):
        document = load_json(path)
        if is_geojson(document):
            return geojson_snapshot(document, request)
        if is_arcgis(document):
            if not document["features"]:
                reference = document.get("spatialReference") or {}
                code = reference.get("latestWkid") or reference.get("wkid") or 4326
                return request.get("sourceCrs") or "EPSG:" + str(code), []
            arcgis = document
    return gdal_snapshot(path, request, arcgis)


def inside_wgs84(geom):
    if geom.is_empty:
        return True
    west, south, east, north = geom.bounds
    return all(math.isfinite(v) for v in (west, south, east, north)) and \
        -180 <= west <= 180 and -180 <= east <= 180 and -90 <= south <= 90 and -90 <= north <= 90


def valid_geometry(geom, dissolve):
    if geom.is_valid:
        return True
    return dissolve and geom.geom_type == "MultiPolygon" and all(part.is_valid for part in geom.geoms)


def clip_mask(request):
    from shapely.geometry import MultiPolygon, Polygon, box
    boundary = request.get("boundary")
    if boundary:
        polygons = [Polygon(p[0], p[1:]) for p in boundary.get("polygons", [])]
        return MultiPolygon(polygons)
    bounds = request.get("bounds")
    if bounds:
        return box(*bounds)
    return None


def geometry_mapping(geom):
    from shapely.geometry import mapping
    value = mapping(geom)
    return json.loads(json.dumps(value))


def write_geojson(path, features):
    text = dumps({"type": "FeatureCollection", "features": features})
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return text


def fold(name):
    return name.casefold()


def unique_name(base, taken):
    name = base
    folded = {fold(t) for t in taken}
    while fold(name) in folded:
        name += "_"
    return name


def column_plan(features):
    names = []
    seen = set()
    for feature in features:
        for key in (feature.get("properties") or {}):
            if key not in seen:
                seen.add(key)
                names.append(key)
    folded = set()
    for name in names:
        if not isinstance(name, str) or not name or "\x00" in name:
            raise ExportError("数据包含无效的属性字段名")
        if fold(name) in folded:
            raise ExportError("GeoPackage 不支持仅大小写不同的重复字段；请选择 GeoJSON")
        folded.add(fold(name))
    plan = []
    for name in names:
        values = [(f.get("properties") or {}).get(name) for f in features]
        values = [v for v in values if v is not None]
        if any(isinstance(v, (dict, list)) for v in values):
            plan.append((name, "str", "json-text"))
        elif values and all(isinstance(v, bool) for v in values):
            plan.append((name, "bool", None))
        elif values and all(isinstance(v, int) and not isinstance(v, bool) for v in values):
            if all(INT64_MIN <= v <= INT64_MAX for v in values):
                plan.append((name, "int", None))
            else:
                plan.append((name, "str", "decimal-text"))
        elif values and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            plan.append((name, "float", None))
        elif all(isinstance(v, str) for v in values):
            plan.append((name, "str", None))
        else:
            plan.append((name, "str", "json-text"))
    return names, plan


def column_value(value, kind, encoding):
    if value is None:
        return None
    if encoding == "json-text":
        return dumps(value)
    if encoding == "decimal-text":
        return str(value)
    if kind == "float":
        return float(value)
    return value


def write_gpkg(path, features, geometries, target, target_text):
    import fiona
    from shapely.geometry import mapping, shape
    names, plan = column_plan(features)
    encodings = {name: encoding for name, _, encoding in plan if encoding}
    source_id = None
    columns = list(names)
    if any("id" in f for f in features):
        source_id = unique_name("__tellan_source_id", columns)
        columns.append(source_id)
        plan.append((source_id, "str", "geojson-feature-id-json"))
        encodings[source_id] = "geojson-feature-id-json"
    geometry_name = unique_name("__tellan_geometry", columns)
    fid_name = unique_name("__tellan_fid", columns + [geometry_name])
    schema = {"geometry": "Unknown", "properties": {name: kind for name, kind, _ in plan}}
    rows = []
    for feature, geom in zip(features, geometries):
        properties = {}
        source = feature.get("properties") or {}
        for name, kind, encoding in plan:
            if name == source_id:
                properties[name] = dumps(feature["id"]) if "id" in feature else None
            else:
                properties[name] = column_value(source.get(name), kind, encoding)
        rows.append({"geometry": mapping(geom) if geom is not None else None, "properties": properties})
    with fiona.open(path, "w", driver="GPKG", layer="features", crs_wkt=target.to_wkt(), schema=schema,
                    FID=fid_name, GEOMETRY_NAME=geometry_name) as sink:
        sink.writerecords(rows)

    with fiona.open(path, layer="features") as check:
        if len(check) != len(rows) or set(check.schema["properties"].keys()) != set(columns):
            raise ExportError("GeoPackage 重新读取的字段或要素数量不一致")
        from pyproj import CRS
        if not check.crs_wkt or not CRS.from_wkt(check.crs_wkt).equals(target):
            raise ExportError("GeoPackage 坐标系核验失败")
        read = list(check)
    if len(read) != len(rows):
        raise ExportError("GeoPackage 坐标系核验失败")
    for row, record in zip(rows, read):
        written = row["geometry"]
        back = record["geometry"]
        if (written is None) != (back is None):
            raise ExportError("GeoPackage 几何核验失败")
        if written is not None and not same_coordinates(shape(written), shape(back)):
            raise ExportError("GeoPackage 几何核验失败")
    for row, record in zip(rows, read):
        back = dict(record["properties"])
        for name, value in row["properties"].items():
            got = back.get(name)
            if value is None or (isinstance(value, float) and math.isnan(value)):
                if got is not None:
                    raise ExportError("GeoPackage 空属性核验失败")
            elif got is None or got != value:
                raise ExportError("GeoPackage 属性核验失败")
    return encodings, source_id


def flat_coordinates(geom):
    from shapely.geometry import mapping
    out = []

    def walk(value):
        if isinstance(value, (list, tuple)) and value and isinstance(value[0], (int, float)):
            out.append(tuple(value))
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item)
    walk(mapping(geom).get("coordinates", []))
    if geom.geom_type == "GeometryCollection":
        for part in geom.geoms:
            out.extend(flat_coordinates(part))
    return out


def same_coordinates(a, b):
    ca, cb = flat_coordinates(a), flat_coordinates(b)
    if len(ca) != len(cb):
        return False
    return all(len(p) == len(q) and all(abs(x - y) <= 1e-9 for x, y in zip(p, q)) for p, q in zip(ca, cb))


def asset(directory, name, kind):
    path = os.path.join(directory, name)
    size = os.path.getsize(path)
    if size > MAX_ASSET_BYTES:
        raise ExportError("单个导出文件超过 256 MiB")
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return {"path": name, "kind": kind, "size": size, "sha256": digest.hexdigest()}


def export(request):
    from pyproj import CRS, Transformer
    from shapely.ops import transform, unary_union

    target_given = request.get("targetCrs") or "EPSG:4326"
    target = CRS.from_user_input(target_given)
    outputs = request.get("outputs") or []
    if not is_wgs84(target) and outputs != ["gpkg"]:
        raise ExportError("GeoJSON 固定为 WGS84；其他坐标系请选择 GeoPackage")

    source_text, read = load_snapshot(request)
    max_features = int(request["maxFeatures"])
    if len(read) > max_features:
        raise ExportError("要素超过计划上限，未导出截断的数据")
    expected = request.get("expectedFeatures")
    if expected is not None and expected != len(read):
        raise ExportError("实际读取的要素数量与服务结果不一致")
    source_count = len(read)

    source = CRS.from_user_input(source_text)
    to_wgs84 = Transformer.from_crs(source, wgs84(), always_xy=True)
    dissolve = bool(request.get("dissolve"))
    features = []
    geometries = []
    for feature, geom in read:
        if geom is not None:
            geom = transform(to_wgs84.transform, geom)
            if not valid_geometry(geom, dissolve) or not inside_wgs84(geom):
                raise ExportError("几何无效或转换后的坐标超出 WGS84 范围")
        features.append(feature)
        geometries.append(geom)

    mask = clip_mask(request)
    if mask is not None:
        kept = [(f, g) for f, g in zip(features, geometries) if g is not None and not g.is_empty and g.intersects(mask)]
        features = [f for f, _ in kept]
        geometries = [g for _, g in kept]

    if dissolve:
        if not geometries or any(g is None or g.is_empty or g.geom_type not in ("Polygon", "MultiPolygon")
                                 for g in geometries):
            raise ExportError("融合需要非空的有效面数据")
        union = unary_union(geometries)
        if union.is_empty or not union.is_valid or union.geom_type not in ("Polygon", "MultiPolygon"):
            raise ExportError("融合未生成有效面，未提交成果")
        features = [{"properties": {"sourceFeatureCount": source_count}}]
        geometries = [union]

    exported = []
    for feature, geom in zip(features, geometries):
        item = {"type": "Feature"}
        if "id" in feature:
            item["id"] = feature["id"]
        item["properties"] = feature.get("properties") or {}
        item["geometry"] = geometry_mapping(geom) if geom is not None else None
        item.pop("bbox", None)
        exported.append(item)

    directory = request["directory"]
    warnings = []
    encodings = {}
    source_id = None
    if "geojson" in outputs:
        path = os.path.join(directory, "features.geojson")
        text = write_geojson(path, exported)
        if load_json(path) != json.loads(text):
            raise ExportError("GeoJSON 重新读取核验失败")
    if "gpkg" in outputs:
        to_target = Transformer.from_crs(wgs84(), target, always_xy=True)
        projected = []
        for geom in geometries:
            if geom is None:
                projected.append(None)
                continue
            moved = transform(to_target.transform, geom)
            if not moved.is_empty and not all(math.isfinite(v) for v in moved.bounds):
                raise ExportError("指定投影不适用于当前范围")
            projected.append(moved)
        encodings, source_id = write_gpkg(os.path.join(directory, "features.gpkg"), exported, projected,
                                          target, target_given)
        if encodings:
            warnings.append("GeoPackage 的复杂属性及原始要素 ID 按清单中的编码保存为文本；GeoJSON 保留原属性对象。")
    write_geojson(os.path.join(directory, "preview.geojson"), exported[:PREVIEW_FEATURES])

    assets = []
    if "geojson" in outputs:
        assets.append(asset(directory, "features.geojson", "geojson"))
    if "gpkg" in outputs:
        assets.append(asset(directory, "features.gpkg", "gpkg"))
    assets.append(asset(directory, "preview.geojson", "preview"))

    present = [g for g in geometries if g is not None and not g.is_empty]
    bounds = None
    if present:
        boxes = [g.bounds for g in present]
        bounds = [min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes)]
    fields = []
    for item in exported:
        for key in item["properties"]:
            if key not in fields:
                fields.append(key)
    count = len(exported)
    return {
        "featureCount": count,
        "sourceFeatureCount": source_count,
        "dissolved": dissolve,
        "attributePolicy": "union-source-count" if dissolve else "preserve",
        "sourceCrs": source_text,
        "outputCrs": crs_text(target, target_given),
        "bounds": bounds,
        "fields": fields,
        "geometryTypes": sorted({g.geom_type for g in present}),
        "verification": {"engine": "managed-gdal", "formatReadback": True, "featureCount": True, "crs": True,
                         "geometry": True, "attributes": True, "independentSystemGdalRequired": False},
        "previewFeatureCount": min(PREVIEW_FEATURES, count),
        "previewTruncated": count > PREVIEW_FEATURES,
        "fieldEncodings": encodings,
        "sourceIdField": source_id,
        "warnings": warnings,
        "assets": assets,
    }


def main():
    os.environ["GML_DOWNLOAD_SCHEMA"] = "NO"
    try:
        request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
        emit(export(request))
    except ExportError as failure:
        emit({"error": str(failure)})
    except Exception as failure:  # every other failure is reported, never raised
        emit({"error": GENERAL_ERROR, "type": type(failure).__name__})


main()
