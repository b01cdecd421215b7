// Codex's dynamic tools: the tools declared to it, and its calls of them, each through the
// execution policy to the program, with the background work a result hands off waited for.
import fs from "node:fs";

import { RUNTIME_TOOLS } from "./runtime-policy.mjs";
import { BACKGROUND_WORK, TELLAN_POLICY, TOOL_RECORDS } from "./runtime-policy-tellan.mjs";
import { CONTEXT_TOOL, SEARCH_TOOL } from "./model-input-context.mjs";
import { codedError } from "./codex-messages.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

const TOOL_DEADLINE_MS = 180_000;
const REQUEST_DEADLINE_MS = 600_000;

// The tools that are the user's to do: a question, and the desktop's own steps they complete in
// a form of the window. Their requests say so (`userStep`, and `desktopStep` for a step), so that a page reloaded meanwhile
// offers them again. Their records say so: the question is the interactive tool, the steps are
// the desktop's.
export const USER_STEP_TOOLS = new Set(TOOL_RECORDS.filter((r) => r.policy === "interactive" || r.kind === "desktop").map((r) => r.name));
// The question waits as long as the user takes. A desktop step has the tools' deadline, which
// does not run while the page shows its card ("userInputState"): a step no page shows times out.
export const DESKTOP_STEP_TOOLS = new Set(TOOL_RECORDS.filter((r) => r.kind === "desktop").map((r) => r.name));

const WAIT_STATES = new Set(["queued", "downloading", "processing", "verifying", "completed", "partial", "failed", "cancelled", "paused"]);
// The tools whose results hand off background work the program's wait follows, each with the
// kind of work its record names.
const WAIT_TOOLS = new Map(TOOL_RECORDS.filter((r) => r.delivery === "background").map((r) => [r.name, r.work]));
// A call of a native connector's tool through `mcp_call` is a call of that tool.
const nativeToolOf = (tool, args) => (tool === "mcp_call" && TELLAN_POLICY.nativeConnectors.includes(args?.connectorId) ? args?.toolName : tool);

// Whether the call is the user's to do, and whether it is a desktop step.
export const isUserStep = (tool, args) => USER_STEP_TOOLS.has(nativeToolOf(tool, args));
export const isDesktopStep = (tool, args) => DESKTOP_STEP_TOOLS.has(nativeToolOf(tool, args));

export const BACKGROUND_WAIT_DETACHED = { error: "BACKGROUND_WAIT_DETACHED", state: "unknown", verified: false };

// The background work a native tool result hands off to the program's wait, or null.
export function backgroundWaitTarget(tool, args, result) {
  const named = nativeToolOf(tool, args);
  const viaMcp = named !== tool;
  const kind = WAIT_TOOLS.get(named);
  const native = viaMcp ? result?.result : result;
  if (!kind || !native || typeof native !== "object" || Array.isArray(native)) return null;
  const { idOf, stateKey } = BACKGROUND_WORK[kind];
  const id = idOf(native);
  if (typeof id !== "string" || id === "" || native.error !== undefined || native.requiresUserReview) return null;
  if (!WAIT_STATES.has(native[stateKey])) return null;
  return { kind, resourceId: id, stateKey, viaMcp };
}

// The tool result with the wait's outcome: its state (unless unknown) and the whole outcome.
export function withBackgroundResult(result, target, outcome) {
  const merge = (native) => ({
    ...native,
    ...(outcome?.state !== undefined && outcome.state !== "unknown" ? { [target.stateKey]: outcome.state } : {}),
    backgroundResult: outcome,
  });
  return target.viaMcp ? { ...result, result: merge(result.result) } : merge(result);
}

// The declared tools as Codex holds them: each under a bare object schema. Codex reads every
// dynamic tool's schema again on each call (a turn of many calls cost it several times a bare
// client's time); the policy checks each call against the declaration, and each model request
// gets the declarations back.
export const CODEX_TOOL_SCHEMA = Object.freeze({ type: "object" });

export function codexDynamicTools(declared) {
  return declared.map((tool) => ({ type: "function", name: tool.function.name, description: tool.function.description, inputSchema: CODEX_TOOL_SCHEMA }));
}

// A model request whose declared function tools carry their declared description and schema.
export function withDeclaredTools(request, declared) {
  if (!Array.isArray(request?.tools)) return request;
  const tools = request.tools.map((tool) => {
    const fn = tool?.type === "function" ? declared.get(tool.name) : undefined;
    return fn ? { ...tool, description: fn.description, parameters: fn.parameters } : tool;
  });
  return { ...request, tools };
}

// The tools of a run: the catalogue, with the host's own tools unless it declares them already.
export function declaredTools(toolsFile, capabilities) {
  const catalogue = JSON.parse(fs.readFileSync(toolsFile, "utf8"));
  const named = new Set(catalogue.map((tool) => tool.function?.name));
  const declared = [...catalogue, ...(capabilities.isolatedWorker ? [] : RUNTIME_TOOLS.filter((tool) => !named.has(tool.function.name)))];
  // The projection's two tools, unless the catalogue has them or the run is an isolated worker.
  if (!capabilities.isolatedWorker) for (const tool of [SEARCH_TOOL, CONTEXT_TOOL]) if (!named.has(tool.function.name)) declared.push(tool);
  return declared;
}

// `getRun()` is the run the calls belong to; `refreshFacts` gives the policy the program's
// facts before each call.
export function createToolCalls({ getRun, policy, allowed, ask, send, callbacks, refreshFacts, toolDeadlineMs = TOOL_DEADLINE_MS }) {
  // Pending background waits by request id: a steer or an interrupt detaches them.
  const waits = new Set();

  async function serverRequest({ method, params }) {
    const run = getRun();
    if (!run || params?.threadId !== run.threadId) throw codedError("THREAD_NOT_IN_RUN", "THREAD_NOT_IN_RUN", { rpcCode: -32000 });
    if (method === "item/tool/call") {
      if (!allowed.has(params.tool)) return { success: false, contentItems: [{ type: "inputText", text: "TOOL_NOT_ALLOWED" }] };
      await refreshFacts();
      const result = await policy.execute(params.tool, params.arguments ?? {}, params.callId, async (args, operationId, stepTool) => {
        // A workflow step runs its own bound tool under the call id and that tool's name.
        const tool = stepTool ?? params.tool;
        const catalog = run.modelInput?.catalog;
        if (catalog && tool === SEARCH_TOOL.function.name) return catalog.search(args);
        if (catalog && tool === CONTEXT_TOOL.function.name) return catalog.context(args);
        catalog?.observe(tool);
        const userStep = isUserStep(tool, args);
        const desktopStep = isDesktopStep(tool, args);
        const answer = await ask(
          HOST_LINE.tool,
          {
            tool,
            arguments: args,
            callId: tool === params.tool ? params.callId : `${params.callId}:${tool}`,
            operationId,
            taskRevision: null,
            policyManaged: true,
            threadId: params.threadId,
            ...(userStep ? { userStep: true } : {}),
            ...(desktopStep ? { desktopStep: true } : {}),
          },
          userStep && !desktopStep ? 0 : toolDeadlineMs,
        );
        const native = answer?.result ?? answer;
        return run.capabilities.runtimePolicyNative === true ? waitInBackground(tool, args, native) : native;
      });
      if (result?.executionBlocker) run.modelInput?.catalog.enable("runtime_task_report");
      const failed = result && typeof result === "object" && typeof result.error === "string";
      return { success: !failed, contentItems: [{ type: "inputText", text: JSON.stringify(result ?? null) }] };
    }
    return ask(HOST_LINE.request, { method, params }, method === "item/tool/requestUserInput" ? 0 : REQUEST_DEADLINE_MS);
  }

  // A native result that started or reports background work waits for its outcome, without
  // a deadline, unless a steer or an interrupt detaches it.
  async function waitInBackground(tool, args, result) {
    const target = backgroundWaitTarget(tool, args, result);
    if (!target) return result;
    send({ type: HOST_LINE.stage, stage: "backgroundWaiting", message: "正在等待本机下载与成果核验…" });
    let waitId = null;
    const outcome = await ask(HOST_LINE.backgroundWait, { kind: target.kind, resourceId: target.resourceId, conversationId: getRun()?.params.conversationId }, 0, {
      onRegister: (id) => {
        waitId = id;
        waits.add(id);
      },
      onClose: () => waits.delete(waitId),
    });
    return withBackgroundResult(result, target, outcome);
  }

  function detachWaits() {
    for (const id of [...waits]) {
      const entry = callbacks.get(id);
      waits.delete(id);
      if (!entry) continue;
      callbacks.delete(id);
      entry.deadline.close();
      entry.resolve({ ...BACKGROUND_WAIT_DETACHED });
      send({ type: HOST_LINE.backgroundWaitCancel, requestId: id });
    }
  }

  return { serverRequest, detachWaits };
}
