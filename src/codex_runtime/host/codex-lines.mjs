// The names of the lines the host and the program write to each other, read from their one
// declaration (host-lines.json beside this module), which the program is checked against too.
import fs from "node:fs";

const declared = JSON.parse(fs.readFileSync(new URL("./host-lines.json", import.meta.url), "utf8"));
const names = (side) => Object.freeze(Object.fromEntries(Object.keys(side).map((type) => [type, type])));

// What the host writes to the program.
export const HOST_LINE = names(declared.host);
// What the program writes to the host.
export const PROGRAM_LINE = names(declared.program);
