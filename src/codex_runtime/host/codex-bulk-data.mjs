// Keeps large geometry out of the model's context: historical coordinate pages become a
// summary that points at the receipt, and inline map geometry is saved locally first.
const PAGE_PAIRS = 64;
const TUPLES = 64;
const MAP_CONNECTORS = new Set(["builtin-openlayers-mcp", "builtin-cesium-mcp"]);
const TEXT_PARTS = new Set(["input_text", "output_text", "text"]);
const NUMBER = String.raw`[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?`;
const PAIR = new RegExp(`${NUMBER}[ \\t]*,[ \\t]*${NUMBER}`, "g");

export const BULK_DATA_POLICY =
  "Large geometry tool results are retained locally and marked bulkData with an executionId and exact jsonPointer references. Materialise them with mcp_result_export into the workspace (an empty pointer exports the whole result; this needs workspace write permission) and process the file with local tools. Never page through coordinates, copy them into reasoning, reconstruct or simplify geometry, or infer a CRS from them; local scripts print only bounded metadata. After resuming, reuse confirmed requirements and check existing plans and jobs before starting another download.";

const PAGE_NOTICE =
  "This historical coordinate page is omitted from model context. The complete original MCP receipt remains on this device. Export its original JSON using executionId, then use local tools on that file. This is metadata, not the complete geometry or evidence that the whole result was reviewed.";

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function countPairs(text, limit) {
  let n = 0;
  PAIR.lastIndex = 0;
  while (n < limit && PAIR.exec(text)) n += 1;
  return n;
}

const isPage = (v) => isObject(v) && v.paged === true && typeof v.executionId === "string" && typeof v.content === "string";

// The output text with a coordinate page replaced by its summary, or the same text.
export function compactGeometryToolOutput(output) {
  if (typeof output !== "string") return output;
  const value = parse(output);
  if (!isObject(value)) return output;
  const page = isPage(value) ? value : isPage(value.result) ? value.result : null;
  if (!page || countPairs(page.content, PAGE_PAIRS) < PAGE_PAIRS) return output;
  const summary = {
    bulkData: true, legacyGeometryPage: true, executionId: page.executionId, totalChars: page.content.length,
    retainedLocally: true, requiresLocalProcessing: true, exportTool: "mcp_result_export", notice: PAGE_NOTICE,
  };
  return JSON.stringify(page === value ? summary : { ...value, result: summary });
}

// A content value (text or parts) with its text parts compacted, or the same value.
function compactContent(content) {
  if (typeof content === "string") return compactGeometryToolOutput(content);
  if (!Array.isArray(content)) return content;
  let changed = false;
  const parts = content.map((part) => {
    if (!TEXT_PARTS.has(part?.type) || typeof part.text !== "string") return part;
    const text = compactGeometryToolOutput(part.text);
    if (text === part.text) return part;
    changed = true;
    return { ...part, text };
  });
  return changed ? parts : content;
}

const isOutput = (item) => item?.type === "function_call_output" || item?.type === "custom_tool_call_output";

export function compactGeometryRequest(request) {
  if (!Array.isArray(request?.input)) return request;
  let input = null;
  request.input.forEach((item, i) => {
    if (!isOutput(item)) return;
    const output = compactContent(item.output);
    if (output === item.output) return;
    input ??= [...request.input];
    input[i] = { ...item, output };
  });
  return input ? { ...request, input } : request;
}

export function compactGeometryHistory(messages) {
  if (!Array.isArray(messages)) return messages;
  let out = null;
  messages.forEach((message, i) => {
    if (message?.role !== "tool") return;
    const content = compactContent(message.content);
    if (content === message.content) return;
    out ??= [...messages];
    out[i] = { ...message, content };
  });
  return out ?? messages;
}

const isTuple = (v) => Array.isArray(v) && v.length >= 2 && v.every((n) => typeof n === "number" && Number.isFinite(n));

// At least 64 coordinate tuples under "coordinates" or "positions", also inside JSON text fields.
export function hasBulkGeometry(value) {
  let found = 0;
  const tuples = (v) => {
    if (found >= TUPLES || !Array.isArray(v)) return;
    if (isTuple(v)) {
      found += 1;
      return;
    }
    for (const item of v) tuples(item);
  };
  const walk = (v) => {
    if (found >= TUPLES || v === null || typeof v !== "object") return;
    if (Array.isArray(v)) {
      for (const item of v) walk(item);
      return;
    }
    for (const [key, item] of Object.entries(v)) {
      if (found >= TUPLES) return;
      if (key === "coordinates" || key === "positions") tuples(item);
      else if (key === "text" && typeof item === "string") walk(parse(item));
      else walk(item);
    }
  };
  walk(value);
  return found >= TUPLES;
}

function notSaved() {
  return Object.assign(new Error("LOCAL_GEOMETRY_NOT_SAVED"), { code: "LOCAL_GEOMETRY_NOT_SAVED" });
}

// The output text with inline map geometry replaced by the saved summary, or the same text.
async function persistOutput(text, call, save) {
  if (typeof text !== "string" || !MAP_CONNECTORS.has(call?.connectorId)) return text;
  const parsed = parse(text);
  if (!isObject(parsed)) return text;
  const target = isObject(parsed.result) ? parsed.result : parsed;
  if (target.bulkData === true || parsed.bulkData === true || !hasBulkGeometry(target)) return text;
  let summary;
  try {
    summary = await save({ connectorId: call.connectorId, toolName: call.toolName, arguments: call.arguments ?? {}, callId: call.callId, result: parsed });
  } catch {
    throw notSaved();
  }
  if (!isObject(summary) || summary.bulkData !== true || typeof summary.executionId !== "string") throw notSaved();
  return JSON.stringify(isObject(parsed.result) ? { ...parsed, result: summary } : summary);
}

async function persistContent(content, call, save) {
  if (typeof content === "string") return persistOutput(content, call, save);
  if (!Array.isArray(content)) return content;
  let changed = false;
  const parts = [];
  for (const part of content) {
    if (!TEXT_PARTS.has(part?.type) || typeof part.text !== "string") {
      parts.push(part);
      continue;
    }
    const text = await persistOutput(part.text, call, save);
    changed ||= text !== part.text;
    parts.push(text === part.text ? part : { ...part, text });
  }
  return changed ? parts : content;
}

// An `mcp_call`'s target, or null for any other call.
function mcpTarget(name, rawArgs, callId) {
  if (String(name ?? "").split(".").pop() !== "mcp_call") return null;
  const args = typeof rawArgs === "string" ? parse(rawArgs) : rawArgs;
  if (!isObject(args)) return null;
  return { connectorId: args.connectorId, toolName: args.toolName, arguments: args.arguments, callId };
}

export async function persistEmbeddedGeometryRequest(request, save) {
  if (!Array.isArray(request?.input)) return request;
  const calls = new Map();
  let input = null;
  for (let i = 0; i < request.input.length; i += 1) {
    const item = request.input[i];
    if (item?.type === "function_call") {
      calls.set(item.call_id, mcpTarget(item.name, item.arguments, item.call_id));
      continue;
    }
    if (item?.type !== "function_call_output") continue;
    const call = calls.get(item.call_id);
    if (!call) continue;
    const output = await persistContent(item.output, call, save);
    if (output === item.output) continue;
    input ??= [...request.input];
    input[i] = { ...item, output };
  }
  return input ? { ...request, input } : request;
}

export async function persistEmbeddedGeometryHistory(messages, save) {
  if (!Array.isArray(messages)) return messages;
  const calls = new Map();
  let out = null;
  for (let i = 0; i < messages.length; i += 1) {
    const message = messages[i];
    if (message?.role === "assistant" && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) calls.set(call?.id, mcpTarget(call?.function?.name, call?.function?.arguments, call?.id));
      continue;
    }
    if (message?.role !== "tool") continue;
    const call = calls.get(message.tool_call_id);
    if (!call) continue;
    const content = await persistContent(message.content, call, save);
    if (content === message.content) continue;
    out ??= [...messages];
    out[i] = { ...message, content };
  }
  return out ?? messages;
}
