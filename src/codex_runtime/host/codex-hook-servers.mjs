// The bridge's two hook endpoints: the execution policy's, which answers the policy hook for
// Codex's own tools, and the MCP proxy of plug-ins' MCP-tool hooks. They hold the hooks Codex was
// last readied with and the gates that grant the hooks' calls.
import { readBody } from "./codex-messages.mjs";
import { createPluginMcpHookGate, createPolicyHookGate, sha256Hex } from "./codex-plugin-hooks.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

const POLICY_EVENT_LIMIT = 1_048_576;
const HOOK_RPC_LIMIT = 65_536;
const CLAIM_RETRY_MS = 10;
const CLAIM_WINDOW_MS = 750;

function answerJson(res, status, value) {
  res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
  res.end(JSON.stringify(value));
}

// `getRun()` is the run the hooks' calls belong to.
export function createHookServers({ getRun, policy, ask, send, refreshFacts }) {
  let preparedHooks = null;
  let hookGate = null;
  let policyGate = null;

  // The hooks of the config Codex is readied with (preparePluginHooks), each gate fresh.
  function armHooks(prepared) {
    preparedHooks = prepared;
    hookGate = createPluginMcpHookGate(prepared);
    policyGate = createPolicyHookGate(prepared, prepared.policyCommand);
  }

  // Codex's notification of a hook's run opens its gate.
  function observeHooks(method, params) {
    hookGate?.observe(method, params);
    policyGate?.observe(method, params);
  }

  function clearHooks() {
    hookGate?.clear();
    policyGate?.clear();
  }

  // Codex's notification of the hook's run may trail the hook's call: it is waited for briefly.
  async function policyRunClaimed() {
    for (let waited = 0; ; waited += CLAIM_RETRY_MS) {
      if (policyGate?.claim()) return true;
      if (waited >= CLAIM_WINDOW_MS) return false;
      await new Promise((resolve) => setTimeout(resolve, CLAIM_RETRY_MS));
    }
  }

  // A built-in tool's lifecycle event from the policy hook: the policy allows or denies.
  async function servePolicyHook(req, res) {
    let body;
    try {
      body = await readBody(req, POLICY_EVENT_LIMIT);
    } catch {
      answerJson(res, 400, { error: { message: "Policy event too large" } });
      return;
    }
    const run = getRun();
    if (!run || run.fork) {
      res.writeHead(409).end();
      return;
    }
    try {
      const event = JSON.parse(body);
      await refreshFacts();
      if (event?.hook_event_name === "PreToolUse") {
        const refused = policy.builtinPre(event);
        if (refused) {
          answerJson(res, 200, {
            hookSpecificOutput: { hookEventName: "PreToolUse", permissionDecision: "deny", permissionDecisionReason: `${refused.error}: ${refused.message}` },
          });
          return;
        }
      } else if (event?.hook_event_name === "PostToolUse") {
        policy.builtinPost(event);
      }
      answerJson(res, 200, {});
    } catch (error) {
      answerJson(res, 400, { error: { message: String(error?.message ?? error) } });
    }
  }

  // The MCP server Codex reaches for a plug-in's MCP-tool hooks: no tools are listed, and a
  // call is carried to the program only for an active, reviewed hook event.
  async function serveHookProxy(req, res) {
    const alias = decodeURIComponent(req.url.slice("/plugin-hooks/".length));
    const table = preparedHooks?.proxies?.[alias];
    if (req.method !== "POST" || !table) {
      res.writeHead(404).end();
      return;
    }
    let message;
    try {
      message = JSON.parse(await readBody(req, HOOK_RPC_LIMIT));
    } catch (error) {
      answerJson(res, 400, { error: { message: error?.code === "BRIDGE_BODY" ? "MCP request too large" : "invalid request" } });
      return;
    }
    if (message?.id === undefined || message?.id === null) {
      res.writeHead(202).end();
      return;
    }
    const reply = (result) => answerJson(res, 200, { jsonrpc: "2.0", id: message.id, result });
    if (message.method === "initialize") {
      reply({ protocolVersion: message.params?.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "tellan-plugin-hook", version: "0.2.0" } });
    } else if (message.method === "tools/list") {
      reply({ tools: [] });
    } else if (message.method === "ping") {
      reply({});
    } else if (message.method === "tools/call") {
      reply(await hookToolCall(alias, table, message.params ?? {}, res));
    } else {
      answerJson(res, 200, { jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } });
    }
  }

  async function hookToolCall(alias, table, params, res) {
    const refused = (text) => ({ isError: true, content: [{ type: "text", text }] });
    const target = Object.hasOwn(table, params.name) ? table[params.name] : null;
    const threadId = params._meta?.threadId;
    const run = getRun();
    let entry = null;
    // Codex's notification may trail its call: wait briefly while the same run lasts.
    for (let waited = 0; target && run && getRun() === run && !run.fork; waited += CLAIM_RETRY_MS) {
      entry = hookGate?.claim(alias, params.name, threadId) ?? null;
      if (entry || waited >= CLAIM_WINDOW_MS) break;
      await new Promise((resolve) => setTimeout(resolve, CLAIM_RETRY_MS));
    }
    if (!entry) return refused("PLUGIN_HOOK_NOT_ACTIVE: This tool is reserved for a reviewed lifecycle event.");
    const timeout = Math.min(Number.isInteger(entry.hook.timeoutSec) ? entry.hook.timeoutSec : 600, 900) * 1000 + 1000;
    let requestId = null;
    let answered = false;
    const dropped = () => {
      if (!answered && requestId) send({ type: HOST_LINE.pluginHookMcpCancel, requestId });
    };
    res.on("close", dropped);
    try {
      return await ask(
        HOST_LINE.pluginHookMcp,
        {
          target,
          arguments: params.arguments ?? {},
          callId: sha256Hex(entry.invocationId),
          hookRunId: entry.runId,
          threadId,
          conversationId: run.params.conversationId,
        },
        timeout,
        { onRegister: (id) => (requestId = id) },
      );
    } catch (error) {
      dropped();
      return refused(String(error?.message ?? error));
    } finally {
      answered = true;
      res.off("close", dropped);
    }
  }

  return { armHooks, observeHooks, clearHooks, endpoints: { policyRunClaimed, servePolicyHook, serveHookProxy } };
}
