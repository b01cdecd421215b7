// Whether the account's service offers hosted models, as its usage answer says (`hostedModels`
// false: an installation whose account service has none, such as the local one), and the kinds
// of model channel a user can add in their place.
import { useEffect, useState } from "react";
import type { CommandCall } from "../ipc/bridge";
import { EMPTY_FORM, type ChannelForm, type Protocol } from "./models";

// detail {kind}: the models view, with a new channel of that kind in its editor.
export const MODELS_OPEN_EVENT = "tellan:models-open";

// The service's offer does not change while the page runs: asked once for each `call`. A
// failed question is asked again next time; until answered the hosted models count as offered.
const asked = new WeakMap<CommandCall, Promise<boolean>>();
export function hostedModelsOffered(call: CommandCall): Promise<boolean> {
  let answer = asked.get(call);
  if (!answer) {
    answer = call<unknown>("agent_usage").then(
      (usage) => !(typeof usage === "object" && usage !== null && (usage as { hostedModels?: unknown }).hostedModels === false),
      () => {
        asked.delete(call);
        return true;
      },
    );
    asked.set(call, answer);
  }
  return answer;
}

// True or false once the service has said, null before.
export function useHostedModels(call: CommandCall): boolean | null {
  const [offered, setOffered] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void hostedModelsOffered(call).then((value) => live && setOffered(value));
    return () => {
      live = false;
    };
  }, [call]);
  return offered;
}

export type ChannelKind = "openai" | "anthropic" | "gemini" | "ollama";
export const CHANNEL_KINDS: ChannelKind[] = ["openai", "anthropic", "gemini", "ollama"];

// Ollama needs no key, but a channel keeps one: Ollama's own documents give this one.
const KINDS: Record<ChannelKind, { name: string; baseUrl: string; protocol: Protocol; apiKey: string }> = {
  openai: { name: "", baseUrl: "", protocol: "chatCompletions", apiKey: "" },
  anthropic: { name: "Anthropic", baseUrl: "https://api.anthropic.com/v1", protocol: "anthropic", apiKey: "" },
  gemini: { name: "Gemini", baseUrl: "https://generativelanguage.googleapis.com/v1beta", protocol: "gemini", apiKey: "" },
  ollama: { name: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", protocol: "chatCompletions", apiKey: "ollama" },
};

export function isChannelKind(value: unknown): value is ChannelKind {
  return typeof value === "string" && (CHANNEL_KINDS as string[]).includes(value);
}

// A new channel's form for the kind, its models still to be read or typed.
export function kindForm(kind: ChannelKind): ChannelForm {
  return { ...EMPTY_FORM, ...KINDS[kind], models: [] };
}
