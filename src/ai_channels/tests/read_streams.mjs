// The official npm clients read the provider fixtures of the generation tests, one request
// each, and print what they understood, one line per fact.
// Usage: node read_streams.mjs <clients folder> <origin>
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [clients, origin] = process.argv.slice(2);
const load = async (name, file) => import(pathToFileURL(join(clients, 'node_modules', name, file)).href);
const { default: OpenAI } = await load('openai', 'index.mjs');
const { default: Anthropic } = await load('@anthropic-ai/sdk', 'index.mjs');
const { GoogleGenAI } = await load('@google/genai', 'dist/node/index.mjs');
const out = [];
const messages = [{ role: 'user', content: 'hi' }];

const openai = new OpenAI({ apiKey: 'k', baseURL: `${origin}/v1`, maxRetries: 0 });
const chat = openai.chat.completions.stream({ model: 'm1', messages });
const done = await chat.finalChatCompletion();
const message = done.choices[0].message;
out.push(`chat text:${message.content}`);
for (const call of message.tool_calls ?? []) out.push(`chat tool:${call.id}:${call.function.name}:${call.function.arguments}`);
const models = await openai.models.list();
out.push(`models:${models.data.map((m) => m.id).join(',')}`);

let text = '';
for await (const event of await openai.responses.create({ model: 'm1', input: 'hi', stream: true }))
  if (event.type === 'response.completed') text = event.response.output_text ?? event.response.output[0].content[0].text;
out.push(`responses text:${text}`);

const anthropic = new Anthropic({ apiKey: 'k', baseURL: origin, maxRetries: 0 });
const claude = await anthropic.messages.stream({ model: 'm1', max_tokens: 100, messages }).finalMessage();
for (const block of claude.content)
  out.push(block.type === 'tool_use' ? `claude tool:${block.name}:${JSON.stringify(block.input)}` : `claude ${block.type}:${block.thinking ?? block.text}`);

const gemini = new GoogleGenAI({ apiKey: 'k', httpOptions: { baseUrl: origin } });
for await (const chunk of await gemini.models.generateContentStream({ model: 'm1', contents: 'hi' })) {
  if (chunk.text) out.push(`gemini text:${chunk.text}`);
  for (const call of chunk.functionCalls ?? []) out.push(`gemini tool:${call.name}:${JSON.stringify(call.args)}`);
}
console.log(out.join('\n'));
