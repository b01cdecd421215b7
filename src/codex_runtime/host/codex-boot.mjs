// Codex readied for a run: the policy endpoint, hooks, config and instructions file written,
// Codex started (or its MCP servers reloaded), and the hooks' trust reviewed; what a run's
// threads are opened with (approval policy, skill folders).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { codexFolder, prepareCodexHome, writeFileUnlessSame } from "./codex-home.mjs";
import { codexConfig, writeModelCatalog } from "./codex-start.mjs";
import { projectDoc, workspaceProjectDoc } from "./codex-instructions.mjs";
import { POLICY_ENDPOINT_FILE, canonicalPath, preparePluginHooks, reviewPluginHookTrust } from "./codex-plugin-hooks.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

export const RUNTIME_VERSION = "0.159.2";

export function codexApprovalPolicy(permission, background) {
  if (permission !== "fullAccess") return "on-request";
  if (background) return "never";
  return {
    granular: {
      sandbox_approval: false,
      rules: false,
      skill_approval: false,
      request_permissions: false,
      mcp_elicitations: true,
    },
  };
}

// The run's skill roots: the absolute folders among `skillDirectories` (none for an isolated
// worker). Codex lists their skills beside its own, and commands may read them.
export function skillRoots(params, capabilities = {}) {
  if (capabilities.isolatedWorker === true || !Array.isArray(params?.skillDirectories)) return [];
  return params.skillDirectories.filter((folder) => typeof folder === "string" && path.isAbsolute(folder));
}

// What commands may read besides the workspace and the runtime: the skill roots and the
// folders the skills point at for scripts and resources.
export function skillReadFolders(params, capabilities = {}) {
  if (capabilities.isolatedWorker === true) return [];
  const resources = Array.isArray(params?.skillResourceFolders) ? params.skillResourceFolders : [];
  return [...skillRoots(params, capabilities), ...resources.filter((folder) => typeof folder === "string" && path.isAbsolute(folder))];
}

// `boot(params, capabilities)`; `listeningPort()` is the bridge's port. The Codex process's own
// calls (codex-rpc) start and initialise it and give its token file; `armHooks` hands the hook
// servers the hooks of its config.
export function createBoot({ home, codex, rpc, startCodex, initialize, codexInitialized, bridgeTokenFile, armHooks, send, listeningPort }) {
  // The config text and hooks the running Codex was last given and trusts.
  let lastReviewed = null;

  return async function boot(params, capabilities) {
    const port = listeningPort();
    const endpointFile = path.join(home, POLICY_ENDPOINT_FILE);
    writeFileUnlessSame(endpointFile, JSON.stringify({ url: `http://127.0.0.1:${port}/runtime-policy` }));
    // The policy hook, and the module it imports, beside the home's files.
    const ownFolder = path.dirname(fileURLToPath(import.meta.url));
    if (canonicalPath(ownFolder) !== canonicalPath(home)) {
      for (const name of ["runtime-policy-hook.mjs", "codex-home.mjs"]) fs.copyFileSync(path.join(ownFolder, name), path.join(home, name));
    }
    const prepared = preparePluginHooks(home, capabilities.isolatedWorker ? [] : params.pluginHooks, endpointFile);
    const catalogPath = writeModelCatalog(home, capabilities);
    const configText = codexConfig({
      tokenFile: bridgeTokenFile(),
      capabilities,
      catalogPath,
      port,
      mcpServers: params.mcpServers,
      permission: params.permission,
      home,
      codexDir: codexFolder(codex),
      skillFolders: skillReadFolders(params, capabilities),
      hookServers: Object.keys(prepared.proxies),
    });
    // The running Codex already holds this config and trusts these hooks: config.toml, with the
    // trust Codex wrote into it, stays as it is, and there is nothing to reload or review.
    const reviewed = codexInitialized() && lastReviewed?.config === configText && lastReviewed.sha256 === prepared.sha256;
    if (reviewed) prepared.listed = lastReviewed.listed;
    armHooks(prepared);
    if (!reviewed) prepareCodexHome(home, configText);
    projectDoc(home, capabilities.isolatedWorker ? "" : workspaceProjectDoc(params.workspace));
    const review = async () => {
      lastReviewed = null;
      await reviewPluginHookTrust(rpc, prepared, params.workspace);
      lastReviewed = { config: configText, sha256: prepared.sha256, listed: prepared.listed };
    };
    if (codexInitialized()) {
      if (reviewed) return;
      await rpc("config/mcpServer/reload", {});
      await review();
      return;
    }
    send({ type: HOST_LINE.stage, stage: "starting", message: "正在连接 Codex 引擎…" });
    // A Codex that starts has reviewed nothing yet.
    lastReviewed = null;
    const early = await startCodex(params);
    await initialize();
    // The preload's Codex started on a config without the run's connectors and hook servers.
    if (early && early.configFor(port) !== configText) await rpc("config/mcpServer/reload", {});
    await review();
  };
}
