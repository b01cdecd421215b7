// Compiles every parameter schema of the given tool texts (the catalogue's form) with Ajv in
// strict mode. Prints each failure and exits 1 when there is one.
// Usage: node check_schemas.mjs <tools.json>...
import { readFileSync } from "node:fs";
import Ajv from "ajv";

let failures = 0;
for (const file of process.argv.slice(2)) {
  const tools = JSON.parse(readFileSync(file, "utf8"));
  for (const tool of tools) {
    const ajv = new Ajv({ strict: true, allErrors: true });
    try {
      ajv.compile(tool.function.parameters);
    } catch (error) {
      failures += 1;
      console.error(`${file}: ${tool.function.name}: ${error.message}`);
    }
  }
  console.log(`${file}: ${tools.length} schemas`);
}
process.exit(failures ? 1 : 0);
