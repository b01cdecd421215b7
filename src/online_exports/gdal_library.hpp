// GDAL's C interface, loaded on first use: linking the library would load it and its hundred
// dependencies at every start of the program, window included, for an export that most
// sessions never run.
#pragma once

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>

#include <memory>

namespace tellan::online_exports {

#define TELLAN_GDAL_FUNCTIONS(X)                                                                                       \
    X(GDALAllRegister) X(GDALOpenEx) X(GDALClose) X(GDALGetDriverByName) X(GDALCreate) X(GDALDatasetGetLayerCount)    \
    X(GDALDatasetGetLayer) X(GDALDatasetGetLayerByName) X(GDALDatasetCreateLayer) X(GDALDatasetStartTransaction)     \
    X(GDALDatasetCommitTransaction) X(VSIFileFromMemBuffer) X(VSIFCloseL) X(VSIUnlink) X(VSIFree) X(CPLGetLastErrorMsg) \
    X(CPLErrorReset) X(CPLPushErrorHandler) X(CPLPopErrorHandler) X(CPLQuietErrorHandler)                              \
    X(CPLSetThreadLocalConfigOption) X(OGR_L_GetSpatialRef) X(OGR_L_GetLayerDefn) X(OGR_L_ResetReading)               \
    X(OGR_L_GetNextFeature) X(OGR_L_GetFeatureCount) X(OGR_L_CreateField) X(OGR_L_CreateFeature)                      \
    X(OGR_L_SetIgnoredFields) X(OGR_FD_GetFieldCount) X(OGR_FD_GetFieldDefn) X(OGR_Fld_GetNameRef) X(OGR_Fld_GetType) \
    X(OGR_Fld_GetSubType) X(OGR_Fld_Create) X(OGR_Fld_Destroy) X(OGR_Fld_SetSubType) X(OGR_F_Create) X(OGR_F_Destroy)  \
    X(OGR_F_GetGeometryRef) X(OGR_F_StealGeometry) X(OGR_F_SetGeometry) X(OGR_F_IsFieldSetAndNotNull)                 \
    X(OGR_F_GetFieldAsInteger64) X(OGR_F_GetFieldAsDouble) X(OGR_F_GetFieldAsString) X(OGR_F_GetFieldAsDateTimeEx)    \
    X(OGR_F_GetFieldAsIntegerList) X(OGR_F_GetFieldAsInteger64List) X(OGR_F_GetFieldAsDoubleList)                     \
    X(OGR_F_GetFieldAsStringList) X(OGR_F_GetFieldAsBinary) X(OGR_F_SetFieldInteger64) X(OGR_F_SetFieldDouble)        \
    X(OGR_F_SetFieldString) X(OGR_F_GetFID) X(OGR_G_CreateGeometryFromJson) X(OGR_G_CreateGeometry)                   \
    X(OGR_G_DestroyGeometry) X(OGR_G_Clone) X(OGR_G_Transform) X(OGR_G_IsValid) X(OGR_G_IsEmpty) X(OGR_G_GetEnvelope) \
    X(OGR_G_Intersects) X(OGR_G_UnionCascaded) X(OGR_G_GetGeometryType) X(OGR_G_GetGeometryCount)                     \
    X(OGR_G_GetGeometryRef) X(OGR_G_GetPointCount) X(OGR_G_GetX) X(OGR_G_GetY) X(OGR_G_GetZ) X(OGR_G_Is3D)             \
    X(OGR_G_AddGeometry) X(OGR_G_AddGeometryDirectly) X(OGR_G_AddPoint) X(OGR_G_AddPoint_2D) X(OGR_G_HasCurveGeometry)                  \
    X(OGR_G_GetLinearGeometry) X(OSRNewSpatialReference) X(OSRRelease) X(OSRSetFromUserInput) X(OSRImportFromEPSG)    \
    X(OSRSetAxisMappingStrategy) X(OSRClone) X(OSRIsSame) X(OSRIsSameEx) X(OSRExportToWkt) X(OSRGetAuthorityName)       \
    X(OSRGetAuthorityCode) X(OSRFindMatches) X(OSRFreeSRSArray) X(OCTNewCoordinateTransformation)                      \
    X(OCTDestroyCoordinateTransformation)

struct Gdal {
#define TELLAN_GDAL_MEMBER(name) decltype(&::name) name = nullptr;
    TELLAN_GDAL_FUNCTIONS(TELLAN_GDAL_MEMBER)
#undef TELLAN_GDAL_MEMBER
};

// The loaded library with its drivers registered, or null when GDAL cannot be loaded. Loaded
// once per process; the functions stay valid until the process ends.
const Gdal* gdal_library();

}  // namespace tellan::online_exports
