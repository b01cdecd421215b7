# Numeric raster processing: checks the provider's GeoTIFF against the confirmed export,
# warps it into the target CRS with nearest-neighbour sampling, clips it to the boundary,
# writes raster.tif and a display preview, and answers with the manifest body. One JSON
# request on standard input, one JSON answer on standard output.
import hashlib
import json
import math
import os
import sys

MAX_SAMPLES = 16000000
FAILED = "原始下载已保留，内置栅格处理未通过；请打开任务诊断，修复原因后重试原任务。"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def process(request):
    import numpy as np
    import rasterio
    import rasterio.mask
    from rasterio.crs import CRS
    from rasterio.enums import Resampling
    from rasterio.io import MemoryFile
    from rasterio.warp import calculate_default_transform, reproject, transform_geom

    directory = os.path.realpath(request["directory"])
    input_path = os.path.realpath(request["inputPath"])
    if os.path.dirname(input_path) != directory or os.path.dirname(directory) != request["expectedParent"]:
        raise ValueError("原始栅格输入不在本次任务暂存目录")
    dtype = np.float32 if request["pixelType"] == "F32" else np.float64
    type_name = "Float32" if request["pixelType"] == "F32" else "Float64"
    output = os.path.join(directory, "raster.tif")
    target = CRS.from_user_input(request["targetCrs"])

    with rasterio.open(input_path) as src:
        bands = src.count
        if (src.width != request["expectedWidth"] or src.height != request["expectedHeight"]
                or src.width * src.height * bands > MAX_SAMPLES):
            raise ValueError("提供方 TIFF 的像元尺寸与已确认的导出网格不一致")
        if bands != request["expectedBands"] or any(np.dtype(t) != np.dtype(dtype) for t in src.dtypes):
            raise ValueError("提供方 TIFF 不是已确认的原始浮点波段，未用 RGB 代替")
        if src.crs is None or src.crs != CRS.from_user_input(request["sourceCrs"]):
            raise ValueError("提供方 TIFF 的实际源坐标系与冻结的导出请求不符")
        transform, width, height = calculate_default_transform(
            src.crs, target, src.width, src.height, *src.bounds)
        if width * height * bands > MAX_SAMPLES:
            raise ValueError("目标坐标网格超出单次处理容量，请拆分范围后继续")
        data = np.full((bands, height, width), np.nan, dtype=dtype)
        for i in range(bands):
            reproject(source=rasterio.band(src, i + 1), destination=data[i],
                      src_transform=src.transform, src_crs=src.crs, src_nodata=src.nodatavals[i],
                      dst_transform=transform, dst_crs=target, dst_nodata=np.nan,
                      resampling=Resampling.nearest)
        units = list(src.units)

    profile = {"driver": "GTiff", "crs": target, "transform": transform, "width": width, "height": height,
               "count": bands, "dtype": dtype, "nodata": float("nan"), "tiled": True, "BIGTIFF": "IF_SAFER"}
    boundary = request.get("boundary")
    if boundary is not None:
        shape = transform_geom("EPSG:4326", target, {"type": "MultiPolygon", "coordinates": boundary["polygons"]})
        with MemoryFile() as memory:
            with memory.open(**profile) as staged:
                staged.write(data)
            with memory.open() as staged:
                data, transform = rasterio.mask.mask(staged, [shape], crop=True, nodata=float("nan"), filled=True)
        height, width = data.shape[1], data.shape[2]
        profile.update(transform=transform, width=width, height=height)

    with rasterio.open(output, "w", **profile) as dst:
        dst.write(data)
        for i, unit in enumerate(units):
            if unit:
                dst.set_band_unit(i + 1, unit)

    stats = []
    with rasterio.open(output) as written:
        if written.crs != target:
            raise ValueError("栅格实际坐标系与已确认计划不同")
        for i in range(bands):
            values = written.read(i + 1)
            valid = values[np.isfinite(values)]
            if valid.size == 0:
                raise ValueError("提供方没有返回可核实的有效数值像元")
            stats.append({
                "band": i + 1,
                "dataType": type_name,
                "min": float(valid.min()),
                "max": float(valid.max()),
                "mean": float(valid.astype(np.float64).mean()),
                "validPixels": int(valid.size),
                "noDataPixels": int(width * height - valid.size),
                "noDataCountIncludesOutsideBoundary": boundary is not None,
                "statisticsScope": "finite valid values only; NaN/NoData excluded",
                "noData": "NaN",
                "unit": units[i] or None,
            })
        preview_width = min(1024, width)
        preview_height = max(1, round(height * preview_width / width))
        first = written.read(1, out_shape=(preview_height, preview_width), resampling=Resampling.nearest)

    low = stats[0]["min"]
    high = max(stats[0]["max"], low + 1e-12)
    scaled = (first.astype(np.float64) - low) / (high - low) * 255.0
    scaled = np.nan_to_num(scaled, nan=0.0)
    image = np.clip(scaled, 0, 255).astype(np.uint8)
    preview = os.path.join(directory, "preview.png")
    with rasterio.open(preview, "w", driver="PNG", width=preview_width, height=preview_height,
                       count=1, dtype="uint8") as png:
        png.write(image, 1)

    assets = []
    for kind, name in (("geotiff", "raster.tif"), ("preview", "preview.png")):
        path = os.path.join(directory, name)
        assets.append({"kind": kind, "path": name, "size": os.path.getsize(path), "sha256": digest(path)})
    return {
        "outputCrs": request["targetCrs"],
        "width": width,
        "height": height,
        "geoTransform": list(transform.to_gdal()),
        "bandCount": len(stats),
        "bands": stats,
        "numericValuesPreserved": True,
        "resampling": "nearest",
        "clientRadiometricStretchApplied": False,
        "previewMeaning": "separate display stretch; not numeric radiance",
        "assets": assets,
        "quality": {"status": "complete",
                    "sourceDataQuality": "provider-supplied values and NoData; not an assertion of cloud-free observation"},
        "warnings": [],
    }


def main():
    request = {}
    try:
        request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
        answer = process(request)
    except Exception as error:  # every failure becomes the error answer
        try:
            directory = os.path.realpath(request["directory"])
            if os.path.dirname(directory) == request["expectedParent"]:
                with open(os.path.join(directory, "processing-diagnostic.json"), "w", encoding="utf-8") as f:
                    json.dump({"type": type(error).__name__, "detail": str(error)}, f, ensure_ascii=False, indent=2)
        except Exception:
            pass
        message = str(error) if isinstance(error, ValueError) else FAILED
        answer = {"error": message[:400]}
    sys.stdout.write(json.dumps(answer, ensure_ascii=False, allow_nan=False, sort_keys=True) + "\n")
    sys.stdout.flush()


main()
