// The names of the lines the host and the program write to each other, read from their one
// declaration (host-lines.json beside this module), which the program's build reads too.
// Each line type there lists its members; a host line also says how the program serves it:
// "end" ends the run, "answered" gets a "response", "noted" changes the run's state without an
// answer, "stored" is kept with Codex's notifications, "forwarded" goes on to the page.
import fs from "node:fs";

const declared = JSON.parse(fs.readFileSync(new URL("./host-lines.json", import.meta.url), "utf8"));
const names = (side) => Object.freeze(Object.fromEntries(Object.keys(side).map((type) => [type, type])));

// What the host writes to the program.
export const HOST_LINE = names(declared.host);
// What the program writes to the host.
export const PROGRAM_LINE = names(declared.program);
