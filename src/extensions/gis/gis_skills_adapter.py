# The GIS skills MCP server: JSON-RPC 2.0, one message per line on standard input and
# output, offering the tools of one installed GIS skill on files of the working folder.
import hashlib
import json
import math
import os
import shutil
import sys
import uuid

SCHEMAS = json.loads(os.environ["TELLAN_GIS_SCHEMAS"])
ALLOWED = json.loads(os.environ["TELLAN_GIS_TOOLS"])
MAX_LINE = 2000000
JUSTIFICATIONS = {}
ROOT = os.path.realpath(os.getcwd())


class ProtocolError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def inside(path):
    return path == ROOT or path.startswith(ROOT + os.sep)


def relative(path):
    return os.path.relpath(path, ROOT)


def workspace_file(value, output=False):
    if not isinstance(value, str) or not value:
        raise ValueError("GIS path is outside workspace")
    joined = value if os.path.isabs(value) else os.path.join(ROOT, value)
    resolved = os.path.realpath(joined)
    if not inside(resolved):
        raise ValueError("GIS path is outside workspace")
    if output:
        if os.path.lexists(resolved) or not os.path.isdir(os.path.dirname(resolved)):
            raise ValueError("Choose a new file in an existing workspace directory")
    elif not os.path.isfile(resolved):
        raise ValueError("Input file does not exist")
    return resolved


def finite(value, message):
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(message)
    return number


def store_justification(args):
    domain = args.get("domain")
    if domain not in ("crs_datum", "resampling"):
        raise ValueError("Unknown method domain")
    folder = os.path.realpath(os.path.join(ROOT, ".preflight", "justifications", domain))
    if not inside(folder):
        raise ValueError("Invalid justification directory")
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha256(json.dumps(args, sort_keys=True).encode("utf-8")).hexdigest() + ".json"
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        json.dump(args, f, ensure_ascii=False)
    JUSTIFICATIONS[(args.get("tool_name"), domain)] = args.get("justification")
    return {"stored": True, "domain": domain}


def vector_info(args):
    import fiona

    path = workspace_file(args.get("uri"))
    layers = fiona.listlayers(path)
    with fiona.open(path, layer=layers[0]) as src:
        bounds = list(src.bounds) if len(src) else None
        return {
            "driver": src.driver,
            "crs": src.crs_wkt or None,
            "layer_count": len(layers),
            "feature_count": len(src),
            "geometry_types": [src.schema.get("geometry")],
            "fields": [[name, kind] for name, kind in src.schema["properties"].items()],
            "bounds": bounds,
        }


def vector_operation(name, args):
    if name == "vector_info":
        return vector_info(args)
    if name not in ("vector_reproject", "vector_clip", "vector_buffer", "vector_simplify", "vector_convert"):
        raise ValueError("Unknown vector operation")
    output = workspace_file(args.get("output"), output=True)
    source = workspace_file(args.get("uri"))
    import geopandas
    from shapely.geometry import box

    frame = geopandas.read_file(source)
    if name == "vector_reproject":
        if args.get("src_crs"):
            frame = frame.set_crs(args["src_crs"], allow_override=True)
        if frame.crs is None:
            raise ValueError("Source coordinate system is required")
        frame = frame.to_crs(args["dst_crs"])
    elif name == "vector_clip":
        bounds, mask = args.get("bounds") or None, args.get("mask") or None
        if (bounds is None) == (mask is None):
            raise ValueError("Choose either bounds or mask")
        if bounds is not None:
            area = box(*[float(b) for b in bounds])
        else:
            shape = geopandas.read_file(workspace_file(mask))
            if frame.crs is not None and shape.crs is not None:
                shape = shape.to_crs(frame.crs)
            area = shape.unary_union
        # Feature by feature: geopandas.clip needs a spatial index package that GeoPandas
        # does not require.
        frame = frame[frame.geometry.intersects(area)].copy()
        frame["geometry"] = frame.geometry.intersection(area)
        frame = frame[~frame.geometry.is_empty]
    elif name == "vector_buffer":
        distance = finite(args.get("distance"), "Buffer distance must be finite")
        frame = frame.copy()
        frame["geometry"] = frame.geometry.buffer(distance, resolution=int(args.get("resolution") or 16))
    elif name == "vector_simplify":
        if (args.get("method") or "douglas-peucker") not in ("douglas-peucker", "douglas_peucker"):
            raise ValueError("This skill supports Douglas-Peucker simplification")
        tolerance = float(args.get("tolerance"))
        if not math.isfinite(tolerance) or tolerance < 0:
            raise ValueError("Invalid simplification tolerance")
        keep = args.get("preserve_topology")
        frame = frame.copy()
        frame["geometry"] = frame.geometry.simplify(tolerance, preserve_topology=True if keep is None else bool(keep))
    options = {}
    if args.get("driver"):
        options["driver"] = args["driver"]
    if args.get("encoding"):
        options["encoding"] = args["encoding"]
    frame.to_file(output, **options)
    return {
        "feature_count": int(len(frame)),
        "crs": frame.crs.to_string() if frame.crs is not None else None,
        "bounds": [float(v) for v in frame.total_bounds] if len(frame) else None,
        "output": relative(output),
        "size_bytes": os.path.getsize(output),
    }


def raster_info(args):
    import rasterio

    with rasterio.open(workspace_file(args.get("uri"))) as src:
        return {
            "driver": src.driver,
            "width": src.width,
            "height": src.height,
            "count": src.count,
            "crs": src.crs.to_string() if src.crs else None,
            "bounds": list(src.bounds),
            "dtypes": list(src.dtypes),
            "nodata": src.nodata,
            "resolution": list(src.res),
            "overviews": src.overviews(int(args.get("band") or 1)),
        }


def raster_stats(args):
    import numpy
    import rasterio

    with rasterio.open(workspace_file(args.get("uri"))) as src:
        bands = ((args.get("params") or {}).get("bands")) or list(range(1, src.count + 1))
        if isinstance(bands, int):
            bands = [bands]
        result = []
        for band in bands:
            count, total, squares, low, high = 0, 0.0, 0.0, None, None
            for _, window in src.block_windows(band):
                data = src.read(band, window=window, masked=True)
                values = numpy.asarray(data.compressed(), dtype=numpy.float64)
                values = values[numpy.isfinite(values)]
                if values.size == 0:
                    continue
                count += int(values.size)
                total += float(values.sum())
                squares += float((values * values).sum())
                low = float(values.min()) if low is None else min(low, float(values.min()))
                high = float(values.max()) if high is None else max(high, float(values.max()))
            if count == 0:
                result.append({"band": band, "count": 0, "min": None, "max": None, "mean": None, "std": None})
            else:
                mean = total / count
                result.append({"band": band, "count": count, "min": low, "max": high, "mean": mean,
                               "std": math.sqrt(max(0.0, squares / count - mean * mean))})
        return {"bands": result}


def raster_reproject(args):
    import rasterio
    from rasterio.warp import Resampling, calculate_default_transform, reproject

    output = workspace_file(args.get("output"), output=True)
    with rasterio.open(workspace_file(args.get("uri"))) as src:
        src_crs = args.get("src_crs") or src.crs
        if not src_crs:
            raise ValueError("Source coordinate system is required")
        if args.get("bounds"):
            raise ValueError("Use a separate clipping operation for custom raster bounds")
        transform, width, height = calculate_default_transform(
            src_crs, args["dst_crs"], src.width, src.height, *src.bounds, resolution=args.get("resolution"))
        if args.get("width") is not None or args.get("height") is not None:
            if args.get("width") is None or args.get("height") is None:
                raise ValueError("Both width and height are required")
            transform = transform * transform.scale(width / args["width"], height / args["height"])
            width, height = args["width"], args["height"]
        profile = src.profile.copy()
        profile.update(crs=args["dst_crs"], transform=transform, width=width, height=height)
        if args.get("nodata") is not None:
            profile["nodata"] = args["nodata"]
        method = getattr(Resampling, args.get("resampling") or "nearest")
        with rasterio.open(output, "w", **profile) as dst:
            for band in range(1, src.count + 1):
                reproject(rasterio.band(src, band), rasterio.band(dst, band), src_crs=src_crs,
                          dst_crs=args["dst_crs"], resampling=method)
    return {"output": relative(output), "size_bytes": os.path.getsize(output)}


def raster_convert(args):
    import rasterio
    from rasterio.enums import Resampling
    from rasterio.shutil import copy as raster_copy

    output = workspace_file(args.get("output"), output=True)
    source = workspace_file(args.get("uri"))
    options = args.get("options") or {}
    driver = options.get("driver") or ("COG" if options.get("cog") else "GTiff")
    if str(driver).lower() == "cog":
        driver = "COG"
    levels = options.get("overview_levels", options.get("overviews"))
    if levels is not None:
        if (not isinstance(levels, list) or any(not isinstance(n, int) or n < 2 for n in levels)
                or sorted(set(levels)) != levels):
            raise ValueError("Overview levels must be an increasing list of unique integers >= 2")
        if levels and driver not in ("GTiff", "COG"):
            raise ValueError("Explicit overviews require GTiff or COG output")
    resampling_name = options.get("overview_resampling") or "average"
    if resampling_name not in Resampling.__members__:
        raise ValueError("Unsupported overview resampling method")
    resampling = Resampling[resampling_name]
    creation = dict(options.get("creation_options") or {})
    for key in ("compress", "compression", "tiled", "blockxsize", "blockysize", "blocksize", "predictor", "bigtiff",
                "photometric"):
        if options.get(key) is not None:
            creation["compress" if key == "compression" else key] = options[key]
    if driver == "COG":
        dropped = {"tiled", "blockxsize", "blockysize"} | ({"overviews", "overview_count"} if levels is not None else set())
        creation = {k: v for k, v in creation.items() if k.lower() not in dropped}
        if levels is not None:
            creation["OVERVIEWS"] = "FORCE_USE_EXISTING" if levels else "NONE"
    scratch = os.path.join(os.path.dirname(output), ".tellan-raster-" + uuid.uuid4().hex)
    os.makedirs(os.path.join(scratch, "result"))
    try:
        stage = os.path.join(scratch, "result", os.path.basename(output))
        origin = source
        if driver == "COG" and levels:
            origin = os.path.join(scratch, "pyramid.tif")
            raster_copy(source, origin, driver="GTiff", COPY_SRC_OVERVIEWS="NO")
            with rasterio.open(origin, "r+") as pyramid:
                pyramid.build_overviews(levels, resampling)
                pyramid.update_tags(ns="rio_overview", resampling=resampling.name)
        raster_copy(origin, stage, driver=driver, **creation)
        if driver == "GTiff" and levels:
            with rasterio.open(stage, "r+") as staged:
                staged.build_overviews(levels, resampling)
                staged.update_tags(ns="rio_overview", resampling=resampling.name)
        wanted = creation.get("compress")
        with rasterio.open(stage) as staged:
            built = staged.overviews(1)
            structure = staged.tags(ns="IMAGE_STRUCTURE")
            compression = staged.compression.value if staged.compression else None
            if wanted is not None and str(compression or "none").lower() != str(wanted).lower():
                raise ValueError("Output compression does not match the requested compression")
            if levels is not None:
                with rasterio.open(source) as src:
                    expect = [(-(-src.width // n), -(-src.height // n)) for n in levels]
                    got = [(-(-staged.width // n), -(-staged.height // n)) for n in built]
                if expect != got:
                    raise ValueError("Output overview levels do not match the requested pyramid")
            result = {"driver": driver, "overviews_built": built, "compression": compression,
                      "layout": structure.get("LAYOUT")}
        folder = os.path.dirname(output)
        produced = os.listdir(os.path.join(scratch, "result"))
        if any(os.path.lexists(os.path.join(folder, name)) for name in produced):
            raise ValueError("Output file or metadata already exists")
        for name in produced:
            shutil.move(os.path.join(scratch, "result", name), os.path.join(folder, name))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    result.update({"output": relative(output), "size_bytes": os.path.getsize(output)})
    return result


def raster_operation(name, args):
    operations = {"raster_info": raster_info, "raster_stats": raster_stats, "raster_reproject": raster_reproject,
                  "raster_convert": raster_convert}
    if name not in operations:
        raise ValueError("Unknown raster operation")
    return operations[name](args)


def call_tool(name, args):
    if name == "store_justification":
        return store_justification(args)
    if name not in ALLOWED:
        raise ValueError("GIS skill is not installed or enabled")
    if name.endswith("_reproject"):
        for domain in (("crs_datum", "resampling") if name.startswith("raster") else ("crs_datum",)):
            if (name, domain) not in JUSTIFICATIONS:
                raise ValueError("Epistemic preflight required for '" + name + "' **Domain:** " + domain)
    if name.startswith("vector_"):
        return vector_operation(name, args)
    if name.startswith("raster_"):
        return raster_operation(name, args)
    raise ValueError("Unknown GIS operation")


def tool_result(name, args):
    try:
        text, failed = json.dumps(call_tool(name, args), ensure_ascii=False, allow_nan=False), False
    except Exception as error:  # every tool failure is the tool's answer
        text, failed = str(error), True
    return {"content": [{"type": "text", "text": text}], "isError": failed}


def answer(message):
    method = message.get("method")
    params = message.get("params") or {}
    if method == "initialize":
        return {"protocolVersion": params.get("protocolVersion") or "2025-06-18", "capabilities": {"tools": {}},
                "serverInfo": {"name": "tellan-gis-skills", "version": "1.0.0"}}
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": [t for t in SCHEMAS if t["name"] in ALLOWED or t["name"] == "store_justification"]}
    if method == "tools/call":
        if not isinstance(params.get("name"), str):
            raise ProtocolError(-32602, "Missing tool name")
        return tool_result(params["name"], params.get("arguments") or {})
    raise ProtocolError(-32601, "Unsupported MCP method")


def write(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def serve():
    for line in sys.stdin:
        request_id = None
        try:
            if len(line) > MAX_LINE:
                raise ProtocolError(-32600, "Request too large")
            try:
                message = json.loads(line)
            except ValueError as error:
                raise ProtocolError(-32700, str(error))
            if not isinstance(message, dict):
                raise ProtocolError(-32600, "Invalid request")
            if "id" not in message:
                continue
            request_id = message["id"]
            write({"jsonrpc": "2.0", "id": request_id, "result": answer(message)})
        except ProtocolError as error:
            write({"jsonrpc": "2.0", "id": request_id, "error": {"code": error.code, "message": str(error)}})


serve()
