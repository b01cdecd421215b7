// Builds the front end into dist/ (the CMake build passes its own --outDir).
import { readFileSync } from "node:fs";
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
