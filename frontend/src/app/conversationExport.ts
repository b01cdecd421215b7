// Saving a conversation as a file the user keeps: the page writes the Markdown transcript or
// the JSON document, the save dialog picks the place, and the program writes the file.
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { readChat } from "./conversationRecords";
import { type Conversation, shownTitle } from "./conversations";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

export function conversationMarkdown(conversation: Conversation, store: Store, language: Language): string {
  const lines = [`# ${shownTitle(conversation.title, language)}`, ""];
  for (const message of readChat(store, conversation.id).messages) {
    lines.push(`## ${t(language, message.role === "user" ? "exportUser" : "exportAssistant")}`, "", message.text, "");
    if (message.error) lines.push(`> ${message.error.message} (${message.error.code})`, "");
  }
  return lines.join("\n");
}

export function conversationJson(conversation: Conversation, store: Store): string {
  const { messages } = readChat(store, conversation.id);
  return JSON.stringify({ id: conversation.id, title: conversation.title, createdAt: conversation.createdAt, messages }, null, 2);
}

// A name the file systems accept, from the title.
function fileName(title: string): string {
  const name = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_").trim();
  return name === "" ? "conversation" : name.slice(0, 80);
}

// Asks where to save and saves there; null when the user closed the dialog, else the bytes
// written. The program's refusal (a bare message) is raised as it is.
export async function exportConversation(
  call: CommandCall,
  store: Store,
  conversation: Conversation,
  language: Language,
): Promise<number | null> {
  const path = await call<string | null>("plugin:dialog|save", {
    options: {
      title: t(language, "exportTitle"),
      defaultPath: `${fileName(shownTitle(conversation.title, language))}.md`,
      filters: [
        { name: "Markdown", extensions: ["md"] },
        { name: "JSON", extensions: ["json"] },
      ],
    },
  });
  if (!path) return null;
  const content = path.endsWith(".json") ? conversationJson(conversation, store) : conversationMarkdown(conversation, store, language);
  return call<number>("conversation_export_save", { path, content });
}
