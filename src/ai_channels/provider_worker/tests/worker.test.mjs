// The worker scripts on their own: request conversion, stream parsing and collection,
// result checks, compaction and diagnostics.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { compactGeometryToolOutput } from '../bulk-data.mjs';
import { codexRequest, codexResult, wireName } from '../codex-contract.mjs';
import { channelSnapshot, generateProvider, providerRequest, responseHeaders, sseEvents } from '../provider-adapter.mjs';
import { nativeProviderRequest } from '../provider-native.mjs';
import { requestShape, safeToken, upstreamDiagnostic } from '../upstream-diagnostics.mjs';

const user = (text) => ({ type: 'message', role: 'user', content: [{ type: 'input_text', text }] });
const snapshot = (protocol, extra = {}) => ({
  id: 'c1', protocol, model: 'm1', maxOutputTokens: 4000, inputModalities: ['text'], thinking: null, billingScope: 'personal', ...extra,
});
const code = (fn) => {
  try {
    fn();
  } catch (error) {
    return error.code;
  }
  return 'none';
};

test('namespaced tools get a hashed wire name and come back under their own name', () => {
  const contract = codexRequest({
    input: [user('hi')],
    tools: [{ type: 'namespace', name: 'maps', tools: [{ type: 'function', name: 'search', parameters: { type: 'object' } }] }],
  });
  const wire = wireName('search', 'maps');
  assert.match(wire, /^tool_[0-9a-f]{24}$/);
  assert.equal(contract.tools[0].function.name, wire);
  const result = codexResult({ content: null, toolCalls: [{ id: 'c', type: 'function', function: { name: wire, arguments: '{}' } }] },
    contract.definitions);
  assert.equal(result.toolCalls[0].function.name, 'search');
  assert.equal(result.toolCalls[0].namespace, 'maps');
});

test('request contract refusals', () => {
  const cases = [
    [{ input: [user('a')], tools: [{ type: 'function', name: 'x' }, { type: 'function', name: 'x' }] }, 'INVALID_CODEX_TOOL'],
    [{ input: [{ type: 'function_call_output', call_id: 'nope', output: 'x' }] }, 'CODEX_HISTORY_TOOL_PAIR_INVALID'],
    [{ input: [{ type: 'message', role: 'tool', content: 'x' }] }, 'INVALID_CODEX_ROLE'],
    [{ input: [{ type: 'image' }] }, 'CODEX_INPUT_TYPE_UNSUPPORTED'],
    [{ input: [{ type: 'message', role: 'assistant', content: [{ type: 'input_image', image_url: 'data:image/png;base64,AA==' }] }] },
      'CODEX_IMAGE_ROLE_UNSUPPORTED'],
    [{ input: [] }, 'CODEX_CONTEXT_TOO_LARGE'],
    [{ input: 'x' }, 'INVALID_CODEX_REQUEST'],
  ];
  for (const [request, expected] of cases) assert.equal(code(() => codexRequest(request)), expected);
  // A history call to a tool no longer offered stays in the conversation.
  const kept = codexRequest({ input: [user('a'), { type: 'function_call', call_id: 'k', name: 'gone', arguments: '{}' },
    { type: 'function_call_output', call_id: 'k', output: 'ok' }] });
  assert.equal(kept.messages[1].tool_calls[0].function.name, 'gone');
});

test('developer messages become system messages after the instructions; reasoning joins its call', () => {
  const contract = codexRequest({
    instructions: 'rules',
    input: [{ type: 'message', role: 'developer', content: 'dev' }, user('q'),
      { type: 'reasoning', summary: [{ text: 'why' }] }, { type: 'function_call', call_id: 'a', name: 'f', arguments: '{}' },
      { type: 'reasoning', summary: [{ text: 'dropped' }] }, user('next')],
  });
  assert.deepEqual(contract.messages.map((m) => m.role), ['system', 'system', 'user', 'assistant', 'user']);
  assert.equal(contract.messages[0].content, 'rules');
  assert.equal(contract.messages[3].reasoning_content, 'why');
});

test('images on a text-only channel are refused before anything is sent', () => {
  const request = { input: [{ type: 'message', role: 'user', content: [{ type: 'input_image', image_url: 'data:image/png;base64,AA==' }] }] };
  assert.equal(code(() => providerRequest(snapshot('chatCompletions'), request)), 'CHANNEL_IMAGE_UNSUPPORTED');
  assert.equal(code(() => providerRequest(snapshot('responses'), request)), 'CHANNEL_IMAGE_UNSUPPORTED');
  assert.equal(code(() => providerRequest(snapshot('chatCompletions', { inputModalities: ['text', 'image'] }), request)), 'none');
});

test('Claude thinking budgets and the chat body without thinking', () => {
  const contract = codexRequest({ input: [user('x')] });
  for (const [limit, budget] of [[4000, 2000], [20000, 4096], [1500, 1024]])
    assert.equal(nativeProviderRequest(snapshot('anthropic', { thinking: 'enabled', maxOutputTokens: limit }), contract).thinking.budget_tokens, budget);
  assert.equal(code(() => nativeProviderRequest(snapshot('anthropic', { thinking: 'enabled', maxOutputTokens: 1024 }), contract)),
    'CHANNEL_THINKING_BUDGET');
  const chat = providerRequest(snapshot('chatCompletions'), { input: [user('x')] }).body;
  assert.equal(chat.thinking, undefined);
  assert.ok(chat.messages.every((m) => !('reasoning_content' in m) && !('provider_state' in m)));
  assert.deepEqual(chat.tools, []);
  assert.equal(code(() => nativeProviderRequest(snapshot('chatCompletions'), contract)), 'CHANNEL_PROTOCOL_INVALID');
});

test('coordinate pages of 64 pairs or more are compacted', () => {
  const page = (n) => JSON.stringify({ result: { paged: true, executionId: 'e1', totalChars: 99, content: '1.5,2.5 '.repeat(n) }, other: 1 });
  assert.equal(compactGeometryToolOutput(page(63)), page(63));
  const compacted = JSON.parse(compactGeometryToolOutput(page(64)));
  assert.equal(compacted.other, 1);
  assert.equal(compacted.result.bulkData, true);
  assert.equal(compacted.result.executionId, 'e1');
});

test('event streams split across chunks, comments, CR and a last unfinished event', async () => {
  async function* body() {
    yield Buffer.from(': hi\r\nevent: a\r\ndata: 1\r\nda');
    yield Buffer.from('ta: 2\n\ndata: 3');
  }
  const events = [];
  for await (const e of sseEvents(body())) events.push(e);
  assert.deepEqual(events, [{ event: 'a', data: '1\n2' }, { event: '', data: '3' }]);
});

test('returned tool calls are checked against the offered tools', () => {
  const contract = codexRequest({ input: [user('x')], tools: [{ type: 'custom', name: 'patch' }, { type: 'function', name: 'f' }] });
  const call = (name, args, id = 'c1') => ({ id, type: 'function', function: { name, arguments: args } });
  const cases = [
    [[call('nope', '{}')], 'CODEX_TOOL_NOT_IN_REQUEST'],
    [[call('f', '{}', ' ')], 'CODEX_TOOL_CALL_ID_INVALID'],
    [[call('f', '{}'), call('f', '{}')], 'CODEX_TOOL_CALL_ID_INVALID'],
    [[call('f', '{x')], 'CODEX_TOOL_ARGUMENTS_JSON_INVALID'],
    [[call('f', '[1]')], 'CODEX_TOOL_ARGUMENTS_TYPE_INVALID'],
    [[call('patch', '{"input":1}')], 'CODEX_CUSTOM_INPUT_INVALID'],
  ];
  for (const [calls, expected] of cases) assert.equal(code(() => codexResult({ toolCalls: calls }, contract.definitions)), expected);
  const ok = codexResult({ toolCalls: [call('patch', '{"input":"diff"}')] }, contract.definitions);
  assert.equal(ok.toolCalls[0].custom, true);
  assert.equal(ok.toolCalls[0].input, 'diff');
});

function response(status, text, headers = {}) {
  const chunks = [Buffer.from(text)];
  return {
    ok: status >= 200 && status <= 299,
    status,
    headers: responseHeaders(headers['content-type'], headers),
    body: { getReader: () => ({ read: async () => (chunks.length ? { value: chunks.shift(), done: false } : { done: true }), cancel: async () => {} }) },
  };
}

test('response headers are read by name in any case; the passed-on headers win, non-text values are dropped', () => {
  const headers = responseHeaders('text/event-stream', { 'X-Request-Id': 'req_1', 'Retry-After': '5', 'x-number': 3 });
  const cases = [['content-type', 'text/event-stream'], ['Content-Type', 'text/event-stream'], ['x-request-id', 'req_1'],
    ['RETRY-AFTER', '5'], ['x-number', null], ['missing', null]];
  for (const [name, value] of cases) assert.equal(headers.get(name), value);
  assert.equal(responseHeaders(undefined, { 'Content-Type': 'application/json' }).get('content-type'), 'application/json');
  assert.equal(responseHeaders(7).get('content-type'), '');
});

test('diagnostics hold categories and safe tokens only', async () => {
  const key = 'sk-secret-123';
  const d = await upstreamDiagnostic(response(402, JSON.stringify({ error: { message: `Insufficient balance for ${key}`, code: 'insufficient_balance' } }),
    { 'x-request-id': key, 'retry-after': '120' }), { messages: [{ role: 'user', content: 'x' }], max_tokens: 10 });
  assert.equal(d.reason, 'balance');
  assert.deepEqual(d.billing, { scope: 'unknown', issue: 'balance_insufficient' });
  assert.equal(d.requestId, null);
  assert.equal(d.retryAfterSeconds, 120);
  assert.deepEqual(d.requestShape, { messages: 1, tools: 0, images: 0, lastRole: 'user', maxOutputTokens: 10 });
  assert.ok(!JSON.stringify(d).includes(key));
  const big = await upstreamDiagnostic(response(500, 'x'.repeat(16385)), {});
  assert.equal(big.bodyFormat, 'oversized');
  assert.equal(big.reason, 'provider_unavailable');
  for (const [token, ok] of [['req_1:a.b-c', true], ['Bearer-x', false], ['AKIA123', false], ['a b', false], ['x'.repeat(101), false]])
    assert.equal(safeToken(token), ok);
  assert.equal(requestShape({ contents: [{ role: 'model', parts: [{ inlineData: { mimeType: 'image/png' } }] }] }).lastRole, 'assistant');
});

test('a failed answer becomes PROVIDER_HTTP_ERROR with its status, a 2xx without a stream PROVIDER_STREAM_REQUIRED', async () => {
  const run = (answer) => generateProvider(snapshot('chatCompletions'), 'k', { input: [user('x')] }, { exchange: async () => answer });
  await assert.rejects(run(response(401, '{}')), (e) => e.code === 'PROVIDER_HTTP_ERROR' && e.status === 401 && e.diagnostic.reason === 'authentication');
  await assert.rejects(run(response(200, '{}', { 'content-type': 'application/json' })), (e) => e.code === 'PROVIDER_STREAM_REQUIRED');
  const stream = (text) => ({ ...response(200, text, { 'content-type': 'text/event-stream' }), body: (async function* () { yield Buffer.from(text); })() });
  await assert.rejects(run(stream('data: {"choices":[{"index":0,"delta":{"content":"x"}}]}\n\n')),
    (e) => e.code === 'PROVIDER_STREAM_INCOMPLETE' && e.diagnostic.protocol.stage === 'stream_parse');
  await assert.rejects(run(stream('data: {"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]}\n\n')),
    (e) => e.code === 'PROVIDER_TOOL_STREAM_INVALID');
});

test('channel snapshots follow the channel rules', () => {
  const base = { id: 'c', model: 'm', protocol: 'responses', baseUrl: 'https://x.test/v1/', contextWindow: 20000 };
  const snap = channelSnapshot(base);
  assert.equal(snap.baseUrl, 'https://x.test/v1');
  assert.equal(snap.maxOutputTokens, 10000);
  assert.equal(snap.name, 'c');
  assert.equal(channelSnapshot({ ...base, protocol: 'gemini', contextWindow: 64000 }).maxOutputTokens, 4096);
  const cases = [
    [{ protocol: 'ollama' }, 'CHANNEL_PROTOCOL_INVALID'],
    [{ baseUrl: 'https://u:p@x.test/v1' }, 'CHANNEL_URL_CONTAINS_CREDENTIALS'],
    [{ baseUrl: 'https://x.test/v1?' }, 'CHANNEL_URL_CONTAINS_CREDENTIALS'],
    [{ baseUrl: 'http://x.test/v1' }, 'CHANNEL_URL_INVALID'],
    [{ baseUrl: 'http://127.0.0.1:9/v1' }, 'none'],
    [{ contextWindow: 15999 }, 'CHANNEL_CONFIG_INVALID'],
    [{ thinking: 'adaptive' }, 'CHANNEL_CONFIG_INVALID'],
  ];
  for (const [change, expected] of cases) assert.equal(code(() => channelSnapshot({ ...base, ...change })), expected);
});
