// The lines' declaration (host-lines.json) as the tests hold what is written to it.
import fs from "node:fs";

const declared = JSON.parse(fs.readFileSync(new URL("../host-lines.json", import.meta.url), "utf8"));

// What of a line written by `side` ("host" or "program") the declaration lacks: its type, or
// "type.member" for a member its type does not declare (one left undefined is not written);
// null for a declared line.
export function undeclaredPart(side, line) {
  const entry = Object.hasOwn(declared[side], line?.type) ? declared[side][line.type] : null;
  if (!entry) return String(line?.type);
  const extra = Object.keys(line).find((key) => key !== "type" && line[key] !== undefined && !entry.members.includes(key));
  return extra === undefined ? null : `${line.type}.${extra}`;
}
