// The agent runtime's Responses-style request in chat form (messages, tool catalogue, tool
// definitions) and the checks of tool calls a chat-form provider returns.
import { createHash } from 'node:crypto';
import { compactGeometryToolOutput } from './bulk-data.mjs';

export class ContractError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
    this.status = 400;
  }
}

const fail = (code) => {
  throw new ContractError(code);
};
const TOOL_NAME = /^[a-zA-Z0-9_-]{1,64}$/;
const IMAGE_URL = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+={0,2}$/;
const MAX_IMAGE_URL = 14_000_000;
const MAX_REQUEST = 48_000_000;

export function wireName(name, namespace) {
  if (namespace === undefined || namespace === null) return name;
  const digest = createHash('sha256').update(`${namespace}\u0000${name}`).digest('hex');
  return `tool_${digest.slice(0, 24)}`;
}

function contentText(value) {
  if (typeof value === 'string') return value;
  if (!Array.isArray(value)) fail('INVALID_CODEX_CONTENT');
  return value
    .map((part) => {
      if (!part || !['input_text', 'output_text', 'text'].includes(part.type)) fail('CODEX_INPUT_MODALITY_UNSUPPORTED');
      return typeof part.text === 'string' ? part.text : '';
    })
    .join('\n');
}

function messageContent(value, role) {
  if (!Array.isArray(value) || !value.some((p) => p && p.type === 'input_image')) return contentText(value);
  if (role !== 'user') fail('CODEX_IMAGE_ROLE_UNSUPPORTED');
  return value.map((part) => {
    if (part && (part.type === 'input_text' || part.type === 'text')) return { type: 'text', text: part.text ?? '' };
    if (part && part.type === 'input_image') {
      const url = part.image_url;
      const detail = part.detail ?? 'auto';
      if (typeof url !== 'string') fail('CODEX_IMAGE_INVALID');
      if (url.length > MAX_IMAGE_URL) fail('CODEX_IMAGE_TOO_LARGE');
      if (!IMAGE_URL.test(url) || !['low', 'high', 'original', 'auto'].includes(detail)) fail('CODEX_IMAGE_INVALID');
      return { type: 'image_url', image_url: { url, detail } };
    }
    return fail('CODEX_IMAGE_INVALID');
  });
}

export function codexRequest(request) {
  if (!request || !Array.isArray(request.input)) fail('INVALID_CODEX_REQUEST');
  if (request.tools !== undefined && request.tools !== null && !Array.isArray(request.tools)) fail('INVALID_CODEX_REQUEST');
  const tools = [];
  const definitions = new Map();
  const offered = [];
  for (const tool of request.tools ?? []) {
    if (tool && tool.type === 'namespace') {
      for (const member of tool.tools ?? []) offered.push([member, tool.name]);
    } else offered.push([tool, undefined]);
  }
  for (const [tool, namespace] of offered) {
    if (!tool || (tool.type !== 'function' && tool.type !== 'custom') || typeof tool.name !== 'string')
      fail('CODEX_TOOL_TYPE_UNSUPPORTED');
    const wire = wireName(tool.name, namespace);
    if (!TOOL_NAME.test(wire) || definitions.has(wire)) fail('INVALID_CODEX_TOOL');
    const custom = tool.type === 'custom';
    definitions.set(wire, { name: tool.name, namespace, custom });
    const parameters = custom
      ? {
          type: 'object',
          properties: { input: { type: 'string', description: 'Exact free-form tool input.' } },
          required: ['input'],
          additionalProperties: false,
        }
      : (tool.parameters ?? { type: 'object', properties: {} });
    tools.push({ type: 'function', function: { name: wire, description: tool.description ?? '', parameters } });
  }

  const messages = [];
  if (request.instructions !== undefined && request.instructions !== null && request.instructions !== '') {
    const text = contentText(request.instructions);
    if (text !== '') messages.push({ role: 'system', content: text });
  }
  let reasoning = '';
  let state;
  const calls = new Set();
  for (const item of request.input) {
    const type = item?.type;
    if (type === 'function_call' || type === 'custom_tool_call') {
      if (typeof item.name !== 'string') fail('INVALID_CODEX_HISTORY_TOOL');
      const wire = wireName(item.name, item.namespace);
      if (!TOOL_NAME.test(wire)) fail('INVALID_CODEX_HISTORY_TOOL');
      const call = {
        id: item.call_id,
        type: 'function',
        function: {
          name: wire,
          arguments: type === 'custom_tool_call' ? JSON.stringify({ input: item.input }) : item.arguments,
        },
      };
      const last = messages[messages.length - 1];
      if (last && last.role === 'assistant') {
        (last.tool_calls ??= []).push(call);
        if (!last.reasoning_content && reasoning) last.reasoning_content = reasoning;
        if (last.provider_state === undefined && state !== undefined) last.provider_state = state;
      } else {
        const message = { role: 'assistant', content: null, reasoning_content: reasoning, tool_calls: [call] };
        if (state !== undefined) message.provider_state = state;
        messages.push(message);
      }
      reasoning = '';
      state = undefined;
      calls.add(item.call_id);
    } else if (type === 'function_call_output' || type === 'custom_tool_call_output') {
      if (!calls.has(item.call_id)) fail('CODEX_HISTORY_TOOL_PAIR_INVALID');
      const output = typeof item.output === 'string' ? item.output : contentText(item.output);
      messages.push({ role: 'tool', tool_call_id: item.call_id, content: compactGeometryToolOutput(output) });
    } else if (type === 'reasoning') {
      const parts = [...(item.summary ?? []), ...(item.content ?? [])];
      reasoning = parts.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('\n');
      if (typeof item.encrypted_content === 'string') state = item.encrypted_content;
    } else if (type === 'message' || (item && item.role !== undefined)) {
      if (!['system', 'developer', 'user', 'assistant'].includes(item.role)) fail('INVALID_CODEX_ROLE');
      const role = item.role === 'developer' ? 'system' : item.role;
      const message = { role, content: messageContent(item.content, role) };
      if (role === 'assistant') {
        message.reasoning_content = reasoning;
        if (state !== undefined) message.provider_state = state;
      }
      if (role === 'assistant' || role === 'user') {
        reasoning = '';
        state = undefined;
      }
      messages.push(message);
    } else {
      fail('CODEX_INPUT_TYPE_UNSUPPORTED');
    }
  }
  if (messages.length === 0 || JSON.stringify(request).length > MAX_REQUEST) fail('CODEX_CONTEXT_TOO_LARGE');
  const hasImages = messages.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === 'image_url'));
  return { messages, tools, definitions, hasImages };
}

export function codexResult(message, definitions) {
  const seen = new Set();
  const toolCalls = (message.toolCalls ?? []).map((call) => {
    const definition = definitions.get(call?.function?.name);
    if (!definition) fail('CODEX_TOOL_NOT_IN_REQUEST');
    if (typeof call.id !== 'string' || call.id.trim() === '' || seen.has(call.id)) fail('CODEX_TOOL_CALL_ID_INVALID');
    seen.add(call.id);
    const text = call.function.arguments;
    if (typeof text !== 'string') fail('CODEX_TOOL_ARGUMENTS_TYPE_INVALID');
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      fail('CODEX_TOOL_ARGUMENTS_JSON_INVALID');
    }
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) fail('CODEX_TOOL_ARGUMENTS_TYPE_INVALID');
    const out = { ...call, function: { ...call.function, name: definition.name } };
    if (definition.namespace !== undefined && definition.namespace !== null) out.namespace = definition.namespace;
    if (definition.custom) {
      if (typeof parsed.input !== 'string') fail('CODEX_CUSTOM_INPUT_INVALID');
      out.custom = true;
      out.input = parsed.input;
    }
    return out;
  });
  return {
    role: 'assistant',
    content: message.content,
    toolCalls,
    reasoning: message.reasoning,
    phase: toolCalls.length ? 'commentary' : 'final_answer',
    phaseSource: 'compatibility',
  };
}
