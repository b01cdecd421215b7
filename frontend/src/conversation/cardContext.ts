// What the conversation's cards share: the program, the conversation and its records, the map
// the cards show their areas and results on, and the way a decision reaches the agent.
import { createContext, useContext } from "react";
import type { Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { MapOverlays } from "../map/overlays";
import type { Convert } from "../map/raster";
import type { LocalStateStore } from "../state/localStateStore";

export interface CardMap {
  overlays(update: (current: MapOverlays) => MapOverlays): void;
  // Brings a WGS84 extent into view.
  fit(bounds: [number, number, number, number]): void;
}

export interface CardContext {
  language: Language;
  call: CommandCall;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
  conversationId: string;
  // The workspace's permission ("confirmEach", "fullAccess"), null until read.
  permission: string | null;
  map?: CardMap;
  // Forms scheme addresses; the shell's conversion unless a test hands in its own.
  convert?: Convert;
  // Hands the user's message to the agent: into the running turn, else as a new turn; false
  // when it could not be handed over. `shown`: what the conversation shows of it, when the
  // agent's text (with its ids) is not one for the user to read.
  tellAgent(text: string, shown?: string): Promise<boolean>;
}

export const Cards = createContext<CardContext | null>(null);

export function useCards(): CardContext {
  const context = useContext(Cards);
  if (!context) throw new Error("a card needs its conversation");
  return context;
}

