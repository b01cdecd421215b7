// The conversation's model picker over a stand-in of the program's selection store: rows per
// conversation and a default row, inheritance on the first read, validation on a write, and
// the copy a fork makes.
import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { settle, useContainer } from "./render";
import { ConversationHistory } from "../src/app/ConversationHistory";
import { ConversationView } from "../src/app/ConversationView";
import { ModelPicker } from "../src/app/ModelPicker";
import { listen } from "../src/app/pageEvents";
import { MODELS_OPEN_EVENT } from "../src/views/hostedModels";
import { writeChat } from "../src/app/conversationRecords";
import { addConversation, newConversation, type Conversation } from "../src/app/conversations";
import type { ChannelList, Selection } from "../src/views/models";
import type { Language } from "../src/i18n";

const { container, root } = useContainer();

const model = (id: string, name: string) => ({ id, name, contextWindow: 128000, maxOutputTokens: 8192, inputModalities: ["text"], thinking: null });
const channel = (id: string, name: string, enabled: boolean, models: ReturnType<typeof model>[]) => ({
  id,
  name,
  baseUrl: "http://127.0.0.1:9/v1",
  protocol: "chatCompletions" as const,
  enabled,
  models,
  keyConfigured: true,
  revision: "1",
});

const LIST: ChannelList = {
  channels: [channel("c1", "Mine", true, [model("m1", "Model one"), model("m2", "Model two")]), channel("c2", "Off", false, [model("m3", "Model three")])],
  sponsors: [{ id: "sp", name: "Sponsor", description: "", website: null, enabled: true, models: [model("s1", "Sponsored one")] }],
  sponsorsUpdatedAt: null,
  default: { channelId: "c1", modelId: "m1" },
  usage: [],
};

// The selections of one account as the program keeps them, the refusals of its route check,
// the account service's usage answer (none: the question fails) and the channel list.
function program(
  rows: Record<string, Selection>,
  refusals: Record<string, { code: string; message: string }> = {},
  usage?: unknown,
  list: ChannelList = LIST,
) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const id = String(args.conversationId);
    if (command === "agent_usage") {
      if (usage === undefined) throw { code: "GATEWAY_UNAVAILABLE", message: "Tellan Agent 模型服务暂时不可达" };
      return usage;
    }
    if (command === "ai_channels_list") return list;
    if (command === "ai_model_selection") {
      if (!rows[id]) rows[id] = args.existingConversation ? { channelId: "hosted", modelId: "hosted" } : (rows.default ?? { channelId: "hosted", modelId: "hosted" });
      return { ...rows[id] };
    }
    if (command === "ai_model_select") {
      const refusal = refusals[`${args.channelId}/${args.modelId}`];
      if (refusal) throw refusal;
      rows[id] = { channelId: String(args.channelId), modelId: String(args.modelId) };
      return { ...rows[id] };
    }
    if (command === "codex_fork") {
      const source = rows[String(args.sourceConversationId)];
      if (source) rows[String(args.conversationId)] = { ...source };
      return { conversationId: args.conversationId };
    }
    return null;
  }) as never;
  return { calls, call };
}

const picker = () => container().querySelector<HTMLSelectElement>(".conversation-model select")!;
const shown = () => picker().selectedOptions[0]?.textContent;
const alertText = () => container().querySelector(".conversation-model [role=alert]")?.textContent ?? null;

function choose(value: string) {
  const select = picker();
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

async function mount(p: ReturnType<typeof program>, conversationId: string, existingConversation: boolean, language: Language = "en") {
  act(() => root().render(<ModelPicker language={language} call={p.call} conversationId={conversationId} existingConversation={existingConversation} />));
  await settle();
}

describe("the conversation's model picker", () => {
  it.each([
    ["a new conversation takes the account's default", {}, false, "c1/m1", "Mine · Model one"],
    ["an earlier conversation without a row keeps hosted", {}, true, "hosted/hosted", "Tellan"],
    ["its own row, whatever it is called", { me: { channelId: "sponsor:sp", modelId: "s1" } }, true, "sponsor:sp/s1", "Sponsor · Sponsored one"],
    ["a channel since switched off", { me: { channelId: "c2", modelId: "m3" } }, false, "c2/m3", "Off · Model three (not available)"],
    ["a model the channel no longer has", { me: { channelId: "c1", modelId: "gone" } }, false, "c1/gone", "Mine · gone (not available)"],
    ["a sponsor no longer listed", { me: { channelId: "sponsor:old", modelId: "x" } }, false, "sponsor:old/x", "sponsor:old · x (not available)"],
  ] as const)("shows %s", async (_, own, existing, value, label) => {
    const rows: Record<string, Selection> = { default: { channelId: "c1", modelId: "m1" }, ...own };
    const p = program(rows);
    await mount(p, "me", existing);
    expect(p.calls.find((c) => c.command === "ai_model_selection")!.args).toEqual({ conversationId: "me", existingConversation: existing });
    expect(picker().value).toBe(value);
    expect(shown()).toBe(label);
    expect(rows.me).toEqual({ channelId: value.split("/")[0], modelId: value.slice(value.indexOf("/") + 1) });
    // The choices: hosted, the enabled channel's models and the sponsor's, never the disabled
    // channel's; a selection outside them is shown first.
    const choices = ["hosted/hosted", "c1/m1", "c1/m2", "sponsor:sp/s1"];
    const options = [...picker().options].map((o) => o.value);
    expect(options).toEqual(choices.includes(value) ? choices : [value, ...choices]);
    expect(alertText()).toBeNull();
  });

  it("writes a choice through the program and shows what it stored", async () => {
    const rows: Record<string, Selection> = {};
    const p = program(rows);
    await mount(p, "me", true);
    choose("c1/m2");
    await settle();
    expect(p.calls.filter((c) => c.command === "ai_model_select").map((c) => c.args)).toEqual([{ conversationId: "me", channelId: "c1", modelId: "m2" }]);
    expect(rows.me).toEqual({ channelId: "c1", modelId: "m2" });
    expect(shown()).toBe("Mine · Model two");
  });

  it.each([
    ["en", "The sponsorship has ended; choose another model. (SPONSOR_ENDED)"],
    ["zh-CN", "赞助活动已结束，请选择其他模型 (SPONSOR_ENDED)"],
  ] as const)("keeps the stored selection when the program refuses a choice, and says why in %s", async (language, text) => {
    const rows: Record<string, Selection> = { me: { channelId: "c1", modelId: "m1" } };
    const p = program(rows, { "sponsor:sp/s1": { code: "SPONSOR_ENDED", message: "赞助活动已结束，请选择其他模型" } });
    await mount(p, "me", true, language);
    choose("sponsor:sp/s1");
    await settle();
    expect(alertText()).toBe(text);
    expect(rows.me).toEqual({ channelId: "c1", modelId: "m1" });
    expect(picker().value).toBe("c1/m1");
    expect(picker().disabled).toBe(false);
    // The next choice that passes clears the failure.
    choose("c1/m2");
    await settle();
    expect(alertText()).toBeNull();
    expect(picker().value).toBe("c1/m2");
  });

  it("shows a failed read with the page's text and offers nothing to write", async () => {
    const call = (async (command: string) => {
      if (command === "ai_model_selection") throw { code: "AI_CHANNEL_STORAGE", message: "模型配置记录不可用" };
      return LIST;
    }) as never;
    act(() => root().render(<ModelPicker language="en" call={call} conversationId="me" existingConversation={false} />));
    await settle();
    expect(alertText()).toBe("The model settings records cannot be used. (AI_CHANNEL_STORAGE)");
    expect(picker().disabled).toBe(true);
  });
});

describe("the model picker where the account's service has no hosted model", () => {
  const NO_HOSTED = { hostedModels: false, quotaEnforced: true };
  const notice = () => container().querySelector(".conversation-model [data-notice=hosted-models]");

  it("says so on a conversation on hosted, and opens the models view for the kind of channel chosen", async () => {
    const p = program({}, {}, NO_HOSTED, { ...LIST, channels: [], sponsors: [], default: { channelId: "hosted", modelId: "hosted" } });
    await mount(p, "me", false);
    expect(shown()).toBe("Tellan (not on this installation)");
    expect(notice()?.textContent).toContain("Hosted models are not available on this installation.");
    const asked: unknown[] = [];
    const stop = listen(MODELS_OPEN_EVENT, (detail) => asked.push(detail));
    const ollama = [...notice()!.querySelectorAll("button")].find((b) => b.textContent === "Add Ollama on this computer")!;
    await act(async () => ollama.click());
    stop();
    expect(asked).toEqual([{ kind: "ollama" }]);
    expect(p.calls.filter((c) => c.command === "ai_model_select")).toEqual([]);
  });

  it.each([
    ["an earlier conversation pinned to hosted", true],
    ["a new conversation that inherited hosted", false],
  ])("moves %s to the account's default once that is a channel's model", async (_, existing) => {
    const rows: Record<string, Selection> = { me: { channelId: "hosted", modelId: "hosted" } };
    const p = program(rows, {}, NO_HOSTED);
    await mount(p, "me", existing);
    expect(p.calls.filter((c) => c.command === "ai_model_select").map((c) => c.args)).toEqual([
      { conversationId: "me", channelId: "c1", modelId: "m1" },
    ]);
    expect(rows.me).toEqual({ channelId: "c1", modelId: "m1" });
    expect(shown()).toBe("Mine · Model one");
    expect(notice()).toBeNull();
  });

  it.each([
    ["offers them", { quotaEnforced: true }],
    ["cannot be asked", undefined],
  ])("keeps hosted and says nothing where the service %s", async (_, usage) => {
    const rows: Record<string, Selection> = { me: { channelId: "hosted", modelId: "hosted" } };
    const p = program(rows, {}, usage);
    await mount(p, "me", true);
    expect(shown()).toBe("Tellan");
    expect(rows.me).toEqual({ channelId: "hosted", modelId: "hosted" });
    expect(notice()).toBeNull();
  });
});

// The column with its history above, as the workspace shows them.
function Column({ call, store, first }: { call: never; store: ReturnType<typeof memoryStore>; first: Conversation }) {
  const [open, setOpen] = useState(first);
  return (
    <>
      <ConversationHistory language="en" call={call} store={store} current={open} onOpen={setOpen} />
      <ConversationView key={open.id} language="en" call={call} store={store} conversationId={open.id} channel={() => ({})} runTool={async () => null} />
    </>
  );
}

describe("a fork", () => {
  it("opens with the selection the program copied from its source", async () => {
    const store = memoryStore();
    const source = newConversation("First");
    addConversation(store, source);
    writeChat(store, source.id, { messages: [{ id: "q", role: "user", text: "hi" }] });
    const rows: Record<string, Selection> = { default: { channelId: "hosted", modelId: "hosted" } };
    const p = program(rows);
    act(() => root().render(<Column call={p.call} store={store} first={source} />));
    await settle();
    expect(shown()).toBe("Tellan");
    choose("sponsor:sp/s1");
    await settle();
    expect(shown()).toBe("Sponsor · Sponsored one");

    const fork = [...container().querySelectorAll("button")].find((b) => b.textContent === "Fork")!;
    await act(async () => fork.click());
    await settle();
    const forked = p.calls.find((c) => c.command === "codex_fork")!.args;
    expect(forked.sourceConversationId).toBe(source.id);
    const reads = p.calls.filter((c) => c.command === "ai_model_selection").map((c) => c.args);
    expect(reads.at(-1)).toEqual({ conversationId: forked.conversationId, existingConversation: true });
    expect(rows[String(forked.conversationId)]).toEqual({ channelId: "sponsor:sp", modelId: "s1" });
    expect(shown()).toBe("Sponsor · Sponsored one");
    expect(container().querySelectorAll(".conversation-message")).toHaveLength(1);
  });
});
