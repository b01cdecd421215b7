// The records of the models view as the program sends them, and the form of one channel.

export type Protocol = "chatCompletions" | "responses" | "anthropic" | "gemini";
export const PROTOCOLS: Protocol[] = ["chatCompletions", "responses", "anthropic", "gemini"];
// Each protocol by the name of the service a user knows it from.
export const PROTOCOL_TEXTS = {
  chatCompletions: "protocol_chatCompletions",
  responses: "protocol_responses",
  anthropic: "protocol_anthropic",
  gemini: "protocol_gemini",
} as const satisfies Record<Protocol, string>;

export interface ChannelModel {
  id: string;
  name: string;
  contextWindow: number;
  maxOutputTokens: number;
  inputModalities: string[];
  thinking: string | null;
}

export interface ChannelViewRecord {
  id: string;
  name: string;
  baseUrl: string;
  protocol: Protocol;
  enabled: boolean;
  models: ChannelModel[];
  keyConfigured: boolean;
  revision: string;
}

export interface SponsorRecord {
  id: string;
  name: string;
  description: string;
  website: string | null;
  enabled: boolean;
  models: ChannelModel[];
}

export interface UsageEntry {
  channelId: string;
  model: string;
  inputTokens: number | null;
  outputTokens: number | null;
  requests: number;
}

export interface Selection {
  channelId: string;
  modelId: string;
}

export interface ChannelList {
  channels: ChannelViewRecord[];
  sponsors: SponsorRecord[];
  sponsorsUpdatedAt: string | null;
  default: Selection;
  usage: UsageEntry[];
  unreadableChannelIds?: string[];
}

export interface ChannelForm {
  id: string | null;
  name: string;
  baseUrl: string;
  protocol: Protocol;
  enabled: boolean;
  models: ChannelModel[];
  // Typed by the user only; a stored key is never shown.
  apiKey: string;
}

export const EMPTY_FORM: ChannelForm = {
  id: null,
  name: "",
  baseUrl: "",
  protocol: "chatCompletions",
  enabled: true,
  models: [],
  apiKey: "",
};

export function newModel(id: string): ChannelModel {
  return { id, name: id, contextWindow: 128000, maxOutputTokens: 8192, inputModalities: ["text"], thinking: null };
}

export function formOf(channel: ChannelViewRecord): ChannelForm {
  return { ...channel, models: channel.models.map((m) => ({ ...m })), apiKey: "" };
}

// The draft of ai_channel_save: no key member when none was typed, so the stored one stays.
export function channelDraft(form: ChannelForm) {
  const draft: Record<string, unknown> = {
    id: form.id,
    name: form.name,
    baseUrl: form.baseUrl,
    protocol: form.protocol,
    enabled: form.enabled,
    models: form.models,
  };
  if (form.apiKey.trim() !== "") draft.apiKey = form.apiKey;
  return draft;
}

// The probe of the form: the typed key, else the stored channel's key for its own address.
export function channelProbe(form: ChannelForm) {
  return {
    baseUrl: form.baseUrl,
    protocol: form.protocol,
    apiKey: form.apiKey.trim() === "" ? null : form.apiKey,
    channelId: form.id,
  };
}

// Requests and tokens of one channel over all its models.
export function channelUsage(usage: UsageEntry[], channelId: string) {
  let requests = 0;
  let tokens = 0;
  for (const entry of usage)
    if (entry.channelId === channelId) {
      requests += entry.requests;
      tokens += (entry.inputTokens ?? 0) + (entry.outputTokens ?? 0);
    }
  return { requests, tokens };
}

// Every choice of a default model: hosted (under `hostedLabel`), the models of enabled channels
// and sponsors.
export function modelChoices(list: ChannelList, hostedLabel = "Tellan"): { value: string; label: string; selection: Selection }[] {
  const out = [{ value: "hosted/hosted", label: hostedLabel, selection: { channelId: "hosted", modelId: "hosted" } }];
  for (const c of list.channels)
    if (c.enabled)
      for (const m of c.models)
        out.push({ value: `${c.id}/${m.id}`, label: `${c.name} · ${m.name}`, selection: { channelId: c.id, modelId: m.id } });
  for (const s of list.sponsors)
    if (s.enabled)
      for (const m of s.models) {
        const channelId = `sponsor:${s.id}`;
        out.push({ value: `${channelId}/${m.id}`, label: `${s.name} · ${m.name}`, selection: { channelId, modelId: m.id } });
      }
  return out;
}

export function isSelection(value: unknown): value is Selection {
  const s = value as Partial<Selection> | null;
  return typeof s?.channelId === "string" && typeof s?.modelId === "string";
}

// A list as read, with anything missing taken as empty: the choices then hold hosted alone.
export function channelListOf(value: unknown): ChannelList {
  const v = (value ?? {}) as Partial<ChannelList>;
  return {
    channels: Array.isArray(v.channels) ? v.channels : [],
    sponsors: Array.isArray(v.sponsors) ? v.sponsors : [],
    sponsorsUpdatedAt: v.sponsorsUpdatedAt ?? null,
    default: isSelection(v.default) ? v.default : { channelId: "hosted", modelId: "hosted" },
    usage: Array.isArray(v.usage) ? v.usage : [],
  };
}

// The name of a selection that is no longer among the choices (a channel switched off, a model
// or sponsor gone): the channel's or sponsor's name where the list still has it, else its id.
export function selectionName(list: ChannelList, selection: Selection): string {
  const channel = list.channels.find((c) => c.id === selection.channelId);
  const sponsor = list.sponsors.find((s) => `sponsor:${s.id}` === selection.channelId);
  const owner = channel?.name ?? sponsor?.name ?? selection.channelId;
  const model = [...(channel?.models ?? []), ...(sponsor?.models ?? [])].find((m) => m.id === selection.modelId);
  return `${owner} · ${model?.name ?? selection.modelId}`;
}
