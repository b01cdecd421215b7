// Claude Messages and Gemini: request bodies from the chat-form contract, stream collectors,
// and the provider state tokens that replay a provider's own turn in a later request.
import { randomUUID } from 'node:crypto';
import { codexResult } from './codex-contract.mjs';
import { providerFail } from './provider-error.mjs';

const STATE_PREFIX = 'tellan-native-state-v1:';
const DATA_URL = /^data:(image\/(?:png|jpeg|webp|gif));base64,([A-Za-z0-9+/]+={0,2})$/;
const MAX_EVENT_DATA = 32_000_000;

export function encodeState(protocol, model, content, calls) {
  return STATE_PREFIX + Buffer.from(JSON.stringify({ protocol, model, content, calls }), 'utf8').toString('base64');
}

// The token's content for this protocol; none for a token of another protocol or none at all.
function decodeState(token, protocol) {
  if (typeof token !== 'string' || !token.startsWith(STATE_PREFIX)) return null;
  let state;
  try {
    state = JSON.parse(Buffer.from(token.slice(STATE_PREFIX.length), 'base64').toString('utf8'));
  } catch {
    providerFail('CHANNEL_THOUGHT_STATE_INVALID');
  }
  if (!state || typeof state !== 'object' || !Array.isArray(state.content) || !Array.isArray(state.calls))
    providerFail('CHANNEL_THOUGHT_STATE_INVALID');
  return state.protocol === protocol ? state : null;
}

function imageData(url) {
  const match = typeof url === 'string' ? DATA_URL.exec(url) : null;
  if (!match) providerFail('CHANNEL_IMAGE_UNSUPPORTED');
  return { mediaType: match[1], data: match[2] };
}

function parseArguments(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    providerFail('PROVIDER_TOOL_STREAM_INVALID');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) providerFail('PROVIDER_TOOL_STREAM_INVALID');
  return value;
}

function contentParts(content, text, image) {
  if (typeof content === 'string') return content === '' ? [] : [text(content)];
  if (!Array.isArray(content)) return [];
  return content.map((p) => (p.type === 'image_url' ? image(imageData(p.image_url?.url)) : text(p.text ?? '')));
}

// Consecutive messages of one role become one; a message without blocks is dropped.
function pushMerged(out, role, blocks, key) {
  if (blocks.length === 0) return;
  const last = out[out.length - 1];
  if (last && last.role === role) last[key].push(...blocks);
  else out.push({ role, [key]: blocks });
}

function claudeRequest(snapshot, contract) {
  const system = contract.messages.filter((m) => m.role === 'system').map((m) => ({ type: 'text', text: m.content ?? '' }));
  const messages = [];
  for (const m of contract.messages) {
    if (m.role === 'system') continue;
    if (m.role === 'tool') {
      pushMerged(messages, 'user', [{ type: 'tool_result', tool_use_id: m.tool_call_id, content: m.content }], 'content');
      continue;
    }
    const state = m.role === 'assistant' ? decodeState(m.provider_state, 'anthropic') : null;
    if (state) {
      pushMerged(messages, 'assistant', state.content, 'content');
      continue;
    }
    const blocks = contentParts(m.content, (text) => ({ type: 'text', text }),
      (img) => ({ type: 'image', source: { type: 'base64', media_type: img.mediaType, data: img.data } }));
    for (const call of m.tool_calls ?? [])
      blocks.push({ type: 'tool_use', id: call.id, name: call.function.name, input: parseArguments(call.function.arguments) });
    pushMerged(messages, m.role, blocks, 'content');
  }
  const body = { model: snapshot.model, max_tokens: snapshot.maxOutputTokens, messages, stream: true };
  if (system.length) body.system = system;
  if (contract.tools.length)
    body.tools = contract.tools.map((t) => ({ name: t.function.name, description: t.function.description, input_schema: t.function.parameters }));
  if (snapshot.thinking === 'enabled') {
    if (!(snapshot.maxOutputTokens > 1024)) providerFail('CHANNEL_THINKING_BUDGET');
    body.thinking = { type: 'enabled', budget_tokens: Math.min(4096, Math.max(1024, Math.floor(snapshot.maxOutputTokens / 2))) };
  } else if (snapshot.thinking === 'adaptive') body.thinking = { type: 'adaptive' };
  else if (snapshot.thinking === 'disabled') body.thinking = { type: 'disabled' };
  return body;
}

function geminiRequest(snapshot, contract) {
  const contents = [];
  const remembered = new Map();
  const system = contract.messages.filter((m) => m.role === 'system');
  const parts = (m) => contentParts(m.content, (text) => ({ text }), (img) => ({ inlineData: { mimeType: img.mediaType, data: img.data } }));
  for (const m of contract.messages) {
    if (m.role === 'system') continue;
    if (m.role === 'assistant') {
      const state = decodeState(m.provider_state, 'gemini');
      const blocks = state ? [...state.content] : parts(m);
      for (const call of m.tool_calls ?? []) {
        let original = call.id;
        if (state) original = state.calls.find((c) => c.id === call.id)?.originalId ?? null;
        remembered.set(call.id, { name: call.function.name, originalId: original });
        if (!state) blocks.push({ functionCall: { name: call.function.name, args: parseArguments(call.function.arguments), id: call.id } });
      }
      pushMerged(contents, 'model', blocks, 'parts');
    } else if (m.role === 'tool') {
      const call = remembered.get(m.tool_call_id);
      if (!call) providerFail('CODEX_HISTORY_TOOL_PAIR_INVALID');
      let response;
      try {
        response = JSON.parse(m.content);
      } catch {
        response = undefined;
      }
      if (!response || typeof response !== 'object' || Array.isArray(response)) response = { output: m.content };
      const answer = { name: call.name, response };
      if (call.originalId !== null && call.originalId !== undefined) answer.id = call.originalId;
      pushMerged(contents, 'user', [{ functionResponse: answer }], 'parts');
    } else pushMerged(contents, 'user', parts(m), 'parts');
  }
  const body = { contents };
  if (system.length) body.systemInstruction = { parts: system.map((m) => ({ text: m.content ?? '' })) };
  if (contract.tools.length)
    body.tools = [{ functionDeclarations: contract.tools.map((t) => ({ name: t.function.name, description: t.function.description, parametersJsonSchema: t.function.parameters })) }];
  const generationConfig = { maxOutputTokens: snapshot.maxOutputTokens };
  if (snapshot.thinking === 'enabled') generationConfig.thinkingConfig = { includeThoughts: true };
  else if (snapshot.thinking === 'disabled') generationConfig.thinkingConfig = { thinkingBudget: 0, includeThoughts: false };
  body.generationConfig = generationConfig;
  return body;
}

export function nativeProviderRequest(snapshot, contract) {
  if (snapshot.protocol === 'anthropic') return claudeRequest(snapshot, contract);
  if (snapshot.protocol === 'gemini') return geminiRequest(snapshot, contract);
  return providerFail('CHANNEL_PROTOCOL_INVALID');
}

const known = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : null);

function parseData(data) {
  try {
    return JSON.parse(data);
  } catch {
    return providerFail('PROVIDER_STREAM_INVALID');
  }
}

async function collectClaude(events, contract, onDelta, model) {
  let message = null;
  let usage = {};
  let stopReason = null;
  let stopped = false;
  let size = 0;
  const blocks = new Map();
  for await (const event of events) {
    size += event.data.length;
    if (size > MAX_EVENT_DATA) providerFail('PROVIDER_OUTPUT_TOO_LARGE');
    const data = parseData(event.data);
    if (data && (data.error || data.type === 'error')) providerFail('PROVIDER_STREAM_ERROR');
    const kind = data?.type ?? event.event;
    if (kind === 'message_start') {
      if (message) providerFail('PROVIDER_STREAM_INVALID');
      message = data.message ?? {};
      usage = { ...(message.usage ?? {}) };
    } else if (kind === 'content_block_start') {
      if (!Number.isInteger(data.index) || blocks.has(data.index)) providerFail('PROVIDER_STREAM_INVALID');
      const block = { ...(data.content_block ?? {}) };
      if (!['text', 'thinking', 'redacted_thinking', 'tool_use'].includes(block.type)) providerFail('PROVIDER_CONTENT_UNSUPPORTED');
      blocks.set(data.index, { block, open: true, partial: '' });
    } else if (kind === 'content_block_delta') {
      const entry = blocks.get(data.index);
      if (!entry || !entry.open) providerFail('PROVIDER_STREAM_INVALID');
      const delta = data.delta ?? {};
      const { block } = entry;
      if (delta.type === 'text_delta' && block.type === 'text') {
        block.text = (block.text ?? '') + delta.text;
        onDelta('content', delta.text);
      } else if (delta.type === 'thinking_delta' && block.type === 'thinking') {
        block.thinking = (block.thinking ?? '') + delta.thinking;
        onDelta('reasoning', delta.thinking);
      } else if (delta.type === 'signature_delta' && block.type === 'thinking') {
        block.signature = (block.signature ?? '') + delta.signature;
      } else if (delta.type === 'input_json_delta' && block.type === 'tool_use') {
        entry.partial += delta.partial_json ?? '';
      }
    } else if (kind === 'content_block_stop') {
      const entry = blocks.get(data.index);
      if (!entry || !entry.open) providerFail('PROVIDER_STREAM_INVALID');
      entry.open = false;
      if (entry.block.type === 'tool_use' && (entry.partial !== '' || entry.block.input === undefined)) {
        let input;
        try {
          input = JSON.parse(entry.partial === '' ? '{}' : entry.partial);
        } catch {
          providerFail('PROVIDER_TOOL_STREAM_INVALID');
        }
        if (!input || typeof input !== 'object' || Array.isArray(input)) providerFail('PROVIDER_TOOL_STREAM_INVALID');
        entry.block.input = input;
      }
    } else if (kind === 'message_delta') {
      if (data.delta?.stop_reason !== undefined) stopReason = data.delta.stop_reason;
      if (data.usage) usage = { ...usage, ...data.usage };
    } else if (kind === 'message_stop') {
      stopped = true;
      break;
    }
  }
  const open = [...blocks.values()].some((b) => b.open);
  if (!message || !stopped || open || !['end_turn', 'tool_use', 'stop_sequence', 'refusal'].includes(stopReason))
    providerFail(stopReason === 'max_tokens' ? 'PROVIDER_OUTPUT_TRUNCATED' : 'PROVIDER_STREAM_INCOMPLETE');
  const ordered = [...blocks.entries()].sort((a, b) => a[0] - b[0]).map(([, e]) => e.block);
  const thinking = ordered.filter((b) => b.type === 'thinking').map((b) => b.thinking ?? '').join('');
  const result = codexResult({
    content: ordered.filter((b) => b.type === 'text').map((b) => b.text ?? '').join(''),
    reasoning: thinking === '' ? null : thinking,
    toolCalls: ordered.filter((b) => b.type === 'tool_use')
      .map((b) => ({ id: b.id, type: 'function', function: { name: b.name, arguments: JSON.stringify(b.input ?? {}) } })),
  }, contract.definitions);
  result.providerState = encodeState('anthropic', model, ordered, []);
  const input = known(usage.input_tokens);
  return {
    id: message.id ?? null,
    model: message.model ?? null,
    result,
    inputTokens: input === null ? null : input + (known(usage.cache_read_input_tokens) ?? 0) + (known(usage.cache_creation_input_tokens) ?? 0),
    outputTokens: known(usage.output_tokens),
    cachedInputTokens: known(usage.cache_read_input_tokens),
    cacheWriteInputTokens: known(usage.cache_creation_input_tokens),
    reasoningTokens: known(usage.output_tokens_details?.thinking_tokens),
  };
}

async function collectGemini(events, contract, onDelta, model) {
  let id = null;
  let version = null;
  let usage = {};
  let finish = null;
  let size = 0;
  let text = '';
  let reasoning = '';
  const kept = [];
  const calls = [];
  const ids = new Set();
  for await (const event of events) {
    if (event.data === '[DONE]') break;
    size += event.data.length;
    if (size > MAX_EVENT_DATA) providerFail('PROVIDER_OUTPUT_TOO_LARGE');
    const data = parseData(event.data);
    if (data && (data.error || data.type === 'error')) providerFail('PROVIDER_STREAM_ERROR');
    if (data?.promptFeedback?.blockReason) providerFail('PROVIDER_CONTENT_BLOCKED');
    if (data?.responseId) id = data.responseId;
    if (data?.modelVersion) version = data.modelVersion;
    if (data?.usageMetadata) usage = data.usageMetadata;
    const candidates = Array.isArray(data?.candidates) ? data.candidates : [];
    const candidate = candidates.find((c) => c?.index === 0) ?? candidates[0];
    if (!candidate) continue;
    if (candidate.finishReason) finish = candidate.finishReason;
    for (const part of candidate.content?.parts ?? []) {
      if (part.inlineData || part.executableCode || part.codeExecutionResult) providerFail('PROVIDER_CONTENT_UNSUPPORTED');
      kept.push(part);
      if (part.text !== undefined) {
        if (typeof part.text !== 'string') providerFail('PROVIDER_STREAM_INVALID');
        if (part.thought === true) {
          reasoning += part.text;
          onDelta('reasoning', part.text);
        } else {
          text += part.text;
          onDelta('content', part.text);
        }
      } else if (part.functionCall) {
        const call = part.functionCall;
        if (call.partialArgs !== undefined) providerFail('PROVIDER_TOOL_STREAM_INVALID');
        const callId = call.id ?? `gemini_${randomUUID()}`;
        if (ids.has(callId)) providerFail('PROVIDER_TOOL_STREAM_INVALID');
        ids.add(callId);
        const args = call.args ?? {};
        if (!args || typeof args !== 'object' || Array.isArray(args)) providerFail('PROVIDER_TOOL_STREAM_INVALID');
        calls.push({ id: callId, originalId: call.id ?? null, type: 'function', function: { name: call.name, arguments: JSON.stringify(args) } });
      }
    }
  }
  if (finish !== 'STOP') {
    if (finish === 'MAX_TOKENS') providerFail('PROVIDER_OUTPUT_TRUNCATED');
    if (['SAFETY', 'RECITATION', 'PROHIBITED_CONTENT', 'BLOCKLIST'].includes(finish)) providerFail('PROVIDER_CONTENT_BLOCKED');
    providerFail('PROVIDER_STREAM_INCOMPLETE');
  }
  const result = codexResult({ content: text, reasoning: reasoning === '' ? null : reasoning, toolCalls: calls }, contract.definitions);
  result.providerState = encodeState('gemini', model, kept, calls.map((c) => ({ id: c.id, originalId: c.originalId })));
  const prompt = known(usage.promptTokenCount);
  const total = known(usage.totalTokenCount);
  const candidatesCount = known(usage.candidatesTokenCount);
  const thoughts = known(usage.thoughtsTokenCount);
  let output;
  if (prompt !== null && total !== null && total >= prompt) output = total - prompt;
  else output = candidatesCount === null ? null : candidatesCount + (thoughts ?? 0);
  return {
    id,
    model: version,
    result,
    inputTokens: prompt,
    outputTokens: output,
    cachedInputTokens: known(usage.cachedContentTokenCount),
    reasoningTokens: thoughts,
  };
}

export function collectNativeProvider(snapshot, events, contract, onDelta) {
  return snapshot.protocol === 'anthropic'
    ? collectClaude(events, contract, onDelta, snapshot.model)
    : collectGemini(events, contract, onDelta, snapshot.model);
}
