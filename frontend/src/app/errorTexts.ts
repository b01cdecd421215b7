// The page's own text, in both languages, for every code the program's commands can answer
// the page with, and for the page's own failures. A code without a row shows the program's message.
import type { Language } from "../startup/screen";

type Texts = Record<Language, string>;

const ERROR_TEXTS: Record<string, Texts> = {
  // Sign-in and account
  ACCOUNT_CHANGED: { "zh-CN": "账号已切换，请重试。", en: "The account changed; please try again." },
  AUTH_REQUIRED: { "zh-CN": "请先登录 Tellan。", en: "Please sign in to Tellan first." },
  AUTH_EXPIRED: { "zh-CN": "Tellan 授权已失效，请重新登录。", en: "The Tellan sign-in has expired; please sign in again." },
  AUTH_IN_PROGRESS: { "zh-CN": "Tellan 登录流程已在进行。", en: "A Tellan sign-in is already under way." },
  AUTH_SUPERSEDED: {
    "zh-CN": "此授权已被新的登录替代，请使用最新打开的授权页面。",
    en: "A newer sign-in replaced this one; use the sign-in page opened last.",
  },
  BROWSER_UNAVAILABLE: { "zh-CN": "无法打开系统浏览器。", en: "The system browser could not be opened." },
  CALLBACK_UNAVAILABLE: { "zh-CN": "无法取得本机回调地址。", en: "No local address for the sign-in answer could be had." },
  CREDENTIAL_STORE: { "zh-CN": "保存系统凭据失败。", en: "The system credential store could not be used." },
  IDENTITY_UNAVAILABLE: { "zh-CN": "Tellan 身份服务暂时不可达。", en: "The Tellan identity service cannot be reached right now." },
  INVALID_CODE: { "zh-CN": "授权码无效。", en: "The sign-in code is not valid." },
  INVALID_GRANT: { "zh-CN": "Tellan 授权码验证失败。", en: "The Tellan sign-in code was not accepted." },
  INVALID_SERVICE_URL: { "zh-CN": "身份服务地址无效。", en: "The identity service address is not valid." },
  INVALID_TOKEN_RESPONSE: { "zh-CN": "身份服务响应无效。", en: "The identity service gave an answer that cannot be used." },
  SERVICE_NOT_CONFIGURED: { "zh-CN": "读取服务配置失败。", en: "The service settings could not be read." },
  // Workspace and files
  WORKSPACE_DENIED: {
    "zh-CN": "该位置不在本会话的工作区内，或无权访问。",
    en: "That place is outside this conversation's workspace, or access to it was refused.",
  },
  WORKSPACE_IMMUTABLE: {
    "zh-CN": "此对话已绑定工作区。请在目标工作区新建对话。",
    en: "This conversation is bound to its workspace. Start a new conversation in the other workspace.",
  },
  WORKSPACE_INVALID: { "zh-CN": "工作区文件夹不存在或不可用。", en: "The workspace folder does not exist or cannot be used." },
  WORKSPACE_NOT_BOUND: { "zh-CN": "请先恢复原工作区。", en: "Restore the former workspace first." },
  WORKSPACE_READ_FAILED: { "zh-CN": "工作区不可用", en: "The workspace cannot be read." },
  WORKSPACE_UNAVAILABLE: { "zh-CN": "工作区不可用", en: "The workspace is not available." },
  WORKSPACE_OPEN_FAILED: { "zh-CN": "无法打开工作区文件夹。", en: "The workspace folder could not be opened." },
  IO_ERROR: { "zh-CN": "读写本机文件失败。", en: "A local file could not be read or written." },
  DISK_CHECK_FAILED: {
    "zh-CN": "保存位置或缓存目录无法访问，请检查目录和权限。",
    en: "The output or cache folder cannot be reached; check the folders and their permissions.",
  },
  STORAGE_ERROR: { "zh-CN": "本机任务记录读写失败。", en: "The local task records could not be read or written." },
  STORAGE_VERSION_NEWER: {
    "zh-CN": "本机记录来自更新的 Tellan Agent，请先更新应用。",
    en: "The local records come from a newer Tellan Agent; please update the app.",
  },
  OUTPUT_CONFLICT: { "zh-CN": "输出目录已被其他任务使用。", en: "The output folder belongs to another job." },
  OUTPUT_NOT_FOUND: {
    "zh-CN": "成果目录不存在，可能已被移动或删除。",
    en: "The output folder is missing; it may have been moved or deleted.",
  },
  OUTPUT_NOT_READY: { "zh-CN": "成果尚未生成。", en: "The result has not been made yet." },
  OUTPUT_OPEN_FAILED: { "zh-CN": "无法打开成果目录。", en: "The output folder could not be opened." },
  // Network and proxy
  NETWORK_ERROR: { "zh-CN": "网络客户端初始化失败。", en: "The network client could not start." },
  NETWORK_PROXY_INVALID: { "zh-CN": "代理设置不可用。", en: "The proxy settings cannot be used." },
  NETWORK_SETTINGS_ERROR: {
    "zh-CN": "网络代理设置无效，请在设置中检查。",
    en: "The network proxy settings are not valid; check them in the settings.",
  },
  NETWORK_TEST_FAILED: { "zh-CN": "连接测试失败。", en: "The connection test failed." },
  // Sources
  INVALID_SOURCE: { "zh-CN": "图源设置无效。", en: "The source settings are not valid." },
  INVALID_SOURCE_AUTH: { "zh-CN": "图源认证设置无效。", en: "The source's authentication settings are not valid." },
  INVALID_SOURCE_SUBDOMAINS: {
    "zh-CN": "{s} 只能在网址的主机名中出现一次。",
    en: "{s} may appear only once, in the address's host name.",
  },
  INVALID_SOURCE_URL: { "zh-CN": "图源网址无效。", en: "The source address is not valid." },
  SOURCE_TOKEN_IN_URL: {
    "zh-CN": "请将 Token 填入图源认证设置，网址中不要包含凭证。",
    en: "Put the token in the source's authentication settings, not in the address.",
  },
  SOURCE_PRIVATE_ADDRESS: {
    "zh-CN": "图源检查不会访问本机或内网地址。",
    en: "The source check does not reach local or private network addresses.",
  },
  SOURCE_CREDENTIAL_REQUIRED: { "zh-CN": "请先保存图源的访问令牌。", en: "Save the source's access token first." },
  SOURCE_CREDENTIAL_STORE: { "zh-CN": "Token 未能保存到本机凭证存储。", en: "The token could not be saved in the local credential store." },
  SOURCE_CREDENTIAL_UNAVAILABLE: {
    "zh-CN": "已保存的图源凭据无法读取，请重新保存后继续。",
    en: "The saved source credential cannot be read; save it again and continue.",
  },
  SOURCE_GRID_UNSUPPORTED: {
    "zh-CN": "此图源的瓦片网格尚未适配，请使用 Web Mercator 服务。",
    en: "This source's tile grid is not supported yet; use a Web Mercator service.",
  },
  SOURCE_NOT_FOUND: { "zh-CN": "图源已不存在。", en: "The source no longer exists." },
  SOURCE_RESPONSE_TOO_LARGE: { "zh-CN": "服务说明或样本超过响应大小限制。", en: "The service's description or sample is too large." },
  SOURCE_EXISTS: {
    "zh-CN": "此图源标识已对应不同的参数；请使用新的标识，或明确编辑该图源。",
    en: "This source id already has different settings; use a new id or edit that source explicitly.",
  },
  SOURCE_COORDINATES_UNSUPPORTED: {
    "zh-CN": "Terrarium 高程不能按颜色通道做双线性重采样来转换坐标。",
    en: "Terrarium elevation cannot be resampled bilinearly by colour channel to change its coordinates.",
  },
  SOURCE_WARP_LIMIT: {
    "zh-CN": "坐标转换时一个输出瓦片需要的源瓦片过多。",
    en: "A coordinate change needs too many source tiles for one output tile.",
  },
  SOURCE_PROTOCOL: {
    "zh-CN": "图源返回的数据格式当前无法解析，暂时不能完成这一步。",
    en: "The current source response format cannot be decoded.",
  },
  HISTORY_CONTEXT_UNAVAILABLE: {
    "zh-CN": "所选历史版本的本机目录记录当前不可用，暂时不能继续取图。",
    en: "The selected historical snapshot is unavailable on this device.",
  },
  SOURCE_TIME_UNAVAILABLE: {
    "zh-CN": "所选日期或之前的历史影像在此范围没有完整可用瓦片；已确认的日期和任务保留，未替换为实时影像",
    en: "The historical imagery of the chosen date or earlier has no complete tiles in this area; the confirmed date and the task are kept, and no current imagery was put in its place.",
  },
  // Tile transfers
  SOURCE_NETWORK: { "zh-CN": "连接图源时网络中断。", en: "The network failed while reaching the source." },
  SOURCE_NETWORK_FAILED: { "zh-CN": "无法连接图源或读取其返回内容。", en: "The source could not be reached or its answer could not be read." },
  SOURCE_DNS_FAILED: { "zh-CN": "图源域名无法解析。", en: "The source's host name could not be resolved." },
  SOURCE_DNS_TIMEOUT: { "zh-CN": "图源域名解析超时。", en: "Resolving the source's host name timed out." },
  SOURCE_TEMPORARY: { "zh-CN": "图源暂时不可用（服务器错误）。", en: "The source is temporarily unavailable (server error)." },
  SOURCE_RATE_LIMITED: { "zh-CN": "图源限制了请求频率。", en: "The source limited the request rate." },
  SOURCE_REQUEST_INVALID: {
    "zh-CN": "图源请求配置无效，请检查地址、请求头和代理设置。",
    en: "The source request is set up wrongly; check the address, headers and proxy settings.",
  },
  SOURCE_UNAUTHORIZED: {
    "zh-CN": "图源拒绝了访问，请检查访问授权。",
    en: "The source refused access; check its authorisation.",
  },
  SOURCE_CREDENTIAL_REJECTED: {
    "zh-CN": "图源拒绝了已保存的访问凭据，请检查图源认证设置。",
    en: "The source refused the saved credential; check the source's authentication settings.",
  },
  SOURCE_UNAVAILABLE: { "zh-CN": "图源不可用。", en: "The source is not available." },
  SOURCE_TILE_MISSING: { "zh-CN": "图源缺少所需的瓦片。", en: "The source lacks a tile that is needed." },
  SOURCE_REDIRECT_INVALID: { "zh-CN": "图源的重定向地址无效。", en: "The source redirected to an address that is not valid." },
  SOURCE_REDIRECT_LIMIT: { "zh-CN": "图源重定向次数过多。", en: "The source redirected too many times." },
  SOURCE_REDIRECT_DENIED: {
    "zh-CN": "图源重定向到了其他站点，已拒绝。",
    en: "The source redirected to another site, which was refused.",
  },
  SOURCE_FORMAT: { "zh-CN": "图源返回的影像格式无效。", en: "The source returned imagery in a form that is not valid." },
  SOURCE_OVERLAY_MISSING: {
    "zh-CN": "缺少注记图层的瓦片，未发布不完整的合成成果。",
    en: "An annotation tile is missing; no incomplete composite was published.",
  },
  INVALID_TILE: { "zh-CN": "图源返回的瓦片不是可用的影像。", en: "The source returned a tile that is not a usable image." },
  MAP_TILE_INVALID: { "zh-CN": "地图瓦片坐标无效。", en: "The map tile coordinate is not valid." },
  MAP_TILE_UNAVAILABLE: { "zh-CN": "图源没有返回可用的瓦片。", en: "The source returned no usable tile." },
  MAP_TILE_NETWORK: { "zh-CN": "无法取得底图瓦片。", en: "The basemap tile could not be fetched." },
  MAP_TILE_URL_INVALID: { "zh-CN": "缺少瓦片地址。", en: "The tile address is missing." },
  MAP_CACHE_ERROR: { "zh-CN": "地图缓存不可用。", en: "The map cache cannot be used." },
  // Plans and jobs
  INVALID_SPEC: { "zh-CN": "下载请求无效，请检查范围、级别和格式。", en: "The download request is not valid; check the area, levels and formats." },
  INVALID_BOUNDARY: { "zh-CN": "范围无效。", en: "The area is not valid." },
  INVALID_OUTPUT_CRS: { "zh-CN": "坐标系需要标准 EPSG 编号。", en: "The coordinate system needs a standard EPSG code." },
  INVALID_OVERLAY: { "zh-CN": "叠加图层与图源不兼容。", en: "The overlay does not fit the source." },
  INVALID_DEM_OUTPUT: { "zh-CN": "高程图源必须输出其声明的高程编码。", en: "An elevation source must produce its declared height encoding." },
  INVALID_TOOL_EXECUTION_ID: { "zh-CN": "请求编号无效。", en: "The request id is not valid." },
  RESOURCE_LIMIT: { "zh-CN": "范围过大，超过所选的瓦片或内存上限。", en: "The area is too large for the chosen tile or memory limit." },
  RASTER_ANALYSIS_UNSUPPORTED: {
    "zh-CN": "当前影像下载链路保留的是渲染后的颜色，不能交付所需的原始数值波段。",
    en: "This imagery pipeline preserves rendered colors, not the required original numeric bands.",
  },
  PARTITION_MANIFEST_TOO_LARGE: {
    "zh-CN": "此请求需要的计划记录超过本机清单上限，请先按地理范围或级别分组。",
    en: "The request needs more plan records than the local manifest allows; split it into geographic or zoom groups first.",
  },
  PARTITION_FORMAT_UNSUPPORTED: {
    "zh-CN": "自动分片只支持原始瓦片、MBTiles 和瓦片 GeoPackage，且不按多边形裁剪。",
    en: "Automatic partitioning supports raw tiles, MBTiles and tile GeoPackage only, without polygon clipping.",
  },
  PARTITION_GRID_MISMATCH: {
    "zh-CN": "保存的分片坐标没有保持图源的瓦片网格。",
    en: "The stored partition coordinates do not keep the source's exact tile grid.",
  },
  CRS_RUNTIME_FAILED: { "zh-CN": "GIS 运行组件不可用，无法确认成果坐标系。", en: "The GIS runtime is not available to confirm the output CRS." },
  CRS_TRANSFORM_FAILED: { "zh-CN": "成果坐标系转换失败。", en: "Converting the result to its coordinate system failed." },
  GIS_SKILL_NOT_INSTALLED: {
    "zh-CN": "请先安装栅格转换组件，再导出指定坐标系。",
    en: "Install the raster conversion component before exporting to that CRS.",
  },
  OUTPUT_CRS_REQUIRED: { "zh-CN": "请确认成果坐标系。", en: "Please confirm the output coordinate system." },
  OUTPUT_CRS_FORMAT_CONFLICT: {
    "zh-CN": "GeoJSON 固定为 WGS84；其他成果坐标系请使用 GeoPackage。",
    en: "GeoJSON is always WGS84; use GeoPackage for other output coordinate systems.",
  },
  APPROVAL_REQUIRED: { "zh-CN": "需要先确认下载计划。", en: "The download plan must be approved first." },
  PLAN_NOT_FOUND: { "zh-CN": "计划不存在。", en: "The plan was not found." },
  PLAN_NOT_OWNED: {
    "zh-CN": "此任务未绑定到当前账号和会话，请先在原会话中恢复任务。",
    en: "This task belongs to another account or conversation; recover it in its own conversation first.",
  },
  PLAN_STALE: { "zh-CN": "图源已更改，请重新生成计划。", en: "The source has changed; make the plan again." },
  PLAN_CHANGED: { "zh-CN": "下载计划已变更，请重新检查。", en: "The download plan changed; please check it again." },
  PLAN_DISCARDED: {
    "zh-CN": "此任务已丢弃或清理，请先在任务列表恢复。",
    en: "This task was discarded or cleaned up; restore it from the task list first.",
  },
  SCHEDULE_CONFLICT: {
    "zh-CN": "此计划用于定时任务，请先取消对应任务。",
    en: "A schedule uses this plan; cancel that schedule first.",
  },
  SCHEDULE_INVALID: {
    "zh-CN": "定时任务的名称、时间、间隔或重试次数无效。",
    en: "The schedule's name, time, interval or retry count is not valid.",
  },
  SCHEDULE_NOT_FOUND: { "zh-CN": "定时任务或其运行记录不存在。", en: "The schedule or its run was not found." },
  SCHEDULE_RUN_LOST: {
    "zh-CN": "此定时运行已结束，或已由其他进程接手。",
    en: "The scheduled run has ended, or another worker has taken it.",
  },
  JOB_NOT_FOUND: { "zh-CN": "任务不存在。", en: "The job was not found." },
  JOB_NOT_RETRYABLE: {
    "zh-CN": "此失败需要新的计划或修正后的图源，不能直接继续。",
    en: "This failure needs a new plan or a corrected source; it cannot simply be resumed.",
  },
  JOB_STATE_CONFLICT: {
    "zh-CN": "任务当前的状态不允许此操作；若任务仍在停止中，请稍后重试。",
    en: "The job's current state does not allow this; if it is still stopping, try again in a moment.",
  },
  JOB_TASK_FAULT: { "zh-CN": "下载任务意外中止。", en: "The download stopped unexpectedly." },
  DISK_INSUFFICIENT: { "zh-CN": "磁盘空间不足。", en: "There is not enough disk space." },
  CACHE_BUSY: {
    "zh-CN": "下载缓存正在维护，请完成或取消后再开始下载。",
    en: "The download cache is being maintained; finish or cancel that before downloading.",
  },
  CACHE_COMMITTING: { "zh-CN": "正在切换缓存位置，请稍候。", en: "The cache is switching to its new place; please wait." },
  CACHE_ERROR: { "zh-CN": "缓存读取任务异常结束。", en: "Reading the cache ended abnormally." },
  CACHE_IN_USE: {
    "zh-CN": "仍有影像下载在运行，请先暂停或等待完成。",
    en: "Imagery downloads are still running; pause them or let them finish first.",
  },
  CACHE_OPERATION_MISSING: { "zh-CN": "未找到缓存维护记录。", en: "No record of that cache maintenance was found." },
  INVALID_CACHE: { "zh-CN": "缓存位置无效。", en: "The cache location is not valid." },
  TIMEOUT: { "zh-CN": "任务超出时间上限，未发布成果。", en: "The job ran past its time limit and published nothing." },
  CANCELLED: { "zh-CN": "下载已取消。", en: "The download was cancelled." },
  PAUSED: { "zh-CN": "下载已暂停。", en: "The download is paused." },
  ARTIFACT_CHECKSUM: { "zh-CN": "成果文件已被更改。", en: "A result file has been changed." },
  ARTIFACT_CRS_MISMATCH: { "zh-CN": "成果坐标系与已确认的计划不同。", en: "The result's coordinate system differs from the approved plan." },
  ARTIFACT_INCOMPLETE: { "zh-CN": "成果文件不完整，或与成果清单不符。", en: "A result file is incomplete or does not match the manifest." },
  ARTIFACT_INVALID: { "zh-CN": "成果清单中的文件路径无效", en: "A file path in the result's manifest is not valid." },
  ARTIFACT_MISSING: { "zh-CN": "成果目录不存在。", en: "The result folder is missing." },
  ARTIFACT_NOT_READY: { "zh-CN": "任务还没有完成的成果。", en: "The job has no finished result yet." },
  ARTIFACT_OWNERSHIP: { "zh-CN": "成果属于其他任务。", en: "The result belongs to another job." },
  PREVIEW_INVALID: { "zh-CN": "预览图不安全或过大。", en: "The preview picture is unsafe or too large." },
  RASTER_NOT_FOUND: { "zh-CN": "这个任务没有可加载的 GeoTIFF 成果。", en: "This job has no GeoTIFF result to load." },
  IDEMPOTENCY_CONFLICT: {
    "zh-CN": "同一个任务标识对应了不同的请求。",
    en: "The same task key was used for a different request.",
  },
  // Saved ranges
  BOUNDARY_NOT_FOUND: { "zh-CN": "未找到该范围。", en: "The range was not found." },
  BOUNDARY_NOT_IN_CONVERSATION: {
    "zh-CN": "所选范围不存在或属于其他会话。",
    en: "A chosen range is missing or belongs to another conversation.",
  },
  BOUNDARY_TOO_LARGE: { "zh-CN": "范围超过本机 8 MiB 读取容量。", en: "The range is larger than the 8 MiB that can be read." },
  INVALID_BOUNDARY_SELECTION: { "zh-CN": "请至少选择一个已保存的范围。", en: "Choose at least one saved range." },
  // The source creator and the agent's built-in tools
  SOURCE_LOOKUP_TIMEOUT: { "zh-CN": "图源检查超时，可检查网络代理后重试。", en: "The source check timed out; check the network proxy and try again." },
  INVALID_SOURCE_ARGUMENTS: { "zh-CN": "图源工具参数须为 4 KiB 以内的对象。", en: "A source tool's arguments must be an object of at most 4 KiB." },
  SOURCE_TOOL_NOT_FOUND: { "zh-CN": "图源 Creator 未提供此工具。", en: "The source creator has no such tool." },
  BACKGROUND_TOOL_UNSUPPORTED: { "zh-CN": "后台运行时不支持此工具。", en: "The background runtime does not support this tool." },
  USER_INPUT_REQUIRED: { "zh-CN": "此工具需要在窗口中由用户回答。", en: "This tool needs the user's answer in the window." },
  TOOL_INPUT_INVALID: { "zh-CN": "工具参数无效。", en: "The tool's arguments are not valid." },
  CODEX_RUN_NOT_FOUND: { "zh-CN": "本轮对话已结束。", en: "This turn has ended." },
  CODEX_RUN_CONFLICT: { "zh-CN": "工具请求与当前会话不匹配。", en: "The tool request does not belong to this conversation." },
  EXECUTION_CANCELLED: { "zh-CN": "执行已取消或账号已切换；未派发工具。", en: "The run was cancelled or the account changed; no tool was called." },
  SCHEDULE_NOT_IN_CONVERSATION: { "zh-CN": "定时任务不属于当前会话。", en: "The schedule does not belong to this conversation." },
  RUN_NOT_IN_CONVERSATION: { "zh-CN": "执行记录不属于当前会话。", en: "The run does not belong to this conversation." },
  COMMAND_INPUT_INVALID: { "zh-CN": "后台命令参数无效。", en: "The background command's arguments are not valid." },
  VIEW_REQUIRED: { "zh-CN": "此工具需要打开的窗口。", en: "This tool needs the open window." },
  JOB_NOT_FOUND_IN_AGENT: { "zh-CN": "任务不存在。", en: "The job does not exist." },
  MEMORY_INVALID: { "zh-CN": "记忆参数无效。", en: "The memory's fields are not valid." },
  PARTITION_RESULT_INVALID: { "zh-CN": "分片计划回执无效。", en: "The partition receipt is not valid." },
  // Data inputs read for a boundary or a layer
  INPUT_LAYER_NOT_FOUND: { "zh-CN": "未找到所选图层。", en: "The chosen layer was not found." },
  INPUT_LAYER_REQUIRED: { "zh-CN": "请选择一个图层。", en: "Choose a layer." },
  INPUT_FORMAT_UNSUPPORTED: { "zh-CN": "不支持此数据格式。", en: "This data format is not supported." },
  INPUT_TOO_LARGE: { "zh-CN": "数据超过读取上限，请缩小范围。", en: "The data is over the reading limit; choose a smaller area." },
  INPUT_PAGED_RESULT: { "zh-CN": "服务只返回了部分结果，请缩小范围。", en: "The service gave only part of the result; choose a smaller area." },
  INPUT_CRS_REQUIRED: { "zh-CN": "请指明数据的坐标系。", en: "Name the data's coordinate system." },
  INPUT_CONNECTION_NOT_FOUND: { "zh-CN": "数据连接不存在。", en: "The data connection does not exist." },
  INPUT_STORAGE_FAILED: { "zh-CN": "数据连接记录读写失败。", en: "The data connection records could not be read or written." },
  INPUT_TLS_INVALID: { "zh-CN": "TLS 证书设置无效。", en: "The TLS certificate settings are not valid." },
  INPUT_READ_FAILED: { "zh-CN": "读取数据失败。", en: "The data could not be read." },
  INPUT_FILTER_INVALID: { "zh-CN": "筛选条件无效。", en: "The filter is not valid." },
  INPUT_RUNTIME_MISSING: { "zh-CN": "缺少读取数据所需的组件。", en: "A component needed to read the data is missing." },
  INPUT_TIMEOUT: { "zh-CN": "读取数据超时。", en: "Reading the data timed out." },
  INPUT_NOT_FOUND: { "zh-CN": "数据文件不存在。", en: "The data file does not exist." },
  // Imagery partitions
  PARTITION_RECORD_HIDDEN: {
    "zh-CN": "分片记录已被清理或丢弃，请先恢复原记录再继续。",
    en: "The partition's records were cleaned up or discarded; restore them before going on.",
  },
  PARTITION_RECEIPT_UNAVAILABLE: { "zh-CN": "分片回执不可用。", en: "The partition receipt cannot be read." },
  PARTITION_OPERATION_CHANGED: {
    "zh-CN": "分片操作的归属或参数已变化，请为新请求另建计划。",
    en: "The partition's owner or request changed; make a separate plan for the new request.",
  },
  INVALID_BOUNDARY_QUERY: { "zh-CN": "区域名称或编码无效。", en: "The region's name or code is not valid." },
  BOUNDARY_UNAVAILABLE: { "zh-CN": "暂时无法取得行政边界。", en: "The administrative boundary cannot be fetched right now." },
  // Data downloads
  DATA_PLAN_INVALID: { "zh-CN": "数据下载请求无效。", en: "The data download request is not valid." },
  DATA_KIND_UNAVAILABLE: { "zh-CN": "当前版本尚未提供此类数据下载。", en: "This build does not offer that kind of data download." },
  DATA_CONNECTION_UNSUPPORTED: {
    "zh-CN": "矢量下载暂不支持使用已保存的连接",
    en: "Vector downloads cannot use a saved connection yet.",
  },
  DATA_STORAGE_ERROR: { "zh-CN": "数据任务记录读写失败。", en: "The data task records could not be read or written." },
  DATA_TASK_NOT_FOUND: { "zh-CN": "数据任务不存在。", en: "The data task was not found." },
  DATA_TASK_STATE: { "zh-CN": "任务当前的状态不允许此操作。", en: "The task's current state does not allow this." },
  DATA_INSPECTION_FAILED: { "zh-CN": "成果与已确认的计划不匹配。", en: "The result does not match the approved plan." },
  DATA_PREVIEW_MISSING: { "zh-CN": "成果缺少预览。", en: "The result has no preview." },
  DATA_PREVIEW_FAILED: { "zh-CN": "无法生成预览。", en: "No preview could be made." },
  DATA_PREPARATION_FAILED: { "zh-CN": "数据准备失败。", en: "Preparing the data failed." },
  DATA_PROCESSING_FAILED: { "zh-CN": "数据处理失败。", en: "Processing the data failed." },
  DATA_SOURCE_FAILED: { "zh-CN": "数据源请求失败。", en: "The data source request failed." },
  DATA_VERIFICATION_FAILED: { "zh-CN": "成果校验失败。", en: "The result did not pass its check." },
  DATA_CONNECTION_CHANGED: { "zh-CN": "连接已更新，请重新生成计划。", en: "The connection changed; make the plan again." },
  DATA_CONNECTION_NOT_FOUND: { "zh-CN": "数据连接不存在。", en: "The data connection was not found." },
  DATA_CONNECTION_INVALID: { "zh-CN": "数据连接设置无效。", en: "The data connection's settings are not valid." },
  DATA_CONNECTION_FAILED: {
    "zh-CN": "无法连接数据服务，请检查地址、凭证与网络。",
    en: "The data service could not be reached; check the address, credentials and network.",
  },
  DATA_CONNECTION_STORAGE: { "zh-CN": "三维连接配置暂不可用", en: "The 3D connection settings are not available right now." },
  DATA_CREDENTIAL_REQUIRED: {
    "zh-CN": "本机凭证不完整，请在数据连接中重新填写",
    en: "The stored credential is incomplete; fill it in again in the data connection.",
  },
  DATA_CREDENTIAL_STORE: { "zh-CN": "无法打开本机凭据库", en: "The local credential store could not be opened." },
  TERRAIN_CONNECTION: { "zh-CN": "无法连接地形服务。", en: "The terrain service could not be reached." },
  TERRAIN_CONNECTION_CHANGED: { "zh-CN": "地形连接已更新，请重新加载", en: "The terrain connection changed; load it again." },
  TERRAIN_NETWORK: { "zh-CN": "无法建立地形连接，请检查网络设置。", en: "No terrain connection could be made; check the network settings." },
  TERRAIN_SESSION_CHANGED: {
    "zh-CN": "地形会话已关闭，或属于其他账号。",
    en: "The terrain session has closed or belongs to another account.",
  },
  TERRAIN_UNAVAILABLE: { "zh-CN": "地形服务不可用", en: "The terrain service is not available." },
  VECTOR_DATA_ERROR: { "zh-CN": "矢量数据无效或无法读取。", en: "The vector data is not valid or cannot be read." },
  INPUT_INVALID: { "zh-CN": "输入无效。", en: "The input is not valid." },
  INPUT_URL_INVALID: {
    "zh-CN": "请输入不含用户密码或片段的 HTTP / HTTPS 数据网址。",
    en: "Enter an HTTP or HTTPS data address without user, password or fragment.",
  },
  INPUT_CREDENTIAL_REQUIRED: {
    "zh-CN": "请在在线数据连接中保存认证信息，再使用连接创建下载任务",
    en: "Save the authentication in the online data connection, then create the download with that connection.",
  },
  INPUT_CREDENTIAL_FAILED: { "zh-CN": "无法读取已保存的凭据，请重新保存。", en: "The saved credential cannot be read; save it again." },
  INPUT_NETWORK_FAILED: { "zh-CN": "无法连接在线数据服务", en: "The online data service could not be reached." },
  RASTER_PLAN_INVALID: { "zh-CN": "原始栅格计划无效，请检查地址、范围和函数。", en: "The raster plan is not valid; check the address, area and function." },
  RASTER_VIEWER_EXTERNAL: {
    "zh-CN": "原始数值栅格已交付；请从成果目录在 QGIS 等栅格软件中打开 GeoTIFF。预览图仅供展示，不替代数值文件。",
    en: "The numeric raster is delivered; open its GeoTIFF from the folder in a raster program such as QGIS. A picture would only show it, not replace the values.",
  },
  RASTER_AUTH_REQUIRED: { "zh-CN": "原始栅格服务要求提供方授权。", en: "The raster service requires the provider's authorisation." },
  RASTER_OUTSIDE_COVERAGE: {
    "zh-CN": "所选范围或时期没有可核实的原始栅格目录项，未创建下载。",
    en: "The chosen area or period has no verifiable raster item; no download was made.",
  },
  RASTER_SOURCE_REJECTED: {
    "zh-CN": "提供方拒绝了原始栅格请求，请核对函数、范围、时期或认证。",
    en: "The provider refused the raster request; check the function, area, period or authorisation.",
  },
  RASTER_SOURCE_UNAVAILABLE: {
    "zh-CN": "原始栅格服务暂不可访问，请检查服务和网络后继续。",
    en: "The raster service cannot be reached now; check the service and network, then continue.",
  },
  RASTER_TIME_UNAVAILABLE: {
    "zh-CN": "服务未提供可核对的观测时间。",
    en: "The service gives no observation time that can be checked.",
  },
  RASTER_TYPE_UNSUPPORTED: {
    "zh-CN": "此通道要求提供方公开 F32/F64 浮点栅格。",
    en: "This road needs the provider to publish F32/F64 floating-point rasters.",
  },
  RASTER_RENDERED_FUNCTION: {
    "zh-CN": "该函数声明了用于展示的颜色或辐射拉伸；请从提供方实际函数中选择原始数值或不拉伸函数，未创建伪科学成果",
    en: "That function declares a display colour map or stretch; choose one of the provider's raw-value or unstretched functions. No pseudo-scientific result was made.",
  },
  RASTER_CRS_UNSUPPORTED: {
    "zh-CN": "原始数值导出当前支持提供方 EPSG:4326/3857 网格；其他来源需先准备明确的栅格转换方案",
    en: "Numeric raster export supports the provider's EPSG:4326/3857 grids; other sources first need an explicit raster conversion plan.",
  },
  RASTER_EXPORT_TOO_LARGE: {
    "zh-CN": "按原生像元计算的单幅导出超过服务或本机预算；请明确选择分区范围或准备原始数据批量处理，未擅自降低分辨率",
    en: "At native pixel size one export exceeds the service's or this computer's budget; choose partitions explicitly or prepare the original data for batch processing. The resolution was not lowered.",
  },
  // Anything else the page may meet
  COMMAND_NOT_FOUND: { "zh-CN": "当前版本未提供这个本机操作。", en: "This build does not offer that operation." },
  LOCAL_COMMAND_UNCERTAIN: {
    "zh-CN": "本机操作的执行结果尚未确认，请核对原任务状态；未自动重试。",
    en: "The local operation's outcome is not confirmed yet; check the task's state. It was not retried.",
  },
  BACKGROUND_AUTH: { "zh-CN": "后台请求未通过认证。", en: "The background runtime refused the request's credentials." },
  BACKGROUND_BUSY: {
    "zh-CN": "还有下载、命令、AI 执行或缓存维护在运行，请先停止或等待完成。",
    en: "Downloads, commands, AI runs or cache maintenance are still running; stop them or wait for them to finish.",
  },
  BACKGROUND_COMMAND: { "zh-CN": "后台操作未开放。", en: "The background runtime does not offer that operation." },
  BACKGROUND_LOCK: { "zh-CN": "后台状态被占用，请稍后重试。", en: "The background runtime's state is held; try again shortly." },
  BACKGROUND_MAINTENANCE: {
    "zh-CN": "正在备份或更新应用，后台稍后恢复。",
    en: "The app is being backed up or updated; the background runtime returns afterwards.",
  },
  BACKGROUND_OFFLINE: { "zh-CN": "本机后台未运行。", en: "The background runtime is not running." },
  BACKGROUND_RESPONSE: { "zh-CN": "后台返回超过读取上限。", en: "The background runtime's answer was too large." },
  BACKGROUND_ROUTE: { "zh-CN": "后台接口不存在。", en: "The background runtime has no such operation." },
  BACKGROUND_STOPPED: {
    "zh-CN": "后台已退出，请在后台运行设置中启动。",
    en: "The background runtime has stopped; start it in the background runtime settings.",
  },
  BACKGROUND_STOPPING: { "zh-CN": "后台正在退出，请稍后重试。", en: "The background runtime is stopping; try again shortly." },
  BACKGROUND_UNCERTAIN: {
    "zh-CN": "后台连接已中断，请重新打开应用核对任务状态后继续。",
    en: "The link to the background runtime broke; reopen the app and check the tasks before going on.",
  },
  BACKGROUND_VERSION: { "zh-CN": "后台版本需要更新。", en: "The background runtime needs an update." },
  BACKGROUND_CREDENTIAL: { "zh-CN": "本机后台凭据不可用。", en: "The background runtime's credential is not available." },
  BACKGROUND_RUNNING: { "zh-CN": "已有后台进程运行。", en: "A background runtime is already running." },
  BACKGROUND_START: { "zh-CN": "无法启动本机后台。", en: "The background runtime could not start." },
  BACKGROUND_INPUT: { "zh-CN": "后台参数无效。", en: "The background runtime's input is not valid." },
  // Model channels and the conversation's model
  AI_CHANNEL_MISSING: { "zh-CN": "渠道已被删除，请选择可用模型", en: "The channel was removed; choose an available model." },
  AI_CHANNEL_OWNER: { "zh-CN": "模型渠道不属于当前账号", en: "That model channel belongs to another account." },
  AI_MODEL_MISSING: { "zh-CN": "所选模型已被移除，请重新选择", en: "The chosen model was removed; choose again." },
  SPONSOR_UNAVAILABLE: {
    "zh-CN": "赞助渠道不可用，请刷新渠道列表或选择其他模型",
    en: "The sponsored channel is not available; refresh the channel list or choose another model.",
  },
  SPONSOR_DISABLED: { "zh-CN": "赞助渠道已停用，请选择其他模型", en: "The sponsored channel is switched off; choose another model." },
  SPONSOR_NOT_STARTED: {
    "zh-CN": "赞助活动尚未开始，请稍后使用或选择其他模型",
    en: "The sponsorship has not started yet; use it later or choose another model.",
  },
  SPONSOR_ENDED: { "zh-CN": "赞助活动已结束，请选择其他模型", en: "The sponsorship has ended; choose another model." },
  SPONSOR_MODEL_MISSING: { "zh-CN": "赞助模型已移除，请选择其他模型", en: "The sponsored model was removed; choose another model." },
  // Background commands
  USER_CONFIRMATION_REQUIRED: {
    "zh-CN": "请在右侧后台命令中确认这条命令",
    en: "Confirm this command under background commands on the right.",
  },
  COMMAND_STORAGE_FAILED: { "zh-CN": "后台命令记录无法读取或保存", en: "The background commands' records cannot be read or saved." },
  COMMAND_WORKSPACE_CHANGED: {
    "zh-CN": "工作区位置发生变化，请重新准备命令",
    en: "The workspace has moved; the command has to be prepared again.",
  },
  COMMAND_IDEMPOTENCY_CONFLICT: {
    "zh-CN": "同一请求已保存不同的命令，请重新准备",
    en: "The same request already holds another command; prepare it again.",
  },
  COMMAND_INPUT_REJECTED: {
    "zh-CN": "命令没有接收这次输入，请检查进程状态或输入通道",
    en: "The command did not take this input; check the process and its input.",
  },
  COMMAND_INTERRUPTED: {
    "zh-CN": "后台已退出，命令中断。请核对已有文件后重新运行。",
    en: "The background runtime ended and the command was interrupted. Check the files it left, then run it again.",
  },
  // Schedules
  AI_SCHEDULE_NOT_FOUND: { "zh-CN": "当前账号没有此记录", en: "The current account has no such record." },
  PLANNING_STATE_UNAVAILABLE: {
    "zh-CN": "无法保存已确认的规划条件；未继续提交规划，请恢复本机记录后再试",
    en: "The confirmed planning conditions could not be saved; nothing was planned. Restore the local records and try again.",
  },
  INVALID_PLANNING_CONDITIONS: { "zh-CN": "规划条件无效", en: "The planning conditions are not valid." },
  AI_IDEMPOTENCY_CONFLICT: {
    "zh-CN": "相同执行标识对应了不同的定时指令",
    en: "The same request id was used for a different schedule.",
  },
  AI_HISTORY_INVALID: { "zh-CN": "会话上下文过长或格式无效", en: "The conversation context is too long or not valid." },
  AI_SCHEDULE_LIMIT: { "zh-CN": "请先暂停部分定时任务", en: "Switch off some schedules first." },
  AI_RUN_CONFLICT: {
    "zh-CN": "仅失败、需要输入或中断的执行可以重试",
    en: "Only failed, interrupted runs or runs that need input can be retried.",
  },
  DATA_SCHEDULE_NOT_FOUND: { "zh-CN": "当前账号没有此运行记录", en: "The current account has no such run." },
  // Attachments of a message
  ATTACHMENT_PASSWORD_INPUT: { "zh-CN": "文档密码格式无效", en: "The document password is not valid." },
  ATTACHMENT_LEGACY_REMOVED: {
    "zh-CN": "旧版 Office 解析已移除，请另存为 DOCX、XLSX 或 PPTX 后添加",
    en: "Old Office files are no longer read; save it as DOCX, XLSX or PPTX and add that.",
  },
  ATTACHMENT_FORMAT: { "zh-CN": "支持 PDF、Office、文本和扫描图片", en: "PDF, Office, text files and scanned images can be added." },
  ATTACHMENT_TIMEOUT: { "zh-CN": "文档解析超时，请拆分后添加", en: "Reading the document took too long; split it and add the parts." },
  ATTACHMENT_CONTENT_LIMIT: {
    "zh-CN": "文档内容超过本机解析容量，请拆分后添加",
    en: "The document holds more than can be read here; split it and add the parts.",
  },
  ATTACHMENT_DOCUMENT_INVALID: { "zh-CN": "文档内容已损坏或无法识别", en: "The document is damaged or cannot be read." },
  ATTACHMENT_TEXT_ENCODING: {
    "zh-CN": "不支持文档声明的文本编码，请另存为 UTF-8 后添加",
    en: "The document's text encoding is not supported; save it as UTF-8 and add that.",
  },
  ATTACHMENT_OFFICE_RUNTIME: { "zh-CN": "内置 Office 解析环境缺失，请修复应用", en: "The built-in Office reader is missing; repair the application." },
  ATTACHMENT_PASSWORD_REQUIRED: { "zh-CN": "请输入文档密码以继续读取", en: "Enter the document's password to read it." },
  ATTACHMENT_PASSWORD_INCORRECT: { "zh-CN": "文档密码不正确，请重试", en: "The document password is wrong; try again." },
  ATTACHMENT_PASSWORD_UNSUPPORTED: { "zh-CN": "此文档的加密方式暂不支持", en: "This document's encryption is not supported." },
  ATTACHMENT_OWNER_CHANGED: { "zh-CN": "账号已切换，请重新添加此文档", en: "The account changed; add this document again." },
  ATTACHMENT_ALREADY_SENT: { "zh-CN": "此附件已发送，不能删除原文件", en: "This attachment was sent; its file cannot be removed." },
  IMAGE_FORMAT: { "zh-CN": "支持 PNG、JPEG、WebP 和 GIF 图片", en: "PNG, JPEG, WebP and GIF images can be added." },
  // Agent tasks, their receipts and spending
  AGENT_INPUT: { "zh-CN": "子任务名称、指令或输入无效", en: "The task's name, instructions or inputs are not valid." },
  AGENT_PERMISSION: {
    "zh-CN": "写入子任务需要当前工作区完全访问权限",
    en: "A task that writes needs full access to the current workspace.",
  },
  AGENT_CONFLICT: { "zh-CN": "同一执行编号已用于不同子任务", en: "The same execution id was already used for another task." },
  AGENT_CAPACITY: {
    "zh-CN": "当前已有三个子任务运行，请等待或取消其中一个",
    en: "Three tasks are running already; wait for one or cancel it.",
  },
  AGENT_STORAGE: { "zh-CN": "子任务记录不可读或无法保存。", en: "The task records cannot be read or saved." },
  AGENT_NOT_FOUND: { "zh-CN": "子任务不存在，或不属于当前会话与工作区。", en: "No such task in this conversation and workspace." },
  AGENT_FILE_SCOPE: { "zh-CN": "文件路径必须属于子任务工作区", en: "The path must lie inside the task's workspace." },
  AGENT_FILE_MISSING: { "zh-CN": "子任务文件不存在或不可读。", en: "The task's file does not exist or cannot be read." },
  AGENT_FILE_LIMIT: { "zh-CN": "子任务文件超过限制。", en: "The task's files exceed a limit." },
  AGENT_FILE_FORMAT: { "zh-CN": "文件不是可读取的 UTF-8 文本", en: "The file is not readable UTF-8 text." },
  AGENT_FILE_WRITE: { "zh-CN": "输入快照保存失败", en: "An input file could not be copied into the task's workspace." },
  RECEIPT_NOT_FOUND: { "zh-CN": "执行凭据不存在或属于其他账号", en: "No such receipt for this account." },
  RECEIPT_STORAGE: { "zh-CN": "无法读取或保存模型执行凭据。", en: "The receipts of model runs cannot be read or saved." },
  EXECUTION_SAFETY: { "zh-CN": "会话费用记录操作未完成。", en: "The conversation's spending records could not be used." },
  // The account gateway
  GATEWAY_UNAVAILABLE: { "zh-CN": "Tellan Agent 模型服务暂时不可达", en: "The Tellan Agent model service cannot be reached right now." },
  GATEWAY_RESPONSE: { "zh-CN": "模型服务响应无效", en: "The model service gave an answer that cannot be used." },
  GATEWAY_ERROR: { "zh-CN": "模型服务请求未成功。", en: "The model service refused or failed the request." },
  GENERATION_NOT_FOUND: {
    "zh-CN": "模型请求尚未到达服务端，可用原请求编号重试",
    en: "The model request has not reached the service; it may be tried again with its id.",
  },
  QUOTA_EXCEEDED: { "zh-CN": "当前模型额度不足。", en: "The model quota is not enough for the request." },
  MESSAGES_UNAVAILABLE: { "zh-CN": "消息服务暂不可用，请稍后重试。", en: "The message service is unavailable; try again later." },
  SPONSOR_CATALOG_UNAVAILABLE: { "zh-CN": "赞助渠道暂未开放", en: "Sponsored channels are not offered yet." },
  PAYMENT_UNAVAILABLE: { "zh-CN": "当前服务尚未开放支付。", en: "Payments are not offered by the service yet." },
  PAYMENT_ERROR: { "zh-CN": "支付操作未完成，请刷新原订单核对状态", en: "The payment step did not finish; refresh the order to see its state." },
  PAYMENT_HISTORY_UNAVAILABLE: { "zh-CN": "积分记录暂不可用。", en: "The credit history is unavailable right now." },
  PAYMENT_HISTORY_INVALID: { "zh-CN": "积分记录查询条件无效。", en: "The credit history query is not valid." },
  PAYMENT_HISTORY_ERROR: { "zh-CN": "积分记录读取失败。", en: "The credit history could not be read." },
  PAYMENT_STATEMENT_TOO_LARGE: { "zh-CN": "导出过大，请缩小时间范围后重试", en: "The export is too large; choose a shorter period." },
  AI_KEY_STORAGE: { "zh-CN": "本机凭据不可用", en: "The local credential store cannot be used." },
  AI_KEY_MISSING: { "zh-CN": "此渠道的本机密钥不可用，请重新填写", en: "The channel's local key is missing; enter it again." },
  // The conversation's own failures
  CODEX_TURN_FAILED: { "zh-CN": "Codex 对话失败", en: "The Codex conversation failed." },
  CODEX_STOPPED: { "zh-CN": "已停止", en: "Stopped" },
  CODEX_CONNECTION_UNKNOWN: {
    "zh-CN": "与原执行的连接已中断，提交结果尚未核实，不能判断成功或失败。",
    en: "The connection to the original run was lost; submitted operation outcomes are unverified.",
  },
  CODEX_TOOL_OUTCOME_UNKNOWN: {
    "zh-CN": "工具执行结果未知，本轮已结束",
    en: "The tool's outcome is unknown; this turn has ended.",
  },
  // The source creator and the connector store it reads
  SKILL_NOT_ENABLED: { "zh-CN": "图源 Creator 未启用。", en: "The source creator is switched off." },
  MCP_CREDENTIAL_FAILED: { "zh-CN": "连接器凭据无法读取或保存。", en: "A connector's credential could not be read or stored." },
  MCP_CONFIG_INVALID: { "zh-CN": "连接器配置无效。", en: "The connector's settings are not valid." },
  MCP_NOT_FOUND: { "zh-CN": "连接器不存在。", en: "The connector does not exist." },
  MCP_AUTH_INVALID: { "zh-CN": "连接器的认证设置无效。", en: "The connector's authentication settings are not valid." },
  EXTENSIONS_INVALID: { "zh-CN": "扩展记录无法读取，请修复或重置。", en: "The extensions file cannot be read; repair or reset it." },
  EXTENSIONS_READ_FAILED: { "zh-CN": "无法读取扩展记录。", en: "The extensions file could not be read." },
  EXTENSIONS_WRITE_FAILED: { "zh-CN": "无法保存扩展记录。", en: "The extensions file could not be written." },
  EXTENSIONS_LOCK_FAILED: { "zh-CN": "扩展记录正被占用，请稍后重试。", en: "The extensions file is in use; try again shortly." },
  SOURCE_PRESETS_INVALID: { "zh-CN": "图源预设无法读取。", en: "The built-in source presets cannot be read." },
  SOURCE_METADATA_INVALID: { "zh-CN": "服务未返回可识别的元数据。", en: "The service answered no metadata that can be read." },
  SOURCE_XML_INVALID: { "zh-CN": "服务返回的 XML 无效。", en: "The service's XML is not valid." },
  INVALID_SOURCE_SAMPLE: { "zh-CN": "样本瓦片参数无效。", en: "The sample tile's settings are not valid." },
  INVALID_SOURCE_QUERY: { "zh-CN": "请用 2–160 个字符描述图源。", en: "Describe the source in 2 to 160 characters." },
  SOURCE_CATALOG_UNAVAILABLE: { "zh-CN": "影像目录暂时不可用。", en: "The imagery catalogue is not available right now." },
  SOURCE_CATALOG_INVALID: { "zh-CN": "影像目录返回格式无效。", en: "The imagery catalogue answered in a form that cannot be read." },
  WAYBACK_ARGUMENTS: { "zh-CN": "Wayback 查询参数无效。", en: "The Wayback query's settings are not valid." },
  WAYBACK_CATALOG_UNAVAILABLE: { "zh-CN": "Wayback 目录暂时不可用。", en: "The Wayback catalogue is not available right now." },
  WAYBACK_CATALOG_INVALID: { "zh-CN": "Wayback 目录格式无效。", en: "The Wayback catalogue cannot be read." },
  WAYBACK_CACHE_ERROR: { "zh-CN": "Wayback 目录缓存不可用。", en: "The stored Wayback catalogue cannot be used." },
  WAYBACK_RELEASE_UNKNOWN: {
    "zh-CN": "此版本不在真实 Wayback 目录中，请先查询版本。",
    en: "This release is not in the Wayback catalogue; list the releases first.",
  },
  WAYBACK_REGION_TOO_LARGE: {
    "zh-CN": "此范围包含超过 2048 个影像覆盖面，请按地区拆分查询。",
    en: "The area holds more than 2048 capture footprints; split it into smaller areas.",
  },
  WAYBACK_METADATA_INVALID: { "zh-CN": "Wayback 影像元数据格式无效。", en: "The Wayback capture metadata cannot be read." },
  WAYBACK_METADATA_UNAVAILABLE: {
    "zh-CN": "Wayback 影像元数据暂时不可用。",
    en: "The Wayback capture metadata is not available right now.",
  },
  WAYBACK_GEOMETRY_INVALID: { "zh-CN": "更新范围无法作为边界使用。", en: "The changed area cannot be used as a boundary." },
  INVALID_HISTORY_ARGUMENTS: { "zh-CN": "历史影像查询参数无效。", en: "The historical imagery query's settings are not valid." },
};

// Failures that a resume may get past (the program's own list of retryable failures).
export const RETRYABLE_CODES = ["TIMEOUT", "SOURCE_NETWORK", "SOURCE_TEMPORARY", "DISK_INSUFFICIENT", "SOURCE_RATE_LIMITED"];

// Codes the program answers with different messages in different commands: the page's text for
// one of them is keyed by the program's message as well, so that a row never tells one failure
// with the words of another. Checked before the code's own row.
const MESSAGE_TEXTS: Record<string, Record<string, Texts>> = {
  MCP_CONFIG_INVALID: {
    "MCP 工作目录无效": { "zh-CN": "MCP 工作目录无效", en: "The working folder is not valid." },
    "MCP 环境变量引用过多": { "zh-CN": "MCP 环境变量引用过多", en: "Too many environment variables are named (at most 50, and 20 headers)." },
    "MCP 环境变量引用名称无效": { "zh-CN": "MCP 环境变量引用名称无效", en: "An environment variable's name is not valid." },
    "本机 MCP 不使用 HTTP 认证变量": { "zh-CN": "本机 MCP 不使用 HTTP 认证变量", en: "A local connector takes no HTTP header variables." },
    "HTTP MCP 不使用工作目录或本机环境变量列表": {
      "zh-CN": "HTTP MCP 不使用工作目录或本机环境变量列表",
      en: "An online connector takes no working folder or passed-through variables.",
    },
    "MCP 超时须为正数秒": { "zh-CN": "MCP 超时须为正数秒", en: "A time limit must be a positive number of seconds." },
    "MCP 超时须为有效的正数秒": { "zh-CN": "MCP 超时须为有效的正数秒", en: "A time limit must be a valid positive number of seconds." },
    "MCP 工具筛选列表无效": { "zh-CN": "MCP 工具筛选列表无效", en: "A tool list is not valid (at most 1,000 names of up to 256 bytes)." },
  },
  ATTACHMENT_LIMIT: {
    "单个文档不能超过 32 MB": { "zh-CN": "单个文档不能超过 32 MB", en: "One document may be at most 32 MB." },
    "文档为空或超过 32 MB": { "zh-CN": "文档为空或超过 32 MB", en: "The document is empty or larger than 32 MB." },
    "每轮最多附加 8 个文档": { "zh-CN": "每轮最多附加 8 个文档", en: "A message may carry at most 8 documents." },
    "本轮文档总大小不能超过 64 MB": { "zh-CN": "本轮文档总大小不能超过 64 MB", en: "The documents of one message may be at most 64 MB together." },
  },
  ATTACHMENT_INPUT: {
    "文档附件数据无效": { "zh-CN": "文档附件数据无效", en: "The document's data is not valid." },
    "附件对话标识无效": { "zh-CN": "附件对话标识无效", en: "The conversation id of the attachment is not valid." },
  },
  ATTACHMENT_STORAGE: {
    "无法读取附件保存位置": { "zh-CN": "无法读取附件保存位置", en: "The attachments folder cannot be found." },
    "无法准备附件保存位置": { "zh-CN": "无法准备附件保存位置", en: "The attachments folder cannot be made." },
    "无法保存附件记录": { "zh-CN": "无法保存附件记录", en: "The attachment's record cannot be saved." },
    "无法保存文档附件": { "zh-CN": "无法保存文档附件", en: "The document cannot be saved." },
    "无法保存解析内容": { "zh-CN": "无法保存解析内容", en: "The document's text cannot be saved." },
    "无法清理附件草稿": { "zh-CN": "无法清理附件草稿", en: "The attachment could not be removed completely." },
  },
  ATTACHMENT_RUNTIME: {
    "无法启动内置文档解析环境": { "zh-CN": "无法启动内置文档解析环境", en: "The built-in document reader cannot be started." },
  },
  ATTACHMENT_NOT_FOUND: {
    "未找到此文档附件": { "zh-CN": "未找到此文档附件", en: "No such document attachment." },
    "文档附件已丢失": { "zh-CN": "文档附件已丢失", en: "The document attachment is missing." },
    "未找到当前对话的文档附件": { "zh-CN": "未找到当前对话的文档附件", en: "This conversation has no such document attachment." },
  },
  ATTACHMENT_INVALID: {
    "附件记录已损坏": { "zh-CN": "附件记录已损坏", en: "The attachment's record is damaged." },
  },
  IMAGE_INVALID: {
    "对话标识无效": { "zh-CN": "对话标识无效", en: "The conversation id is not valid." },
    "图片数据无效": { "zh-CN": "图片数据无效", en: "The image's data is not valid." },
    "无法识别图片格式": { "zh-CN": "无法识别图片格式", en: "The image's format is not recognised." },
    "无法读取图片尺寸": { "zh-CN": "无法读取图片尺寸", en: "The image's size cannot be read." },
    "图片内容已损坏或无法解码": { "zh-CN": "图片内容已损坏或无法解码", en: "The image is damaged or cannot be decoded." },
    "无法生成图片预览": { "zh-CN": "无法生成图片预览", en: "No preview of the image could be made." },
    "图片处理失败": { "zh-CN": "图片处理失败", en: "The image could not be processed." },
    "图片记录已损坏": { "zh-CN": "图片记录已损坏", en: "The image's record is damaged." },
    "图片附件大小异常": { "zh-CN": "图片附件大小异常", en: "The stored image has a wrong size." },
    "图片附件内容已变化": { "zh-CN": "图片附件内容已变化", en: "The stored image has changed." },
  },
  IMAGE_LIMIT: {
    "单张图片不能超过 10 MB": { "zh-CN": "单张图片不能超过 10 MB", en: "One image may be at most 10 MB." },
    "图片为空或超过 10 MB": { "zh-CN": "图片为空或超过 10 MB", en: "The image is empty or larger than 10 MB." },
    "图片像素超过当前处理容量": { "zh-CN": "图片像素超过当前处理容量", en: "The image has more pixels than can be processed." },
    "每轮最多附加 8 张图片": { "zh-CN": "每轮最多附加 8 张图片", en: "A message may carry at most 8 images." },
    "本轮图片总大小超过 24 MB": { "zh-CN": "本轮图片总大小超过 24 MB", en: "The images of one message are larger than 24 MB together." },
  },
  IMAGE_STORAGE: {
    "无法读取图片保存位置": { "zh-CN": "无法读取图片保存位置", en: "The images folder cannot be found." },
    "无法准备图片保存位置": { "zh-CN": "无法准备图片保存位置", en: "The images folder cannot be made." },
    "无法保存图片附件": { "zh-CN": "无法保存图片附件", en: "The image cannot be saved." },
    "无法登记图片附件": { "zh-CN": "无法登记图片附件", en: "The image could not be marked as sent." },
  },
  IMAGE_NOT_FOUND: {
    "未找到此图片附件": { "zh-CN": "未找到此图片附件", en: "No such image attachment." },
    "图片附件已丢失": { "zh-CN": "图片附件已丢失", en: "The image attachment is missing." },
    "未找到当前对话的图片附件": { "zh-CN": "未找到当前对话的图片附件", en: "This conversation has no such image attachment." },
    "无法读取图片预览": { "zh-CN": "无法读取图片预览", en: "The image's preview cannot be read." },
    "图片标识无效": { "zh-CN": "图片标识无效", en: "The image id is not valid." },
  },
  CHANNEL_IMAGE_UNSUPPORTED: {
    "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送": { "zh-CN": "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送", en: "The current model cannot read images; the attachments were kept. Choose a model that reads images and send again." },
    "此模型未配置图片输入能力，请换用支持图片的模型": { "zh-CN": "此模型未配置图片输入能力，请换用支持图片的模型", en: "This model is not set up for image input; use a model that reads images." },
  },
  AI_CHANNEL_INVALID: {
    "会话标识无效": { "zh-CN": "会话标识无效", en: "The conversation id is not valid." },
  },
  AI_CHANNEL_STORAGE: {
    "模型配置目录不可用": { "zh-CN": "模型配置目录不可用", en: "The model settings folder cannot be used." },
    "模型配置记录不可用": { "zh-CN": "模型配置记录不可用", en: "The model settings records cannot be used." },
    "渠道配置损坏": { "zh-CN": "渠道配置损坏", en: "The channel's settings are damaged." },
    "渠道配置不可读": { "zh-CN": "渠道配置不可读", en: "The channel's settings cannot be read." },
  },
  EXECUTION_SAFETY: {
    "账号已切换，请重新读取会话费用。": { "zh-CN": "账号已切换，请重新读取会话费用。", en: "The account changed; read the conversation's costs again." },
    "账号已切换，费用核对已取消。": { "zh-CN": "账号已切换，费用核对已取消。", en: "The account changed; the cost reconciliation was cancelled." },
    "费用核对中断，请重试。": { "zh-CN": "费用核对中断，请重试。", en: "The cost reconciliation was interrupted; try again." },
    "模型费用结果的请求归属不一致。": {
      "zh-CN": "模型费用结果的请求归属不一致。",
      en: "The charge reported belongs to another request or conversation.",
    },
    "无法读取或保存会话费用记录。": { "zh-CN": "无法读取或保存会话费用记录。", en: "The conversation's spending records cannot be read or saved." },
    "会话预算需为 1–100,000,000 Credits，或留空。": {
      "zh-CN": "会话预算需为 1–100,000,000 Credits，或留空。",
      en: "The conversation budget must be 1–100,000,000 credits, or empty.",
    },
  },
  AGENT_NOT_FOUND: {
    "子任务不存在": { "zh-CN": "子任务不存在", en: "No such task." },
    "子任务不属于当前会话与工作区": { "zh-CN": "子任务不属于当前会话与工作区", en: "The task belongs to another conversation or workspace." },
  },
  RECEIPT_STORAGE: {
    "无法保存模型执行凭据": { "zh-CN": "无法保存模型执行凭据", en: "The receipts of model runs cannot be read or saved." },
    "无法创建执行凭据目录": { "zh-CN": "无法创建执行凭据目录", en: "The folder of the receipts cannot be made." },
  },
  AI_CHANNEL_DISABLED: {
    "原渠道已停用，任务保留原配置，未切换模型": {
      "zh-CN": "原渠道已停用，任务保留原配置，未切换模型",
      en: "The original channel is switched off; the task keeps its settings and no other model was chosen.",
    },
    "该渠道已停用，请选择其他模型": { "zh-CN": "该渠道已停用，请选择其他模型", en: "That channel is switched off; choose another model." },
  },
  COMMAND_NOT_FOUND: {
    "此会话中不存在该后台命令": { "zh-CN": "此会话中不存在该后台命令", en: "This conversation has no such background command." },
  },
  COMMAND_PLAN_CHANGED: {
    "命令参数与确认记录不一致，请重新准备": {
      "zh-CN": "命令参数与确认记录不一致，请重新准备",
      en: "The command differs from what was confirmed; prepare it again.",
    },
    "命令执行方式发生变化，请重新准备命令": {
      "zh-CN": "命令执行方式发生变化，请重新准备命令",
      en: "The way the command runs has changed; prepare it again.",
    },
  },
  COMMAND_NOT_RUNNING: {
    "命令尚未运行或已结束，请刷新状态": { "zh-CN": "命令尚未运行或已结束，请刷新状态", en: "The command is not running (yet, or any more)." },
    "命令进程已结束": { "zh-CN": "命令进程已结束", en: "The command's process has ended." },
  },
  COMMAND_INPUT_INVALID: {
    "单次命令输入不能超过 64 KiB": { "zh-CN": "单次命令输入不能超过 64 KiB", en: "One input may hold at most 64 KiB." },
  },
  AI_SCHEDULE_INVALID: {
    "再次运行需设置新的开始时间": { "zh-CN": "再次运行需设置新的开始时间", en: "To run it again, give it a new start time." },
    "开始时间无效": { "zh-CN": "开始时间无效", en: "The start time is not valid." },
    "请核对名称、指令、开始时间和重复频率": {
      "zh-CN": "请核对名称、指令、开始时间和重复频率",
      en: "Check the name, the instruction, the start time and how often it repeats.",
    },
  },
  DATA_SCHEDULE_INVALID: {
    "请选择当前或未来的执行时间": { "zh-CN": "请选择当前或未来的执行时间", en: "Choose a present or future time." },
    "定时任务名称或幂等标识无效": { "zh-CN": "定时任务名称或幂等标识无效", en: "The schedule's name or request id is not valid." },
    "重复间隔应为 1 分钟至 365 天": { "zh-CN": "重复间隔应为 1 分钟至 365 天", en: "Repeat every 1 minute to 365 days." },
  },
  DATA_TASK_STATE: {
    "此次运行已经结束": { "zh-CN": "此次运行已经结束", en: "This run has already ended." },
    "已丢弃任务不能用作定时模板": { "zh-CN": "已丢弃任务不能用作定时模板", en: "A discarded task cannot be a schedule's template." },
  },
  SPONSOR_CATALOG_INVALID: {
    "赞助渠道缓存不可读": { "zh-CN": "赞助渠道缓存不可读", en: "The stored list of sponsored channels cannot be read." },
  },
};

export function codeText(code: string, language: Language, message?: string): string | null {
  if (message !== undefined) {
    const scoped = MESSAGE_TEXTS[code]?.[message]?.[language];
    if (scoped !== undefined) return scoped;
  }
  return ERROR_TEXTS[code]?.[language] ?? null;
}

// Every message-keyed row as [code, program message].
export function knownMessageRows(): [string, string][] {
  return Object.entries(MESSAGE_TEXTS).flatMap(([code, rows]) => Object.keys(rows).map((message) => [code, message] as [string, string]));
}

export function knownCodes(): string[] {
  return Object.keys(ERROR_TEXTS);
}
