// Bounded diagnostics of failed exchanges: categories, counts and a few identifiers that pass
// a strict character test. Never provider text, user content, URLs, keys or tool schemas.
const REASONS = new Set(['authentication', 'balance', 'payment_required', 'rate_limit', 'context_limit',
  'image_unsupported', 'tools_invalid', 'messages_invalid', 'parameters_invalid', 'permission',
  'provider_unavailable', 'unknown']);
const PROVIDER_CODES = new Set(['invalid_api_key', 'insufficient_balance', 'insufficient_quota',
  'insufficient_user_quota', 'pre_consume_token_quota_failed', 'rate_limit_exceeded', 'invalid_request_error',
  'context_length_exceeded', 'permission_denied', 'model_not_found', 'invalid_request', 'authentication_error',
  'invalid_parameter', 'invalid_parameter_error']);
const STAGES = new Set(['stream_parse', 'message_shape', 'tool_contract', 'provider_result']);
const PROTOCOL_CODES = new Set(['CODEX_UNDECLARED_TOOL', 'CODEX_TOOL_NOT_IN_REQUEST', 'CODEX_TOOL_CALL_ID_INVALID',
  'CODEX_TOOL_ARGUMENTS_TYPE_INVALID', 'CODEX_TOOL_ARGUMENTS_JSON_INVALID', 'CODEX_CUSTOM_INPUT_INVALID',
  'PROVIDER_STREAM_INCOMPLETE', 'PROVIDER_STREAM_INVALID', 'INVALID_USAGE_OR_MESSAGE', 'INVALID_TOOL_CONTRACT']);
const SCOPES = new Set(['api_key', 'account', 'upstream', 'unknown']);
const ISSUES = new Set(['quota_exhausted', 'balance_insufficient', 'precharge_rejected', 'unknown']);
const FORMATS = new Set(['json', 'text', 'empty', 'oversized', 'unreadable']);
const TOOL_FIELDS = new Set(['tools', 'tool_name', 'tool_schema', 'tool_choice', 'tool_history']);
const ROLES = new Set(['system', 'user', 'assistant', 'tool']);
const MAX_BODY = 16384;

// The common secret-key prefix, the word Bearer, and a cloud vendor's access-key-id prefix.
export function safeToken(value) {
  return typeof value === 'string' && /^[A-Za-z0-9_.:-]{1,100}$/.test(value) && !/^(sk-|bearer|akia)/i.test(value);
}

const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);

function itemRole(item) {
  if (!item || typeof item !== 'object') return null;
  if (item.role === 'model') return 'assistant';
  if (typeof item.role === 'string') return item.role;
  if (item.type === 'function_call_output' || item.type === 'custom_tool_call_output') return 'tool';
  if (['function_call', 'custom_tool_call', 'reasoning'].includes(item.type)) return 'assistant';
  return null;
}

function isImagePart(part) {
  if (!part || typeof part !== 'object') return false;
  if (['image_url', 'input_image', 'image'].includes(part.type)) return true;
  const data = part.inlineData ?? part.fileData;
  return !!data && typeof data.mimeType === 'string' && data.mimeType.startsWith('image/');
}

export function requestShape(body) {
  let items = [];
  if (body && Object.prototype.hasOwnProperty.call(body, 'input')) {
    items = Array.isArray(body.input) ? body.input : typeof body.input === 'string' ? [{ role: 'user' }] : [];
  } else if (body && Array.isArray(body.contents)) items = body.contents;
  else if (body && Array.isArray(body.messages)) items = body.messages;
  let lastRole = null;
  let images = 0;
  for (const item of items) {
    const role = itemRole(item);
    if (role) lastRole = role;
    for (const parts of [item?.content, item?.parts]) if (Array.isArray(parts)) images += parts.filter(isImagePart).length;
  }
  const shape = {
    messages: items.length,
    tools: Array.isArray(body?.tools) ? body.tools.length : 0,
    images,
    lastRole: ROLES.has(lastRole) ? lastRole : null,
    maxOutputTokens: body?.max_output_tokens ?? body?.max_completion_tokens ?? body?.max_tokens ??
      body?.generationConfig?.maxOutputTokens ?? null,
  };
  if (body && Array.isArray(body.messages)) {
    const declared = new Set((body.tools ?? []).map((t) => t?.function?.name ?? t?.name).filter(Boolean));
    let outside = 0;
    for (const m of body.messages) for (const c of m?.tool_calls ?? []) if (!declared.has(c?.function?.name)) outside += 1;
    if (outside > 0) shape.historicalToolsOutsideCatalog = outside;
  }
  return shape;
}

function header(response, name) {
  try {
    return response?.headers?.get?.(name) ?? null;
  } catch {
    return null;
  }
}

function requestIdFrom(response, payload) {
  for (const name of ['x-request-id', 'request-id', 'x-oneapi-request-id', 'x-amzn-requestid']) {
    const v = header(response, name);
    if (safeToken(v)) return v;
  }
  if (safeToken(payload?.request_id)) return payload.request_id;
  if (safeToken(payload?.error?.request_id)) return payload.error.request_id;
  return null;
}

function retryAfter(response) {
  const v = header(response, 'retry-after');
  if (typeof v !== 'string') return null;
  if (/^\d+$/.test(v)) return Number(v);
  const at = Date.parse(v);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

async function readBody(response) {
  const reader = response.body?.getReader?.();
  if (!reader) return { format: 'empty', text: '' };
  const chunks = [];
  let size = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > MAX_BODY) {
        await reader.cancel?.();
        return { format: 'oversized', text: '' };
      }
      chunks.push(value);
    }
  } catch {
    return { format: 'unreadable', text: '' };
  }
  const text = new TextDecoder().decode(Buffer.concat(chunks.map((c) => Buffer.from(c))));
  if (text.trim() === '') return { format: 'empty', text: '' };
  try {
    return { format: 'json', text, payload: JSON.parse(text) };
  } catch {
    return { format: 'text', text };
  }
}

const PRECHARGE = /pre[ _-]?(?:consume|charge).{0,45}(?:fail|insufficient|not enough)|预(?:扣|消耗).{0,30}(?:不足|失败)/i;
const INSUFFICIENT = /insufficient[\s_-]+(?:\w+[\s_-]+){0,3}(?:balance|credits?|quota)|(?:balance|credits?|quota).{0,40}(?:insufficient|not enough|too low|exhausted|exceeded)|(?:余额|额度).{0,25}(?:不足|耗尽|用尽)|不足.{0,12}(?:余额|额度)/i;

function billingOf(code, detail) {
  const precharge = code === 'pre_consume_token_quota_failed' || PRECHARGE.test(detail);
  const insufficient = INSUFFICIENT.test(detail);
  if (!precharge && !insufficient && !['insufficient_user_quota', 'insufficient_balance', 'insufficient_quota'].includes(code))
    return null;
  let scope = 'unknown';
  if (code === 'pre_consume_token_quota_failed') scope = 'api_key';
  else if (code === 'insufficient_user_quota') scope = 'account';
  else if (/(?:upstream|supplier|上游).{0,30}(?:quota|balance|credits?|额度|余额)/i.test(detail)) scope = 'upstream';
  else if (/(?:user|account|wallet|用户|账户|钱包).{0,30}(?:quota|balance|额度|余额)/i.test(detail)) scope = 'account';
  else if (/(?:api[ _-]?key|token|令牌).{0,30}(?:quota|balance|额度|余额)/i.test(detail)) scope = 'api_key';
  const issue = precharge ? 'precharge_rejected'
    : code === 'insufficient_balance' || /balance|credits?|余额/i.test(detail) ? 'balance_insufficient' : 'quota_exhausted';
  return { scope, issue };
}

function toolField(param) {
  if (typeof param !== 'string') return null;
  if (/^tool_choice(?:$|[.[])/.test(param)) return 'tool_choice';
  if (/^messages[.[].*tool_calls/.test(param)) return 'tool_history';
  if (/^tools(?:$|[.[])/.test(param)) {
    if (param.endsWith('.name')) return 'tool_name';
    if (/\.parameters(?:$|[.[])/.test(param)) return 'tool_schema';
    return 'tools';
  }
  return null;
}

export function safeDiagnostic(d) {
  if (!Number.isInteger(d.status) || d.status < 100 || d.status > 599 || !REASONS.has(d.reason)) return null;
  let billing = d.billing && SCOPES.has(d.billing.scope) && ISSUES.has(d.billing.issue)
    ? { scope: d.billing.scope, issue: d.billing.issue } : null;
  let reason = d.reason;
  if (d.status === 402 && !billing) {
    if (reason === 'balance') reason = 'payment_required';
    billing = billingOf(d.providerCode, '') ?? { scope: 'unknown', issue: 'unknown' };
  }
  const shape = d.requestShape ?? {};
  const out = {
    version: 1,
    httpStatus: d.status,
    reason,
    providerCode: PROVIDER_CODES.has(d.providerCode) ? d.providerCode : null,
    requestId: safeToken(d.requestId) ? d.requestId : null,
    retryAfterSeconds: Number.isSafeInteger(d.retryAfter) && d.retryAfter >= 0 ? Math.min(d.retryAfter, 86400) : null,
    requestShape: {
      messages: count(shape.messages),
      tools: count(shape.tools),
      images: count(shape.images),
      lastRole: ROLES.has(shape.lastRole) ? shape.lastRole : null,
      maxOutputTokens: Number.isSafeInteger(shape.maxOutputTokens) && shape.maxOutputTokens >= 0 ? shape.maxOutputTokens : null,
    },
  };
  if (count(shape.historicalToolsOutsideCatalog) > 0)
    out.requestShape.historicalToolsOutsideCatalog = shape.historicalToolsOutsideCatalog;
  if (d.protocol && STAGES.has(d.protocol.stage)) {
    const returned = (d.protocol.returnedTools ?? [])
      .filter((n) => typeof n === 'string' && /^[a-z][a-z0-9_]{0,63}$/.test(n) && !n.startsWith('sk_'))
      .slice(0, 12);
    out.protocol = {
      stage: d.protocol.stage,
      code: PROTOCOL_CODES.has(d.protocol.code) ? d.protocol.code : 'INVALID_TOOL_CONTRACT',
      usagePresent: d.protocol.usagePresent === true,
      returnedTools: returned,
    };
  }
  if (billing) out.billing = billing;
  if (FORMATS.has(d.bodyFormat)) out.bodyFormat = d.bodyFormat;
  if (TOOL_FIELDS.has(d.rejectedToolField)) out.rejectedToolField = d.rejectedToolField;
  return out;
}

export async function upstreamDiagnostic(response, body) {
  const read = await readBody(response);
  const payload = read.payload;
  const error = payload && typeof payload === 'object' ? (payload.error ?? payload) : null;
  const codes = error && typeof error === 'object' ? [error.code, error.type] : [];
  const providerCode = codes.find((c) => PROVIDER_CODES.has(c)) ?? null;
  let detail = '';
  if (read.format === 'json') {
    const parts = typeof error === 'string' ? [error]
      : error && typeof error === 'object' ? [error.message, error.code, error.type] : [];
    detail = parts.filter((p) => typeof p === 'string').join(' ');
  } else if (read.format === 'text') detail = read.text;
  const billing = billingOf(providerCode, detail);
  const rejectedToolField = toolField(error && typeof error === 'object' ? error.param : null);
  const status = response.status;
  let reason = 'unknown';
  if (status === 401) reason = 'authentication';
  else if (billing) reason = 'balance';
  else if (status === 402) reason = 'payment_required';
  else if (status === 429) reason = 'rate_limit';
  else if (status >= 500) reason = 'provider_unavailable';
  else if (/context.{0,25}(?:length|limit)|maximum.*tokens|too many tokens/i.test(detail)) reason = 'context_limit';
  else if (/image|vision|multimodal/i.test(detail)) reason = 'image_unsupported';
  else if (rejectedToolField || /tool|function.{0,12}(?:name|schema|call)/i.test(detail)) reason = 'tools_invalid';
  else if (/messages|role|reasoning_content/i.test(detail)) reason = 'messages_invalid';
  else if ([400, 413, 422].includes(status)) reason = 'parameters_invalid';
  else if (status === 403) reason = 'permission';
  return safeDiagnostic({
    status,
    reason,
    providerCode,
    requestId: requestIdFrom(response, payload),
    retryAfter: retryAfter(response),
    billing: billing ?? (status === 402 ? { scope: 'unknown', issue: 'unknown' } : null),
    bodyFormat: read.format,
    rejectedToolField,
    requestShape: requestShape(body),
  });
}

export function protocolDiagnostic(response, body, { stage, code }) {
  return safeDiagnostic({
    status: response?.status ?? 200,
    reason: stage === 'tool_contract' ? 'tools_invalid' : 'messages_invalid',
    requestId: requestIdFrom(response, null),
    protocol: { stage, code, usagePresent: false, returnedTools: [] },
    requestShape: requestShape(body),
  });
}
