// The online service connections (WFS, OGC API Features, ArcGIS, GeoJSON addresses): the saved
// ones (`online_connections_list`, header names only), a form that saves one with its request
// headers (`online_connection_save`; the values go to the program's secret store), removal
// (`online_connection_remove`) and the discovery of a saved one's layers
// (`online_services_discover`).
import { useCallback, useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AddingForm, Failure, TextField, useCommandRun } from "./connectionForms";
import { DATA_CONNECTION_CLOSED_EVENT, raise } from "../app/pageEvents";

export interface OnlineConnection {
  id: string;
  name: string;
  url: string;
  headerNames: string[];
}

interface Header {
  name: string;
  value: string;
}

// The draft of online_connection_save: headers without a name are left out.
export function onlineDraft(name: string, url: string, headers: Header[]) {
  return {
    name: name.trim(),
    url: url.trim(),
    headers: Object.fromEntries(headers.filter((h) => h.name.trim() !== "").map((h) => [h.name.trim(), h.value])),
  };
}

interface DiscoveredLayer {
  name: string;
  title?: string | null;
  geometryType?: string | null;
}
interface Discovery {
  kind?: string;
  layers?: DiscoveredLayer[];
  name?: string | null;
  geometryType?: string | null;
  folders?: unknown;
  services?: unknown;
}

function names(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry) => (typeof entry === "string" ? entry : String((entry as { name?: unknown })?.name ?? JSON.stringify(entry))));
}

function DiscoveryView({ language, found }: { language: Language; found: Discovery }) {
  const layers = found.layers ?? (found.name ? [{ name: found.name, geometryType: found.geometryType }] : []);
  const folders = names(found.folders);
  const services = names(found.services);
  return (
    <div className="connection-answer" data-discovered={found.kind ?? ""}>
      {found.kind && <small>{tf(language, "onlineServiceKind", { kind: found.kind })}</small>}
      {layers.length === 0 && folders.length === 0 && services.length === 0 && <p className="workspace-empty">{t(language, "onlineNoLayers")}</p>}
      <ul>
        {layers.map((layer) => (
          <li key={layer.name} data-layer={layer.name}>
            {layer.title && layer.title !== layer.name ? `${layer.title} (${layer.name})` : layer.name}
            {layer.geometryType ? ` · ${layer.geometryType}` : ""}
          </li>
        ))}
      </ul>
      {folders.length > 0 && (
        <p>
          {t(language, "onlineFolders")}: {folders.join(", ")}
        </p>
      )}
      {services.length > 0 && (
        <p>
          {t(language, "onlineServices")}: {services.join(", ")}
        </p>
      )}
    </div>
  );
}

export function OnlineConnectionsView({ language, call }: { language: Language; call: CommandCall }) {
  const [connections, setConnections] = useState<OnlineConnection[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [headers, setHeaders] = useState<Header[]>([]);
  const [discovered, setDiscovered] = useState<{ id: string; found: Discovery } | null>(null);
  const { busy, failure, setFailure, run: act } = useCommandRun();

  const reload = useCallback(() => {
    call<OnlineConnection[]>("online_connections_list").then(setConnections, setFailure);
  }, [call]);
  useEffect(reload, [reload]);

  const closeForm = () => {
    setName("");
    setUrl("");
    setHeaders([]);
    setAdding(false);
  };

  const save = () =>
    act(async () => {
      await call("online_connection_save", { draft: onlineDraft(name, url, headers) });
      closeForm();
      reload();
    });
  const remove = (connectionId: string) =>
    act(async () => {
      await call("online_connection_remove", { connectionId });
      raise(DATA_CONNECTION_CLOSED_EVENT, { kind: "online", connectionId });
      if (discovered?.id === connectionId) setDiscovered(null);
      reload();
    });
  const discover = (connectionId: string) =>
    act(async () => {
      setDiscovered(null);
      const found = await call<Discovery>("online_services_discover", { url: null, connectionId });
      setDiscovered({ id: connectionId, found });
    });

  const setHeader = (index: number, change: Partial<Header>) => setHeaders(headers.map((h, i) => (i === index ? { ...h, ...change } : h)));

  if (!connections && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;
  return (
    <section className="connections-section" aria-label={t(language, "onlineConnections")}>
      <h3>{t(language, "onlineConnections")}</h3>
      {connections?.length === 0 && <p className="workspace-empty">{t(language, "noConnections")}</p>}
      <ul className="source-list">
        {connections?.map((c) => (
          <li key={c.id} data-connection-id={c.id}>
            <strong>{c.name}</strong>
            <small>{c.url}</small>
            {c.headerNames.length > 0 && (
              <small>
                {t(language, "onlineHeaders")}: {c.headerNames.join(", ")}
              </small>
            )}
            <div className="panel-actions">
              <button type="button" disabled={busy} onClick={() => void discover(c.id)}>
                {t(language, "onlineDiscover")}
              </button>
              <button type="button" disabled={busy} onClick={() => void remove(c.id)}>
                {t(language, "remove")}
              </button>
            </div>
            {discovered?.id === c.id && <DiscoveryView language={language} found={discovered.found} />}
          </li>
        ))}
      </ul>
      <Failure error={failure} language={language} />
      <AddingForm language={language} adding={adding} busy={busy} onAdd={() => setAdding(true)} onSave={() => void save()} onCancel={closeForm}>
        <TextField label={t(language, "connectionName")} value={name} onChange={setName} />
        <TextField label={t(language, "onlineServiceUrl")} value={url} onChange={setUrl} />
        {headers.map((header, index) => (
          <div className="connection-pair" key={index}>
            <TextField label={t(language, "onlineHeaderName")} value={header.name} onChange={(value) => setHeader(index, { name: value })} />
            <TextField label={t(language, "onlineHeaderValue")} value={header.value} onChange={(value) => setHeader(index, { value })} type="password" />
          </div>
        ))}
        <div className="panel-actions">
          <button type="button" onClick={() => setHeaders([...headers, { name: "", value: "" }])}>
            {t(language, "onlineAddHeader")}
          </button>
        </div>
      </AddingForm>
    </section>
  );
}
