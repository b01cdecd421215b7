// Validates each GLB file named on the command line, its external resources read beside it;
// prints "<file> <errors>" per file and exits 1 when any has an error.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import validator from "gltf-validator";

let failed = false;
for (const file of process.argv.slice(2)) {
  const report = await validator.validateBytes(new Uint8Array(readFileSync(file)), {
    // References resolve beside the file, as they do inside a bundle.
    externalResourceFunction: (uri) =>
      Promise.resolve(new Uint8Array(readFileSync(join(dirname(file), decodeURIComponent(uri))))),
  });
  const errors = report.issues.numErrors;
  console.log(`${file} ${errors}`);
  if (errors > 0) {
    failed = true;
    console.log(JSON.stringify(report.issues.messages.filter((m) => m.severity === 0)));
  }
}
process.exit(failed ? 1 : 0);
