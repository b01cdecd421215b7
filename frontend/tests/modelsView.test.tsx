// The models view over a stand-in store of channels: add a channel with a key, read the
// provider's models, save, make it the default, edit without the key, and remove it.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { ModelsView } from "../src/views/ModelsView";
import type { ChannelList, ChannelViewRecord } from "../src/views/models";
import { settle, useContainer } from "./render";

const view = useContainer();

function button(text: string): HTMLButtonElement {
  const found = [...view.container().querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

function field(label: string): HTMLInputElement | HTMLSelectElement {
  const found = [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith(label));
  if (!found) throw new Error(`no field ${label}`);
  return found.querySelector("input, select") as HTMLInputElement | HTMLSelectElement;
}

function type(input: HTMLInputElement | HTMLSelectElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

// A store that keeps what is saved, and never hands a key back; `usage` is the account
// service's usage answer (none: the question fails).
function store(usage?: unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const keys = new Map<string, string>();
  let channels: ChannelViewRecord[] = [];
  let selected = { channelId: "hosted", modelId: "hosted" };
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (command === "agent_usage" && usage !== undefined) return usage as T;
    if (command === "ai_channels_list")
      return { channels, sponsors: [], sponsorsUpdatedAt: null, default: selected, usage: [{ channelId: "c1", model: "gpt-x", inputTokens: 10, outputTokens: 5, requests: 2 }] } satisfies ChannelList as T;
    if (command === "ai_channel_probe") {
      const probe = args.probe as { apiKey: string | null; channelId: string | null };
      if (!probe.apiKey && !probe.channelId) throw { code: "AI_KEY_REQUIRED", message: "先填写此渠道的 API Key，即可读取模型目录" };
      return { models: [{ id: "gpt-x" }, { id: "gpt-y" }], catalogueReadable: true } as T;
    }
    if (command === "ai_channel_save") {
      const draft = args.draft as ChannelViewRecord & { apiKey?: string };
      const id = draft.id ?? `c${channels.length + 1}`;
      if (draft.apiKey) keys.set(id, draft.apiKey);
      const { apiKey: _key, ...rest } = draft;
      const saved = { ...rest, id, keyConfigured: keys.has(id), revision: String(calls.length) };
      channels = [...channels.filter((c) => c.id !== id), saved];
      return saved as T;
    }
    if (command === "ai_channel_models") {
      if (!keys.has(args.channelId as string)) throw { code: "AI_KEY_REQUIRED", message: "先填写此渠道的 API Key，即可读取模型目录" };
      return { models: [{ id: "gpt-x" }, { id: "gpt-z" }], catalogueReadable: true } as T;
    }
    if (command === "ai_model_select") {
      selected = { channelId: args.channelId as string, modelId: args.modelId as string };
      return selected as T;
    }
    if (command === "ai_channel_remove") {
      channels = channels.filter((c) => c.id !== args.channelId);
      keys.delete(args.channelId as string);
      return null as T;
    }
    throw new Error(command);
  };
  return { call, calls, keys, selected: () => selected };
}

describe("the models view", () => {
  it("adds a channel from the provider's model list, picks it, edits it without its key and removes it", async () => {
    const s = store();
    await act(async () => view.root().render(<ModelsView language="en" call={s.call} />));
    await settle();
    expect(view.container().textContent).toContain("No channels of your own yet.");

    await act(async () => button("Add a channel").click());
    await act(async () => type(field("Channel name"), "Mine"));
    await act(async () => type(field("API base URL"), "http://127.0.0.1:9/v1"));
    await act(async () => button("Read model list").click());
    await settle();
    expect(view.container().querySelector("[role=alert]")!.textContent).toBe(
      "Enter this channel's API key first; then its model list can be read. (AI_KEY_REQUIRED)");
    await act(async () => type(field("API key"), "sk-typed"));
    await act(async () => button("Read model list").click());
    await settle();
    await act(async () => view.container().querySelector<HTMLButtonElement>("[data-model-id=gpt-x]")!.click());
    await act(async () => button("Save").click());
    await settle();
    expect(s.keys.get("c1")).toBe("sk-typed");
    const item = view.container().querySelector("[data-channel-id=c1]")!;
    expect(item.textContent).toContain("gpt-x · 2 requests · 15 tokens · credential stored");

    await act(async () => type(field("Default model"), "c1/gpt-x"));
    await settle();
    expect(s.selected()).toEqual({ channelId: "c1", modelId: "gpt-x" });

    // Editing shows no key, and saving without one keeps the stored key.
    await act(async () => button("Edit").click());
    expect((field("API key") as HTMLInputElement).value).toBe("");
    expect((field("API key") as HTMLInputElement).placeholder).toBe("Stored; leave empty to keep it");
    await act(async () => button("Read model list").click());
    await settle();
    expect(s.calls.at(-1)).toEqual(["ai_channel_probe", { probe: { baseUrl: "http://127.0.0.1:9/v1", protocol: "chatCompletions", apiKey: null, channelId: "c1" } }]);
    await act(async () => button("Save").click());
    await settle();
    const saved = s.calls.filter(([c]) => c === "ai_channel_save").at(-1)![1].draft as Record<string, unknown>;
    expect("apiKey" in saved).toBe(false);
    expect(s.keys.get("c1")).toBe("sk-typed");

    // Asked first: kept answers keep the channel.
    await act(async () => button("Remove").click());
    await act(async () => button("Keep").click());
    expect(s.calls.some(([c]) => c === "ai_channel_remove")).toBe(false);
    await act(async () => button("Remove").click());
    await act(async () => button("Remove it").click());
    await settle();
    expect(view.container().querySelector("[data-channel-id=c1]")).toBeNull();
    expect(s.keys.size).toBe(0);
  });

  it.each([
    ["en", ["OpenAI-compatible (Chat Completions)", "OpenAI (Responses API)", "Anthropic (Claude)", "Google Gemini"], ["Model id", "Display name", "Context window", "Output limit", "Image input"], "Anthropic (Claude) · https://api.anthropic.com/v1"],
    ["zh-CN", ["OpenAI 兼容（Chat Completions）", "OpenAI（Responses API）", "Anthropic（Claude）", "谷歌 Gemini"], ["模型 ID", "显示名称", "上下文", "输出上限", "图片输入"], "Anthropic（Claude） · https://api.anthropic.com/v1"],
  ] as const)("names the protocols as their services are known and labels every field of a model (%s)", async (language, protocols, labels, listed) => {
    const s = store();
    await act(async () => view.root().render(<ModelsView language={language} call={s.call} />));
    await settle();
    await act(async () => button(language === "en" ? "Add a channel" : "添加渠道").click());
    const protocol = field(language === "en" ? "Protocol" : "接口类型") as HTMLSelectElement;
    expect([...protocol.options].map((o) => [o.value, o.textContent])).toEqual(
      ["chatCompletions", "responses", "anthropic", "gemini"].map((value, i) => [value, protocols[i]]),
    );
    await act(async () => type(protocol, "anthropic"));
    await act(async () => type(field(language === "en" ? "API base URL" : "API 基础地址"), "https://api.anthropic.com/v1"));
    await act(async () => button(language === "en" ? "Add a model" : "添加模型").click());
    const row = view.container().querySelector("[data-model-row]")!;
    // Every field of the row is inside a label that says what it is.
    const inputs = [...row.querySelectorAll("input")];
    expect(inputs.map((input) => input.closest("label")?.textContent)).toEqual(labels);
    await act(async () => button(language === "en" ? "Save" : "保存").click());
    await settle();
    expect(view.container().querySelector("[data-channel-id=c1] small")!.textContent).toBe(listed);
  });

  it("reads a saved channel's provider models with its stored key, and shows the refusal of one without", async () => {
    const program = store();
    await program.call("ai_channel_save", { draft: { id: "c1", name: "Keyed", baseUrl: "https://a.example/v1", protocol: "chatCompletions", enabled: true, models: [], apiKey: "k" } });
    await program.call("ai_channel_save", { draft: { id: "c2", name: "Keyless", baseUrl: "https://b.example/v1", protocol: "chatCompletions", enabled: true, models: [] } });
    await act(async () => view.root().render(<ModelsView language="en" call={program.call} />));
    await settle();
    const row = (id: string) => view.container().querySelector<HTMLElement>(`[data-channel-id=${id}]`)!;
    const read = (id: string) => act(async () => [...row(id).querySelectorAll("button")].find((b) => b.textContent === "Read the provider's models")!.click());
    await read("c1");
    expect(program.calls.at(-1)).toEqual(["ai_channel_models", { channelId: "c1" }]);
    expect([...row("c1").querySelectorAll(".channel-offered code")].map((c) => c.textContent)).toEqual(["gpt-x", "gpt-z"]);
    await read("c2");
    expect(view.container().querySelector("[role=alert]")!.textContent).toContain("(AI_KEY_REQUIRED)");
    expect(row("c2").querySelector(".channel-offered")).toBeNull();
  });
});

describe("the models view where the account's service has no hosted model", () => {
  const notice = () => view.container().querySelector("[data-notice=hosted-models]")?.textContent ?? null;
  const defaultOptions = () => [...(field("Default model") as HTMLSelectElement).options].map((o) => o.textContent);
  // In the editor shown: the model taken from the provider's list, then saved.
  const saveWith = async (model: string) => {
    await act(async () => button("Read model list").click());
    await settle();
    await act(async () => button(`+ ${model}`).click());
    await act(async () => button("Save").click());
    await settle();
  };

  it.each([
    ["Add an OpenAI-compatible service", "", "", "chatCompletions", ""],
    ["Add Anthropic", "Anthropic", "https://api.anthropic.com/v1", "anthropic", ""],
    ["Add Gemini", "Gemini", "https://generativelanguage.googleapis.com/v1beta", "gemini", ""],
    ["Add Ollama on this computer", "Ollama", "http://127.0.0.1:11434/v1", "chatCompletions", "ollama"],
  ])("says so, and %s opens the editor set for that kind", async (label, name, baseUrl, protocol, key) => {
    const s = store({ hostedModels: false, quotaEnforced: true, remainingTokens: 0 });
    await act(async () => view.root().render(<ModelsView language="en" call={s.call} />));
    await settle();
    expect(notice()).toContain("Hosted models are not available on this installation.");
    expect(defaultOptions()).toEqual(["Tellan (not on this installation)"]);
    await act(async () => button(label).click());
    expect(field("Channel name").value).toBe(name);
    expect(field("API base URL").value).toBe(baseUrl);
    expect(field("Protocol").value).toBe(protocol);
    expect(field("API key").value).toBe(key);
  });

  it("makes the first channel saved the default model; a later channel leaves it", async () => {
    const s = store({ hostedModels: false });
    await act(async () => view.root().render(<ModelsView language="en" call={s.call} />));
    await settle();
    expect(notice()).toContain("Hosted models are not available on this installation.");
    expect(view.container().textContent).not.toContain("Sponsored channels");
    await act(async () => button("Add Ollama on this computer").click());
    await saveWith("gpt-x");
    expect(s.selected()).toEqual({ channelId: "c1", modelId: "gpt-x" });
    expect((field("Default model") as HTMLSelectElement).value).toBe("c1/gpt-x");

    // Once a channel's model is the default, the notice and the sponsored channels no hosted
    // service offers are gone.
    expect(notice()).toBeNull();
    expect(view.container().textContent).not.toContain("Sponsored channels");
    expect(view.container().textContent).not.toContain("Refresh sponsors");
    await act(async () => button("Add a channel").click());
    await act(async () => type(field("Protocol"), "gemini"));
    await act(async () => type(field("API key"), "g-key"));
    await saveWith("gpt-y");
    expect(s.selected()).toEqual({ channelId: "c1", modelId: "gpt-x" });
    expect(s.calls.filter(([c]) => c === "ai_model_select")).toHaveLength(1);
  });

  it.each([
    ["a usage answer without the member", { quotaEnforced: true }],
    ["a usage question that fails", undefined],
  ])("says nothing and keeps the default hosted after %s", async (_, usage) => {
    const s = store(usage);
    await act(async () => view.root().render(<ModelsView language="en" call={s.call} />));
    await settle();
    expect(notice()).toBeNull();
    expect(defaultOptions()).toEqual(["Tellan"]);
    await act(async () => button("Add a channel").click());
    await act(async () => type(field("Channel name"), "Mine"));
    await act(async () => type(field("API base URL"), "http://127.0.0.1:9/v1"));
    await act(async () => type(field("API key"), "k"));
    await saveWith("gpt-x");
    expect(s.selected()).toEqual({ channelId: "hosted", modelId: "hosted" });
  });
});
