// The Responses event stream the bridge writes to Codex: events batched per pass of the event
// loop, a settled generation as its events, the provider's own events passed on, and the
// codes and texts of a generation that did not settle.
import { codedError } from "./codex-messages.mjs";

const MODEL_DEADLINE_MS = 180_000;
// A personal channel's generation ends at the program's own limit (the provider worker's
// 180 s), which stores the time-out and names the channel: the host waits past it.
const PERSONAL_MODEL_GRACE_MS = 30_000;
const KEEP_ALIVE_MS = 1000;

// The events written in one pass of the event loop (the deltas of one read from the program)
// leave as one chunk in one socket write, with the response's end when eventEnd() ends it in
// that pass; the pass's end sends them, so a lone event waits for nothing.
const PASS_TEXT = Symbol("passText");
function writePass(res) {
  const text = res[PASS_TEXT];
  res[PASS_TEXT] = "";
  if (text && !res.writableEnded && !res.destroyed) res.write(text);
}
export function eventWrite(res, text) {
  if (typeof res[PASS_TEXT] === "string") {
    res[PASS_TEXT] += text;
    return;
  }
  res[PASS_TEXT] = text;
  const socket = res.socket;
  socket?.cork();
  process.nextTick(() => {
    writePass(res);
    res[PASS_TEXT] = undefined;
    socket?.uncork();
  });
}
// Ends a response its events were written to: what the pass holds goes first.
export function eventEnd(res) {
  writePass(res);
  res.end();
}

export function sseWrite(res, type, fields = {}) {
  if (res.destroyed || res.writableEnded) return;
  eventWrite(res, `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`);
}

// The writer of one response's delta events of `type`: the text before the delta is made once,
// and each event is the bytes sseWrite would give with `delta` last.
function deltaWriter(res, type, fields) {
  const head = `event: ${type}\ndata: ${JSON.stringify({ type, ...fields, delta: "" }).slice(0, -3)}`;
  return (text) => {
    if (!res.destroyed && !res.writableEnded) eventWrite(res, `${head}${JSON.stringify(text)}}\n\n`);
  };
}

const REJECTION_MESSAGES = {
  authentication: "模型渠道认证失败，需要检查服务端密钥配置。",
  balance: "模型渠道余额不足，需要补充渠道额度。",
  rate_limit: "模型渠道请求过于频繁，请稍后重试。",
  context_limit: "请求超出模型上下文限制，需要整理上下文后再发送。",
  image_unsupported: "当前模型渠道不支持本次图片输入，请使用支持图片的模型。",
  tools_invalid: "模型渠道不接受当前工具定义，需要检查工具协议兼容性。",
  messages_invalid: "模型渠道不接受当前消息结构，需要检查消息协议兼容性。",
  parameters_invalid: "模型渠道不接受本次请求参数，需要检查协议兼容性。",
  permission: "模型渠道没有使用此模型的权限。",
};
const PROTOCOL_MESSAGES = {
  CODEX_TOOL_NOT_IN_REQUEST: "模型调用了本轮未提供的工具。",
  CODEX_TOOL_CALL_ID_INVALID: "模型返回的工具调用缺少有效编号。",
  CODEX_TOOL_ARGUMENTS_TYPE_INVALID: "模型返回的工具参数类型无效。",
  CODEX_TOOL_ARGUMENTS_JSON_INVALID: "模型返回的工具参数无法解析。",
  CODEX_CUSTOM_INPUT_INVALID: "模型返回的自定义工具输入格式无效。",
};
const CODE_MESSAGES = {
  UPSTREAM_REJECTED: "模型渠道拒绝了请求，具体原因暂不可用；任务状态已保留。",
  UPSTREAM_MALFORMED: "模型供应商返回的内容或用量不完整，本次请求待核对；已保留任务状态，未自动重试。",
  UPSTREAM_INVALID_TOOL: "模型返回的工具调用格式异常，未执行该操作。已确认的参数和任务仍可继续使用。",
  UPSTREAM_UNKNOWN: "模型请求结果暂未确认，请先检查状态；已保留任务状态，未自动重试。",
};

export function assertGenerationSettlement(generation) {
  if (generation?.state === "settled" && generation.result) return;
  if (generation?.state === "incomplete") {
    const code = generation.errorCode ?? "UPSTREAM_INCOMPLETE";
    throw codedError(
      code,
      code === "UPSTREAM_OUTPUT_LIMIT"
        ? "模型输出达到本次上限，回复未完成；已保存终态、已知用量和任务进展，可从当前步骤继续。"
        : "模型服务明确返回未完成；已保存原因、已知用量和任务进展，未执行不完整的工具调用。",
    );
  }
  const known = Object.hasOwn(CODE_MESSAGES, generation?.errorCode ?? "");
  const code = known ? generation.errorCode : "GATEWAY_GENERATION_INCOMPLETE";
  const diagnostic = generation?.upstreamDiagnostic ?? {};
  let message = null;
  if (code === "UPSTREAM_REJECTED") message = REJECTION_MESSAGES[diagnostic.reason] ?? null;
  if (code === "UPSTREAM_INVALID_TOOL" && PROTOCOL_MESSAGES[diagnostic.protocol?.code]) {
    message = `${PROTOCOL_MESSAGES[diagnostic.protocol.code]} 未执行该操作，任务状态已保留。`;
  }
  throw codedError(code, message ?? CODE_MESSAGES[code] ?? "模型请求未正常完成，请先检查状态；已保留任务状态。");
}

export function assertModelCompletion(result) {
  if (result.finishReason === "length") {
    throw codedError("MODEL_OUTPUT_LIMIT", "模型输出达到本次上限，未完成回复；本轮已停止。已确认的需求仍然保留，可继续处理。");
  }
  if (result.finishReason === "content_filter") {
    throw codedError("MODEL_CONTENT_FILTERED", "模型供应商未返回完整内容，本轮已停止。");
  }
  const calls = Array.isArray(result.toolCalls) ? result.toolCalls : [];
  if (!result.response && String(result.content ?? "").trim() === "" && calls.length === 0) {
    throw codedError(
      "MODEL_EMPTY_RESPONSE",
      "模型只返回了思考或空内容，没有最终回复或后续操作；本轮未完成。已确认的需求仍然保留，可继续处理。",
    );
  }
}

// A provider's token count is outside input: only a whole, non-negative count within the
// model's context passes on to Codex (a negative one, or one past any context, would make it
// compact or bill on nonsense).
const countWithin = (n, limit) => Number.isSafeInteger(n) && n >= 0 && n <= limit;

export function saneUsage(usage, contextWindow) {
  if (!usage || typeof usage !== "object") return null;
  const limit = Number.isSafeInteger(contextWindow) && contextWindow > 0 ? contextWindow : 4_000_000;
  const input = usage.input_tokens;
  const output = usage.output_tokens;
  if (!countWithin(input, limit) || !countWithin(output, limit)) return null;
  const cached = usage.input_tokens_details?.cached_tokens ?? 0;
  const reasoning = usage.output_tokens_details?.reasoning_tokens ?? 0;
  return {
    input_tokens: input,
    output_tokens: output,
    total_tokens: input + output,
    input_tokens_details: { cached_tokens: countWithin(cached, input) ? cached : 0 },
    output_tokens_details: { reasoning_tokens: countWithin(reasoning, output) ? reasoning : 0 },
  };
}

// The host's deadline of a model request and what its expiry says: a personal channel's is
// past the program's own limit and names the channel.
export function modelDeadline(capabilities) {
  if (capabilities?.billingScope !== "personal") return { ms: MODEL_DEADLINE_MS, message: "Tellan gateway timed out" };
  return { ms: MODEL_DEADLINE_MS + PERSONAL_MODEL_GRACE_MS, message: `Model channel ${JSON.stringify(String(capabilities.providerName ?? ""))} timed out` };
}


// Writes a settled generation as the Responses events Codex reads, then ends the stream.
export function sendGeneration(res, generation, id, { streamedText = "", streamedReasoning = "", indexes = {}, contextWindow } = {}) {
  assertGenerationSettlement(generation);
  const result = generation.result;
  assertModelCompletion(result);
  const calls = Array.isArray(result.toolCalls) ? result.toolCalls : [];
  const items = [];
  if (result.reasoning || result.providerState) {
    const item = {
      id: `reason_${id}`,
      type: "reasoning",
      summary: result.reasoning ? [{ type: "summary_text", text: result.reasoning }] : [],
    };
    if (result.providerState) item.encrypted_content = result.providerState;
    items.push({ item, streamed: streamedReasoning !== "", kind: "reasoning", text: result.reasoning });
  }
  if (result.content) {
    const item = {
      id: `msg_${id}`,
      type: "message",
      role: "assistant",
      status: "completed",
      phase: result.phase ?? (calls.length ? "commentary" : "final_answer"),
      content: [{ type: "output_text", text: result.content, annotations: [] }],
    };
    items.push({ item, streamed: streamedText !== "", kind: "message", text: result.content });
  }
  for (const call of calls) {
    // A free-form call carries its input beside `custom: true` (the provider worker's form) or
    // inside a `custom` object.
    const input = call.custom === true ? call.input : call.custom?.input;
    // Without its input the call would reach Codex as one that does nothing.
    if (call.custom && typeof input !== "string") throw codedError("CODEX_CUSTOM_INPUT_INVALID", "free-form tool call without input");
    const item = call.custom
      ? { id: `fc_${call.id}`, type: "custom_tool_call", status: "completed", call_id: call.id, name: call.function?.name, input }
      : {
          id: `fc_${call.id}`,
          type: "function_call",
          status: "completed",
          call_id: call.id,
          name: call.function?.name,
          arguments: call.function?.arguments ?? "{}",
        };
    if (call.namespace) item.namespace = call.namespace;
    items.push({ item, streamed: false, kind: "call" });
  }
  let next = Math.max(-1, ...Object.values(indexes)) + 1;
  const output = [];
  for (const entry of items) {
    const index = entry.streamed ? indexes[entry.kind] : next++;
    if (!entry.streamed) {
      sseWrite(res, "response.output_item.added", { output_index: index, item: { ...entry.item, status: "in_progress" } });
      if (entry.kind === "message") {
        sseWrite(res, "response.output_text.delta", { item_id: entry.item.id, output_index: index, content_index: 0, delta: entry.text });
      } else if (entry.kind === "reasoning" && entry.text) {
        sseWrite(res, "response.reasoning_summary_text.delta", { item_id: entry.item.id, output_index: index, summary_index: 0, delta: entry.text });
      }
    }
    sseWrite(res, "response.output_item.done", { output_index: index, item: entry.item });
    output.push(entry.item);
  }
  const usage = saneUsage(
    {
      input_tokens: generation.inputTokens,
      output_tokens: generation.outputTokens,
      input_tokens_details: { cached_tokens: result.usage?.cachedInputTokens ?? 0 },
      output_tokens_details: { reasoning_tokens: result.usage?.reasoningTokens ?? 0 },
    },
    contextWindow,
  );
  sseWrite(res, "response.completed", { response: { id, object: "response", status: "completed", output, usage } });
  eventEnd(res);
}

const QUOTA_CODES = new Set(["SPONSOR_QUOTA_EXCEEDED", "QUOTA_EXCEEDED"]);
const FINAL_CODES = new Set([
  "SPONSOR_INVALID", "SPONSOR_UNAVAILABLE", "SPONSOR_DISABLED", "SPONSOR_NOT_STARTED", "SPONSOR_ENDED",
  "SPONSOR_CHANGED", "SPONSOR_MODEL_MISSING", "SPONSOR_IMAGE_UNSUPPORTED", "MODEL_OUTPUT_LIMIT",
  "MODEL_EMPTY_RESPONSE", "MODEL_CONTENT_FILTERED", "UPSTREAM_OUTPUT_LIMIT", "UPSTREAM_INCOMPLETE",
  "UPSTREAM_REJECTED", "UPSTREAM_MALFORMED", "UPSTREAM_INVALID_TOOL", "UPSTREAM_UNKNOWN", "GATEWAY_GENERATION_INCOMPLETE",
]);

export function codexErrorCode(code) {
  if (QUOTA_CODES.has(code)) return "insufficient_quota";
  if (FINAL_CODES.has(code)) return "invalid_prompt";
  return "tellan_gateway_error";
}

// The stream of one model request's answer: the program's deltas (over the Responses protocol,
// the provider's own events) as they come, then the settled generation or the failure.
// `bindCall` takes the id of each tool call the provider's events finish.
export function createResponseStream(res, id, { native, bindCall }) {
  const streamed = { text: "", reasoning: "" };
  const indexes = {};
  let nextIndex = 0;
  let textDelta = null;
  let reasoningDelta = null;
  const held = [];
  let holding = false;
  let completedSeen = false;
  let keepAlive = null;
  const stopKeepAlive = () => {
    if (keepAlive) clearInterval(keepAlive);
    keepAlive = null;
  };
  const handlers = {
    onClose: stopKeepAlive,
    onWaiting(waiting) {
      stopKeepAlive();
      if (waiting) keepAlive = setInterval(() => sseWrite(res, "tellan.execution_wait"), KEEP_ALIVE_MS);
    },
    onDelta(part, text) {
      if (native || typeof text !== "string" || text === "") return;
      if (part === "reasoning") {
        if (indexes.reasoning === undefined) {
          indexes.reasoning = nextIndex++;
          sseWrite(res, "response.output_item.added", { output_index: indexes.reasoning, item: { id: `reason_${id}`, type: "reasoning", summary: [] } });
          sseWrite(res, "response.reasoning_summary_part.added", { item_id: `reason_${id}`, output_index: indexes.reasoning, summary_index: 0, part: { type: "summary_text", text: "" } });
        }
        streamed.reasoning += text;
        reasoningDelta ??= deltaWriter(res, "response.reasoning_summary_text.delta", { item_id: `reason_${id}`, output_index: indexes.reasoning, summary_index: 0 });
        reasoningDelta(text);
      } else {
        if (indexes.message === undefined) {
          indexes.message = nextIndex++;
          sseWrite(res, "response.output_item.added", {
            output_index: indexes.message,
            item: { id: `msg_${id}`, type: "message", role: "assistant", status: "in_progress", phase: "commentary", content: [] },
          });
          sseWrite(res, "response.content_part.added", { item_id: `msg_${id}`, output_index: indexes.message, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
        }
        streamed.text += text;
        textDelta ??= deltaWriter(res, "response.output_text.delta", { item_id: `msg_${id}`, output_index: indexes.message, content_index: 0 });
        textDelta(text);
      }
    },
    onWire(event, value) {
      if (!native || typeof event !== "string") return;
      const toolDone =
        event === "response.output_item.done" && ["function_call", "custom_tool_call"].includes(value?.item?.type);
      if (toolDone && typeof value.item.call_id === "string") bindCall(value.item.call_id);
      if (event === "response.completed") completedSeen = true;
      if (event === "response.completed" || event === "response.function_call_arguments.done" || event === "response.custom_tool_call_input.done" || toolDone) holding = true;
      if (holding) held.push([event, value]);
      else eventWrite(res, `event: ${event}\ndata: ${JSON.stringify(value ?? {})}\n\n`);
    },
  };
  return {
    handlers,
    stopKeepAlive,
    // Ends the stream with the settled generation; throws when it did not settle.
    finish(generation, contextWindow) {
      if (native) {
        assertGenerationSettlement(generation);
        if (!completedSeen) throw codedError("PROVIDER_STREAM_INCOMPLETE", "模型供应商的流式响应未完成");
        for (const [event, value] of held) {
          let data = value ?? {};
          if (event === "response.completed" && data.response && "usage" in data.response) {
            data = { ...data, response: { ...data.response, usage: saneUsage(data.response.usage, contextWindow) } };
          }
          eventWrite(res, `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
        }
        eventEnd(res);
      } else {
        sendGeneration(res, generation, id, {
          streamedText: streamed.text,
          streamedReasoning: streamed.reasoning,
          indexes,
          contextWindow,
        });
      }
    },
    fail(error) {
      sseWrite(res, "response.failed", {
        response: { id: "tellan_failed", status: "failed", error: { code: codexErrorCode(error?.code), message: String(error?.message ?? error) } },
      });
      eventEnd(res);
    },
  };
}
