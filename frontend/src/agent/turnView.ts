// What a turn's delivered events show: the answer text so far, the stage, whether the model is
// awaited. Pure, so the view and the replay agree.
import { hasText, type Language, t } from "../i18n";
import type { TurnEvent } from "./turnStream";

export interface TurnView {
  // Agent message texts by item, in first-seen order.
  items: [string, string][];
  // The last "stage" event, until the turn goes on past it.
  stage: TurnEvent | null;
  waitingForModel: boolean;
}

// A stage in the page's language: the page's own text for the stages it knows; another shows
// the runtime's text in Chinese and a general one in English.
export function stageText(event: TurnEvent, language: Language): string {
  const key = `stage_${String(event.stage ?? "")}`;
  if (hasText(key)) return t(language, key);
  return language === "zh-CN" && typeof event.message === "string" && event.message ? event.message : t(language, "stageWorking");
}

// Events of a turn that has gone on past its last stage: the model asked, a tool called, a
// question or request put to the user, an item of the turn. A heartbeat, the run's facts or its
// spending do not move it on.
const TURN_ITEMS = new Set(["item/started", "item/completed", "item/agentMessage/delta"]);
function movesOn(event: TurnEvent): boolean {
  if (event.type === "model" || event.type === "tool" || event.type === "request") return true;
  return event.type === "event" && TURN_ITEMS.has(String(event.method));
}

export const EMPTY_TURN_VIEW: TurnView = { items: [], stage: null, waitingForModel: false };

function setItem(items: [string, string][], id: string, text: (old: string) => string): [string, string][] {
  // A streamed answer's deltas nearly all go to the last item.
  const last = items.length - 1;
  const index = last >= 0 && items[last][0] === id ? last : items.findIndex(([key]) => key === id);
  if (index < 0) return [...items, [id, text("")]];
  const next = items.slice();
  next[index] = [id, text(items[index][1])];
  return next;
}

export function applyTurnEvent(view: TurnView, event: TurnEvent): TurnView {
  if (view.stage && movesOn(event)) view = { ...view, stage: null };
  switch (event.type) {
    case "model":
      return { ...view, waitingForModel: true };
    case "generationResult":
      return { ...view, waitingForModel: false };
    case "stage":
      return { ...view, stage: event };
    case "event": {
      const params = (event.params ?? {}) as { itemId?: string; delta?: string; item?: { id?: string; type?: string; text?: string } };
      if (event.method === "item/agentMessage/delta" && typeof params.itemId === "string")
        return { items: setItem(view.items, params.itemId, (old) => old + String(params.delta ?? "")), stage: view.stage, waitingForModel: false };
      if (event.method === "item/completed" && params.item?.type === "agentMessage" && typeof params.item.id === "string")
        return { ...view, items: setItem(view.items, params.item.id, () => String(params.item?.text ?? "")) };
      return view;
    }
    default:
      return view;
  }
}

export function answerText(view: TurnView): string {
  return view.items.map(([, text]) => text).filter(Boolean).join("\n\n");
}
