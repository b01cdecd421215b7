// The account pages, the workspace list and the 3D data connections, each in its dialog; the
// payment page and the 3D data connections also open on the page events that ask for them.
import { useEffect } from "react";
import { Dialog } from "../app/Dialogs";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type AccountPage, AccountPages, PAYMENT_OPEN_EVENT } from "./AccountPages";
import { TILES3D_CONNECTION_OPEN_EVENT, Tiles3dConnections } from "./Tiles3dConnections";
import { WorkspaceList } from "./WorkspaceList";

export type ViewDialog = AccountPage | "workspaces" | "tiles3dConnections";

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
    const openTiles3d = () => onOpen("tiles3dConnections");
    window.addEventListener(PAYMENT_OPEN_EVENT, openPayments);
    window.addEventListener(TILES3D_CONNECTION_OPEN_EVENT, openTiles3d);
    return () => {
      window.removeEventListener(PAYMENT_OPEN_EVENT, openPayments);
      window.removeEventListener(TILES3D_CONNECTION_OPEN_EVENT, openTiles3d);
    };
  }, [onOpen]);
  if (open === null) return null;
  const close = () => onOpen(null);
  if (open === "workspaces")
    return (
      <Dialog title={t(language, "workspaces")} onClose={close} closeLabel={t(language, "close")}>
        <WorkspaceList language={language} call={call} store={store} conversationId={conversationId} />
      </Dialog>
    );
  if (open === "tiles3dConnections")
    return (
      <Dialog title={t(language, "tiles3dConnections")} onClose={close} closeLabel={t(language, "close")}>
        <Tiles3dConnections language={language} call={call} />
      </Dialog>
    );
  if (!accountId) return null;
  return (
    <Dialog title={t(language, "account")} onClose={close} closeLabel={t(language, "close")}>
      <AccountPages language={language} call={call} store={store} accountId={accountId} page={open} onPage={onOpen} />
    </Dialog>
  );
}
