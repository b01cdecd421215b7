// The browser sign-in of one online MCP connector: start, open the browser, follow the
// sign-in's state, cancel it, or disconnect. The states and outcomes are told in the page's
// language; a failure the page has no text for keeps the program's message on a Chinese page.
import { useEffect, useState } from "react";
import { type Language, type TextKey, t } from "../i18n";
import { type CommandCall, callCommand } from "../ipc/bridge";
import { errorText } from "./errorText";
import { messageText } from "./errorTexts";
import { useAction } from "./useAction";

export interface OAuthView {
  authorizationId: string;
  connectorId: string;
  state: string;
  message: string;
}

const POLL_MS = 1000;

const STATE_TEXTS: Record<string, TextKey> = {
  waiting: "mcpSignInWaiting",
  saving: "mcpSignInSaving",
  authorized: "mcpSignInSaved",
  cancelled: "mcpSignInCancelled",
};

const REVOCATION_TEXTS: Record<string, TextKey> = {
  revoked: "mcpRevokedAll",
  partial: "mcpRevokedPartly",
  unsupported: "mcpRevokeUnsupported",
  unavailable: "mcpRevokeUnconfirmed",
  noCredentials: "mcpRevokeNothing",
};

function stateText(view: OAuthView, language: Language): string {
  const key = STATE_TEXTS[view.state];
  if (key) return t(language, key);
  if (view.state === "failed")
    return messageText(view.message, language) ?? (language === "zh-CN" && view.message ? view.message : t(language, "mcpSignInFailed"));
  return view.message;
}

export function McpSignInPanel({ language, connectorId, call = callCommand, pollMs = POLL_MS }: {
  language: Language;
  connectorId: string;
  call?: CommandCall;
  pollMs?: number;
}) {
  const [view, setView] = useState<OAuthView | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const { busy, failure, setFailure, run } = useAction(language);

  useEffect(() => {
    void run(async () => setView(await call<OAuthView | null>("mcp_oauth_pending", { id: connectorId })));
  }, [call, connectorId, run]);

  const outstanding = view?.state === "waiting" || view?.state === "saving";
  useEffect(() => {
    if (!outstanding || !view) return;
    const timer = setInterval(() => {
      call<OAuthView>("mcp_oauth_status", { authorizationId: view.authorizationId }).then(setView, (e) => setFailure(errorText(e, language)));
    }, pollMs);
    return () => clearInterval(timer);
  }, [outstanding, view, call, pollMs]);

  return (
    <section className="mcp-sign-in" aria-label={t(language, "mcpSignIn")}>
      <h3>{t(language, "mcpSignIn")}</h3>
      <p role="status">{view ? stateText(view, language) : note ?? t(language, "mcpSignInIdle")}</p>
      {failure && <p role="alert">{failure}</p>}
      <div className="mcp-sign-in-actions">
        {!outstanding && (
          <button type="button" disabled={busy} onClick={() => void run(async () => {
            const started = await call<{ authorizationId: string; state: string }>("mcp_oauth_start", { id: connectorId });
            setNote(null);
            setView(await call<OAuthView>("mcp_oauth_status", { authorizationId: started.authorizationId }));
            await call("mcp_oauth_open", { authorizationId: started.authorizationId });
          })}>
            {t(language, "mcpSignInStart")}
          </button>
        )}
        {view?.state === "waiting" && (
          <>
            <button type="button" disabled={busy} onClick={() => void run(async () => {
              await call("mcp_oauth_open", { authorizationId: view.authorizationId });
            })}>
              {t(language, "mcpSignInOpen")}
            </button>
            <button type="button" disabled={busy} onClick={() => void run(async () => {
              setView(await call<OAuthView>("mcp_oauth_cancel", { authorizationId: view.authorizationId }));
            })}>
              {t(language, "mcpSignInCancel")}
            </button>
          </>
        )}
        {!outstanding && (
          <button type="button" disabled={busy} onClick={() => void run(async () => {
            const answer = await call<{ revocation?: string; message: string }>("mcp_oauth_disconnect", { id: connectorId });
            setView(null);
            const key = answer.revocation ? REVOCATION_TEXTS[answer.revocation] : undefined;
            setNote(key ? t(language, key) : answer.message);
          })}>
            {t(language, "mcpDisconnect")}
          </button>
        )}
      </div>
    </section>
  );
}
