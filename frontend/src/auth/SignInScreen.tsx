// Shown instead of the workspace until the program reports a signed-in account.
import { useEffect, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { AuthView } from "./useAuth";

// The sign-in flow's own messages (the program reports them as text, without a code), in
// both languages; any other text is shown as it came.
const FLOW_MESSAGES: Record<string, Record<Language, string>> = {
  "授权码无效": {
    "zh-CN": "授权未完成（已在授权页面取消，或回调中没有有效授权码）。",
    en: "The sign-in was not completed (cancelled on the sign-in page, or no valid code came back).",
  },
  "Tellan 身份服务暂时不可达": {
    "zh-CN": "Tellan 身份服务暂时不可达。请检查本机的网络与代理，然后重新点击“登录”。",
    en: "The Tellan identity service cannot be reached right now. Check this computer's network and proxy, then press Sign in again.",
  },
  "Tellan 授权码验证失败": { "zh-CN": "Tellan 授权码验证失败。", en: "The Tellan sign-in code was not accepted." },
  "身份服务响应无效": { "zh-CN": "身份服务响应无效。", en: "The identity service gave an answer that cannot be used." },
  "身份服务返回了无效授权": { "zh-CN": "身份服务返回了无效授权。", en: "The identity service returned a sign-in that is not valid." },
  "登录准备失败，请重试": { "zh-CN": "登录准备失败，请重试。", en: "Preparing the sign-in failed; please try again." },
  "无法打开系统浏览器": { "zh-CN": "无法打开系统浏览器。", en: "The system browser could not be opened." },
  "无法等待本机授权回调": { "zh-CN": "无法等待本机授权回调。", en: "The app cannot wait for the sign-in answer." },
  // The account service this installation names does not answer, or answers as no sign-in
  // service: what the user can do about either.
  "Tellan 账号授权服务暂时不可达": {
    "zh-CN":
      "无法连接此安装所用的 Tellan 账号服务。请检查本机的网络与代理，然后重新点击“登录”。未使用官方服务的安装请用 scripts/run 启动 Tellan Agent，它会用本机的本地账号服务登录。",
    en: "The Tellan account service this installation uses cannot be reached. Check this computer's network and proxy, then press Sign in again. An installation without the maker's service is started with scripts/run, which signs in with the local account service of this computer.",
  },
  "Tellan 账号授权接口尚未上线": {
    "zh-CN":
      "此安装所用的服务地址不提供 Tellan 登录。请核对服务地址（数据文件夹中的 agent-services.json，或 TELLAN_AGENT_IDENTITY_ORIGIN），或用 scripts/run 启动 Tellan Agent 以使用本机的本地账号服务。",
    en: "The service address this installation uses offers no Tellan sign-in. Check the service addresses (agent-services.json in the data folder, or TELLAN_AGENT_IDENTITY_ORIGIN), or start Tellan Agent with scripts/run to use the local account service of this computer.",
  },
  "登录等待已超时，请点击登录重新发起授权，无需重启软件": {
    "zh-CN": "登录等待已超时，请点击登录重新发起授权，无需重启软件。",
    en: "The sign-in timed out; press Sign in to start again (no restart needed).",
  },
};

export function flowMessage(message: string, language: Language): string {
  return FLOW_MESSAGES[message]?.[language] ?? message;
}

// A failed sign-in command reads as the flow's own message would, where the screen has one.
function failureText(failure: unknown, language: Language): string {
  const message = (failure as { message?: unknown } | null)?.message;
  return typeof message === "string" && FLOW_MESSAGES[message] ? flowMessage(message, language) : errorText(failure, language);
}

export function SignInScreen({ auth, language }: { auth: AuthView; language: Language }) {
  // The user may stop waiting for the browser at once; signing in again then starts afresh.
  const [leftWaiting, setLeftWaiting] = useState(false);
  const programState = auth.status?.state;
  useEffect(() => {
    if (programState !== "waiting") setLeftWaiting(false);
  }, [programState]);
  const state = programState === "waiting" && leftWaiting ? "disconnected" : programState;
  const problem = auth.failure
    ? failureText(auth.failure, language)
    : auth.status?.error
      ? flowMessage(auth.status.error, language)
      : null;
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
          <button
            type="button"
            className="app-primary"
            disabled={auth.busy}
            onClick={() => void auth.begin(programState === "waiting")}
          >
            {t(language, "signIn")}
          </button>
        )}
        {state === "waiting" && (
          <>
            <button type="button" disabled={auth.busy} onClick={() => void auth.begin(true)}>
              {t(language, "signInReopen")}
            </button>
            <button type="button" onClick={() => setLeftWaiting(true)}>
              {t(language, "signInStopWaiting")}
            </button>
          </>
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
