// The user's data connections as one view: SQL databases, PostgreSQL databases and online
// services, and the way into the 3D data connections dialog.
import "../styles/connections.css";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { DatabaseConnectionsView } from "./DatabaseConnectionsView";
import { OnlineConnectionsView } from "./OnlineConnectionsView";
import { SqlConnectionsView } from "./SqlConnectionsView";
import { TILES3D_CONNECTION_OPEN_EVENT } from "./Tiles3dConnections";

export function ConnectionsView({ language, call, conversationId }: { language: Language; call: CommandCall; conversationId: string }) {
  return (
    <div className="connections-view">
      <SqlConnectionsView language={language} call={call} conversationId={conversationId} />
      <DatabaseConnectionsView language={language} call={call} conversationId={conversationId} />
      <OnlineConnectionsView language={language} call={call} />
      <div className="panel-actions">
        <button type="button" onClick={() => window.dispatchEvent(new Event(TILES3D_CONNECTION_OPEN_EVENT))}>
          {t(language, "openTiles3dConnections")}
        </button>
      </div>
    </div>
  );
}
