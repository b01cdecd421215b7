// Builds the front end into dist/ (the CMake build passes its own --outDir).
import { defineConfig } from "vitest/config";
import { startupScreenMarkup } from "./src/startup/screen";

const STARTUP_PLACEHOLDER = "<!-- tellan-startup-screen -->";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // Fonts and images stay files: the page's policy admits fonts from its own origin only.
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  plugins: [
    {
      name: "tellan-startup-screen",
      transformIndexHtml(html) {
        if (!html.includes(STARTUP_PLACEHOLDER)) throw new Error("index.html lacks the start-up screen placeholder");
        return html.replace(STARTUP_PLACEHOLDER, startupScreenMarkup("zh-CN"));
      },
    },
  ],
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
