// The page's own text, in both languages, for every code the program's commands can answer
// the page with, and for the page's own failures. A code without a row shows the program's message.
import type { Language } from "../startup/screen";

type Texts = Record<Language, string>;

const ERROR_TEXTS: Record<string, Texts> = {
  // Sign-in and account
  ACCOUNT_CHANGED: { "zh-CN": "账号已切换，请重试。", en: "The account changed; please try again." },
  ACCOUNT_SERVICE_FOREIGN: {
    "zh-CN": "本机账户服务地址上的程序属于本机的其他用户，未向它发送登录凭据。请退出并重新启动 Tellan Agent；如仍如此，请让该用户停止占用此端口。",
    en: "The program at the local account service's address belongs to another user of this computer, so no sign-in credential was sent to it. Quit and start Tellan Agent again; if this persists, have that user stop holding the port.",
  },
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
  INVALID_SOURCE: { "zh-CN": "影像源设置无效。", en: "The source settings are not valid." },
  INVALID_SOURCE_AUTH: { "zh-CN": "影像源认证设置无效。", en: "The source's authentication settings are not valid." },
  INVALID_SOURCE_SUBDOMAINS: {
    "zh-CN": "{s} 只能在网址的主机名中出现一次。",
    en: "{s} may appear only once, in the address's host name.",
  },
  INVALID_SOURCE_URL: { "zh-CN": "影像源网址无效。", en: "The source address is not valid." },
  SOURCE_TOKEN_IN_URL: {
    "zh-CN": "请将访问令牌填入影像源的认证设置，网址中不要包含凭证。",
    en: "Put the token in the source's authentication settings, not in the address.",
  },
  SOURCE_PRIVATE_ADDRESS: {
    "zh-CN": "影像源检查不会访问本机或内网地址。",
    en: "The source check does not reach local or private network addresses.",
  },
  SOURCE_CREDENTIAL_REQUIRED: { "zh-CN": "请先保存影像源的访问令牌。", en: "Save the source's access token first." },
  SOURCE_CREDENTIAL_STORE: { "zh-CN": "访问令牌未能保存到本机凭证存储。", en: "The token could not be saved in the local credential store." },
  SOURCE_CREDENTIAL_UNAVAILABLE: {
    "zh-CN": "已保存的影像源凭据无法读取，请重新保存后继续。",
    en: "The saved source credential cannot be read; save it again and continue.",
  },
  SOURCE_GRID_UNSUPPORTED: {
    "zh-CN": "此影像源的瓦片网格尚未适配，请使用 EPSG:3857 网格的服务。",
    en: "This source's tile grid is not supported yet; use a Web Mercator service.",
  },
  SOURCE_NOT_FOUND: { "zh-CN": "影像源已不存在。", en: "The source no longer exists." },
  SOURCE_RESPONSE_TOO_LARGE: { "zh-CN": "服务说明或样本超过响应大小限制。", en: "The service's description or sample is too large." },
  SOURCE_EXISTS: {
    "zh-CN": "此影像源标识已对应不同的参数；请使用新的标识，或明确编辑该影像源。",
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
    "zh-CN": "影像源返回的数据格式当前无法解析，暂时不能完成这一步。",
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
  SOURCE_NETWORK: { "zh-CN": "连接影像源时网络中断。", en: "The network failed while reaching the source." },
  SOURCE_HTTP: { "zh-CN": "数据服务拒绝了请求。", en: "The data service refused the request." },
  SOURCE_NETWORK_FAILED: { "zh-CN": "无法连接影像源或读取其返回内容。", en: "The source could not be reached or its answer could not be read." },
  SOURCE_DNS_FAILED: { "zh-CN": "影像源域名无法解析。", en: "The source's host name could not be resolved." },
  SOURCE_DNS_TIMEOUT: { "zh-CN": "影像源域名解析超时。", en: "Resolving the source's host name timed out." },
  SOURCE_TEMPORARY: { "zh-CN": "影像源暂时不可用（服务器错误）。", en: "The source is temporarily unavailable (server error)." },
  SOURCE_RATE_LIMITED: { "zh-CN": "影像源限制了请求频率。", en: "The source limited the request rate." },
  SOURCE_REQUEST_INVALID: {
    "zh-CN": "影像源请求配置无效，请检查地址、请求头和代理设置。",
    en: "The source request is set up wrongly; check the address, headers and proxy settings.",
  },
  SOURCE_UNAUTHORIZED: {
    "zh-CN": "影像源拒绝了访问，请检查访问授权。",
    en: "The source refused access; check its authorisation.",
  },
  SOURCE_CREDENTIAL_REJECTED: {
    "zh-CN": "影像源拒绝了已保存的访问凭据，请检查影像源认证设置。",
    en: "The source refused the saved credential; check the source's authentication settings.",
  },
  SOURCE_UNAVAILABLE: { "zh-CN": "影像源不可用。", en: "The source is not available." },
  SOURCE_TILE_MISSING: { "zh-CN": "影像源缺少所需的瓦片。", en: "The source lacks a tile that is needed." },
  SOURCE_REDIRECT_INVALID: { "zh-CN": "影像源的重定向地址无效。", en: "The source redirected to an address that is not valid." },
  SOURCE_REDIRECT_LIMIT: { "zh-CN": "影像源重定向次数过多。", en: "The source redirected too many times." },
  SOURCE_REDIRECT_DENIED: {
    "zh-CN": "影像源重定向到了其他站点，已拒绝。",
    en: "The source redirected to another site, which was refused.",
  },
  SOURCE_FORMAT: { "zh-CN": "影像源返回的影像格式无效。", en: "The source returned imagery in a form that is not valid." },
  SOURCE_OVERLAY_MISSING: {
    "zh-CN": "缺少注记图层的瓦片，未发布不完整的合成成果。",
    en: "An annotation tile is missing; no incomplete composite was published.",
  },
  INVALID_TILE: { "zh-CN": "影像源返回的瓦片不是可用的影像。", en: "The source returned a tile that is not a usable image." },
  MAP_TILE_INVALID: { "zh-CN": "地图瓦片坐标无效。", en: "The map tile coordinate is not valid." },
  MAP_TILE_UNAVAILABLE: { "zh-CN": "影像源没有返回可用的瓦片。", en: "The source returned no usable tile." },
  MAP_TILE_NETWORK: { "zh-CN": "无法取得底图瓦片。", en: "The basemap tile could not be fetched." },
  MAP_TILE_URL_INVALID: { "zh-CN": "缺少瓦片地址。", en: "The tile address is missing." },
  MAP_CACHE_ERROR: { "zh-CN": "地图缓存不可用。", en: "The map cache cannot be used." },
  // Plans and jobs
  INVALID_SPEC: { "zh-CN": "下载请求无效，请检查范围、级别和格式。", en: "The download request is not valid; check the area, levels and formats." },
  INVALID_BOUNDARY: { "zh-CN": "范围无效。", en: "The area is not valid." },
  INVALID_OUTPUT_CRS: { "zh-CN": "坐标系需要标准 EPSG 编号。", en: "The coordinate system needs a standard EPSG code." },
  INVALID_OVERLAY: { "zh-CN": "叠加图层与影像源不兼容。", en: "The overlay does not fit the source." },
  INVALID_DEM_OUTPUT: { "zh-CN": "高程影像源必须输出其声明的高程编码。", en: "An elevation source must produce its declared height encoding." },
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
    "zh-CN": "保存的分片坐标没有保持影像源的瓦片网格。",
    en: "The stored partition coordinates do not keep the source's exact tile grid.",
  },
  CRS_RUNTIME_FAILED: { "zh-CN": "GIS 运行组件不可用，无法确认成果坐标系。", en: "The GIS runtime is not available to confirm the output CRS." },
  CRS_TRANSFORM_FAILED: { "zh-CN": "成果坐标系转换失败。", en: "Converting the result to its coordinate system failed." },
  GIS_SKILL_NOT_INSTALLED: {
    "zh-CN": "请先安装栅格转换组件，再导出指定坐标系。",
    en: "Install the raster conversion component before exporting to that CRS.",
  },
  // Names the field at the top of the conversation; the output CRS is kept per conversation.
  OUTPUT_CRS_REQUIRED: {
    "zh-CN": "尚未选择成果坐标系：请回答智能体的提问，或在“对话”顶部的“本对话的成果坐标系”中保存（每个对话各自保存）。",
    en: "No output CRS is chosen: answer the agent's question, or save one in “This conversation's output CRS” at the top of the conversation (each conversation keeps its own).",
  },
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
  PLAN_STALE: { "zh-CN": "影像源已更改，请重新生成计划。", en: "The source has changed; make the plan again." },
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
    "zh-CN": "此失败需要新的计划或修正后的影像源，不能直接继续。",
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
  COMMAND_INPUT_INVALID: { "zh-CN": "后台命令参数无效。", en: "The background command's arguments are not valid." },
  // Data inputs read for a boundary or a layer
  // Imagery partitions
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
  DATA_PRIVATE_ADDRESS: {
    "zh-CN": "智能体不会访问本机或内网地址；请在数据连接中保存此服务，再使用该连接创建下载任务。",
    en: "The agent does not reach addresses on this machine or a private network; save the service in Connections, then download through that connection.",
  },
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
  RASTER_PLAN_NOT_READY: { "zh-CN": "原始栅格尚未取得可核实的数据快照，请重新规划。", en: "The raster has no verified data snapshot yet; plan it again." },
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
    "zh-CN": "还有下载、命令、智能体运行或缓存维护在进行，请先停止或等待完成。",
    en: "Downloads, commands, agent runs or cache maintenance are still running; stop them or wait for them to finish.",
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
  COMMAND_STATE_CHANGED: {
    "zh-CN": "命令已不在等待确认，请查看它现在的状态",
    en: "The command no longer waits for confirmation; see the state it has now.",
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
  CODEX_TURN_FAILED: { "zh-CN": "智能体对话失败。", en: "The agent's conversation failed." },
  CODEX_STOPPED: { "zh-CN": "已停止", en: "Stopped" },
  CODEX_CONNECTION_UNKNOWN: {
    "zh-CN": "与原执行的连接已中断，提交结果尚未核实，不能判断成功或失败。",
    en: "The connection to the original run was lost; submitted operation outcomes are unverified.",
  },
  CODEX_RUN_INTERRUPTED: {
    "zh-CN": "程序在本轮运行时关闭，本轮已因重新启动而中断；它提出的问题和步骤不再等待回答。请发送新消息继续。",
    en: "The program was closed while this turn ran, so the restart interrupted it; the questions and steps it asked wait no more. Send a new message to go on.",
  },
  CODEX_TURN_LIMIT: {
    "zh-CN": "同时运行的会话已达上限，请先回答或停止其中一个会话，再发送。",
    en: "As many conversations are running as can run at once; answer or stop one of them, then send again.",
  },
  CODEX_TOOL_OUTCOME_UNKNOWN: {
    "zh-CN": "工具执行结果未知，本轮已结束",
    en: "The tool's outcome is unknown; this turn has ended.",
  },
  // The source creator and the connector store it reads
  SKILL_NOT_ENABLED: { "zh-CN": "影像源创建器未启用。", en: "The imagery source creator is switched off." },
  MCP_CREDENTIAL_FAILED: { "zh-CN": "连接器凭据无法读取或保存。", en: "A connector's credential could not be read or stored." },
  MCP_CONFIG_INVALID: { "zh-CN": "连接器配置无效。", en: "The connector's settings are not valid." },
  MCP_NOT_FOUND: { "zh-CN": "连接器不存在。", en: "The connector does not exist." },
  MCP_AUTH_INVALID: { "zh-CN": "连接器的认证设置无效。", en: "The connector's authentication settings are not valid." },
  EXTENSIONS_INVALID: { "zh-CN": "扩展记录无法读取，请修复或重置。", en: "The extensions file cannot be read; repair or reset it." },
  EXTENSIONS_READ_FAILED: { "zh-CN": "无法读取扩展记录。", en: "The extensions file could not be read." },
  EXTENSIONS_WRITE_FAILED: { "zh-CN": "无法保存扩展记录。", en: "The extensions file could not be written." },
  EXTENSIONS_LOCK_FAILED: { "zh-CN": "扩展记录正被占用，请稍后重试。", en: "The extensions file is in use; try again shortly." },
  SOURCE_PRESETS_INVALID: { "zh-CN": "影像源预设无法读取。", en: "The built-in source presets cannot be read." },
  SOURCE_METADATA_INVALID: { "zh-CN": "服务未返回可识别的元数据。", en: "The service answered no metadata that can be read." },
  SOURCE_XML_INVALID: { "zh-CN": "服务返回的 XML 无效。", en: "The service's XML is not valid." },
  INVALID_SOURCE_SAMPLE: { "zh-CN": "样本瓦片参数无效。", en: "The sample tile's settings are not valid." },
  INVALID_SOURCE_QUERY: { "zh-CN": "请用 2–160 个字符描述影像源。", en: "Describe the source in 2 to 160 characters." },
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
  INVALID_HISTORY_ARGUMENTS: { "zh-CN": "历史影像查询参数无效。", en: "The historical imagery query's settings are not valid." },  // Model channels and providers
  AI_CHANNEL_URL: { "zh-CN": "渠道的基础地址无效。", en: "The channel's base address is not valid." },
  AI_ENDPOINT_NOT_FOUND: { "zh-CN": "接口不存在，请检查基础地址和接口类型", en: "No such interface; check the base address and the interface type." },
  AI_KEY_INVALID: { "zh-CN": "密钥格式无效", en: "The key's format is not valid." },
  AI_KEY_REJECTED: {
    "zh-CN": "服务拒绝认证，请检查此渠道的 API 密钥和访问权限",
    en: "The service refused the sign-in; check this channel's API key and access rights.",
  },
  AI_KEY_REQUIRED: { "zh-CN": "请填写此渠道的 API 密钥。", en: "Enter this channel's API key." },
  AI_MODEL_INVALID: {
    "zh-CN": "模型配置无效，请核对模型 ID、上下文、输出上限和输入能力。",
    en: "The model settings are not valid; check the model id, context, output limit and inputs.",
  },
  AI_PROVIDER_BLOCKED: {
    "zh-CN": "服务方未返回可用回答，请调整请求或选择其他模型",
    en: "The provider gave no usable answer; change the request or choose another model.",
  },
  AI_PROVIDER_FORMAT: {
    "zh-CN": "模型返回的内容格式无效，操作未执行。",
    en: "The model answered in a form that cannot be used; nothing was carried out.",
  },
  AI_PROVIDER_LIMIT: {
    "zh-CN": "服务方限流或额度不足，请检查该渠道账户",
    en: "The provider limited the requests or the quota is used up; check the channel's account.",
  },
  AI_EVENT_LIMIT: { "zh-CN": "单项执行记录超过保存上限", en: "One entry of the run's record is larger than can be kept." },
  PROVIDER_CANCELLED: {
    "zh-CN": "模型请求已停止；服务方可能仍记录已处理用量",
    en: "The model request was stopped; the provider may still count what it had processed.",
  },
  PROVIDER_HTTP_ERROR: { "zh-CN": "模型服务返回了错误，请核对配置。", en: "The model service answered with an error; check the settings." },
  PROVIDER_INTERRUPTED: { "zh-CN": "模型请求中断。", en: "The model request was interrupted." },
  PROVIDER_MODELS_INVALID: {
    "zh-CN": "服务未返回可用的模型目录；可以手动填写模型 ID。",
    en: "The service gave no usable model list; the model id can be entered by hand.",
  },
  PROVIDER_OUTPUT_TRUNCATED: {
    "zh-CN": "输出达到此模型的上限，请提高输出上限或缩小任务",
    en: "The answer reached this model's output limit; raise the limit or make the task smaller.",
  },
  PROVIDER_STREAM_INCOMPLETE: {
    "zh-CN": "模型响应未完整结束，未确认工具执行",
    en: "The model's answer did not finish; no tool run was confirmed.",
  },
  PROVIDER_STREAM_INVALID: { "zh-CN": "模型服务返回的数据流无效。", en: "The model service's stream cannot be read." },
  PROVIDER_TIMEOUT: { "zh-CN": "模型服务响应超时，请重试", en: "The model service did not answer in time; try again." },
  PROVIDER_UNAVAILABLE: {
    "zh-CN": "模型服务暂不可用，请核对连接、接口类型和模型配置",
    en: "The model service is not available; check the connection, interface type and model settings.",
  },
  RECEIPT_CONFLICT: { "zh-CN": "模型执行凭据与本机执行不匹配。", en: "The model run's receipt does not match this run." },
  RECEIPT_INVALID: { "zh-CN": "模型结果缺少请求标识", en: "The model's result lacks its request id." },
  INVALID_GENERATION: { "zh-CN": "模型请求编号无效", en: "The model request id is not valid." },
  // Account services, sponsors and payments
  PROFILE_RESPONSE: { "zh-CN": "账号资料服务返回的内容无效。", en: "The account profile service gave an answer that cannot be used." },
  PROFILE_UNAVAILABLE: { "zh-CN": "账号资料暂时不可用，请重试。", en: "The account profile is not available right now; try again." },
  BILLING_CREDIT_IN_USE: {
    "zh-CN": "积分余额正被尚未结算的请求占用，请先检查这些请求的状态；本次未提交给模型",
    en: "The credits are held by requests not yet settled; check those requests first. Nothing was sent to the model.",
  },
  BILLING_INSUFFICIENT_CREDIT: {
    "zh-CN": "积分已用完，请查看余额与订阅；本次未提交给模型",
    en: "The credits are used up; see the balance and subscription. Nothing was sent to the model.",
  },
  SPONSOR_BROWSER_OPEN_FAILED: { "zh-CN": "无法打开系统浏览器，请重试", en: "The system browser could not be opened; try again." },
  SPONSOR_CHANGED: {
    "zh-CN": "赞助渠道配置已更新，请刷新列表并重新选择模型",
    en: "The sponsored channel's settings changed; refresh the list and choose the model again.",
  },
  SPONSOR_IMAGE_UNSUPPORTED: {
    "zh-CN": "此赞助渠道暂不支持图片，请选择支持图片的模型",
    en: "This sponsored channel does not take images yet; choose a model that reads images.",
  },
  SPONSOR_QUOTA_EXCEEDED: {
    "zh-CN": "此赞助渠道的可用额度不足，请选择其他渠道",
    en: "This sponsored channel's quota is not enough; choose another channel.",
  },
  SPONSOR_WEBSITE_UNAVAILABLE: { "zh-CN": "供应方网站不可用，请刷新渠道列表", en: "The provider's website is not available; refresh the channel list." },
  MESSAGES_INVALID: { "zh-CN": "消息标识不可读。", en: "The message id cannot be read." },
  MESSAGES_LINK: { "zh-CN": "消息链接不可用。", en: "The message's link cannot be used." },
  PAYMENT_BROWSER_FAILED: { "zh-CN": "无法打开收银台，可从原订单继续支付", en: "The checkout page could not be opened; the payment can go on from the order." },
  PAYMENT_CHECKOUT_INVALID: { "zh-CN": "收银台地址无效。", en: "The checkout address is not valid." },
  PAYMENT_DAILY_LIMIT: {
    "zh-CN": "当前支付服务暂不能创建新订单，请稍后再试",
    en: "The payment service cannot make new orders right now; try again later.",
  },
  PAYMENT_DISABLED: { "zh-CN": "支付尚未开放，当前无需充值", en: "Payments are not open yet; no top-up is needed now." },
  PAYMENT_IDEMPOTENCY_CONFLICT: {
    "zh-CN": "该下单请求已用于其他商品，请刷新订单列表",
    en: "This order request was already used for another product; refresh the order list.",
  },
  PAYMENT_INPUT_INVALID: { "zh-CN": "支付请求无效。", en: "The payment request is not valid." },
  PAYMENT_ORDER_NOT_FOUND: { "zh-CN": "未找到当前账号的订单", en: "This account has no such order." },
  PAYMENT_ORDER_NOT_PAYABLE: {
    "zh-CN": "此订单暂不可继续支付，请查询原订单状态",
    en: "This order cannot be paid now; check the order's state.",
  },
  PAYMENT_PROVIDER_UNCERTAIN: {
    "zh-CN": "付款或退款结果尚未确认，请查询原订单，不要重复下单",
    en: "The payment or refund is not confirmed yet; check the order and do not order again.",
  },
  PAYMENT_REFUND_BUSY: {
    "zh-CN": "有模型请求正在使用此笔余额，请等待请求结束后重试",
    en: "A model request is using this credit; wait until it ends and try again.",
  },
  PAYMENT_REFUND_REVIEW_REQUIRED: { "zh-CN": "此订单的退款需要人工复核", en: "This order's refund needs a manual review." },
  PAYMENT_REFUND_USED: { "zh-CN": "此笔余额已使用，退款需要人工复核", en: "This credit has been used; the refund needs a manual review." },
  PAYMENT_STATEMENT_INTERRUPTED: {
    "zh-CN": "记录导出中断，原文件未修改，请重试",
    en: "The export was interrupted and the existing file left unchanged; try again.",
  },
  PAYMENT_STATEMENT_INVALID: { "zh-CN": "记录导出核验失败，原文件未修改。", en: "The export did not pass its check; the existing file is unchanged." },
  PAYMENT_STATEMENT_PATH: { "zh-CN": "请选择 CSV 文件保存位置", en: "Choose where to save the CSV file." },
  PAYMENT_STATEMENT_SAVE: { "zh-CN": "无法保存记录，请检查目录和磁盘空间", en: "The records could not be saved; check the folder and the disk space." },
  // Usage statistics
  ACTIVITY_RECEIPT: { "zh-CN": "使用统计稍后重试", en: "The usage statistics will be sent again later." },
  ACTIVITY_STORAGE: { "zh-CN": "使用统计暂不可用，任务不受影响", en: "Usage statistics are not available; the tasks are not affected." },
  TELEMETRY_RECEIPT: { "zh-CN": "统计回执未确认，稍后重试", en: "The statistics receipt was not confirmed; it will be tried again later." },
  TELEMETRY_STORAGE: { "zh-CN": "下载统计暂不可用，下载不受影响", en: "Download statistics are not available; the downloads are not affected." },
  // Conversations and the agent runtime
  CODEX_BUSY: { "zh-CN": "智能体引擎正忙，请稍后再发送。", en: "The agent runtime is busy; send again in a moment." },
  CODEX_COMMAND_INVALID: { "zh-CN": "发给智能体引擎的回复无效。", en: "The answer to the agent runtime is not valid." },
  CODEX_FOLLOWUP_CONFLICT: { "zh-CN": "追加消息与当前会话不匹配，未重复提交。", en: "The follow-up message does not match this conversation; it was not sent twice." },
  CODEX_FORK_CONFLICT: { "zh-CN": "目标分支已存在内容，请创建新分支。", en: "The branch already holds records; make a new branch." },
  CODEX_INPUT_INVALID: { "zh-CN": "对话输入无效或过长", en: "The conversation input is not valid or too long." },
  CODEX_NODE_UNAVAILABLE: { "zh-CN": "无法启动随附的智能体引擎。", en: "The bundled agent runtime could not be started." },
  CODEX_PROCESS_ERROR: { "zh-CN": "智能体引擎不可用，请重新发送消息。", en: "The agent runtime is not available; send the message again." },
  CODEX_REQUEST_UNSUPPORTED: {
    "zh-CN": "此版本的本机运行时暂不支持该请求",
    en: "This version of the local runtime does not support that request.",
  },
  CODEX_RUN_CONFLICT: { "zh-CN": "执行记录与当前会话不匹配。", en: "The run does not match this conversation." },
  CODEX_RUN_NOT_FOUND: { "zh-CN": "原执行不存在或已结束。", en: "The run does not exist or has ended." },
  CODEX_STEP_NOT_WAITING: {
    "zh-CN": "这个请求不是等你在桌面中完成的步骤，不能暂停它的时限。",
    en: "That request is not a step waiting for you in the desktop; its deadline cannot be paused.",
  },
  CODEX_STORAGE_ERROR: { "zh-CN": "无法读写本机会话记录。", en: "The local conversation records could not be read or written." },
  CODEX_STREAM_STORAGE: { "zh-CN": "会话恢复记录不可用。", en: "The conversation's recovery record cannot be used." },
  CODEX_THREAD_NOT_FOUND: { "zh-CN": "原会话没有可用的引擎记录。", en: "The original conversation has no engine record to use." },
  CODEX_TURN_NOT_ACTIVE: { "zh-CN": "当前回复已结束，消息尚未提交", en: "The reply has already ended; the message was not sent." },
  CODEX_UNAVAILABLE: { "zh-CN": "未找到智能体引擎。", en: "The agent runtime was not found." },
  CODEX_VIEW_CLOSED: { "zh-CN": "消息连接已断开", en: "The connection to the conversation view was lost." },
  // A request of the agent runtime that no answer reached in time ("<type> timed out"), and a
  // step that may have changed something without its answer coming back.
  REQUEST_TIMEOUT: { "zh-CN": "在时限内没有等到回应。", en: "No answer came within the time limit." },
  OPERATION_RESULT_UNKNOWN: {
    "zh-CN": "没有等到这一步的结果，它是否已经做成尚未核实；请先核对再重试。",
    en: "No answer came for this step, so whether it was done is not verified; check before trying again.",
  },
  SOCKET_LOOKUP_UNAVAILABLE: {
    "zh-CN": "无法核对本机运行时的连接来源。",
    en: "Where a connection to the local runtime came from could not be checked.",
  },
  BACKGROUND_WAIT_INVALID: { "zh-CN": "本机等待请求与会话不匹配", en: "The wait request does not match the conversation." },
  BACKGROUND_WAIT_DETACHED: { "zh-CN": "本机等待已脱离当前会话。", en: "The wait is no longer attached to this conversation." },
  BACKGROUND_WAIT_UNSUPPORTED: { "zh-CN": "本机等待不支持此类任务。", en: "Waiting is not supported for this kind of task." },
  TASK_STATE_UNAVAILABLE: { "zh-CN": "任务状态暂时不可用，请在任务面板核对。", en: "The task's state is not available; check it in the tasks panel." },
  ARTIFACT_UNAVAILABLE: { "zh-CN": "成果核验不可用，请在任务面板核对。", en: "The result cannot be checked; look at it in the tasks panel." },
  PARTIAL_DELIVERY: { "zh-CN": "成果只交付了一部分。", en: "Only part of the result was delivered." },
  WORKFLOW_VERIFICATION_UNAVAILABLE: { "zh-CN": "流程核验暂不可用。", en: "The workflow check is not available." },
  EXECUTION_CANCELLED: { "zh-CN": "执行已取消或账号已切换；未派发工具", en: "The run was cancelled or the account changed; no tool was called." },
  USER_INPUT_CANCELLED: { "zh-CN": "你取消了这一步，没有做任何更改。", en: "You cancelled this step; nothing was changed." },
  TOOL_FAILED: { "zh-CN": "工具调用失败。", en: "The tool call failed." },
  // The agent runtime's own refusals: a call it did not pass on (the agent is told why in its
  // own words and calls again), and the checks of its task and workflow records.
  TOOL_ARGUMENT_INVALID: { "zh-CN": "调用参数不符合工具声明的格式，未执行。", en: "The call's arguments did not fit the tool's declared form; nothing was run." },
  TOOL_SCHEMA_UNSUPPORTED: { "zh-CN": "此工具的参数格式含有无法核验的约束，未执行。", en: "The tool's declared form has constraints that cannot be checked; nothing was run." },
  TOOL_NOT_ALLOWED: { "zh-CN": "当前对话不提供此工具，未执行。", en: "This conversation does not offer that tool; nothing was run." },
  TOOL_DISCOVERY_REQUIRED: { "zh-CN": "需要先读取连接器当前的工具列表，未执行。", en: "The connector's current tools must be read first; nothing was run." },
  MODEL_IMAGE_UNSUPPORTED: { "zh-CN": "所选模型不接受图片：请换用支持图片的模型。", en: "The chosen model does not take images: choose a model that does." },
  OPERATION_RECONCILIATION_REQUIRED: {
    "zh-CN": "同一操作此前的结果未知，需先核对它是否已生效，未重复执行。",
    en: "The outcome of the same operation before is unknown; it must be checked first, so it was not run again.",
  },
  RECOVERY_CONDITION_UNCHANGED: { "zh-CN": "此前失败的条件没有变化，未重复执行。", en: "What failed before has not changed, so it was not tried again." },
  COMPLETION_EVIDENCE_REQUIRED: { "zh-CN": "任务完成需要核验过的成果记录。", en: "Finishing the task needs verified records of its results." },
  REPORT_EVIDENCE_REQUIRED: { "zh-CN": "受阻报告需要当前仍成立的受阻记录。", en: "A report of a blocked task needs blockers that still hold." },
  TASK_ALREADY_COMPLETE: { "zh-CN": "此任务已通过核验并完成。", en: "This task has passed its checks and is complete." },
  TASK_REPORTED_BLOCKED: { "zh-CN": "已报告任务受阻；未再执行新的操作。", en: "The task was reported blocked; no further operation was run." },
  TASK_REVISION_CHANGED: { "zh-CN": "你的要求在调用前已有变化，智能体需按最新要求重新规划。", en: "Your request changed before the call; the agent must plan again from the latest one." },
  TASK_REVISION_CONFLICT: { "zh-CN": "任务记录已有更新的版本，未修改。", en: "The task record has a newer version; it was not changed." },
  TASK_UNRESOLVED_OPERATIONS: { "zh-CN": "此前的操作尚未核对完毕，暂不开始新任务。", en: "Earlier operations are not settled yet, so no new task was started." },
  WORKSPACE_PERMISSION_CHANGED: { "zh-CN": "工作区权限在本轮中已更改：请发送新消息后继续。", en: "The workspace permission changed during this turn: send a new message to go on." },
  WORKFLOW_ACCEPTANCE_FAILED: { "zh-CN": "此步骤的结果未通过核验。", en: "This step's result did not pass its checks." },
  WORKFLOW_ACCEPTANCE_REQUIRED: { "zh-CN": "此步骤需要先声明核验条件。", en: "This step needs its checks declared first." },
  WORKFLOW_APPEND_CONFLICT: { "zh-CN": "流程更改无效：不能同时追加步骤和修改流程。", en: "The workflow change is not valid: steps cannot be added and the workflow changed at once." },
  WORKFLOW_ARTIFACT_CHANGED: { "zh-CN": "已保存的成果与其记录不再一致。", en: "A saved result no longer matches its record." },
  WORKFLOW_ARTIFACT_CHECK_REQUIRED: { "zh-CN": "输出文件的步骤需要核验成果文件。", en: "A step that writes a file needs the file checked." },
  WORKFLOW_DEPENDENCY_CHANGED: { "zh-CN": "此步骤依赖的步骤已不再通过核验。", en: "A step this one depends on no longer passes its checks." },
  WORKFLOW_DEPENDENCY_REQUIRED: { "zh-CN": "需要先完成此步骤依赖的步骤。", en: "The step this one depends on must be done first." },
  WORKFLOW_GRAPH_INVALID: { "zh-CN": "流程的步骤关系无效。", en: "The workflow's steps do not fit together." },
  WORKFLOW_GRAPH_REQUIRED: { "zh-CN": "流程更改缺少所需的步骤内容。", en: "The workflow change lacks the steps it needs." },
  WORKFLOW_RECONCILIATION_REQUIRED: { "zh-CN": "此步骤此前的结果未知，需先核对。", en: "The outcome of this step before is unknown; it must be checked first." },
  WORKFLOW_REFERENCE_INVALID: { "zh-CN": "此步骤引用的结果无效。", en: "A result this step refers to is not valid." },
  WORKFLOW_REPAIR_CONFLICT: { "zh-CN": "流程更改无效：不能同时修复步骤和修改流程。", en: "The workflow change is not valid: a step cannot be repaired and the workflow changed at once." },
  WORKFLOW_REPAIR_EMPTY: { "zh-CN": "步骤修复缺少更正的内容。", en: "The step's repair gives nothing to correct." },
  WORKFLOW_RESOURCE_BUSY: { "zh-CN": "另一步骤正在修改同一项目，请稍候。", en: "Another step is changing the same project; wait for it." },
  WORKFLOW_RESULT_CONDITION_REQUIRED: { "zh-CN": "此步骤的核验条件不足以证明成功。", en: "This step's checks cannot prove it succeeded." },
  WORKFLOW_REVISION_CONFLICT: { "zh-CN": "流程记录已有更新的版本，未修改。", en: "The workflow record has a newer version; it was not changed." },
  WORKFLOW_STEP_BUSY: { "zh-CN": "此步骤正在执行。", en: "This step is already running." },
  WORKFLOW_STEP_EXISTS: { "zh-CN": "已有同一标识的步骤。", en: "A step with this id already exists." },
  WORKFLOW_STEP_INTERRUPTED: { "zh-CN": "此步骤被中断，结果需先核对。", en: "This step was interrupted; its outcome must be checked first." },
  WORKFLOW_STEP_NOT_FOUND: { "zh-CN": "当前流程中没有此步骤。", en: "The workflow has no such step." },
  WORKFLOW_TOOL_UNAVAILABLE: { "zh-CN": "步骤使用的工具当前不可用。", en: "The tool the step uses is not available." },
  WORKFLOW_UNRESOLVED: { "zh-CN": "有步骤仍在执行或结果未知，暂不修改流程。", en: "Steps are still running or of unknown outcome, so the workflow was not changed." },
  USER_INPUT_REQUIRED: { "zh-CN": "需要人工确认，请回到会话检查后继续。", en: "A person must confirm this; go back to the conversation and continue there." },
  VIEW_REQUIRED: { "zh-CN": "地图操作需要打开桌面窗口；后台没有地图视图", en: "Map actions need the desktop window open; the background has no map view." },
  TOOL_INPUT_INVALID: { "zh-CN": "工具参数无效。", en: "The tool's arguments are not valid." },
  TOOL_RESULT_INVALID: { "zh-CN": "工具结果编码失败", en: "The tool's result could not be encoded." },
  BACKGROUND_TOOL_UNSUPPORTED: { "zh-CN": "后台尚未接入此工具。", en: "This tool is not available in the background." },
  BACKGROUND_INTERRUPTED: { "zh-CN": "后台已退出，执行中断。", en: "The background runtime exited; the run was interrupted." },
  JOB_NOT_FOUND_IN_AGENT: {
    "zh-CN": "当前智能体任务库未找到该标识；外部 Fernhold 的旧任务与文件状态仍未知，请在原软件续传或提供原任务清单核验",
    en: "The agent's task store has no such id; an older Fernhold task and its files are in an unknown state. Resume it in that software, or give its task list to be checked.",
  },
  INVALID_SOURCE_ARGUMENTS: { "zh-CN": "影像源工具参数须为 4 KiB 以内的对象", en: "The source tool's arguments must be an object of at most 4 KiB." },
  SOURCE_LOOKUP_TIMEOUT: { "zh-CN": "影像源检查超时，可检查网络代理后重试", en: "The source check timed out; check the network proxy and try again." },
  SOURCE_TOOL_NOT_FOUND: { "zh-CN": "影像源创建器未提供此工具。", en: "The imagery source creator has no such tool." },
  PARTITION_RESULT_INVALID: { "zh-CN": "分片计划回执无效", en: "The partition plan's receipt is not valid." },
  PARTITION_OPERATION_CHANGED: {
    "zh-CN": "分片操作归属或参数已变化；请保留旧回执并为已确认的新请求创建独立计划",
    en: "The partition's owner or settings changed; keep the old receipt and make a separate plan for the new confirmed request.",
  },
  PARTITION_RECEIPT_UNAVAILABLE: {
    "zh-CN": "分片回执暂不可读，请恢复原任务记录后继续，避免重复创建计划",
    en: "The partition receipt cannot be read; restore the original task record before going on, so that no plan is made twice.",
  },
  PARTITION_RECORD_HIDDEN: {
    "zh-CN": "分片记录已被清理或丢弃，请先恢复原记录再继续，未新建重复任务",
    en: "The partition's record was cleaned up or discarded; restore it before going on. No duplicate task was made.",
  },
  RUN_NOT_IN_CONVERSATION: { "zh-CN": "执行记录不属于当前会话", en: "The run belongs to another conversation." },
  SCHEDULE_NOT_IN_CONVERSATION: { "zh-CN": "定时任务不属于当前会话", en: "The schedule belongs to another conversation." },
  CONTEXT_SETTINGS: { "zh-CN": "上下文设置无效或无法保存。", en: "The context settings are not valid or cannot be saved." },
  // Sub-tasks and AI schedules
  AGENT_CANCELLED: { "zh-CN": "子任务已取消。", en: "The task was cancelled." },
  AGENT_CONTEXT_CHANGED: { "zh-CN": "所属账号或工作区已变化", en: "The account or the workspace has changed." },
  AGENT_READ_ONLY: { "zh-CN": "此子任务仅可读取文件", en: "This task may only read files." },
  AGENT_TOOL_NOT_ALLOWED: { "zh-CN": "子任务没有此执行工具", en: "This task has no such tool." },
  AGENT_WORKER: { "zh-CN": "子任务执行中断", en: "The task's run was interrupted." },
  AI_OWNER_CHANGED: { "zh-CN": "账号已切换，执行已停止", en: "The account changed; the run was stopped." },
  AI_RUN_CANCELLED: { "zh-CN": "执行已取消", en: "The run was cancelled." },
  AI_RUN_TIMEOUT: { "zh-CN": "定时执行超过十分钟，请检查记录后继续", en: "The scheduled run took more than ten minutes; check its record and continue." },
  AI_SCHEDULE_STORAGE: { "zh-CN": "定时任务记录不可用。", en: "The schedule records cannot be used." },
  AI_USER_INPUT_REQUIRED: {
    "zh-CN": "执行需要人工输入或确认，请打开运行记录",
    en: "The run needs a person's input or confirmation; open its record.",
  },
  DATA_SCHEDULE_STORAGE: { "zh-CN": "数据定时任务记录读写失败。", en: "The data schedule records could not be read or written." },
  // Background commands
  COMMAND_ENGINE_EXITED: { "zh-CN": "后台命令连接已中断，请核对文件和执行记录", en: "The connection to the command was lost; check the files and the run's record." },
  COMMAND_ENGINE_FAILED: {
    "zh-CN": "后台命令引擎连接失败，请检查本机运行环境",
    en: "The command engine could not be reached; check the local runtime.",
  },
  COMMAND_RUNTIME_MISSING: {
    "zh-CN": "后台命令需要随附的 Node.js 与智能体引擎。",
    en: "Background commands need the bundled Node.js and agent runtime.",
  },
  COMMAND_STARTING: { "zh-CN": "命令正在启动，请稍后重试", en: "The command is starting; try again in a moment." },
  // Memory
  MEMORY_CAPACITY: { "zh-CN": "记忆已达 1000 条，请整理后继续添加", en: "There are 1,000 memories already; tidy them before adding more." },
  MEMORY_CONFLICT: { "zh-CN": "记忆已被其他操作更改，请刷新后重试。", en: "The memory was changed elsewhere; refresh and try again." },
  MEMORY_INVALID: { "zh-CN": "记忆内容无效：标题限 120 字，内容限 4000 字，均不能为空。", en: "The memory is not valid: a title of up to 120 and a text of up to 4,000 characters, neither empty." },
  MEMORY_NOT_FOUND: { "zh-CN": "未找到当前范围内的记忆", en: "No such memory in this scope." },
  MEMORY_STORAGE: { "zh-CN": "无法读写偏好与记忆", en: "The preferences and memories could not be read or written." },
  // Attachments and audio
  ATTACHMENT_RUNTIME: { "zh-CN": "内置文档解析环境不可用，请修复应用。", en: "The built-in document reader is not available; repair the app." },
  ATTACHMENT_STORAGE: { "zh-CN": "无法保存或读取附件。", en: "The attachment could not be saved or read." },
  AUDIO_BUSY: { "zh-CN": "音频转写正忙，请稍后重试。", en: "Transcription is busy; try again in a moment." },
  AUDIO_CANCELLED: { "zh-CN": "已取消。", en: "Cancelled." },
  AUDIO_CONFIG_INVALID: { "zh-CN": "转写设置已损坏", en: "The transcription settings are damaged." },
  AUDIO_DOWNLOAD_FAILED: { "zh-CN": "转写模型下载失败，请检查网络后重试", en: "The transcription model could not be downloaded; check the network and try again." },
  AUDIO_DURATION_LIMIT: { "zh-CN": "单个音频最长 10 分钟，请拆分后添加", en: "One recording may last at most 10 minutes; split it first." },
  AUDIO_FORMAT: { "zh-CN": "请选择 WAV、MP3、M4A、OGG、FLAC 或 WebM 音频", en: "Choose a WAV, MP3, M4A, OGG, FLAC or WebM recording." },
  AUDIO_INVALID: { "zh-CN": "音频数据无效，请重新添加文件", en: "The recording's data is not valid; add the file again." },
  AUDIO_LANGUAGE_INVALID: { "zh-CN": "转写语言无效", en: "The transcription language is not valid." },
  AUDIO_LIMIT: { "zh-CN": "音频为空或超过 32 MB", en: "The recording is empty or larger than 32 MB." },
  AUDIO_MODEL_INVALID: { "zh-CN": "转写模型校验失败，请重新下载。", en: "The transcription model did not pass its check; download it again." },
  AUDIO_MODEL_MISSING: { "zh-CN": "请先下载本地转写模型", en: "Download the local transcription model first." },
  AUDIO_RUNTIME_INVALID: { "zh-CN": "内置转写环境校验失败", en: "The built-in transcription runtime did not pass its check." },
  AUDIO_RUNTIME_MISSING: { "zh-CN": "内置音频转写环境缺失，请修复应用", en: "The built-in transcription runtime is missing; repair the app." },
  AUDIO_STORAGE: { "zh-CN": "无法读取或保存转写模型，请检查磁盘空间。", en: "The transcription model could not be read or saved; check the disk space." },
  AUDIO_TIMEOUT: { "zh-CN": "音频转写超时，请拆分后添加", en: "Transcription timed out; split the recording and add it again." },
  AUDIO_TRANSCRIPTION_FAILED: { "zh-CN": "音频转写失败，请检查文件后重试", en: "Transcription failed; check the file and try again." },
  SPONSOR_CATALOG_INVALID: { "zh-CN": "赞助渠道目录不可读。", en: "The list of sponsored channels cannot be read." },
  // Data inputs, connections and their certificates
  INPUT_AUTH_CONFIG: { "zh-CN": "请填写有效的 Windows 域名", en: "Enter a valid Windows domain." },
  INPUT_AUTH_INVALID: { "zh-CN": "认证设置无效。", en: "The authentication settings are not valid." },
  INPUT_AUTH_MODE: { "zh-CN": "所选数据库不支持此认证方式", en: "The chosen database does not support this kind of sign-in." },
  INPUT_AUTH_REQUIRED: { "zh-CN": "需要有效的认证信息，请在本机填写。", en: "Valid credentials are needed; enter them on this computer." },
  INPUT_CANCELLED: { "zh-CN": "任务已取消", en: "The task was cancelled." },
  INPUT_CONNECTION_CHANGED: { "zh-CN": "在线连接发生变化，请重新创建任务", en: "The online connection changed; make the task again." },
  INPUT_CONNECTION_NOT_FOUND: { "zh-CN": "连接不存在", en: "The connection does not exist." },
  INPUT_CRS_REQUIRED: { "zh-CN": "数据的坐标系不明确，请先设置正确的坐标系。", en: "The data's coordinate system is unclear; set the right one first." },
  INPUT_EMPTY: { "zh-CN": "选中的图层没有几何数据。", en: "The chosen layer has no geometry." },
  INPUT_FILTER_INVALID: { "zh-CN": "属性筛选无效。", en: "The attribute filter is not valid." },
  INPUT_FORMAT_UNSUPPORTED: { "zh-CN": "数据格式不受支持或无效。", en: "The data's format is not supported or not valid." },
  INPUT_INVALID_GEOMETRY: { "zh-CN": "存在无效面几何，原数据未被修改。", en: "There are invalid polygons; the original data is unchanged." },
  INPUT_LAYER_AMBIGUOUS: {
    "zh-CN": "数据库存在同名路径，请为表创建不含歧义名称的视图。",
    en: "The database has paths of the same name; make a view with an unambiguous name for the table.",
  },
  INPUT_LAYER_NOT_FOUND: { "zh-CN": "没有所选图层。", en: "The chosen layer is not there." },
  INPUT_LAYER_REQUIRED: { "zh-CN": "请先发现并指定图层。", en: "Discover the layers and choose one first." },
  INPUT_NOT_FOUND: { "zh-CN": "数据输入不存在，请重新添加", en: "The data input does not exist; add it again." },
  INPUT_NOT_POLYGON: { "zh-CN": "需要面或多面几何。", en: "Polygon geometry (Polygon or MultiPolygon) is needed." },
  INPUT_PAGED_RESULT: {
    "zh-CN": "未获得完整要素集合，请重新读取或缩小范围。",
    en: "The complete set of features was not received; read again or use a smaller area.",
  },
  INPUT_READ_FAILED: { "zh-CN": "数据读取失败。", en: "The data could not be read." },
  INPUT_READ_ONLY: { "zh-CN": "当前数据连接用于读取，不执行写入 SQL", en: "This data connection is for reading; SQL that writes is not run." },
  INPUT_REDIRECT: { "zh-CN": "服务跳转无效或指向其他地址，请为该地址另建连接。", en: "The service redirected wrongly or elsewhere; make a separate connection for that address." },
  INPUT_RUNTIME_INVALID: { "zh-CN": "内置数据库运行环境校验失败。", en: "The built-in database runtime did not pass its check." },
  INPUT_RUNTIME_MISSING: { "zh-CN": "内置数据运行环境缺失或无法启动，请修复应用。", en: "The built-in data runtime is missing or cannot start; repair the app." },
  INPUT_STORAGE_FAILED: { "zh-CN": "本机数据暂存失败。", en: "The data could not be stored on this computer." },
  INPUT_TIMEOUT: { "zh-CN": "读取超时，请检查网络或缩小数据范围。", en: "Reading timed out; check the network or use a smaller area." },
  INPUT_TLS_BUNDLE_INVALID: {
    "zh-CN": "请选择同时包含客户端证书和私钥的 PFX/P12 文件",
    en: "Choose a PFX/P12 file that holds both the client certificate and its private key.",
  },
  INPUT_TLS_BUNDLE_OPEN_FAILED: { "zh-CN": "无法打开证书包，请核对密码与文件", en: "The certificate bundle could not be opened; check the password and the file." },
  INPUT_TLS_BUNDLE_PASSWORD_REQUIRED: {
    "zh-CN": "请填写证书包密码，或重新选择有效的 PFX/P12 文件",
    en: "Enter the bundle's password, or choose a valid PFX/P12 file.",
  },
  INPUT_TLS_BUNDLE_UNSUPPORTED: { "zh-CN": "此证书包的加密方式暂不支持", en: "This bundle's encryption is not supported yet." },
  INPUT_TLS_FAILED: {
    "zh-CN": "数据库加密连接失败，请检查连接方式和证书",
    en: "The encrypted database connection failed; check the connection mode and the certificates.",
  },
  INPUT_TLS_INVALID: { "zh-CN": "证书设置无效。", en: "The certificate settings are not valid." },
  INPUT_TLS_KEY_PASSWORD_INCORRECT: { "zh-CN": "客户端私钥密码不正确，请重试", en: "The private key's password is wrong; try again." },
  INPUT_TLS_KEY_PASSWORD_INPUT: { "zh-CN": "客户端私钥密码格式无效", en: "The private key's password is not in a valid form." },
  INPUT_TLS_KEY_PASSWORD_REQUIRED: { "zh-CN": "请输入客户端私钥密码", en: "Enter the private key's password." },
  INPUT_TLS_KEY_RUNTIME: { "zh-CN": "内置私钥解析环境无法启动，请修复应用", en: "The built-in key reader cannot start; repair the app." },
  INPUT_TLS_KEY_UNSUPPORTED: { "zh-CN": "此客户端私钥的加密方式暂不支持", en: "This private key's encryption is not supported yet." },
  INPUT_TLS_UNSUPPORTED_IDENTITY: { "zh-CN": "所选数据库不支持客户端证书", en: "The chosen database does not take client certificates." },
  INPUT_TOO_LARGE: { "zh-CN": "数据超过当前上限，请缩小范围。", en: "The data is larger than the limit; use a smaller area." },
  BOUNDARY_INVALID: { "zh-CN": "行政边界数据无效。", en: "The administrative boundary's data is not valid." },
  BOUNDARY_LIBRARY_INVALID: { "zh-CN": "本地行政边界库无效", en: "The local library of administrative boundaries is not valid." },
  WMTS_CAPABILITIES_REQUIRED: {
    "zh-CN": "该 XML 不是 WMTS GetCapabilities，无法据此配置瓦片来源",
    en: "This XML is not a WMTS GetCapabilities document; no tile source can be set up from it.",
  },
  // Connectors and their calls
  INVALID_MCP_ARGUMENTS: { "zh-CN": "MCP 工具参数无效。", en: "The connector tool's arguments are not valid." },
  INVALID_MCP_EXECUTION: { "zh-CN": "MCP 调用编号或参数无效。", en: "The connector call's id or arguments are not valid." },
  INVALID_MCP_NAME: { "zh-CN": "连接器名称不能为空且不能超过 80 字符", en: "A connector's name must not be empty nor longer than 80 characters." },
  INVALID_MCP_RESULT_OFFSET: { "zh-CN": "MCP 结果读取位置超出范围", en: "The read position is past the end of the connector's result." },
  INVALID_MCP_URL: {
    "zh-CN": "仅支持 HTTPS 或本机 HTTP 的 MCP 地址，且地址不能包含凭证",
    en: "A connector address must be HTTPS, or HTTP on this computer, and hold no credentials.",
  },
  MCP_APPROVAL_REQUIRED: {
    "zh-CN": "此操作会写入工作区，请先在当前对话中确认完全访问权限。",
    en: "This writes into the workspace; confirm full access in this conversation first.",
  },
  MCP_AUTH_BROWSER: { "zh-CN": "无法打开授权浏览器，请检查系统默认浏览器", en: "No browser could be opened for the sign-in; check the default browser." },
  MCP_AUTH_BUSY: { "zh-CN": "授权正在进行或更新，请稍后再操作。", en: "A sign-in is under way or being updated; try again shortly." },
  MCP_AUTH_CALLBACK: {
    "zh-CN": "无法准备本机授权回调，请检查端口是否被占用",
    en: "No local address for the sign-in answer could be made; check whether the port is taken.",
  },
  MCP_AUTH_CANCELLED: { "zh-CN": "授权已取消", en: "The sign-in was cancelled." },
  MCP_AUTH_FAILED: { "zh-CN": "授权未完成，请重新发起。", en: "The sign-in did not complete; start it again." },
  MCP_AUTH_NOT_FOUND: { "zh-CN": "授权已结束，请重新发起", en: "The sign-in has ended; start it again." },
  MCP_AUTH_REQUIRED: { "zh-CN": "MCP 授权未完成或已失效，请在连接器中重新授权", en: "The connector's sign-in is missing or has expired; sign in again in the connector." },
  MCP_BROWSER_NOT_OPENED: { "zh-CN": "请先打开连接器的浏览器页面", en: "Open the connector's browser page first." },
  MCP_BROWSER_OPEN_FAILED: { "zh-CN": "无法打开系统浏览器，请重试", en: "The system browser could not be opened; try again." },
  MCP_BROWSER_URL: { "zh-CN": "连接器返回了无效的浏览器地址", en: "The connector gave a browser address that is not valid." },
  MCP_CALL_FAILED: { "zh-CN": "MCP 工具调用失败", en: "The connector tool call failed." },
  MCP_CONNECT_FAILED: { "zh-CN": "无法连接 MCP 服务，请检查地址、认证与网络", en: "The connector could not be reached; check the address, authentication and network." },
  MCP_CONNECT_TIMEOUT: { "zh-CN": "MCP 连接超时", en: "Connecting to the connector timed out." },
  MCP_ENV_REQUIRED: { "zh-CN": "MCP 需要的环境变量未设置。", en: "An environment variable the connector needs is not set." },
  MCP_EXECUTION_CONFLICT: { "zh-CN": "MCP 调用编号对应的参数已改变", en: "The arguments of this connector call id have changed." },
  MCP_EXISTS: { "zh-CN": "此连接器已添加。", en: "This connector has already been added." },
  MCP_INPUT_MISSING: { "zh-CN": "输入文件不存在或无法读取", en: "The input file is missing or cannot be read." },
  MCP_LEGACY_RESULT_TRUNCATED: { "zh-CN": "旧版连接器结果已被截断。", en: "The older connector result was cut short." },
  MCP_LIST_FAILED: { "zh-CN": "MCP 服务未能列出工具", en: "The connector could not list its tools." },
  MCP_LIST_TIMEOUT: { "zh-CN": "MCP 服务列出工具超时", en: "Listing the connector's tools timed out." },
  MCP_NOT_ENABLED: { "zh-CN": "该 MCP 连接器未启用", en: "The connector is switched off." },
  MCP_OUTPUT_EXISTS: { "zh-CN": "输出文件已存在，请选择新文件名", en: "The output file exists; choose a new name." },
  MCP_PATH_DENIED: { "zh-CN": "数据路径不可读或不属于当前工作区。", en: "The data path cannot be read or is outside this workspace." },
  MCP_PROCESS_FAILED: { "zh-CN": "无法启动本机 MCP，请检查程序与参数", en: "The local connector could not be started; check its program and arguments." },
  MCP_PROXY_INVALID: { "zh-CN": "MCP 代理配置无效", en: "The connector's proxy settings are not valid." },
  MCP_REPLY_INVALID: { "zh-CN": "连接器回复格式无效", en: "The reply to the connector is not in a valid form." },
  MCP_REQUEST_GONE: { "zh-CN": "此连接器请求已失效", en: "This connector request is no longer open." },
  MCP_RESULT_EXPORT_FAILED: { "zh-CN": "无法保存完整数据", en: "The complete data could not be saved." },
  MCP_RESULT_INCOMPLETE: { "zh-CN": "未保存完整数据，不能导出或声称已核验", en: "The complete data was not saved, so it cannot be exported or called checked." },
  MCP_RESULT_NOT_FOUND: { "zh-CN": "未找到此 MCP 调用结果", en: "No such connector call result." },
  MCP_RESULT_POINTER_INVALID: { "zh-CN": "MCP 结果的数据位置无效。", en: "The data position in the connector's result is not valid." },
  MCP_RESULT_TOO_LARGE: { "zh-CN": "MCP 结果超过本机保存上限。", en: "The connector's result is larger than can be kept." },
  MCP_RESULT_UNKNOWN: {
    "zh-CN": "此 MCP 调用结果尚不明确，已停止自动重试",
    en: "The outcome of this connector call is unknown; it will not be retried automatically.",
  },
  MCP_RUNTIME_MISSING: { "zh-CN": "连接器所需的运行环境缺失。", en: "The runtime the connector needs is missing." },
  MCP_RUNTIME_PATH_INVALID: { "zh-CN": "MCP 的程序搜索路径配置无效，请检查本机启动环境", en: "The connector's PATH setting is not valid; check the local start environment." },
  MCP_TOOL_DISABLED: { "zh-CN": "此工具已在连接器配置中排除", en: "This tool is excluded in the connector's settings." },
  MCP_TOOL_LIMIT: {
    "zh-CN": "此服务工具数量超过当前客户端容量，请使用拆分后的 MCP 服务",
    en: "The service has more tools than this client can hold; use a split service.",
  },
  MCP_TOOL_NOT_ALLOWED: { "zh-CN": "本机 GDAL 尚未开放此工具", en: "The local GDAL does not offer this tool yet." },
  MCP_TOOL_NOT_FOUND: { "zh-CN": "该 MCP 服务未提供此工具", en: "The connector has no such tool." },
  MCP_VERIFICATION_UNAVAILABLE: {
    "zh-CN": "当前引擎未向 Tellan 开放此设备身份验证方式",
    en: "The engine does not offer this device verification to Tellan.",
  },
  MCP_WORKDIR_MISSING: { "zh-CN": "MCP 工作目录不存在，请检查插件配置", en: "The connector's working folder does not exist; check the plug-in's settings." },
  MCP_WORKSPACE_INVALID: { "zh-CN": "当前对话的工作区文件夹无法访问", en: "This conversation's workspace folder cannot be reached." },
  MCP_WORKSPACE_REQUIRED: { "zh-CN": "请先选择一个工作区对话", en: "Choose a workspace conversation first." },
  REGISTRY_UNAVAILABLE: { "zh-CN": "MCP 服务目录查询失败，请稍后重试或选择官方服务预设。", en: "The MCP registry could not be searched; try later or choose an official preset." },
  GDAL_MCP_TIMEOUT: { "zh-CN": "GDAL MCP 启动超时", en: "Starting GDAL MCP timed out." },
  GDAL_MCP_UNAVAILABLE: { "zh-CN": "内置 GDAL MCP 启动失败，请检查运行环境", en: "The built-in GDAL MCP could not start; check the runtime." },
  GDAL_METHODOLOGY_REQUIRED: {
    "zh-CN": "重投影需要说明选择依据、目标和已知取舍",
    en: "A reprojection needs its reasons, goal and known trade-offs stated.",
  },
  GDAL_REFLECTION_FAILED: { "zh-CN": "GDAL 方法说明未能通过校验", en: "The GDAL method statement did not pass its check." },
  GDAL_REFLECTION_UNAVAILABLE: { "zh-CN": "GDAL 未提供重投影所需的方法说明工具", en: "GDAL does not offer the method statement tool a reprojection needs." },
  // Plug-ins, marketplaces and skills
  PLUGIN_CHANGED: { "zh-CN": "插件在检查后发生变化，请重新检查", en: "The plug-in changed after it was checked; check it again." },
  PLUGIN_COMPONENT_UNSUPPORTED: { "zh-CN": "插件包含尚未支持的组件。", en: "The plug-in holds a part that is not supported yet." },
  PLUGIN_CONFIG_REQUIRED: {
    "zh-CN": "插件包含未填写的环境变量，请在包的 MCP 配置中提供值后导入",
    en: "The plug-in has environment variables without values; give them in its MCP settings, then import it.",
  },
  PLUGIN_CREDENTIAL_FAILED: { "zh-CN": "插件已移除，授权凭据清理失败", en: "The plug-in was removed, but its sign-in credentials could not be cleared." },
  PLUGIN_EMPTY: { "zh-CN": "插件没有可接入的技能、MCP、自动化或应用声明", en: "The plug-in has no skill, connector, automation or app to add." },
  PLUGIN_EXISTS: { "zh-CN": "此插件已安装", en: "This plug-in is already installed." },
  PLUGIN_HOOK_CANCELLED: { "zh-CN": "插件自动化已停止，调用结果可能尚未确认", en: "The plug-in automation stopped; its outcome may not be confirmed." },
  PLUGIN_HOOK_DISABLED: { "zh-CN": "插件自动化已停用或审阅版本已变化", en: "The plug-in automation is switched off or its reviewed version changed." },
  PLUGIN_HOOK_INVALID: { "zh-CN": "插件自动化运行目标无效", en: "The plug-in automation's target is not valid." },
  PLUGIN_INVALID: { "zh-CN": "插件声明无效。", en: "The plug-in's declaration is not valid." },
  PLUGIN_MARKETPLACE_CHANGED: { "zh-CN": "插件目录内容已变化，请重新刷新。", en: "The plug-in catalogue changed; refresh it." },
  PLUGIN_MARKETPLACE_INVALID: { "zh-CN": "插件目录内容无效。", en: "The plug-in catalogue is not valid." },
  PLUGIN_MARKETPLACE_LIMIT: { "zh-CN": "当前账号最多保存 30 个插件目录", en: "An account may keep at most 30 plug-in catalogues." },
  PLUGIN_MARKETPLACE_NOT_FOUND: { "zh-CN": "插件目录、版本或资源不存在", en: "The plug-in catalogue, version or file does not exist." },
  PLUGIN_MARKETPLACE_PATH: { "zh-CN": "插件目录的资源路径无效", en: "A file path in the plug-in catalogue is not valid." },
  PLUGIN_MARKETPLACE_RATE_LIMIT: { "zh-CN": "GitHub 请求额度已用完，请稍后重试", en: "The GitHub request quota is used up; try again later." },
  PLUGIN_MARKETPLACE_SOURCE: { "zh-CN": "插件来源无效", en: "The plug-in source is not valid." },
  PLUGIN_MARKETPLACE_STAGE: { "zh-CN": "此插件预览已失效，请重新检查", en: "This plug-in preview is no longer valid; check it again." },
  PLUGIN_MARKETPLACE_STORAGE: { "zh-CN": "无法保存或读取本机插件。", en: "The local plug-ins could not be saved or read." },
  PLUGIN_MARKETPLACE_TOO_LARGE: { "zh-CN": "插件目录或资源超过大小限制", en: "The plug-in catalogue or a file is too large." },
  PLUGIN_MARKETPLACE_UNAVAILABLE: { "zh-CN": "无法连接插件来源，请检查网络设置", en: "The plug-in source could not be reached; check the network settings." },
  PLUGIN_MARKETPLACE_UNSUPPORTED: { "zh-CN": "此插件暂不能安装。", en: "This plug-in cannot be installed yet." },
  PLUGIN_NOT_FOUND: { "zh-CN": "未找到当前账号的插件", en: "This account has no such plug-in." },
  PLUGIN_PATH_INVALID: { "zh-CN": "插件资源路径无效", en: "A plug-in file path is not valid." },
  PLUGIN_READ_FAILED: { "zh-CN": "无法读取插件包", en: "The plug-in package could not be read." },
  PLUGIN_STORAGE: { "zh-CN": "无法保存或读取插件。", en: "The plug-in could not be saved or read." },
  PLUGIN_TOO_LARGE: { "zh-CN": "插件超过数量或大小限制。", en: "The plug-in has too many parts or is too large." },
  BUILTIN_SKILL: { "zh-CN": "内置技能可以停用", en: "A built-in skill can be switched off, not removed." },
  INVALID_SKILL: { "zh-CN": "技能内容无效。", en: "The skill's content is not valid." },
  INVALID_SKILL_URL: {
    "zh-CN": "仅允许不含凭证、查询参数的公开 HTTPS 技能链接",
    en: "Only public HTTPS skill links without credentials or query are allowed.",
  },
  SKILL_CATALOG_INVALID: { "zh-CN": "技能网络目录返回了无效数据", en: "The online skill catalogue answered data that is not valid." },
  SKILL_CATALOG_UNAVAILABLE: { "zh-CN": "技能网络目录暂时不可用", en: "The online skill catalogue is not available right now." },
  SKILL_CONFLICT: { "zh-CN": "同名技能已存在，来源或内容不同，请先核对", en: "A skill of that name exists with another source or content; check it first." },
  SKILL_EXISTS: { "zh-CN": "此技能已导入", en: "This skill has already been imported." },
  SKILL_IMPORT_FAILED: { "zh-CN": "技能导入失败。", en: "The skill could not be imported." },
  SKILL_NEEDS_SELECTION: { "zh-CN": "仓库可能包含多个技能，请先列出并选择一个", en: "The repository may hold several skills; list them and choose one." },
  SKILL_NOT_FOUND: { "zh-CN": "未找到该技能", en: "No such skill." },
  SKILL_SOURCE_INVALID: { "zh-CN": "技能来源的内容无效。", en: "The skill source's content is not valid." },
  SKILL_SOURCE_MISMATCH: { "zh-CN": "技能内容与链接或目录条目不一致。", en: "The skill does not match its link or catalogue entry." },
  SKILL_SOURCE_STALE: { "zh-CN": "目录条目与当前仓库不一致，未找到对应 SKILL.md", en: "The catalogue entry no longer matches the repository; its SKILL.md is not there." },
  SKILL_SOURCE_TOO_LARGE: { "zh-CN": "仓库目录过大，请提供具体 SKILL.md 链接", en: "The repository is too large; give the link of a single SKILL.md." },
  SKILL_SOURCE_UNAVAILABLE: { "zh-CN": "读取技能来源失败", en: "The skill source could not be read." },
  SKILL_TOO_LARGE: { "zh-CN": "技能资源超过 256 个文件或 16 MiB", en: "The skill has more than 256 files or 16 MiB." },
  // GIS components and the command output tool
  GIS_COMPONENT_INVALID: { "zh-CN": "GIS 组件校验失败。", en: "The GIS component did not pass its check." },
  GIS_DOWNLOAD_FAILED: { "zh-CN": "GIS 组件下载失败，可重试或从本地安装", en: "The GIS component could not be downloaded; try again or install it from a local file." },
  GIS_INSTALL_ACTIVE: { "zh-CN": "安装请求已在进行", en: "An installation is already under way." },
  GIS_INSTALL_CANCELLED: { "zh-CN": "安装已取消，已核验的组件缓存会保留", en: "The installation was cancelled; the checked components are kept." },
  GIS_INSTALL_FAILED: { "zh-CN": "GIS 安装未完成。", en: "The GIS installation did not complete." },
  GIS_INSTALL_INVALID: { "zh-CN": "安装请求标识无效", en: "The installation request id is not valid." },
  GIS_OWNER_CHANGED: { "zh-CN": "此安装请求不属于当前账号", en: "This installation belongs to another account." },
  GIS_PACKAGE_MISSING: { "zh-CN": "离线目录中缺少此技能的组件包", en: "The offline folder lacks this skill's component package." },
  GIS_SKILL_UNKNOWN: { "zh-CN": "未找到此 GIS 技能", en: "No such GIS skill." },
  GIS_STORAGE: { "zh-CN": "GIS 技能保存位置不可用。", en: "The GIS skills folder cannot be used." },
  RTK_DOWNLOAD_FAILED: { "zh-CN": "组件下载失败，请重试或从本地安装", en: "The component could not be downloaded; try again or install it from a local file." },
  RTK_INSTALL_ACTIVE: { "zh-CN": "组件安装已在进行", en: "The component's installation is already under way." },
  RTK_INSTALL_CANCELLED: { "zh-CN": "安装已取消，可稍后重试", en: "The installation was cancelled; it can be tried again later." },
  RTK_INSTALL_FAILED: { "zh-CN": "组件安装中断", en: "The component's installation was interrupted." },
  RTK_INSTALL_INVALID: { "zh-CN": "安装请求标识无效", en: "The installation request id is not valid." },
  RTK_INVALID: { "zh-CN": "命令精简组件文件无效", en: "The command output tool's files are not valid." },
  RTK_NOT_INSTALLED: { "zh-CN": "请先安装或修复命令输出精简组件", en: "Install or repair the command output tool first." },
  RTK_STORAGE: { "zh-CN": "命令精简组件保存位置不可用。", en: "The command output tool's folder cannot be used." },
  // Updates, settings and backups
  UPDATE_BACKUP: { "zh-CN": "本机记录备份失败。", en: "The local records could not be backed up." },
  UPDATE_BUSY: { "zh-CN": "正在处理更新，请稍后重试。", en: "An update is being handled; try again shortly." },
  UPDATE_CHANGED: { "zh-CN": "更新信息已变化，请重新检查。", en: "The update information changed; check again." },
  UPDATE_CHANNEL: { "zh-CN": "更新渠道不可用。", en: "The update channel cannot be used." },
  UPDATE_CHECK: { "zh-CN": "检查更新失败，请检查网络后重试。", en: "Checking for updates failed; check the network and try again." },
  UPDATE_COMPONENT: {
    "zh-CN": "更新运行环境校验失败，请重新检查更新或使用完整安装包。",
    en: "The update's runtime did not pass its check; check for updates again or use the full installer.",
  },
  UPDATE_COMPONENTS: { "zh-CN": "无法读取本机运行环境。", en: "The local runtime cannot be read." },
  UPDATE_DOWNLOAD_URL: { "zh-CN": "更新下载地址不可用。", en: "The update's download address cannot be used." },
  UPDATE_INSTALL: { "zh-CN": "无法启动更新安装，请稍后重试。", en: "The update could not be installed; try again later." },
  UPDATE_NETWORK: { "zh-CN": "无法读取更新网络设置。", en: "The update's network settings cannot be read." },
  UPDATE_NOT_READY: { "zh-CN": "请先下载并验证更新。", en: "Download and verify the update first." },
  UPDATE_STORAGE: { "zh-CN": "更新文件无法保存或读取，请重新下载。", en: "The update file could not be saved or read; download it again." },
  UPDATE_TASKS_ACTIVE: { "zh-CN": "请等当前回复或缓存维护结束后再继续。", en: "Wait until the current reply or the cache maintenance has ended." },
  UPDATE_VERIFY: { "zh-CN": "更新下载或签名验证失败，请重新检查后重试。", en: "The update's download or signature check failed; check again and retry." },
  DESKTOP_SETTINGS: { "zh-CN": "应用设置无法读取或保存。", en: "The app settings cannot be read or saved." },
  AUTOSTART_READ: { "zh-CN": "无法检查开机启动设置。", en: "The start-at-log-on setting cannot be checked." },
  AUTOSTART_SAVE: { "zh-CN": "无法修改开机启动设置。", en: "The start-at-log-on setting cannot be changed." },
  HISTORY_RECOVERY: { "zh-CN": "历史任务检查或恢复失败。", en: "Checking or restoring the earlier tasks failed." },
  // Local servers
  HTTP_LISTEN: { "zh-CN": "无法在本机地址上监听。", en: "No local address could be listened on." },
  HTTP_TLS: { "zh-CN": "本机服务的 TLS 设置无效。", en: "The local server's TLS settings are not valid." },
};

// Failures that a resume may get past (the program's own list of retryable failures).
export const RETRYABLE_CODES = ["TIMEOUT", "SOURCE_NETWORK", "SOURCE_TEMPORARY", "DISK_INSUFFICIENT", "SOURCE_RATE_LIMITED"];

// Codes the program answers with different messages in different commands: the page's text for
// one of them is keyed by the program's message as well, so that a row never tells one failure
// with the words of another. Checked before the code's own row.
const MESSAGE_TEXTS: Record<string, Record<string, Texts>> = {
  // What a data download's run ended with, where it keeps its text only: the guarded fetch of
  // the raster runs, the replies of their service, and the online reads.
  SOURCE_DNS_FAILED: {
    "图源域名无法解析": { "zh-CN": "影像源域名无法解析", en: "The source's host name could not be resolved." },
  },
  SOURCE_PRIVATE_ADDRESS: {
    "图源检查不会访问本机或内网地址": { "zh-CN": "影像源检查不会访问本机或内网地址", en: "The source check does not reach local or private network addresses." },
  },
  SOURCE_NETWORK_FAILED: {
    "无法读取图源；请检查网络或代理设置": { "zh-CN": "无法读取影像源；请检查网络或代理设置", en: "The source could not be read; check the network or the proxy settings." },
    "图源返回内容读取失败": { "zh-CN": "影像源返回内容读取失败", en: "The source's answer could not be read to its end." },
  },
  RASTER_AUTH_REQUIRED: {
    "原始栅格服务需要提供方授权，公开下载通道未获得该权限": {
      "zh-CN": "原始栅格服务需要提供方授权，公开下载通道未获得该权限",
      en: "The raster service needs the provider's authorisation, which the public download road does not have.",
    },
    "原始栅格服务要求提供方授权，当前公开下载通道没有获得该权限": {
      "zh-CN": "原始栅格服务要求提供方授权，当前公开下载通道没有获得该权限",
      en: "The raster service asks for the provider's authorisation, which the public download road does not have.",
    },
  },
  RASTER_SOURCE_UNAVAILABLE: {
    "原始栅格服务暂不可访问，请检查服务和网络后继续": {
      "zh-CN": "原始栅格服务暂不可访问，请检查服务和网络后继续",
      en: "The raster service cannot be reached now; check the service and network, then continue.",
    },
  },
  RASTER_SOURCE_REJECTED: {
    "提供方拒绝了原始栅格目录请求，请核对函数、范围、时期或认证": {
      "zh-CN": "提供方拒绝了原始栅格目录请求，请核对函数、范围、时期或认证",
      en: "The provider refused the raster catalogue request; check the function, area, period or authorisation.",
    },
  },
  RASTER_EXPORT_INVALID: {
    "提供方未返回原始 TIFF；请核对数值函数、数据项和授权": {
      "zh-CN": "提供方未返回原始 TIFF；请核对数值函数、数据项和授权",
      en: "The provider did not send a raw TIFF; check the numeric function, the item and the authorisation.",
    },
  },
  RASTER_SOURCE_CHANGED: {
    "原生像元大小已变化": { "zh-CN": "原生像元大小已变化", en: "The native pixel size has changed." },
    "服务的数值函数或网格已变化，请核对并生成新的确认计划": {
      "zh-CN": "服务的数值函数或网格已变化，请核对并生成新的确认计划",
      en: "The service's numeric function or grid has changed; check it and make a new plan to confirm.",
    },
    "目录时间字段已变化，不能确认原数据项": { "zh-CN": "目录时间字段已变化，不能确认原数据项", en: "The catalogue's time fields have changed, so the planned item cannot be confirmed." },
    "原目录数据项已不可用": { "zh-CN": "原目录数据项已不可用", en: "The planned catalogue item is no longer available." },
    "原目录项时期已变化，未替换为另一份数据": { "zh-CN": "原目录项时期已变化，未替换为另一份数据", en: "The planned item's period has changed; no other data was put in its place." },
  },
  INPUT_NETWORK_FAILED: {
    "在线数据读取中断": { "zh-CN": "在线数据读取中断", en: "Reading the online data was cut off." },
    "WFS 服务拒绝查询，请检查图层、条件或认证": {
      "zh-CN": "WFS 服务拒绝查询，请检查图层、条件或认证",
      en: "The WFS service refused the query; check the layer, the filter or the authentication.",
    },
    "在线服务返回查询错误，请检查图层、条件或认证": {
      "zh-CN": "在线服务返回查询错误，请检查图层、条件或认证",
      en: "The online service answered the query with an error; check the layer, the filter or the authentication.",
    },
  },
  INPUT_FORMAT_UNSUPPORTED: {
    "服务未返回 JSON 数据": { "zh-CN": "服务未返回 JSON 数据", en: "The service did not answer with JSON data." },
    "WFS XML 无效或包含外部实体声明": { "zh-CN": "WFS XML 无效或包含外部实体声明", en: "The WFS answer is not valid XML or declares external entities." },
  },
  // The database connections' failures: the code's own row is about data in general.
  INPUT_READ_FAILED: {
    "数据库读取失败，请检查地址、数据库、表和账号权限": { "zh-CN": "数据库读取失败，请检查地址、数据库、表和账号权限", en: "The database could not be read; check the address, the database, the table and the account's permissions." },
    "数据库读取失败，请检查地址、网络、坐标系和账号权限。": { "zh-CN": "数据库读取失败，请检查地址、网络、坐标系和账号权限。", en: "The database could not be read; check the address, the network, the coordinate system and the account's permissions." },
    "数据库 MCP 连接已中断": { "zh-CN": "数据库 MCP 连接已中断", en: "The connection to the built-in database MCP server broke off." },
    "数据库 MCP 无法列出工具": { "zh-CN": "数据库 MCP 无法列出工具", en: "The built-in database MCP server could not list its tools." },
    "数据库工具发现失败": { "zh-CN": "数据库工具发现失败", en: "The database tools could not be found." },
    "数据库结果无效": { "zh-CN": "数据库结果无效", en: "The database's result is not valid." },
    "数据库 MCP 返回无效 JSON": { "zh-CN": "数据库 MCP 返回无效 JSON", en: "The built-in database MCP server answered with invalid JSON." },
    "数据库 MCP 返回无效结果": { "zh-CN": "数据库 MCP 返回无效结果", en: "The built-in database MCP server answered with an invalid result." },
    "数据库 MCP 返回的格式不符合内置版本约定": { "zh-CN": "数据库 MCP 返回的格式不符合内置版本约定", en: "The built-in database MCP server answered in a form its built-in version does not use." },
    "无法读取数据库表目录": { "zh-CN": "无法读取数据库表目录", en: "The database's list of tables cannot be read." },
    "无法读取数据库空间图层列表": { "zh-CN": "无法读取数据库空间图层列表", en: "The database's list of spatial layers cannot be read." },
    "无法读取图层字段": { "zh-CN": "无法读取图层字段", en: "The layer's fields cannot be read." },
  },
  INPUT_TIMEOUT: {
    "数据库连接超时": { "zh-CN": "数据库连接超时", en: "Connecting to the database timed out." },
    "数据库连接超时，请检查地址与网络": { "zh-CN": "数据库连接超时，请检查地址与网络", en: "Connecting to the database timed out; check the address and the network." },
    "数据库查询超时，请缩小查询": { "zh-CN": "数据库查询超时，请缩小查询", en: "The database query timed out; make the query smaller." },
    "数据库连接或查询超时，请检查网络或缩小查询": { "zh-CN": "数据库连接或查询超时，请检查网络或缩小查询", en: "Connecting to the database or its query timed out; check the network or make the query smaller." },
    "数据库读取超时，请缩小范围或检查网络": { "zh-CN": "数据库读取超时，请缩小范围或检查网络", en: "Reading the database timed out; use a smaller area or check the network." },
    "数据库工具发现超时": { "zh-CN": "数据库工具发现超时", en: "The database tools were not found in time." },
    "数据库 MCP 工具发现超时": { "zh-CN": "数据库 MCP 工具发现超时", en: "The built-in database MCP server did not list its tools in time." },
  },
  INPUT_TLS_FAILED: {
    "数据库证书验证失败，请检查 CA、客户端证书与私钥、主机名称和 TLS 模式": { "zh-CN": "数据库证书验证失败，请检查 CA、客户端证书与私钥、主机名称和 TLS 模式", en: "The database's certificate check failed; check the CA, the client certificate and its private key, the host name and the TLS mode." },
  },
  INPUT_AUTH_REQUIRED: {
    "请在本机填写域账号密码": { "zh-CN": "请在本机填写域账号密码", en: "Enter the domain account's password on this computer." },
  },
  INPUT_TOO_LARGE: {
    "数据库结果过大，请减少列、行数或查询范围": { "zh-CN": "数据库结果过大，请减少列、行数或查询范围", en: "The database's result is too large; ask for fewer columns or rows, or narrow the query." },
    "已保存的数据库连接超过上限": { "zh-CN": "已保存的数据库连接超过上限", en: "There are more saved database connections than allowed." },
    "数据库可见表超过 200 个，请使用较小数据库或限制账号可见表。": { "zh-CN": "数据库可见表超过 200 个，请使用较小数据库或限制账号可见表。", en: "The database shows more than 200 tables; use a smaller database or limit the tables the account can see." },
    "数据库空间图层超过 200 个，请使用更小的数据库或限制该账号可见表。": { "zh-CN": "数据库空间图层超过 200 个，请使用更小的数据库或限制该账号可见表。", en: "The database has more than 200 spatial layers; use a smaller database or limit the tables the account can see." },
    "图层字段超过 100 个，请提供较小的数据库视图。": { "zh-CN": "图层字段超过 100 个，请提供较小的数据库视图。", en: "The layer has more than 100 fields; provide a smaller database view." },
    "图层超过 10,000 个要素或转换后边界超过 8 MiB，请使用较小的图层或视图。": { "zh-CN": "图层超过 10,000 个要素或转换后边界超过 8 MiB，请使用较小的图层或视图。", en: "The layer has more than 10,000 features or its converted boundary is larger than 8 MiB; use a smaller layer or view." },
    "样例记录过大，请减少预览数量或使用字段较少的视图。": { "zh-CN": "样例记录过大，请减少预览数量或使用字段较少的视图。", en: "The sample records are too large; preview fewer of them or use a view with fewer fields." },
  },
  // What the network said when a tile was asked for.
  SOURCE_NETWORK: {
    "DNS: 图源域名解析失败": { "zh-CN": "DNS: 影像源域名解析失败", en: "DNS: the source's host name could not be resolved." },
    "CONNECT: 无法连接图源或代理": { "zh-CN": "CONNECT: 无法连接影像源或代理", en: "CONNECT: the source or the proxy could not be connected to." },
    "TIMEOUT: 图源请求超时": { "zh-CN": "TIMEOUT: 影像源请求超时", en: "TIMEOUT: the source did not answer in time." },
    "TLS: 图源安全连接失败": { "zh-CN": "TLS: 影像源安全连接失败", en: "TLS: the secure connection to the source failed." },
    "PROXY: 代理连接失败": { "zh-CN": "PROXY: 代理连接失败", en: "PROXY: the proxy connection failed." },
  },
  CODEX_FOLLOWUP_CONFLICT: {
    "消息标识已用于其他内容，未重复提交": { "zh-CN": "消息标识已用于其他内容，未重复提交", en: "The message id was already used for other content; nothing was sent twice." },
    "消息记录与当前会话不匹配": { "zh-CN": "消息记录与当前会话不匹配", en: "The message's record does not match this conversation." },
  },
  CODEX_RUN_NOT_FOUND: {
    "原执行不存在或属于其他账号": { "zh-CN": "原执行不存在或属于其他账号", en: "The run does not exist or belongs to another account." },
    "本轮对话已结束": { "zh-CN": "本轮对话已结束", en: "This turn of the conversation has ended." },
  },
  DESKTOP_SETTINGS: {
    "无法读取应用设置。": { "zh-CN": "无法读取应用设置。", en: "The app settings cannot be read." },
    "应用设置文件不可读。": { "zh-CN": "应用设置文件不可读。", en: "The app settings file cannot be read." },
    "无法保存应用设置。": { "zh-CN": "无法保存应用设置。", en: "The app settings could not be saved." },
  },
  HISTORY_RECOVERY: {
    "任务记录恢复未完成，请重新检查。": { "zh-CN": "任务记录恢复未完成，请重新检查。", en: "Restoring the task records did not finish; check again." },
    "历史任务检查未完成，请重试。": { "zh-CN": "历史任务检查未完成，请重试。", en: "Checking the earlier tasks did not finish; try again." },
    "无法保存恢复前快照，未修改任务记录。": { "zh-CN": "无法保存恢复前快照，未修改任务记录。", en: "No snapshot could be saved before the restore; the task records are unchanged." },
    "每次最多恢复 1000 项任务。": { "zh-CN": "每次最多恢复 1000 项任务。", en: "At most 1,000 tasks can be restored at a time." },
    "每次最多检查 1000 项任务。": { "zh-CN": "每次最多检查 1000 项任务。", en: "At most 1,000 tasks can be checked at a time." },
    "请先连接原工作区所在磁盘。": { "zh-CN": "请先连接原工作区所在磁盘。", en: "Connect the disk of the original workspace first." },
  },
  UPDATE_TASKS_ACTIVE: {
    "请等当前回复结束后再安装更新。": { "zh-CN": "请等当前回复结束后再安装更新。", en: "Wait for the current reply to end before installing the update." },
    "请等缓存维护结束后再安装更新。": { "zh-CN": "请等缓存维护结束后再安装更新。", en: "Wait for the cache maintenance to end before installing the update." },
    "请等当前回复结束后再备份记录。": { "zh-CN": "请等当前回复结束后再备份记录。", en: "Wait for the current reply to end before backing up the records." },
    "请等缓存维护结束后再备份记录。": { "zh-CN": "请等缓存维护结束后再备份记录。", en: "Wait for the cache maintenance to end before backing up the records." },
  },
  UPDATE_BACKUP: {
    "会话备份格式不可读或过大。": { "zh-CN": "会话备份格式不可读或过大。", en: "The conversation backup cannot be read or is too large." },
    "本机记录备份失败。": { "zh-CN": "本机记录备份失败。", en: "The local records could not be backed up." },
    "本机账本备份失败。": { "zh-CN": "本机账本备份失败。", en: "The local ledger could not be backed up." },
    "请从应用设置中安装更新，以保存完整会话记录。": { "zh-CN": "请从应用设置中安装更新，以保存完整会话记录。", en: "Install the update from the app settings, so that the complete conversation records are kept." },
    "本机账本备份校验失败。": { "zh-CN": "本机账本备份校验失败。", en: "The local ledger's backup did not pass its check." },
  },
  UPDATE_STORAGE: {
    "无法保存更新文件。": { "zh-CN": "无法保存更新文件。", en: "The update file could not be saved." },
    "更新文件不可读，请重新下载。": { "zh-CN": "更新文件不可读，请重新下载。", en: "The update file cannot be read; download it again." },
  },
  UPDATE_CHANNEL: {
    "更新渠道尚未准备好。": { "zh-CN": "更新渠道尚未准备好。", en: "The update channel is not ready yet." },
    "更新渠道配置不可读。": { "zh-CN": "更新渠道配置不可读。", en: "The update channel's settings cannot be read." },
  },
  MCP_AUTH_CANCELLED: {
    "授权已取消": { "zh-CN": "授权已取消", en: "The sign-in was cancelled." },
    "账号已切换，授权未保存": { "zh-CN": "账号已切换，授权未保存", en: "The account changed; the sign-in was not saved." },
  },
  MCP_AUTH_FAILED: {
    "授权超时，请重新发起": { "zh-CN": "授权超时，请重新发起", en: "The sign-in timed out; start it again." },
    "浏览器授权未获批准": { "zh-CN": "浏览器授权未获批准", en: "The sign-in was not approved in the browser." },
  },
  MCP_AUTH_BUSY: {
    "待处理授权较多，请先完成或取消": { "zh-CN": "待处理授权较多，请先完成或取消", en: "Too many sign-ins are open; finish or cancel some first." },
    "授权正在保存，请稍后再操作": { "zh-CN": "授权正在保存，请稍后再操作", en: "The sign-in is being saved; try again shortly." },
    "授权正在更新，请稍后再操作": { "zh-CN": "授权正在更新，请稍后再操作", en: "The sign-in is being updated; try again shortly." },
    "授权正在更新，请稍后移除": { "zh-CN": "授权正在更新，请稍后移除", en: "The sign-in is being updated; remove it shortly." },
    "此连接器已有待完成的授权": { "zh-CN": "此连接器已有待完成的授权", en: "This connector already has a sign-in waiting to be finished." },
  },
  AI_KEY_REQUIRED: {
    "先填写此渠道的 API Key，即可读取模型目录": { "zh-CN": "先填写此渠道的 API 密钥，即可读取模型目录", en: "Enter this channel's API key first; then its model list can be read." },
    "请填写此渠道的 API Key": { "zh-CN": "请填写此渠道的 API 密钥", en: "Enter this channel's API key." },
  },
  AUDIO_BUSY: {
    "已有转写模型正在下载": { "zh-CN": "已有转写模型正在下载", en: "A transcription model is already downloading." },
    "此音频请求仍在处理": { "zh-CN": "此音频请求仍在处理", en: "This recording is still being handled." },
    "请等当前转写或下载结束后再删除模型": { "zh-CN": "请等当前转写或下载结束后再删除模型", en: "Wait for the current transcription or download to end before removing the model." },
  },
  AUDIO_CANCELLED: {
    "转写模型下载已取消": { "zh-CN": "转写模型下载已取消", en: "The transcription model's download was cancelled." },
    "音频转写已取消": { "zh-CN": "音频转写已取消", en: "The transcription was cancelled." },
  },
  CODEX_BUSY: {
    "上一轮仍在停止，请稍后再发送消息。": { "zh-CN": "上一轮仍在停止，请稍后再发送消息。", en: "The last turn is still stopping; send the message in a moment." },
    "应用正在准备更新，请稍后发送。": { "zh-CN": "应用正在准备更新，请稍后发送。", en: "The app is preparing an update; send it in a moment." },
    "请求编号已经在执行": { "zh-CN": "请求编号已经在执行", en: "A run with this request id is already under way." },
    "还有会话正在执行，暂不能更新。": { "zh-CN": "还有会话正在执行，暂不能更新。", en: "A conversation is still running; the update must wait." },
    "此会话正在处理上一轮请求": { "zh-CN": "此会话正在处理上一轮请求", en: "This conversation is still handling its last request." },
    "原会话正在执行，请等回复结束后再创建分支": { "zh-CN": "原会话正在执行，请等回复结束后再创建分支", en: "The original conversation is running; branch it once its reply has ended." },
  },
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
    "分支附件数量超过当前容量": { "zh-CN": "分支附件数量超过当前容量", en: "The branch has more attachments than can be copied." },
    "转写内容过长，请拆分音频后添加": { "zh-CN": "转写内容过长，请拆分音频后添加", en: "The transcript is too long; split the recording first." },
  },
  ATTACHMENT_INPUT: {
    "文档附件数据无效": { "zh-CN": "文档附件数据无效", en: "The document's data is not valid." },
    "附件对话标识无效": { "zh-CN": "附件对话标识无效", en: "The conversation id of the attachment is not valid." },
    "单次读取长度须为 1 至 24000 个字符": { "zh-CN": "单次读取长度须为 1 至 24000 个字符", en: "One read must be 1 to 24,000 characters long." },
    "读取位置超出附件内容": { "zh-CN": "读取位置超出附件内容", en: "The read position is past the end of the attachment." },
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
    "此附件尚未发送到当前对话": { "zh-CN": "此附件尚未发送到当前对话", en: "This attachment has not been sent in this conversation." },
    "解析内容已丢失": { "zh-CN": "解析内容已丢失", en: "The document's text is missing." },
    "未找到当前草稿中的音频附件": { "zh-CN": "未找到当前草稿中的音频附件", en: "The draft has no such recording." },
    "转写内容已丢失": { "zh-CN": "转写内容已丢失", en: "The transcript is missing." },
  },
  ATTACHMENT_INVALID: {
    "附件记录已损坏": { "zh-CN": "附件记录已损坏", en: "The attachment's record is damaged." },
    "解析内容大小异常": { "zh-CN": "解析内容大小异常", en: "The document's text has a wrong size." },
    "解析内容无法读取": { "zh-CN": "解析内容无法读取", en: "The document's text cannot be read." },
    "解析内容已变化，请重新添加附件": { "zh-CN": "解析内容已变化，请重新添加附件", en: "The document's text has changed; add the attachment again." },
    "转写内容大小异常": { "zh-CN": "转写内容大小异常", en: "The transcript has a wrong size." },
    "转写内容无法读取": { "zh-CN": "转写内容无法读取", en: "The transcript cannot be read." },
    "转写内容已变化，请重新添加附件": { "zh-CN": "转写内容已变化，请重新添加附件", en: "The transcript has changed; add the attachment again." },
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
    "分支图片数量超过当前容量": { "zh-CN": "分支图片数量超过当前容量", en: "The branch has more images than can be copied." },
  },
  IMAGE_STORAGE: {
    "无法读取图片保存位置": { "zh-CN": "无法读取图片保存位置", en: "The images folder cannot be found." },
    "无法准备图片保存位置": { "zh-CN": "无法准备图片保存位置", en: "The images folder cannot be made." },
    "无法保存图片附件": { "zh-CN": "无法保存图片附件", en: "The image cannot be saved." },
    "无法登记图片附件": { "zh-CN": "无法登记图片附件", en: "The image could not be marked as sent." },
    "无法读取图片目录": { "zh-CN": "无法读取图片目录", en: "The images folder cannot be read." },
    "无法复制图片状态": { "zh-CN": "无法复制图片状态", en: "The images' state could not be copied." },
    "无法复制分支图片": { "zh-CN": "无法复制分支图片", en: "The branch's images could not be copied." },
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
    "接口类型无效": { "zh-CN": "接口类型无效", en: "The interface type is not valid." },
    "请填写渠道名称、接口类型和至少一个模型": { "zh-CN": "请填写渠道名称、接口类型和至少一个模型", en: "Fill in the channel's name, its interface type and at least one model." },
  },
  // What the base address lacks, and what it should be.
  AI_CHANNEL_URL: {
    "请输入完整的 API 基础地址": { "zh-CN": "请输入完整的 API 基础地址", en: "Enter the whole API base address." },
    "基础地址不能包含密钥、查询参数或账号密码": {
      "zh-CN": "基础地址不能包含密钥、查询参数或账号密码",
      en: "The base address may not hold a key, a query, or a user name and password.",
    },
    "在线服务使用 HTTPS；本机服务可使用 HTTP": {
      "zh-CN": "在线服务使用 HTTPS；本机服务可使用 HTTP",
      en: "Online services use HTTPS; only a service on this computer may use HTTP.",
    },
    "请填写 API 基础地址，例如 https://api.example.com/v1": {
      "zh-CN": "请填写 API 基础地址，例如 https://api.example.com/v1",
      en: "Enter the API base address, for example https://api.example.com/v1",
    },
  },
  AI_CHANNEL_STORAGE: {
    "模型配置目录不可用": { "zh-CN": "模型配置目录不可用", en: "The model settings folder cannot be used." },
    "模型配置记录不可用": { "zh-CN": "模型配置记录不可用", en: "The model settings records cannot be used." },
    "渠道配置损坏": { "zh-CN": "渠道配置损坏", en: "The channel's settings are damaged." },
    "渠道配置不可读": { "zh-CN": "渠道配置不可读", en: "The channel's settings cannot be read." },
    "模型请求记录不可读": { "zh-CN": "模型请求记录不可读", en: "The model request records cannot be read." },
    "接口适配层准备失败": { "zh-CN": "接口适配层准备失败", en: "The interface adapter could not be prepared." },
    "父任务渠道不可读": { "zh-CN": "父任务渠道不可读", en: "The parent task's channel cannot be read." },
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
      "zh-CN": "会话预算需为 1–100,000,000 积分，或留空。",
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
    "请提供命令名称、有效的程序与参数数组；命令长度不能超过 Windows 执行上限": { "zh-CN": "请提供命令名称、有效的程序与参数数组；命令长度不能超过 Windows 执行上限", en: "Give the command a name, a valid program and a list of arguments, within the Windows length limit." },
    "后台命令参数无效": { "zh-CN": "后台命令参数无效", en: "The background command's arguments are not valid." },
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
    "任务已不在等待确认，请查看它现在的状态": {
      "zh-CN": "任务已不在等待确认，请查看它现在的状态",
      en: "The task no longer waits for confirmation; see the state it has now.",
    },
  },
  SPONSOR_CATALOG_INVALID: {
    "赞助渠道缓存不可读": { "zh-CN": "赞助渠道缓存不可读", en: "The stored list of sponsored channels cannot be read." },
  },
};

// Program messages that carry values of their own (the status a provider answered): the
// page's text takes the values from the message, "{1}", "{2}" standing for them.
const MESSAGE_FORMS: Record<string, { form: RegExp; texts: Texts }[]> = {
  PROVIDER_HTTP_ERROR: [
    {
      form: /^模型服务返回 HTTP (\d{3})，请核对配置$/,
      texts: { "zh-CN": "模型服务返回 HTTP {1}，请核对配置", en: "The model service answered HTTP {1}; check the channel's settings." },
    },
  ],
  // A channel that stopped answering, named.
  PROVIDER_TIMEOUT: [
    {
      form: /^模型渠道“(.+)”响应超时，请重试$/,
      texts: { "zh-CN": "模型渠道“{1}”响应超时，请重试", en: "The model channel “{1}” did not answer in time; try again." },
    },
  ],
  // A desktop step cancelled after its dialog saved a connector or a skill, which stays as it is.
  USER_INPUT_CANCELLED: [
    {
      form: /^用户在桌面中取消了此步骤；此步骤已保存的技能“(.+)”（[^）]+）仍保留，未启用$/,
      texts: { "zh-CN": "你取消了这一步；这一步已保存的技能“{1}”仍保留，未启用。", en: "You cancelled this step; the skill “{1}” it saved stays saved, not enabled." },
    },
    {
      form: /^用户在桌面中取消了此步骤；此步骤已保存的连接器“(.+)”（[^）]+）仍保留，已启用$/,
      texts: { "zh-CN": "你取消了这一步；这一步已保存的连接器“{1}”仍保留，并已启用。", en: "You cancelled this step; the connector “{1}” it saved stays saved, and enabled." },
    },
    {
      form: /^用户在桌面中取消了此步骤；此步骤已保存的连接器“(.+)”（[^）]+）仍保留，未启用$/,
      texts: { "zh-CN": "你取消了这一步；这一步已保存的连接器“{1}”仍保留，未启用。", en: "You cancelled this step; the connector “{1}” it saved stays saved, not enabled." },
    },
  ],
};

export function codeText(code: string, language: Language, message?: string): string | null {
  if (message !== undefined) {
    const scoped = MESSAGE_TEXTS[code]?.[message]?.[language];
    if (scoped !== undefined) return scoped;
    for (const { form, texts } of MESSAGE_FORMS[code] ?? []) {
      const values = form.exec(message);
      if (values) return texts[language].replace(/\{(\d)\}/g, (_, n: string) => values[Number(n)] ?? "");
    }
  }
  return ERROR_TEXTS[code]?.[language] ?? null;
}

// Every message-keyed row as [code, program message].
export function knownMessageRows(): [string, string][] {
  return Object.entries(MESSAGE_TEXTS).flatMap(([code, rows]) => Object.keys(rows).map((message) => [code, message] as [string, string]));
}

// The page's one term for a thing the program's Chinese messages name otherwise: a row keyed by
// such a message says what it says, in these terms.
const PAGE_TERMS: [string, string][] = [
  ["图源", "影像源"],
  ["API Key", "API 密钥"],
  ["Credits", "积分"],
];
export const inPageTerms = (message: string) => PAGE_TERMS.reduce((text, [program, page]) => text.split(program).join(page), message);

// The page's text for a message the program gives without its code: a message-keyed row, or a
// code's row whose Chinese text is that message in the page's terms.
export function messageText(message: string, language: Language): string | null {
  for (const rows of Object.values(MESSAGE_TEXTS)) if (rows[message]) return rows[message][language];
  const chinese = inPageTerms(message);
  for (const texts of Object.values(ERROR_TEXTS)) if (texts["zh-CN"] === chinese) return texts[language];
  return null;
}

export function knownCodes(): string[] {
  return Object.keys(ERROR_TEXTS);
}
