// Reads a loopback provider fixture with the provider's own npm client and prints what it
// understood, one line per fact, in the form the C++ test prints for the library's client:
//   <op> text:T | <op> tool:NAME:ARGS | <op> usage:IN/OUT | embed:V,V | models:A,B | rerank:I/S,...
// Usage: node read_fixture.mjs PROVIDER BASE_URL KEY
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import { Ollama } from 'ollama';
import OpenAI from 'openai';
import { VoyageAIClient } from 'voyageai';

const [provider, base, key] = process.argv.slice(2);
const lines = [];
const emit = (line) => lines.push(line);
const messages = [{ role: 'user', content: 'hi' }];
const tools = (op, calls) => calls.forEach((c) => emit(`${op} tool:${c.name}:${c.args}`));
const compact = (v) => (typeof v === 'string' ? JSON.stringify(JSON.parse(v)) : JSON.stringify(v));

async function openai() {
  const client = new OpenAI({ apiKey: key, baseURL: base, maxRetries: 0 });
  const chat = await client.chat.completions.create({ model: 'gpt-4o', messages });
  const m = chat.choices[0].message;
  emit(`chat text:${m.content}`);
  tools('chat', (m.tool_calls ?? []).map((t) => ({ name: t.function.name, args: compact(t.function.arguments) })));
  emit(`chat usage:${chat.usage.prompt_tokens}/${chat.usage.completion_tokens}`);

  const stream = client.chat.completions.stream({ model: 'gpt-4o', messages, stream_options: { include_usage: true } });
  let usage;
  for await (const chunk of stream) if (chunk.usage) usage = chunk.usage;
  const fin = (await stream.finalChatCompletion()).choices[0].message;
  emit(`stream text:${fin.content}`);
  tools('stream', (fin.tool_calls ?? []).map((t) => ({ name: t.function.name, args: compact(t.function.arguments) })));
  emit(`stream usage:${usage.prompt_tokens}/${usage.completion_tokens}`);

  const resp = await client.responses.create({ model: 'o1', input: 'hi' });
  emit(`responses text:${resp.output_text}`);
  tools('responses', resp.output.filter((o) => o.type === 'function_call').map((o) => ({ name: o.name, args: compact(o.arguments) })));
  emit(`responses usage:${resp.usage.input_tokens}/${resp.usage.output_tokens}`);

  const rs = await client.responses.create({ model: 'o1', input: 'hi', stream: true });
  let text = '';
  const calls = [];
  for await (const ev of rs) {
    if (ev.type === 'response.output_text.delta') text += ev.delta;
    else if (ev.type === 'response.output_item.added' && ev.item.type === 'function_call') calls.push({ name: ev.item.name, args: '' });
    else if (ev.type === 'response.function_call_arguments.delta') calls[calls.length - 1].args += ev.delta;
    else if (ev.type === 'response.completed') usage = ev.response.usage;
  }
  emit(`responses-stream text:${text}`);
  tools('responses-stream', calls.map((c) => ({ name: c.name, args: compact(c.args) })));
  emit(`responses-stream usage:${usage.input_tokens}/${usage.output_tokens}`);

  // The client asks for base64 and decodes it itself.
  const emb = await client.embeddings.create({ model: 'text-embedding-3-small', input: ['a', 'b'] });
  emb.data.forEach((d) => emit(`embed:${Array.from(d.embedding).join(',')}`));
  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  emit(`models:${models.join(',')}`);
}

async function anthropic() {
  const client = new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0 });
  const msg = await client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 100, messages });
  emit(`chat text:${msg.content.filter((b) => b.type === 'text').map((b) => b.text).join('')}`);
  tools('chat', msg.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, args: compact(b.input) })));
  emit(`chat usage:${msg.usage.input_tokens}/${msg.usage.output_tokens}`);

  // The SDK's own accumulator checks the event order.
  const fin = await client.messages.stream({ model: 'claude-sonnet-4-5', max_tokens: 100, messages }).finalMessage();
  emit(`stream text:${fin.content.filter((b) => b.type === 'text').map((b) => b.text).join('')}`);
  tools('stream', fin.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, args: compact(b.input) })));
  emit(`stream usage:${fin.usage.input_tokens}/${fin.usage.output_tokens}`);

  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  emit(`models:${models.join(',')}`);
}

async function gemini() {
  const ai = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: base } });
  const model = 'gemini-2.0-flash';
  const r = await ai.models.generateContent({ model, contents: 'hi' });
  emit(`chat text:${r.text}`);
  tools('chat', (r.functionCalls ?? []).map((c) => ({ name: c.name, args: compact(c.args) })));
  emit(`chat usage:${r.usageMetadata.promptTokenCount}/${r.usageMetadata.candidatesTokenCount}`);

  let text = '';
  const calls = [];
  let usage;
  for await (const chunk of await ai.models.generateContentStream({ model, contents: 'hi' })) {
    text += chunk.text ?? '';
    for (const c of chunk.functionCalls ?? []) calls.push({ name: c.name, args: compact(c.args) });
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
  }
  emit(`stream text:${text}`);
  tools('stream', calls);
  emit(`stream usage:${usage.promptTokenCount}/${usage.candidatesTokenCount}`);

  const emb = await ai.models.embedContent({ model: 'text-embedding-004', contents: ['a', 'b'] });
  emb.embeddings.forEach((e) => emit(`embed:${e.values.join(',')}`));
  const models = [];
  for await (const m of await ai.models.list()) models.push(m.name.replace(/^models\//, ''));
  emit(`models:${models.join(',')}`);
}

async function ollama() {
  const client = new Ollama({ host: base });
  const r = await client.chat({ model: 'llama3', messages, stream: false });
  emit(`chat text:${r.message.content}`);
  emit(`chat usage:${r.prompt_eval_count}/${r.eval_count}`);

  let text = '';
  let last;
  for await (const part of await client.chat({ model: 'llama3', messages, stream: true })) {
    text += part.message.content;
    last = part;
  }
  emit(`stream text:${text}`);
  emit(`stream usage:${last.prompt_eval_count}/${last.eval_count}`);

  const emb = await client.embed({ model: 'nomic-embed-text', input: ['a', 'b'] });
  emb.embeddings.forEach((e) => emit(`embed:${e.join(',')}`));
  const list = await client.list();
  emit(`models:${list.models.map((m) => m.name).join(',')}`);
  const show = await client.show({ model: list.models[0].name });
  emit(`show:${show.capabilities.join(',')}`);
}

async function voyage() {
  const client = new VoyageAIClient({ apiKey: key, baseUrl: base, maxRetries: 0 });
  const emb = await client.embed({ input: ['a', 'b'], model: 'voyage-3' });
  emb.data.forEach((d) => emit(`embed:${d.embedding.join(',')}`));
  const rr = await client.rerank({ query: 'q', documents: ['x', 'y'], model: 'rerank-2' });
  emit(`rerank:${rr.data.map((d) => `${d.index}/${d.relevanceScore}`).join(',')}`);
}

const readers = { openai, anthropic, gemini, ollama, voyage };
try {
  await readers[provider]();
  process.stdout.write(lines.map((l) => l + '\n').join(''));
} catch (e) {
  process.stderr.write(`${provider}: ${e.stack ?? e}\n`);
  process.exit(1);
}
