# Export CRS script: checks a target coordinate reference system, or converts one finished
# output (a GeoTIFF, PNG or JPEG raster, or a GeoPackage layer) into it. One JSON request on
# standard input, one JSON answer on standard output.
import json
import math
import os
import sys

BAD_TARGET = "请选择二维地理或投影坐标系"


def raster_target(text):
    from pyproj import CRS as ProjCRS
    from rasterio.crs import CRS
    from rasterio.enums import WktVersion

    crs = CRS.from_user_input(text)
    proj = ProjCRS.from_wkt(crs.to_wkt(version=WktVersion.WKT2_2019))
    if len(proj.axis_info) != 2 or proj.is_compound or not (proj.is_geographic or proj.is_projected):
        raise ValueError(BAD_TARGET)
    return crs, proj


def vector_target(text):
    from pyproj import CRS as ProjCRS

    proj = ProjCRS.from_user_input(text)
    if len(proj.axis_info) != 2 or not (proj.is_geographic or proj.is_projected):
        raise ValueError(BAD_TARGET)
    return proj


def crs_text(proj):
    code = proj.to_epsg()
    return "EPSG:%d" % code if code is not None else proj.to_string()


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def validate(request):
    raster = request.get("raster")
    if raster is None:
        raster = not request.get("validateOnly") and request.get("kind") != "vector"
    if raster:
        _, proj = raster_target(request.get("targetCrs"))
    else:
        proj = vector_target(request.get("targetCrs"))
    return {"crs": crs_text(proj), "name": proj.name}


def same_geometry(a, b):
    if a is None or b is None:
        return a is None and b is None
    if a["type"] != b["type"]:
        return False

    def flat(value):
        if isinstance(value, (int, float)):
            return [float(value)]
        out = []
        for item in value:
            out.extend(flat(item))
        return out

    if a["type"] == "GeometryCollection":
        return len(a["geometries"]) == len(b["geometries"]) and all(
            same_geometry(x, y) for x, y in zip(a["geometries"], b["geometries"]))
    xs, ys = flat(a["coordinates"]), flat(b["coordinates"])
    return len(xs) == len(ys) and all(abs(x - y) <= 1e-8 for x, y in zip(xs, ys))


def geometry_bounds_finite(geometry):
    def walk(value):
        if isinstance(value, (int, float)):
            return math.isfinite(value)
        return all(walk(item) for item in value)

    if geometry["type"] == "GeometryCollection":
        return all(geometry_bounds_finite(g) for g in geometry["geometries"])
    return walk(geometry["coordinates"])


def plain(geometry):
    if geometry is None:
        return None
    return json.loads(json.dumps(dict(geometry.__geo_interface__ if hasattr(geometry, "__geo_interface__") else geometry)))


def convert_vector(request):
    import fiona
    from fiona.transform import transform_geom
    from pyproj import CRS as ProjCRS

    target = vector_target(request.get("targetCrs"))
    path = request["path"]
    work = path + ".projected.gpkg"
    try:
        with fiona.open(path, layer="features") as source:
            if crs_text(ProjCRS.from_wkt(source.crs_wkt)) != "EPSG:4326":
                raise ValueError("矢量源坐标系与下载计划不一致")
            schema = source.schema
            rows = [(plain(f["geometry"]), dict(f["properties"])) for f in source]
        written = []
        with fiona.open(work, "w", driver="GPKG", layer="features", schema=schema, crs_wkt=target.to_wkt()) as sink:
            for geometry, properties in rows:
                projected = None
                if geometry is not None:
                    projected = plain(transform_geom("EPSG:4326", target.to_wkt(), geometry))
                    if not geometry_bounds_finite(projected):
                        raise ValueError("投影不适用于当前范围")
                sink.write({"geometry": projected, "properties": properties})
                written.append((projected, properties))
        with fiona.open(work, layer="features") as check:
            back = [(plain(f["geometry"]), dict(f["properties"])) for f in check]
            if (len(back) != len(written) or not ProjCRS.from_wkt(check.crs_wkt).equals(target)
                    or list(check.schema["properties"]) != list(schema["properties"])):
                raise ValueError("矢量转换后的坐标系、字段或数量核验失败")
        for (g1, p1), (g2, p2) in zip(written, back):
            if p1 != p2:
                raise ValueError("矢量转换后的属性值核验失败")
            if not same_geometry(g1, g2):
                raise ValueError("矢量转换后的几何核验失败")
        os.replace(work, path)
        return {"crs": crs_text(target), "count": len(back)}
    finally:
        remove(work)


def shortest(value):
    return repr(float(value))


def convert_raster(request):
    import rasterio
    from rasterio.enums import ColorInterp, Resampling
    from rasterio.transform import from_bounds
    from rasterio.vrt import WarpedVRT
    from rasterio.warp import calculate_default_transform, reproject, transform_bounds

    target, _ = raster_target(request.get("targetCrs"))
    options = request.get("options") or {}
    compression = options.get("compression", "none")
    resampling = Resampling[options.get("resampling", "nearest")]
    path = request["path"]
    stem, ext = os.path.splitext(path)
    ext_lower = ext.lower()
    is_tif = ext_lower in (".tif", ".tiff")
    work_tif = path + ".projected.tif"
    work_image = path + ".projected" + ext
    target_wkt = target.to_wkt()
    opened = []
    try:
        with rasterio.Env(GDAL_CACHEMAX=64, PROJ_NETWORK="OFF"):
            if is_tif:
                src = rasterio.open(path)
                opened.append(src)
                if src.crs is None or src.crs.to_string() != "EPSG:3857":
                    raise ValueError("下载成果的源坐标系与计划不一致")
            else:
                raw = rasterio.open(path)
                opened.append(raw)
                west, south, east, north = transform_bounds("EPSG:4326", "EPSG:3857", *request["bounds"], densify_pts=21)
                grid = from_bounds(west, south, east, north, raw.width, raw.height)
                src = WarpedVRT(raw, src_crs="EPSG:3857", src_transform=grid, crs="EPSG:3857", transform=grid,
                                width=raw.width, height=raw.height)
                opened.append(src)
            transform, width, height = calculate_default_transform(src.crs, target, src.width, src.height, *src.bounds)
            if width <= 0 or height <= 0 or width * height > max(8 * src.width * src.height, 1048576):
                raise ValueError("目标坐标系产生过大的输出网格，请检查投影带或范围")
            coefficients = [transform.a, transform.b, transform.c, transform.d, transform.e, transform.f]
            if not all(math.isfinite(c) for c in coefficients):
                raise ValueError("无法转换到指定坐标系，请检查范围和投影带")
            profile = dict(src.profile)
            for key in ("compress", "predictor", "photometric", "interleave", "blockxsize", "blockysize"):
                profile.pop(key, None)
            profile.update(driver="GTiff", crs=target_wkt, transform=transform, width=width, height=height,
                           tiled=True, blockxsize=256, blockysize=256, BIGTIFF="IF_SAFER")
            if compression != "none":
                profile["compress"] = compression
            alpha = 0
            for index, interp in enumerate(src.colorinterp, start=1):
                if interp == ColorInterp.alpha:
                    alpha = index
                    break
            with rasterio.open(work_tif, "w", **profile) as dst:
                for band in range(1, src.count + 1):
                    reproject(source=rasterio.band(src, band), destination=rasterio.band(dst, band),
                              src_nodata=src.nodata, dst_nodata=src.nodata, src_alpha=alpha, dst_alpha=alpha,
                              resampling=resampling, warp_mem_limit=64, num_threads=2)
                dst.colorinterp = src.colorinterp
                if options.get("buildPyramid") and is_tif:
                    levels = [level for level in (2, 4, 8, 16) if width // level >= 1 and height // level >= 1]
                    if levels:
                        dst.build_overviews(levels, Resampling.nearest)
            with rasterio.open(work_tif) as check:
                if (check.crs != target or check.shape != (height, width) or check.count != src.count
                        or check.nodata != src.nodata):
                    raise ValueError("转换后的坐标系、尺寸、波段或 NoData 核验失败")
                for _, window in check.block_windows(1):
                    check.read(1, window=window)
            for handle in reversed(opened):
                handle.close()
            opened.clear()
            if is_tif:
                os.replace(work_tif, path)
            else:
                from rasterio.shutil import copy as copy_dataset

                if ext_lower == ".png":
                    copy_dataset(work_tif, work_image, driver="PNG")
                else:
                    copy_dataset(work_tif, work_image, driver="JPEG", QUALITY=int(options.get("jpegQuality", 90)))
                os.replace(work_image, path)
                remove(work_image + ".aux.xml")
                remove(path + ".aux.xml")
        if options.get("generateSidecars") or not is_tif:
            world = {".tif": ".tfw", ".tiff": ".tfw", ".png": ".pgw", ".jpg": ".jgw", ".jpeg": ".jgw"}[ext_lower]
            a, b, c, d, e, f = coefficients
            lines = [a, d, b, e, c + a / 2, f + e / 2]
            with open(stem + world, "w", encoding="utf-8", newline="\n") as out:
                out.write("".join(shortest(v) + "\n" for v in lines))
            with open(stem + ".prj", "w", encoding="utf-8", newline="") as out:
                out.write(target_wkt)
        return {"width": width, "height": height, "geoTransform": coefficients, "crsDefinition": target_wkt}
    finally:
        for handle in reversed(opened):
            handle.close()
        remove(work_tif)
        remove(work_image)
        remove(work_tif + ".aux.xml")
        remove(work_image + ".aux.xml")


def main():
    try:
        request = json.loads(sys.stdin.read())
        if request.get("validateOnly"):
            answer = validate(request)
        elif request.get("kind") == "vector":
            answer = convert_vector(request)
        else:
            answer = convert_raster(request)
    except Exception as error:  # every failure is an answer
        answer = {"error": str(error)}
    sys.stdout.write(json.dumps(answer, ensure_ascii=False, allow_nan=False, sort_keys=True) + "\n")
    sys.stdout.flush()


main()
