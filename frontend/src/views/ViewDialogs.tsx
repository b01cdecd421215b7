// The account pages and the workspace list, each in its dialog; the payment page also opens
// on the page event that asks for it.
import { useEffect } from "react";
import { Dialog } from "../app/Dialogs";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type AccountPage, AccountPages, PAYMENT_OPEN_EVENT } from "./AccountPages";
import { WorkspaceList } from "./WorkspaceList";

export type ViewDialog = AccountPage | "workspaces";

interface Props {
  language: Language;
  call: CommandCall;
  store: Pick<Storage, "getItem" | "setItem">;
  accountId: string | null;
  conversationId: string;
  open: ViewDialog | null;
  onOpen(dialog: ViewDialog | null): void;
}

export function ViewDialogs({ language, call, store, accountId, conversationId, open, onOpen }: Props) {
  useEffect(() => {
    const openPayments = () => onOpen("payments");
    window.addEventListener(PAYMENT_OPEN_EVENT, openPayments);
    return () => window.removeEventListener(PAYMENT_OPEN_EVENT, openPayments);
  }, [onOpen]);
  if (open === null) return null;
  const close = () => onOpen(null);
  if (open === "workspaces")
    return (
      <Dialog title={t(language, "workspaces")} onClose={close} closeLabel={t(language, "close")}>
        <WorkspaceList language={language} call={call} store={store} conversationId={conversationId} />
      </Dialog>
    );
  if (!accountId) return null;
  return (
    <Dialog title={t(language, "account")} onClose={close} closeLabel={t(language, "close")}>
      <AccountPages language={language} call={call} store={store} accountId={accountId} page={open} onPage={onOpen} />
    </Dialog>
  );
}
