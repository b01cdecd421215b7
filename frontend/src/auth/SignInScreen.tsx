// Shown instead of the workspace until the program reports a signed-in account.
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { AuthView } from "./useAuth";

export function SignInScreen({ auth, language }: { auth: AuthView; language: Language }) {
  const state = auth.status?.state;
  const problem = auth.failure ? errorText(auth.failure) : auth.status?.error;
  return (
    <main className="sign-in" aria-labelledby="sign-in-title" data-auth-state={state ?? "unknown"}>
      <div className="sign-in-card">
        <img src="/tellan-agent-symbol-blue-violet.png" width={56} height={56} alt="" />
        <h1 id="sign-in-title">{t(language, "signInTitle")}</h1>
        {state === undefined && !auth.failure && <p>{t(language, "signInChecking")}</p>}
        {state === "disconnected" && <p>{t(language, "signInLead")}</p>}
        {state === "waiting" && <p role="status">{t(language, "signInWaiting")}</p>}
        {state === "unconfigured" && <p>{t(language, "signInUnconfigured")}</p>}
        {problem && (
          <p className="sign-in-error" role="alert">
            {problem}
          </p>
        )}
        {state === "disconnected" && (
          <button type="button" className="app-primary" disabled={auth.busy} onClick={() => void auth.begin(false)}>
            {t(language, "signIn")}
          </button>
        )}
        {state === "waiting" && (
          <button type="button" disabled={auth.busy} onClick={() => void auth.begin(true)}>
            {t(language, "signInReopen")}
          </button>
        )}
        {state === undefined && auth.failure !== null && (
          <button type="button" onClick={auth.retry}>
            {t(language, "retry")}
          </button>
        )}
      </div>
    </main>
  );
}
