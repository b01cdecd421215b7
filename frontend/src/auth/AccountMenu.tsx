// The account menu of the title bar: who is signed in, theme, language and signing out. The
// entries that need the program are left out of the preview.
import { useEffect, useRef, useState } from "react";
import { BACKGROUND_OPEN_EVENT, DESKTOP_SETTINGS_OPEN_EVENT, LANGUAGE_OPEN_EVENT } from "../app/Dialogs";
import { useDismiss } from "../app/useDismiss";
import type { Theme } from "../app/layout";
import { type Language, type LanguagePreference, type TextKey, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { ViewDialog } from "../views/ViewDialogs";

interface Profile {
  accountId: string;
  email: string;
  nickname?: string | null;
  avatarDataUrl?: string | null;
}

interface AccountMenuProps {
  language: Language;
  languagePreference: LanguagePreference;
  theme: Theme;
  userId: string | null;
  desktop: boolean;
  call: CommandCall;
  onTheme(theme: Theme): void;
  onLanguage(preference: LanguagePreference): void;
  onSignOut(): void;
  onOpenCache(): void;
  onOpenNetwork(): void;
  onOpenView?(dialog: ViewDialog): void;
}

export function AccountMenu(props: AccountMenuProps) {
  const { language, userId, desktop, call } = props;
  const [open, setOpen] = useState(false);
  const [profile, setProfile] = useState<Profile | null>(null);
  const menu = useRef<HTMLDivElement>(null);

  // The profile is optional decoration: the user id stands in when it cannot be read.
  useEffect(() => {
    setProfile(null);
    if (!userId) return;
    let live = true;
    call<Profile>("account_profile", { accountId: userId }).then(
      (answer) => live && setProfile(answer),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [userId, call]);

  useDismiss(menu, open, () => setOpen(false));

  const name = profile?.nickname || profile?.email || userId || t(language, "account");
  // A menu entry that closes the menu, then acts.
  const item = (label: TextKey, act: () => void) => (
    <button
      type="button"
      role="menuitem"
      onClick={() => {
        setOpen(false);
        act();
      }}
    >
      {t(language, label)}
    </button>
  );

  return (
    <div className="account-menu" ref={menu} data-no-drag>
      <button
        type="button"
        className="account-menu-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((value) => !value)}
      >
        {profile?.avatarDataUrl ? (
          <img src={profile.avatarDataUrl} width={20} height={20} alt="" />
        ) : (
          <span className="account-menu-initial" aria-hidden="true">
            {name.slice(0, 1).toUpperCase()}
          </span>
        )}
        <span className="account-menu-name">{name}</span>
      </button>
      {open && (
        <div className="account-menu-panel" role="menu">
          {profile?.email && <p className="account-menu-email">{profile.email}</p>}
          <label>
            {t(language, "theme")}
            <select value={props.theme} onChange={(e) => props.onTheme(e.target.value as Theme)}>
              <option value="light">{t(language, "themeLight")}</option>
              <option value="dark">{t(language, "themeDark")}</option>
            </select>
          </label>
          {/* In both languages, each word marked with its own, its choices in view: a user who
              meets the page in the other language finds it, and finds 中文 and English without
              opening anything. */}
          <label className="account-menu-language">
            <span>
              <span lang="en">{t("en", "language")}</span> / <span lang="zh-CN">{t("zh-CN", "language")}</span>
            </span>
            <select
              size={3}
              value={props.languagePreference}
              onChange={(e) => props.onLanguage(e.target.value as LanguagePreference)}
            >
              <option value="auto">{t(language, "languageAuto")}</option>
              <option value="zh-CN" lang="zh-CN">中文</option>
              <option value="en" lang="en">English</option>
            </select>
          </label>
          {desktop && item("openApplicationSettings", () => window.dispatchEvent(new Event(DESKTOP_SETTINGS_OPEN_EVENT)))}
          {desktop && item("openNetwork", props.onOpenNetwork)}
          {item("openLanguage", () => window.dispatchEvent(new Event(LANGUAGE_OPEN_EVENT)))}
          {desktop && item("openBackground", () => window.dispatchEvent(new Event(BACKGROUND_OPEN_EVENT)))}
          {desktop && item("openDownloadCache", props.onOpenCache)}
          {desktop && props.onOpenView && item("manageWorkspaces", () => props.onOpenView?.("workspaces"))}
          {desktop && userId && props.onOpenView && (
            <>
              {item("openMessages", () => props.onOpenView?.("messages"))}
              {item("openUsage", () => props.onOpenView?.("usage"))}
              {item("openCreditHistory", () => props.onOpenView?.("history"))}
            </>
          )}
          {userId && item("signOut", props.onSignOut)}
        </div>
      )}
    </div>
  );
}
