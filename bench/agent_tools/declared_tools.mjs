// Prints the dynamic tools the agent host declares at its thread start, from the host files
// written into the folder given: the catalogue, then the runtime's own tools and the
// projection's two, each under the schema the host hands Codex.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const folder = process.argv[2];
const load = (name) => import(pathToFileURL(path.join(folder, name)).href);
const { codexDynamicTools } = await load("codex-host.mjs");
const { RUNTIME_TOOLS } = await load("runtime-policy.mjs");
const { SEARCH_TOOL, CONTEXT_TOOL } = await load("model-input-context.mjs");
const catalogue = JSON.parse(fs.readFileSync(path.join(folder, "codex-tools.json"), "utf8"));
const named = new Set(catalogue.map((tool) => tool.function?.name));
const declared = [...catalogue, ...[...RUNTIME_TOOLS, SEARCH_TOOL, CONTEXT_TOOL].filter((tool) => !named.has(tool.function.name))];
process.stdout.write(JSON.stringify(codexDynamicTools(declared)));
