// The workspace's dialogs: background runtime, application settings, language, the
// conversation's context settings and its history task recovery, opened by page events, and
// the download cache and network settings, opened by their owner. The preview has only the
// language dialog.
import { type ReactNode, useEffect, useState } from "react";
import { LANGUAGE_KEY, type Language, type LanguagePreference, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { BackgroundSettings } from "./BackgroundSettings";
import { CacheSettings } from "./CacheSettings";
import { ContextSettings } from "./ContextSettings";
import { HistoryRecovery, referencedPlanIds } from "./HistoryRecovery";
import type { UiStateSnapshot } from "../state/localStateStore";
import { CommandOutputPanel } from "../views/ComponentInstalls";
import { DesktopSection, NetworkSection, SpeechSection, WorkspaceSection } from "./SettingsSections";
import { TelemetrySection } from "./TelemetrySettings";

export const BACKGROUND_OPEN_EVENT = "tellan:background-open";
export const DESKTOP_SETTINGS_OPEN_EVENT = "tellan:desktop-settings-open";
export const LANGUAGE_OPEN_EVENT = "tellan-language-open";
export const CONTEXT_SETTINGS_OPEN_EVENT = "tellan:context-settings-open";
// detail {planIds} names the plans to look for; without it, those the conversation's records name.
export const HISTORY_RECOVERY_OPEN_EVENT = "tellan:history-recovery-open";

export type ReplyLanguage = "auto" | "interface" | "zh-CN" | "en";

// The reply language stored beside the interface language ("interface" follows it).
export function replyLanguage(saved: string | null): ReplyLanguage {
  try {
    const value: unknown = saved ? (JSON.parse(saved) as { replyLanguage?: unknown }).replyLanguage : undefined;
    return value === "interface" || value === "zh-CN" || value === "en" ? value : "auto";
  } catch {
    return "auto";
  }
}

export function saveReplyLanguage(storage: Pick<Storage, "getItem" | "setItem">, reply: ReplyLanguage): void {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(storage.getItem(LANGUAGE_KEY) ?? "null");
    if (parsed && typeof parsed === "object") stored = parsed as Record<string, unknown>;
  } catch {
    stored = {};
  }
  storage.setItem(LANGUAGE_KEY, JSON.stringify({ ...stored, replyLanguage: reply }));
}

export function Dialog({ title, onClose, children, closeLabel }: { title: string; onClose(): void; children: ReactNode; closeLabel: string }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="app-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="app-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <header className="app-dialog-head">
          <h2>{title}</h2>
          <button type="button" aria-label={closeLabel} onClick={onClose}>
            ×
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}

interface DialogsProps {
  language: Language;
  languagePreference: LanguagePreference;
  // The page's store; its snapshot goes into backups and into the backup before an update.
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> & { snapshot?(): Promise<UiStateSnapshot> };
  call: CommandCall;
  desktop: boolean;
  conversationId: string;
  // The signed-in account, which the context settings are kept for.
  userId?: string | null;
  onLanguage(preference: LanguagePreference): void;
  // A dialog its owner opened, closed through onRequestedClose.
  requested: RequestedDialog | null;
  onRequestedClose(): void;
}

export type RequestedDialog = "cache" | "network";

export function Dialogs(props: DialogsProps) {
  const { language, languagePreference, storage, call, desktop, conversationId, onLanguage, onRequestedClose } = props;
  const requested = desktop ? props.requested : null;
  const [open, setOpen] = useState<"background" | "settings" | "language" | "context" | "history" | null>(null);
  const [historyPlans, setHistoryPlans] = useState<string[]>([]);
  const [reply, setReply] = useState<ReplyLanguage>(() => replyLanguage(storage.getItem(LANGUAGE_KEY)));

  useEffect(() => {
    const openBackground = () => desktop && setOpen("background");
    const openSettings = () => desktop && setOpen("settings");
    const openLanguage = () => setOpen("language");
    const openContext = () => desktop && setOpen("context");
    const openHistory = (event: Event) => {
      if (!desktop) return;
      const named = (event as CustomEvent<{ planIds?: unknown } | null>).detail?.planIds;
      const ids = Array.isArray(named) ? named.filter((id): id is string => typeof id === "string") : null;
      setHistoryPlans(ids ?? referencedPlanIds(storage, conversationId));
      setOpen("history");
    };
    window.addEventListener(BACKGROUND_OPEN_EVENT, openBackground);
    window.addEventListener(DESKTOP_SETTINGS_OPEN_EVENT, openSettings);
    window.addEventListener(LANGUAGE_OPEN_EVENT, openLanguage);
    window.addEventListener(CONTEXT_SETTINGS_OPEN_EVENT, openContext);
    window.addEventListener(HISTORY_RECOVERY_OPEN_EVENT, openHistory);
    return () => {
      window.removeEventListener(BACKGROUND_OPEN_EVENT, openBackground);
      window.removeEventListener(DESKTOP_SETTINGS_OPEN_EVENT, openSettings);
      window.removeEventListener(LANGUAGE_OPEN_EVENT, openLanguage);
      window.removeEventListener(CONTEXT_SETTINGS_OPEN_EVENT, openContext);
      window.removeEventListener(HISTORY_RECOVERY_OPEN_EVENT, openHistory);
    };
  }, [desktop, storage, conversationId]);

  const close = () => setOpen(null);
  if (requested === "cache")
    return (
      <Dialog title={t(language, "downloadCache")} onClose={onRequestedClose} closeLabel={t(language, "close")}>
        <CacheSettings language={language} call={call} />
      </Dialog>
    );
  if (requested === "network")
    return (
      <Dialog title={t(language, "network")} onClose={onRequestedClose} closeLabel={t(language, "close")}>
        <NetworkSection language={language} call={call} />
      </Dialog>
    );
  if (open === "settings")
    return (
      <Dialog title={t(language, "applicationSettings")} onClose={close} closeLabel={t(language, "close")}>
        <DesktopSection language={language} call={call} snapshot={() => storage.snapshot?.() ?? Promise.reject(new Error("no store"))} />
        {props.userId && <TelemetrySection language={language} call={call} store={storage} accountId={props.userId} />}
        {props.userId && <CommandOutputPanel key={props.userId} language={language} call={call} />}
        <SpeechSection language={language} call={call} />
        <WorkspaceSection language={language} call={call} conversationId={conversationId} />
      </Dialog>
    );
  if (open === "context")
    return (
      <Dialog title={t(language, "contextSettings")} onClose={close} closeLabel={t(language, "close")}>
        <ContextSettings language={language} call={call} conversationId={conversationId} accountId={props.userId ?? null} />
      </Dialog>
    );
  if (open === "history")
    return (
      <Dialog title={t(language, "historyRecovery")} onClose={close} closeLabel={t(language, "close")}>
        <HistoryRecovery language={language} call={call} conversationId={conversationId} planIds={historyPlans} />
      </Dialog>
    );
  if (open === "background")
    return (
      <Dialog title={t(language, "backgroundRuntime")} onClose={close} closeLabel={t(language, "close")}>
        <BackgroundSettings language={language} call={call} />
      </Dialog>
    );
  if (open === "language")
    return (
      <Dialog title={t(language, "language")} onClose={close} closeLabel={t(language, "close")}>
        <div className="plan-form">
          <label>
            {t(language, "interfaceLanguage")}
            <select value={languagePreference} onChange={(e) => onLanguage(e.target.value as LanguagePreference)}>
              <option value="auto">{t(language, "languageAuto")}</option>
              <option value="zh-CN" lang="zh-CN">中文</option>
              <option value="en" lang="en">English</option>
            </select>
          </label>
          <label>
            {t(language, "replyLanguage")}
            <select
              value={reply}
              onChange={(e) => {
                const next = e.target.value as ReplyLanguage;
                saveReplyLanguage(storage, next);
                setReply(next);
              }}
            >
              <option value="auto">{t(language, "languageAuto")}</option>
              <option value="interface">{t(language, "replyAsInterface")}</option>
              <option value="zh-CN" lang="zh-CN">中文</option>
              <option value="en" lang="en">English</option>
            </select>
          </label>
        </div>
      </Dialog>
    );
  return null;
}
