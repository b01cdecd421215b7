// Builds the front end into dist/ (the CMake build passes its own --outDir).
import { readFileSync, readdirSync } from "node:fs";
import { extname, join } from "node:path";
import type { Rollup } from "vite";
import { defineConfig } from "vitest/config";
import { startupScreenMarkup } from "./src/startup/screen";

const STARTUP_PLACEHOLDER = "<!-- tellan-startup-screen -->";
const NOTO_SANS_SC_CSS = "@fontsource-variable/noto-sans-sc/wght.css";

// Each font family's licence is served beside its files.
const FONT_LICENCES: Record<string, string> = {
  "fonts/OFL-Inter.txt": "node_modules/@fontsource/inter/LICENSE",
  "fonts/OFL-NotoSansSC.txt": "node_modules/@fontsource-variable/noto-sans-sc/LICENSE",
  "fonts/OFL-RobotoMono.txt": "node_modules/@fontsource/roboto-mono/LICENSE",
};

// The globe engine's static files (workers, WebAssembly, textures, widget styles), served
// under /cesium/ beside the 3D preview chunk that loads them.
const CESIUM_BUILD = "node_modules/cesium/Build/Cesium";
const CESIUM_FOLDERS = ["Workers", "ThirdParty", "Assets", "Widgets"];
const CESIUM_MODULE = /[\\/]node_modules[\\/](cesium|@cesium)[\\/]/;
const PREVIEW_CHUNK = "tiles3d-preview";

function filesUnder(root: string, prefix: string): string[] {
  return readdirSync(join(root, prefix), { withFileTypes: true }).flatMap((entry) => {
    const relative = `${prefix}/${entry.name}`;
    return entry.isDirectory() ? filesUnder(root, relative) : entry.isFile() ? [relative] : [];
  });
}

const CONTENT_TYPES: Record<string, string> = {
  ".js": "text/javascript",
  ".json": "application/json",
  ".wasm": "application/wasm",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".xml": "text/xml",
};

// The chunks the entry document loads before anything is asked for: the entries and what
// they import statically.
function eagerChunks(bundle: Rollup.OutputBundle): Rollup.OutputChunk[] {
  const chunks = Object.values(bundle).filter((item): item is Rollup.OutputChunk => item.type === "chunk");
  const byName = new Map(chunks.map((chunk) => [chunk.fileName, chunk]));
  const eager = new Set<Rollup.OutputChunk>();
  const visit = (chunk: Rollup.OutputChunk | undefined) => {
    if (!chunk || eager.has(chunk)) return;
    eager.add(chunk);
    for (const name of chunk.imports) visit(byName.get(name));
  };
  for (const chunk of chunks) if (chunk.isEntry) visit(chunk);
  return [...eager];
}

export default defineConfig({
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // Fonts and images stay files: the page's policy admits fonts from its own origin only.
    assetsInlineLimit: 0,
    emptyOutDir: true,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith(".woff2"))
            ? "fonts/[name]-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  plugins: [
    {
      name: "tellan-cesium",
      configureServer(server) {
        server.middlewares.use("/cesium", (request, response, next) => {
          const path = decodeURIComponent((request.url ?? "/").split("?")[0]);
          if (path.includes("..")) return next();
          try {
            const body = readFileSync(join(CESIUM_BUILD, path));
            response.setHeader("Content-Type", CONTENT_TYPES[extname(path)] ?? "application/octet-stream");
            response.end(body);
          } catch {
            next();
          }
        });
      },
      generateBundle(_options, bundle) {
        for (const chunk of eagerChunks(bundle)) {
          const engine = Object.keys(chunk.modules).find((id) => CESIUM_MODULE.test(id));
          if (engine) this.error(`the main bundle must not hold the globe engine: ${chunk.fileName} has ${engine}`);
        }
        const preview = Object.values(bundle).find(
          (item): item is Rollup.OutputChunk => item.type === "chunk" && item.name === PREVIEW_CHUNK,
        );
        if (!preview || !Object.keys(preview.modules).some((id) => CESIUM_MODULE.test(id)))
          this.error(`the ${PREVIEW_CHUNK} chunk does not hold the globe engine`);
        for (const folder of CESIUM_FOLDERS)
          for (const file of filesUnder(CESIUM_BUILD, folder))
            this.emitFile({ type: "asset", fileName: `cesium/${file}`, source: readFileSync(join(CESIUM_BUILD, file)) });
      },
    },
    {
      name: "tellan-startup-screen",
      transformIndexHtml(html) {
        if (!html.includes(STARTUP_PLACEHOLDER)) throw new Error("index.html lacks the start-up screen placeholder");
        return html.replace(STARTUP_PLACEHOLDER, startupScreenMarkup("zh-CN"));
      },
    },
    {
      name: "tellan-fonts",
      // The Chinese face goes by the application's own family name.
      transform(code, id) {
        if (!id.replace(/\\/g, "/").endsWith(NOTO_SANS_SC_CSS)) return null;
        return code.replaceAll("'Noto Sans SC Variable'", "'Tellan Noto Sans SC'");
      },
      generateBundle() {
        for (const [fileName, licence] of Object.entries(FONT_LICENCES))
          this.emitFile({ type: "asset", fileName, source: readFileSync(licence) });
      },
    },
  ],
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // Mounting the application loads the map library: slow on a loaded two-core machine.
    testTimeout: 30_000,
  },
});
