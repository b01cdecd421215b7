// The generation flow: the provider request of each protocol, the event-stream parser, the
// Chat Completions and Responses collectors, terminal receipts, and error mapping.
import { codexRequest, codexResult } from './codex-contract.mjs';
import { collectNativeProvider, nativeProviderRequest } from './provider-native.mjs';
import { ProviderError, providerFail } from './provider-error.mjs';
import { protocolDiagnostic, upstreamDiagnostic } from './upstream-diagnostics.mjs';

const MAX_EVENT = 16_000_000;
const MAX_OUTPUT = 16_000_000;

// The response headers the native side passes on, read by name in any case. Node's own
// Headers loads its whole fetch implementation on first use, which delays the first delta.
export function responseHeaders(contentType, safeHeaders = {}) {
  const byName = new Map([['content-type', typeof contentType === 'string' ? contentType : '']]);
  for (const [name, value] of Object.entries(safeHeaders ?? {})) if (typeof value === 'string') byName.set(name.toLowerCase(), value);
  return { get: (name) => byName.get(String(name).toLowerCase()) ?? null };
}

export async function* sseEvents(body) {
  const decoder = new TextDecoder();
  let pending = '';
  let name = '';
  let data = [];
  let size = 0;
  function* line(text) {
    if (text.endsWith('\r')) text = text.slice(0, -1);
    if (text === '') {
      if (data.length) yield { event: name, data: data.join('\n') };
      name = '';
      data = [];
      size = 0;
      return;
    }
    if (text.startsWith(':')) return;
    const field = (prefix) => (text.startsWith(prefix) ? text.slice(prefix.length).replace(/^ /, '') : null);
    const event = field('event:');
    if (event !== null) {
      name = event;
      return;
    }
    const value = field('data:');
    if (value !== null) {
      size += value.length + (data.length ? 1 : 0);
      if (size > MAX_EVENT) providerFail('PROVIDER_EVENT_TOO_LARGE');
      data.push(value);
    }
  }
  for await (const chunk of body) {
    pending += decoder.decode(chunk, { stream: true });
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const text = pending.slice(0, at);
      pending = pending.slice(at + 1);
      yield* line(text);
    }
    if (pending.length > MAX_EVENT) providerFail('PROVIDER_EVENT_TOO_LARGE');
  }
  pending += decoder.decode();
  if (pending !== '') yield* line(pending);
  yield* line('');
}

const known = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : null);

function parseEvent(data) {
  try {
    return JSON.parse(data);
  } catch {
    return providerFail('PROVIDER_STREAM_INVALID');
  }
}

function outputText(response) {
  let text = '';
  for (const item of response?.output ?? [])
    if (item?.type === 'message') for (const part of item.content ?? []) if (part?.type === 'output_text') text += part.text ?? '';
  return text;
}

export function responseTerminalError(response, code = 'PROVIDER_RESPONSE_FAILED') {
  const raw = response?.incomplete_details?.reason;
  const reason = ['max_output_tokens', 'max_tokens', 'content_filter'].includes(raw) ? raw : 'unknown';
  const incomplete = response?.status === 'incomplete';
  const finalCode = incomplete
    ? (reason === 'max_output_tokens' || reason === 'max_tokens' ? 'PROVIDER_OUTPUT_LIMIT' : 'PROVIDER_RESPONSE_INCOMPLETE')
    : code;
  const usage = response?.usage ?? {};
  const inputTokens = known(usage.input_tokens);
  const outputTokens = known(usage.output_tokens);
  const receipt = {
    status: incomplete ? 'incomplete' : 'failed',
    reason,
    id: typeof response?.id === 'string' ? response.id : null,
    model: typeof response?.model === 'string' ? response.model : null,
    inputTokens,
    outputTokens,
    cachedInputTokens: known(usage.input_tokens_details?.cached_tokens),
    reasoningTokens: known(usage.output_tokens_details?.reasoning_tokens),
    usageKnown: inputTokens !== null && outputTokens !== null,
    result: { response, content: outputText(response), toolCalls: [], phase: 'commentary' },
  };
  return new ProviderError(finalCode, null, { receipt });
}

async function collectChat(events, contract, onDelta) {
  let id = null;
  let model = null;
  let usage = null;
  let finish = null;
  let text = '';
  let reasoning = '';
  const calls = new Map();
  for await (const event of events) {
    if (event.data === '[DONE]') break;
    const chunk = parseEvent(event.data);
    const error = chunk?.error;
    if (error !== undefined && error !== null && error !== false && error !== 0 && error !== '') providerFail('PROVIDER_STREAM_ERROR');
    if (chunk?.id != null) id = chunk.id;
    if (chunk?.model != null) model = chunk.model;
    if (chunk?.usage != null) usage = chunk.usage;
    const choices = Array.isArray(chunk?.choices) ? chunk.choices : [];
    const choice = choices.find((c) => c?.index === 0) ?? choices[0];
    if (choice) {
      const delta = choice.delta ?? {};
      if (typeof delta.content === 'string') {
        text += delta.content;
        onDelta('content', delta.content);
      }
      if (typeof delta.reasoning_content === 'string') {
        reasoning += delta.reasoning_content;
        onDelta('reasoning', delta.reasoning_content);
      }
      for (const fragment of delta.tool_calls ?? []) {
        if (!Number.isInteger(fragment?.index)) providerFail('PROVIDER_TOOL_STREAM_INVALID');
        const call = calls.get(fragment.index) ?? { id: '', type: 'function', function: { name: '', arguments: '' } };
        calls.set(fragment.index, call);
        if (fragment.id) call.id += fragment.id;
        if (fragment.function?.name) call.function.name += fragment.function.name;
        if (fragment.function?.arguments) call.function.arguments += fragment.function.arguments;
      }
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    if (text.length + reasoning.length + JSON.stringify([...calls.values()]).length > MAX_OUTPUT) providerFail('PROVIDER_OUTPUT_TOO_LARGE');
  }
  if (finish === 'length' || finish === 'content_filter') {
    throw responseTerminalError({
      id,
      model,
      status: 'incomplete',
      incomplete_details: { reason: finish === 'length' ? 'max_output_tokens' : 'content_filter' },
      output: [{ type: 'message', content: [{ type: 'output_text', text }] }],
      usage: { input_tokens: usage?.prompt_tokens, output_tokens: usage?.completion_tokens,
        input_tokens_details: { cached_tokens: usage?.prompt_tokens_details?.cached_tokens ?? usage?.prompt_cache_hit_tokens },
        output_tokens_details: { reasoning_tokens: usage?.completion_tokens_details?.reasoning_tokens } },
    });
  }
  if (finish !== 'stop' && finish !== 'tool_calls') providerFail('PROVIDER_STREAM_INCOMPLETE');
  const ordered = [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c);
  const result = codexResult({ content: text === '' ? null : text, reasoning: reasoning === '' ? null : reasoning, toolCalls: ordered },
    contract.definitions);
  return {
    id,
    model,
    result,
    inputTokens: known(usage?.prompt_tokens),
    outputTokens: known(usage?.completion_tokens),
    cachedInputTokens: known(usage?.prompt_tokens_details?.cached_tokens ?? usage?.prompt_cache_hit_tokens),
    reasoningTokens: known(usage?.completion_tokens_details?.reasoning_tokens),
  };
}

async function collectResponses(events, onWire) {
  let completed = null;
  for await (const event of events) {
    if (event.data === '[DONE]') break;
    const data = parseEvent(event.data);
    const kind = typeof data?.type === 'string' ? data.type : event.event || providerFail('PROVIDER_STREAM_INVALID');
    if (kind === 'response.failed' || kind === 'response.incomplete') throw responseTerminalError(data.response);
    if (kind === 'error') providerFail('PROVIDER_RESPONSE_FAILED');
    onWire(kind, data);
    if (kind === 'response.completed') completed = data.response;
  }
  if (!completed || completed.status !== 'completed') providerFail('PROVIDER_STREAM_INCOMPLETE');
  const toolCalls = [];
  let phase = null;
  let reasoning = '';
  for (const item of completed.output ?? []) {
    if (item?.type === 'function_call' || item?.type === 'custom_tool_call') {
      const custom = item.type === 'custom_tool_call';
      const call = {
        id: item.call_id,
        type: 'function',
        function: { name: item.name, arguments: custom ? JSON.stringify({ input: item.input }) : item.arguments },
      };
      if (item.namespace !== undefined) call.namespace = item.namespace;
      if (custom) {
        call.custom = true;
        call.input = item.input;
      }
      toolCalls.push(call);
    } else if (item?.type === 'message' && item.phase !== undefined) phase = item.phase;
    else if (item?.type === 'reasoning') for (const part of item.summary ?? []) reasoning += part?.text ?? '';
  }
  const usage = completed.usage ?? {};
  return {
    id: completed.id ?? null,
    model: completed.model ?? null,
    result: {
      response: completed,
      content: outputText(completed),
      toolCalls,
      phase: phase ?? (toolCalls.length ? 'commentary' : 'final_answer'),
      reasoning: reasoning === '' ? null : reasoning,
    },
    inputTokens: known(usage.input_tokens),
    outputTokens: known(usage.output_tokens),
    cachedInputTokens: known(usage.input_tokens_details?.cached_tokens),
    reasoningTokens: known(usage.output_tokens_details?.reasoning_tokens),
  };
}

const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

// A provider snapshot from a channel configuration, by the channel rules.
export function channelSnapshot(config) {
  const protocol = config?.protocol;
  if (!['chatCompletions', 'responses', 'anthropic', 'gemini'].includes(protocol)) providerFail('CHANNEL_PROTOCOL_INVALID');
  let url;
  try {
    url = new URL(String(config.baseUrl).trim());
  } catch {
    providerFail('CHANNEL_URL_INVALID');
  }
  const raw = String(config.baseUrl);
  if (url.username || url.password || url.search || url.hash || raw.includes('?') || raw.includes('#'))
    providerFail('CHANNEL_URL_CONTAINS_CREDENTIALS');
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && LOOPBACK.has(url.hostname))) providerFail('CHANNEL_URL_INVALID');
  const contextWindow = config.contextWindow;
  const fallback = Math.min(protocol === 'responses' ? 16384 : 4096, Math.floor((contextWindow ?? 0) / 2));
  const maxOutputTokens = config.maxOutputTokens ?? fallback;
  const thinking = config.thinking ?? null;
  const inputModalities = config.inputModalities ?? ['text'];
  const valid = typeof config.id === 'string' && config.id !== '' && typeof config.model === 'string' && config.model !== '' &&
    Number.isInteger(contextWindow) && contextWindow >= 16000 &&
    Number.isInteger(maxOutputTokens) && maxOutputTokens >= 128 && maxOutputTokens < contextWindow &&
    Array.isArray(inputModalities) && inputModalities.every((m) => m === 'text' || m === 'image') &&
    [null, 'enabled', 'disabled', 'adaptive'].includes(thinking) && (thinking !== 'adaptive' || protocol === 'anthropic');
  if (!valid) providerFail('CHANNEL_CONFIG_INVALID');
  return {
    id: config.id,
    name: config.name ?? config.id,
    protocol,
    baseUrl: url.href.replace(/\/+$/, ''),
    model: config.model,
    credentialRef: config.credentialRef,
    contextWindow,
    maxOutputTokens,
    inputModalities,
    thinking,
    billingScope: 'personal',
  };
}

function hasInputImage(request) {
  return (request.input ?? []).some((item) => Array.isArray(item?.content) && item.content.some((p) => p?.type === 'input_image'));
}

export function providerRequest(snapshot, request) {
  const images = Array.isArray(snapshot.inputModalities) && snapshot.inputModalities.includes('image');
  if (snapshot.protocol === 'responses') {
    if (!images && hasInputImage(request)) providerFail('CHANNEL_IMAGE_UNSUPPORTED');
    return { body: { ...request, model: snapshot.model, stream: true, store: false, max_output_tokens: snapshot.maxOutputTokens } };
  }
  const contract = codexRequest(request);
  if (contract.hasImages && !images) providerFail('CHANNEL_IMAGE_UNSUPPORTED');
  if (snapshot.protocol === 'anthropic' || snapshot.protocol === 'gemini')
    return { body: nativeProviderRequest(snapshot, contract), contract };
  const messages = contract.messages.map(({ provider_state, reasoning_content, ...m }) =>
    snapshot.thinking === null || snapshot.thinking === undefined || reasoning_content === undefined ? m : { ...m, reasoning_content });
  const body = {
    model: snapshot.model,
    messages,
    tools: contract.tools,
    stream: true,
    stream_options: { include_usage: true },
    max_tokens: snapshot.maxOutputTokens,
  };
  if (snapshot.thinking !== null && snapshot.thinking !== undefined) body.thinking = { type: snapshot.thinking };
  return { body, contract };
}

const protocolStage = (code) => (typeof code === 'string' && code.startsWith('CODEX_') ? 'tool_contract' : 'stream_parse');

export async function generateProvider(snapshot, key, request, options) {
  const { generationId = '', onDelta = () => {}, onWire = () => {}, exchange, signal, timeoutMs = 180000 } = options;
  const { body, contract } = providerRequest(snapshot, request);
  const controller = new AbortController();
  let stoppedBySignal = false;
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const onAbort = () => {
    stoppedBySignal = true;
    controller.abort();
  };
  signal?.addEventListener?.('abort', onAbort);
  let response = null;
  try {
    response = await exchange({ body: JSON.stringify(body), key, signal: controller.signal });
    if (!response.ok) {
      const diagnostic = await upstreamDiagnostic(response, body);
      throw new ProviderError('PROVIDER_HTTP_ERROR', response.status, { diagnostic });
    }
    const type = response.headers.get('content-type') ?? '';
    if (!response.body || !type.startsWith('text/event-stream')) providerFail('PROVIDER_STREAM_REQUIRED');
    let collected;
    try {
      const events = sseEvents(response.body);
      if (snapshot.protocol === 'responses') collected = await collectResponses(events, onWire);
      else if (snapshot.protocol === 'anthropic' || snapshot.protocol === 'gemini')
        collected = await collectNativeProvider(snapshot, events, contract, onDelta);
      else collected = await collectChat(events, contract, onDelta);
    } catch (error) {
      if (error?.receipt) {
        error.receipt.id ??= response.headers.get('x-request-id') ?? response.headers.get('x-oneapi-request-id') ?? null;
        error.receipt.model ??= snapshot.model;
      } else if (!error?.diagnostic && !controller.signal.aborted) {
        error.diagnostic = protocolDiagnostic(response, body, { stage: protocolStage(error?.code), code: error?.code });
      }
      throw error;
    }
    return {
      ...collected,
      generationId,
      state: 'settled',
      channelId: snapshot.id,
      selectedModel: snapshot.model,
      billingScope: snapshot.billingScope,
      usageKnown: collected.inputTokens !== null && collected.outputTokens !== null,
    };
  } catch (error) {
    if (controller.signal.aborted) throw new ProviderError(stoppedBySignal ? 'PROVIDER_CANCELLED' : 'PROVIDER_TIMEOUT');
    if (error instanceof ProviderError || (typeof error?.code === 'string' && error.code.startsWith('CODEX_'))) throw error;
    throw new ProviderError('PROVIDER_UNAVAILABLE');
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener?.('abort', onAbort);
  }
}

// The incomplete generation that a terminal receipt stands for.
export function incompleteGeneration(snapshot, generationId, error) {
  const receipt = error.receipt;
  return {
    ...receipt,
    generationId,
    state: 'incomplete',
    errorCode: error.code === 'PROVIDER_OUTPUT_LIMIT' ? 'UPSTREAM_OUTPUT_LIMIT' : 'UPSTREAM_INCOMPLETE',
    billingScope: 'personal',
    channelId: snapshot.id,
    selectedModel: snapshot.model,
    result: { ...receipt.result, toolCalls: [], providerTerminal: { status: receipt.status, reason: receipt.reason, usageKnown: receipt.usageKnown } },
  };
}
