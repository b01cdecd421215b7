// Validates an OpenAPI document file: against the OpenAPI schema, with every
// reference resolved. With a second file, a list of {"schema": name, "body":
// value}, also checks each body against the named component schema, where an
// object that lists properties admits no other members.
// Prints "valid" and exits 0, or prints the failures and exits 1.
import { readFileSync } from "node:fs";
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv from "ajv";

const read = (path) => JSON.parse(readFileSync(path, "utf8"));

function closeObjects(schema) {
  if (Array.isArray(schema)) return schema.forEach(closeObjects);
  if (schema === null || typeof schema !== "object") return;
  if (schema.properties && schema.additionalProperties === undefined) schema.additionalProperties = false;
  Object.values(schema).forEach(closeObjects);
}

const failures = [];
try {
  await SwaggerParser.validate(read(process.argv[2]));
} catch (err) {
  failures.push(err.message);
}
if (failures.length === 0 && process.argv[3]) {
  const api = await SwaggerParser.dereference(read(process.argv[2]));
  const ajv = new Ajv({ strict: false, validateFormats: false, allErrors: true });
  for (const { schema, body } of read(process.argv[3])) {
    const s = structuredClone(api.components.schemas[schema]);
    if (!s) {
      failures.push(`${schema}: no such schema`);
      continue;
    }
    closeObjects(s);
    const check = ajv.compile(s);
    if (!check(body)) failures.push(`${schema}: ${ajv.errorsText(check.errors)} in ${JSON.stringify(body)}`);
  }
}
console.log(failures.length === 0 ? "valid" : failures.join("\n"));
process.exit(failures.length === 0 ? 0 : 1);
