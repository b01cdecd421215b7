// A failure as the user reads it: the page's own text for every code it knows, in the page's
// language; the program's message only for a code without one.
import { describe, expect, it } from "vitest";
import { errorText } from "../src/app/errorText";
import { codeText, inPageTerms, knownCodes, knownMessageRows } from "../src/app/errorTexts";
import { t } from "../src/i18n";
import { AreaError, areaFromGeoJson } from "../src/map/area";
import { BASEMAP_FAILURES_SHOWN, BasemapHealth, BasemapNotice } from "../src/map/basemap";
import { failureMessages, programCodes, programFiles } from "./programCodes";

describe("failure texts", () => {
  it.each([
    ["en", { code: "WORKSPACE_DENIED", message: "No such file or directory" }, "That place is outside this conversation's workspace, or access to it was refused. (WORKSPACE_DENIED)"],
    ["zh-CN", { code: "WORKSPACE_DENIED", message: "No such file or directory" }, "该位置不在本会话的工作区内，或无权访问。 (WORKSPACE_DENIED)"],
    ["en", { code: "AUTH_EXPIRED", message: "Tellan 授权已失效，请重新登录" }, "The Tellan sign-in has expired; please sign in again. (AUTH_EXPIRED)"],
    ["zh-CN", { code: "INVALID_SOURCE_URL", message: "Tile URL must use HTTPS" }, "影像源网址无效。 (INVALID_SOURCE_URL)"],
    ["en", { code: "SOMETHING_NEW", message: "程序自己的说明" }, "程序自己的说明 (SOMETHING_NEW)"],
    // The agent runtime's refusal, told to the agent in English, reads in the page's language.
    ["zh-CN", { code: "TOOL_ARGUMENT_INVALID", message: "Arguments failed the declared schema." }, "调用参数不符合工具声明的格式，未执行。 (TOOL_ARGUMENT_INVALID)"],
    ["en", { code: "AI_CHANNEL_INVALID", message: "会话标识无效" }, "The conversation id is not valid. (AI_CHANNEL_INVALID)"],
    ["zh-CN", { code: "AI_CHANNEL_INVALID", message: "会话标识无效" }, "会话标识无效 (AI_CHANNEL_INVALID)"],
    ["en", { code: "AI_CHANNEL_INVALID", message: "接口类型无效" }, "The interface type is not valid. (AI_CHANNEL_INVALID)"],
    // The same code with a message that has no row of its own keeps that message.
    ["en", { code: "AI_CHANNEL_INVALID", message: "另一个命令的说明" }, "另一个命令的说明 (AI_CHANNEL_INVALID)"],
    ["zh-CN", { code: "AI_CHANNEL_STORAGE", message: "渠道配置损坏" }, "渠道配置损坏 (AI_CHANNEL_STORAGE)"],
    ["en", { code: "AI_CHANNEL_STORAGE", message: "另一个命令的说明" }, "另一个命令的说明 (AI_CHANNEL_STORAGE)"],
    // A code of the program's tables and of its named constants.
    ["en", { code: "SPONSOR_QUOTA_EXCEEDED", message: "此赞助渠道的可用额度不足，请选择其他渠道" }, "This sponsored channel's quota is not enough; choose another channel. (SPONSOR_QUOTA_EXCEEDED)"],
    ["en", { code: "AUTOSTART_SAVE", message: "无法修改开机启动设置。" }, "The start-at-log-on setting cannot be changed. (AUTOSTART_SAVE)"],
    // A provider's status and a channel's name, as the program's message gives them.
    ["en", { code: "PROVIDER_HTTP_ERROR", message: "模型服务返回 HTTP 500，请核对配置" }, "The model service answered HTTP 500; check the channel's settings. (PROVIDER_HTTP_ERROR)"],
    ["zh-CN", { code: "PROVIDER_HTTP_ERROR", message: "模型服务返回 HTTP 502，请核对配置" }, "模型服务返回 HTTP 502，请核对配置 (PROVIDER_HTTP_ERROR)"],
    ["en", { code: "PROVIDER_HTTP_ERROR", message: "另一个说明" }, "The model service answered with an error; check the settings. (PROVIDER_HTTP_ERROR)"],
    ["en", { code: "PROVIDER_TIMEOUT", message: "模型渠道“Loopback”响应超时，请重试" }, "The model channel “Loopback” did not answer in time; try again. (PROVIDER_TIMEOUT)"],
    ["zh-CN", { code: "PROVIDER_TIMEOUT", message: "模型服务响应超时，请重试" }, "模型服务响应超时，请重试 (PROVIDER_TIMEOUT)"],
    // What a channel's base address lacks.
    ["en", { code: "AI_CHANNEL_URL", message: "在线服务使用 HTTPS；本机服务可使用 HTTP" }, "Online services use HTTPS; only a service on this computer may use HTTP. (AI_CHANNEL_URL)"],
    ["zh-CN", { code: "AI_CHANNEL_URL", message: "在线服务使用 HTTPS；本机服务可使用 HTTP" }, "在线服务使用 HTTPS；本机服务可使用 HTTP (AI_CHANNEL_URL)"],
    // A request of the agent runtime that timed out, as the host writes it, in the page's words.
    ["zh-CN", { code: "OPERATION_RESULT_UNKNOWN", message: "tool timed out" }, "没有等到这一步的结果，它是否已经做成尚未核实；请先核对再重试。 (OPERATION_RESULT_UNKNOWN)"],
    ["en", { code: "OPERATION_RESULT_UNKNOWN", message: "tool timed out" }, "No answer came for this step, so whether it was done is not verified; check before trying again. (OPERATION_RESULT_UNKNOWN)"],
    ["zh-CN", { code: "REQUEST_TIMEOUT", message: "tool timed out" }, "在时限内没有等到回应。 (REQUEST_TIMEOUT)"],
    ["en", { message: "no code" }, "no code"],
    ["zh-CN", "plain text", "plain text"],
  ] as const)("in %s, %j reads %s", (language, error, expected) => {
    expect(errorText(error, language)).toBe(expected);
  });

  it("has both languages for every code, and no English text with Chinese in it nor the reverse", () => {
    const chinese = /[\u4e00-\u9fff]/;
    for (const code of knownCodes()) {
      const en = codeText(code, "en")!;
      const zh = codeText(code, "zh-CN")!;
      expect(en, code).not.toMatch(chinese);
      expect(zh, code).toMatch(chinese);
    }
    // A row keyed by the program's message says the same in Chinese, in the page's terms.
    for (const [code, message] of knownMessageRows()) {
      expect(codeText(code, "zh-CN", message), code).toBe(inPageTerms(message));
      expect(codeText(code, "en", message), code).not.toMatch(chinese);
    }
  });

  it.each(["en", "zh-CN"] as const)("in %s, names where the output CRS is set by the label of the conversation's own field", (language) => {
    expect(codeText("OUTPUT_CRS_REQUIRED", language)).toContain(`“${t(language, "conversationCrs")}”`);
  });

  it("has a text in both languages for every code the program and the page itself fail with", () => {
    // The scan reads every part of the program, and each form a coded failure takes there.
    const files = programFiles();
    for (const root of ["/src/", "/platform/", "/base/src/", "/tellan-core/", "/tellan-task-engine/", "/tellan-vector/", "/tellan-tiles3d/", "/tellan-earth-history/"])
      expect(files.some((file) => file.includes(root)), root).toBe(true);
    expect(files.some((file) => file.includes("/movrel-postgres-mcp/") || file.includes("/tests/"))).toBe(false);
    const codes = programCodes();
    expect([...codes.keys()]).toEqual(expect.arrayContaining([
      "PLAN_NOT_FOUND", // fail("CODE", …)
      "SOURCE_CREDENTIAL_REJECTED", // a named CoreError in an engine
      "PROVIDER_HTTP_ERROR", // a braced pair returned
      "BACKGROUND_VERSION", // a helper with the code and its message
      "AI_PROVIDER_BLOCKED", // the code a table row answers with
      "SPONSOR_QUOTA_EXCEEDED",
      "DATA_SCHEDULE_STORAGE", // a named constant, in a header
      "AUTOSTART_SAVE",
      "COMMAND_INTERRUPTED", // a failure kept in a record
      "PROVIDER_INTERRUPTED",
      "CODEX_STOPPED", // the page's own
      "TOOL_ARGUMENT_INVALID", // the agent runtime's refusal of a call
      "WORKFLOW_STEP_NOT_FOUND",
    ]));
    // A table row's incoming code, an environment variable and a value of another program are not failures.
    for (const other of ["CHANNEL_THINKING_BUDGET", "PROVIDER_CONTENT_BLOCKED", "TELLAN_AGENT_DATA_DIR", "READONLY_VIOLATION", "ACCESS_DENIED"])
      expect(codes.has(other), other).toBe(false);
    // A code that means several failures may have a row per message instead: then every
    // message the program gives it has one.
    const byMessage = (code: string, files: string[]) => {
      const messages = failureMessages(code, files);
      return files.every((file) => /\.(cpp|hpp)$/.test(file)) && messages.length > 0 &&
        messages.every((m) => m !== null && codeText(code, "en", m) !== null);
    };
    const missing = [...codes]
      .filter(([code, files]) => (codeText(code, "en") === null || codeText(code, "zh-CN") === null) && !byMessage(code, files))
      .map(([code, files]) => `${code} (${files[0]})`);
    expect(missing).toEqual([]);
    expect(failureMessages("AI_CHANNEL_STORAGE", ["src/ai_channels/channel_store.cpp"]).sort()).toEqual(
      ["模型配置目录不可用", "模型配置记录不可用", "渠道配置损坏"].sort());
    expect(failureMessages("EXECUTION_SAFETY", ["src/execution_safety/spending.cpp"])).toEqual([null]);
  });

  it("tells a GeoJSON import's fault in the page's language", () => {
    let caught: unknown;
    try {
      areaFromGeoJson("{not json");
    } catch (error) {
      caught = error;
    }
    expect(caught).toBeInstanceOf(AreaError);
    expect(errorText(caught, "en")).toBe("The file is not valid JSON");
    expect(errorText(caught, "zh-CN")).toBe("文件不是有效的 JSON");
  });
});

describe("basemap health", () => {
  it("reports failing after a run of failed tiles and well again at the next tile that arrives", () => {
    const seen: boolean[] = [];
    const health = new BasemapHealth((failing) => seen.push(failing));
    for (let i = 0; i < BASEMAP_FAILURES_SHOWN - 1; i++) health.outcome(false);
    health.outcome(true);
    for (let i = 0; i < BASEMAP_FAILURES_SHOWN - 1; i++) health.outcome(false);
    expect(seen).toEqual([]);
    health.outcome(false);
    health.outcome(false);
    expect(seen).toEqual([true]);
    health.outcome(true);
    expect(seen).toEqual([true, false]);
  });
  it("holds the notice of a lost basemap only while nothing of the user's own fills the map, and says when the source shown fails too", () => {
    const basemap: boolean[] = [];
    // What each notice tells: the basemap lost alone ("basemap"), with the source shown failing
    // too and its failure, or none (false).
    const notice: unknown[] = [];
    const map = new BasemapNotice((failing) => basemap.push(failing), (loss) => notice.push(loss === null ? false : loss.sourceFailing ? loss.failure ?? "source" : "basemap"));
    const fail = (outcome: (loaded: boolean, failure?: unknown) => void, times = BASEMAP_FAILURES_SHOWN, failure?: unknown) => {
      for (let i = 0; i < times; i++) outcome(false, failure);
    };
    fail(map.basemapOutcome);
    expect([basemap, notice]).toEqual([[true], ["basemap"]]);
    // The user shows a source of their own: the notice goes before its first tile arrives, and
    // more lost basemap tiles do not bring it back while the source's tiles load.
    const own = map.showSource(true);
    expect(notice).toEqual(["basemap", false]);
    own(true);
    fail(map.basemapOutcome, 3 * BASEMAP_FAILURES_SHOWN);
    expect(notice).toEqual(["basemap", false]);
    // Its tiles fail as well: nothing fills the map, and the notice tells that this source fails, with its failure.
    const missing = { code: "SOURCE_TILE_MISSING", message: "HTTP 404" };
    fail(own, BASEMAP_FAILURES_SHOWN, missing);
    expect(notice).toEqual(["basemap", false, missing]);
    // Another source shown: the earlier one's late tiles tell nothing.
    const other = map.showSource(true);
    fail(own);
    other(true);
    expect(notice).toEqual(["basemap", false, missing, false]);
    map.showSource(false);
    expect(notice).toEqual(["basemap", false, missing, false, "basemap"]);
    // Basemap tiles arrive again: no notice, whatever is shown.
    map.basemapOutcome(true);
    expect([basemap, notice.at(-1)]).toEqual([[true, false], false]);
  });
});
