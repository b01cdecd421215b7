// Codex readied for a run: the policy endpoint, hooks, config and instructions file written,
// Codex started (or its MCP servers reloaded), and the hooks' trust reviewed; what a run's
// threads are opened with (approval policy, skill folders).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { codexFolder, prepareCodexHome, writeBridgeTokenFile, writeFileUnlessSame } from "./codex-home.mjs";
import { codexConfig, writeModelCatalog } from "./codex-start.mjs";
import { codedError } from "./codex-messages.mjs";
import { projectDoc, workspaceProjectDoc } from "./codex-instructions.mjs";
import { POLICY_ENDPOINT_FILE, canonicalPath, createPluginMcpHookGate, createPolicyHookGate, preparePluginHooks, reviewPluginHookTrust } from "./codex-plugin-hooks.mjs";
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

// `boot(params, capabilities)`; `listeningPort()` is the bridge's port.
export function createBoot({ host, home, codex, secret, rpc, notify, startCodex, send, listeningPort }) {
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
    // A Codex about to start takes a token file of its own; the running one keeps its file.
    if (!host.initialized && !host.child) {
      if (host.started) host.tokenFile = host.started.tokenFile;
      else {
        if (host.tokenFile) fs.rmSync(host.tokenFile, { force: true });
        host.tokenFile = writeBridgeTokenFile(home, secret);
      }
    }
    const configText = codexConfig({
      tokenFile: host.tokenFile,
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
    const reviewed = host.initialized && host.reviewed?.config === configText && host.reviewed.sha256 === prepared.sha256;
    if (reviewed) prepared.listed = host.reviewed.listed;
    host.preparedHooks = prepared;
    host.hookGate = createPluginMcpHookGate(prepared);
    host.policyGate = createPolicyHookGate(prepared, prepared.policyCommand);
    if (!reviewed) prepareCodexHome(home, configText);
    projectDoc(home, capabilities.isolatedWorker ? "" : workspaceProjectDoc(params.workspace));
    const review = async () => {
      host.reviewed = null;
      await reviewPluginHookTrust(rpc, prepared, params.workspace);
      host.reviewed = { config: configText, sha256: prepared.sha256, listed: prepared.listed };
    };
    if (host.initialized) {
      if (reviewed) return;
      await rpc("config/mcpServer/reload", {});
      await review();
      return;
    }
    send({ type: HOST_LINE.stage, stage: "starting", message: "正在连接 Codex 引擎…" });
    const early = host.started;
    await startCodex(params);
    const init = await rpc("initialize", {
      clientInfo: { name: "tellan_agent_desktop", title: "Tellan Agent", version: "0.2.0" },
      capabilities: { experimentalApi: true },
    });
    if (typeof init?.userAgent !== "string" || !init.userAgent.includes(`/${RUNTIME_VERSION} `)) {
      throw codedError("CODEX_VERSION", `此版本需要配套的 Codex ${RUNTIME_VERSION} 引擎。`);
    }
    notify("initialized");
    host.initialized = true;
    // The preload's Codex started on a config without the run's connectors and hook servers.
    if (early && early.configFor(port) !== configText) await rpc("config/mcpServer/reload", {});
    await review();
  };
}
