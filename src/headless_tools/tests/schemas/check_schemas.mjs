// Compiles every parameter schema of the given tool texts (the catalogue's form) with Ajv in
// strict mode, and checks it uses only keywords the agent runtime host's policy enforces (its
// own `unsupportedKeywords`). Prints each failure and exits 1 when there is one.
// Usage: node check_schemas.mjs <runtime-policy.mjs> <tools.json>...
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import Ajv from "ajv";

const [policyFile, ...files] = process.argv.slice(2);
const { unsupportedKeywords } = await import(pathToFileURL(resolve(policyFile)).href);

let failures = 0;
for (const file of files) {
  const tools = JSON.parse(readFileSync(file, "utf8"));
  for (const tool of tools) {
    const ajv = new Ajv({ strict: true, allErrors: true });
    try {
      ajv.compile(tool.function.parameters);
    } catch (error) {
      failures += 1;
      console.error(`${file}: ${tool.function.name}: ${error.message}`);
    }
    const unsupported = unsupportedKeywords(tool.function.parameters);
    if (unsupported.length) {
      failures += 1;
      console.error(`${file}: ${tool.function.name}: keywords the host policy does not enforce: ${unsupported.join(", ")}`);
    }
  }
  console.log(`${file}: ${tools.length} schemas`);
}
process.exit(failures ? 1 : 0);
