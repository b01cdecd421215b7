// Runs the front end's production build `rounds` times into a scratch folder and prints the
// median build time with its range, the largest peak memory, and the sizes the 3D preview adds.
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "../../frontend");
const [scratch, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const out = join(scratch, "frontend-3d-bench");

const sizeOf = (path) => {
  const stat = statSync(path);
  return stat.isDirectory() ? readdirSync(path).reduce((sum, name) => sum + sizeOf(join(path, name)), 0) : stat.size;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (bytes) => `${(bytes / 1_048_576).toFixed(2)} MiB`;

const times = [];
const peaks = [];
for (let round = 0; round < rounds; round++) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const started = process.hrtime.bigint();
  // GNU time reports the build's peak resident memory in KiB on the last line of its error output.
  const build = spawnSync("/usr/bin/time", ["-f", "%M", "npx", "--no-install", "vite", "build", "--outDir", out, "--emptyOutDir"], {
    cwd: frontend,
    encoding: "utf8",
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (build.status !== 0) throw new Error(`build failed:\n${build.stdout}\n${build.stderr}`);
  times.push(seconds);
  peaks.push(Number(build.stderr.trim().split("\n").at(-1)) * 1024);
}

const assets = join(out, "assets");
const named = (prefix) => readdirSync(assets).filter((name) => name.startsWith(prefix) && name.endsWith(".js"));
const measure = (names) =>
  names.reduce(
    (sum, name) => {
      const bytes = readFileSync(join(assets, name));
      return { raw: sum.raw + bytes.length, gzip: sum.gzip + gzipSync(bytes, { level: 9 }).length };
    },
    { raw: 0, gzip: 0 },
  );
const preview = measure(named("tiles3d-preview-"));
const main = measure(named("index-"));
const mainText = named("index-").map((name) => readFileSync(join(assets, name), "utf8")).join("");

console.log(`front-end build, ${rounds} rounds: median ${median(times).toFixed(1)} s (${Math.min(...times).toFixed(1)}-${Math.max(...times).toFixed(1)} s), peak memory ${mib(Math.max(...peaks))}`);
console.log(`3D chunk: ${mib(preview.raw)} (gzip ${mib(preview.gzip)}); main bundle: ${mib(main.raw)} (gzip ${mib(main.gzip)})`);
console.log(`engine files under /cesium/: ${mib(sizeOf(join(out, "cesium")))}; main bundle holds the engine: ${/Cesium3DTileset|CesiumWidget/.test(mainText)}`);
rmSync(out, { recursive: true, force: true });
