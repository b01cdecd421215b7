// The 3D data connections (a 3D Tiles tileset address, a vector tile template or a Cesium ion
// asset, the last also the 3D view's terrain): the saved ones (`tiles3d_connections_list`,
// which tell only whether the credential is complete), a form that prepares one
// (`tiles3d_connection_prepare`, no secret) and then stores its token, header and query values
// (`tiles3d_connection_save`), a test (`tiles3d_connection_test`) and removal
// (`tiles3d_connection_remove`). The dialog also opens on the page event that asks for it, and
// from the conversation with the agent's draft in its form.
import { useCallback, useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AddingForm, Choice, Failure, TextField, useCommandRun } from "./connectionForms";
import { DATA_CONNECTION_CLOSED_EVENT, raise } from "../app/pageEvents";

export const TILES3D_CONNECTION_OPEN_EVENT = "tellan-tiles3d-connection-open";

export interface Tiles3dConnection {
  id: string;
  revision: number;
  name: string;
  kind: "direct" | "mvt" | "cesiumIon";
  tilesetUrl: string | null;
  assetId: number | null;
  requiredHeaders: string[];
  requiredQuery: string[];
  credentialReady: boolean;
}

const KINDS = ["cesiumIon", "direct", "mvt"] as const;

export interface Tiles3dForm {
  name: string;
  kind: (typeof KINDS)[number];
  tilesetUrl: string;
  assetId: string;
  requiredHeaders: string;
  requiredQuery: string;
}

export const EMPTY_TILES3D: Tiles3dForm = { name: "", kind: "cesiumIon", tilesetUrl: "", assetId: "", requiredHeaders: "", requiredQuery: "" };

const nameList = (text: string) =>
  text
    .split(",")
    .map((n) => n.trim())
    .filter(Boolean);

// The draft of tiles3d_connection_prepare: an ion asset has no address, only a vector tile
// template takes query parameters.
export function tiles3dDraft(form: Tiles3dForm) {
  const ion = form.kind === "cesiumIon";
  return {
    name: form.name.trim(),
    kind: form.kind,
    tilesetUrl: ion ? null : form.tilesetUrl.trim(),
    assetId: ion && form.assetId.trim() !== "" ? Number(form.assetId) : null,
    requiredHeaders: nameList(form.requiredHeaders),
    requiredQuery: form.kind === "mvt" ? nameList(form.requiredQuery) : [],
  };
}

// The secrets a connection asks for, typed into the form, and the stored headers to remove.
interface Secrets {
  token: string;
  headers: Record<string, string>;
  query: Record<string, string>;
  remove?: string[];
}
const NO_SECRETS: Secrets = { token: "", headers: {}, query: {} };

// The arguments of tiles3d_connection_save: what was left empty is not given, so the stored
// value stays; a header marked for removal is removed, whatever was typed for it.
export function tiles3dSecretsArgs(connectionId: string, secrets: Secrets) {
  const remove = secrets.remove ?? [];
  const filled = (values: Record<string, string>) => {
    const kept = Object.entries(values).filter(([name, v]) => v !== "" && !remove.includes(name));
    return kept.length > 0 ? Object.fromEntries(kept) : null;
  };
  return {
    connectionId,
    token: secrets.token || null,
    headers: filled(secrets.headers),
    removeHeaders: remove.length > 0 ? remove : null,
    query: filled(secrets.query),
  };
}

function SecretFields({
  language,
  headers,
  query,
  secrets,
  onChange,
  removable = false,
}: {
  language: Language;
  headers: string[];
  query: string[];
  secrets: Secrets;
  onChange(next: Secrets): void;
  // A saved connection's headers can be removed from its stored credential.
  removable?: boolean;
}) {
  const removed = (name: string) => secrets.remove?.includes(name) ?? false;
  const markRemoved = (name: string, on: boolean) =>
    onChange({ ...secrets, remove: on ? [...(secrets.remove ?? []), name] : (secrets.remove ?? []).filter((n) => n !== name) });
  return (
    <>
      <TextField label={t(language, "tiles3dToken")} value={secrets.token} onChange={(token) => onChange({ ...secrets, token })} type="password" />
      {headers.map((name) => (
        <div key={`h-${name}`} data-header={name}>
          {!removed(name) && (
            <TextField
              label={tf(language, "tiles3dHeaderValue", { name })}
              value={secrets.headers[name] ?? ""}
              onChange={(value) => onChange({ ...secrets, headers: { ...secrets.headers, [name]: value } })}
              type="password"
            />
          )}
          {removable && (
            <label>
              <input type="checkbox" checked={removed(name)} onChange={(e) => markRemoved(name, e.target.checked)} />
              {tf(language, "tiles3dHeaderRemove", { name })}
            </label>
          )}
        </div>
      ))}
      {query.map((name) => (
        <TextField
          key={`q-${name}`}
          label={tf(language, "tiles3dQueryValue", { name })}
          value={secrets.query[name] ?? ""}
          onChange={(value) => onChange({ ...secrets, query: { ...secrets.query, [name]: value } })}
          type="password"
        />
      ))}
    </>
  );
}

function SavedTiles3d({
  language,
  call,
  connection,
  onChanged,
}: {
  language: Language;
  call: CommandCall;
  connection: Tiles3dConnection;
  onChanged(): void;
}) {
  const [editing, setEditing] = useState(false);
  const [secrets, setSecrets] = useState<Secrets>(NO_SECRETS);
  const [tested, setTested] = useState<string | null>(null);
  const { busy, failure, run: act } = useCommandRun();

  const test = () =>
    act(async () => {
      setTested(null);
      const answer = await call<{ connected?: boolean; version?: string }>("tiles3d_connection_test", { connectionId: connection.id });
      setTested(answer.connected ? tf(language, "tiles3dConnected", { version: answer.version ?? "" }) : JSON.stringify(answer));
    });
  const saveSecrets = () =>
    act(async () => {
      await call("tiles3d_connection_save", tiles3dSecretsArgs(connection.id, secrets));
      setSecrets(NO_SECRETS);
      setEditing(false);
      onChanged();
    });
  const remove = () =>
    act(async () => {
      await call("tiles3d_connection_remove", { connectionId: connection.id });
      raise(DATA_CONNECTION_CLOSED_EVENT, { kind: "tiles3d", connectionId: connection.id });
      onChanged();
    });

  const where = connection.kind === "cesiumIon" ? `ion #${connection.assetId ?? ""}` : connection.tilesetUrl;
  return (
    <li data-connection-id={connection.id} data-credential-ready={String(connection.credentialReady)}>
      <strong>{connection.name}</strong>
      <small>
        {t(language, `tiles3dKind_${connection.kind}`)} · {where}
      </small>
      <small>{t(language, connection.credentialReady ? "tiles3dCredentialReady" : "tiles3dCredentialMissing")}</small>
      <div className="panel-actions">
        <button type="button" disabled={busy} onClick={() => void test()}>
          {t(language, "tiles3dTest")}
        </button>
        <button type="button" onClick={() => setEditing(!editing)}>
          {t(language, "tiles3dCredentials")}
        </button>
        <button type="button" disabled={busy} onClick={() => void remove()}>
          {t(language, "remove")}
        </button>
      </div>
      {editing && (
        <div className="plan-form">
          <SecretFields
            language={language}
            headers={connection.requiredHeaders}
            query={connection.requiredQuery}
            secrets={secrets}
            onChange={setSecrets}
            removable
          />
          <div className="panel-actions">
            <button type="button" className="app-primary" disabled={busy} onClick={() => void saveSecrets()}>
              {t(language, "save")}
            </button>
          </div>
        </div>
      )}
      {tested && <small data-tested="true">{tested}</small>}
      <Failure error={failure} language={language} />
    </li>
  );
}

interface Tiles3dConnectionsProps {
  language: Language;
  call: CommandCall;
  // A draft to open the form with, and who hears of the connection it saved or of its cancel.
  initial?: Tiles3dForm;
  // The desktop step the form saves for: preparing again for it replaces its one connection.
  stepId?: string;
  onSaved?(connection: Tiles3dConnection): void;
  onCancel?(): void;
}

export function Tiles3dConnections({ language, call, initial, stepId, onSaved, onCancel }: Tiles3dConnectionsProps) {
  const [connections, setConnections] = useState<Tiles3dConnection[] | null>(null);
  const [adding, setAdding] = useState(initial !== undefined);
  const [form, setForm] = useState<Tiles3dForm>(initial ?? EMPTY_TILES3D);
  const [secrets, setSecrets] = useState<Secrets>(NO_SECRETS);
  const { busy, failure, setFailure, run } = useCommandRun();

  const reload = useCallback(() => {
    call<Tiles3dConnection[]>("tiles3d_connections_list").then(setConnections, setFailure);
  }, [call]);
  useEffect(reload, [reload]);

  const closeForm = () => {
    setForm(EMPTY_TILES3D);
    setSecrets(NO_SECRETS);
    setAdding(false);
  };
  const cancel = () => {
    closeForm();
    onCancel?.();
  };

  // Prepared first, without a secret; then its secrets are stored. A connection prepared but
  // not given its secrets stays listed as missing its credential.
  const save = () =>
    run(async () => {
      const prepared = await call<Tiles3dConnection>("tiles3d_connection_prepare", { draft: tiles3dDraft(form), ...(stepId ? { stepId } : {}) });
      try {
        const saved = await call<Tiles3dConnection>("tiles3d_connection_save", tiles3dSecretsArgs(prepared.id, secrets));
        closeForm();
        onSaved?.(saved ?? prepared);
      } finally {
        reload();
      }
    });

  const set = (key: keyof Tiles3dForm) => (value: string) => setForm({ ...form, [key]: value });
  const draft = tiles3dDraft(form);

  if (!connections && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;
  return (
    <div className="connections-section">
      {connections?.length === 0 && <p className="workspace-empty">{t(language, "noConnections")}</p>}
      <ul className="source-list">
        {connections?.map((c) => (
          <SavedTiles3d key={c.id} language={language} call={call} connection={c} onChanged={reload} />
        ))}
      </ul>
      <Failure error={failure} language={language} />
      <AddingForm language={language} adding={adding} busy={busy} onAdd={() => setAdding(true)} onSave={() => void save()} onCancel={cancel}>
        <TextField label={t(language, "connectionName")} value={form.name} onChange={set("name")} />
        <Choice label={t(language, "tiles3dKind")} value={form.kind} options={KINDS.map((k) => [k, t(language, `tiles3dKind_${k}`)])} onChange={set("kind")} />
        {form.kind === "cesiumIon" ? (
          <TextField label={t(language, "tiles3dAssetId")} value={form.assetId} onChange={set("assetId")} type="number" />
        ) : (
          <TextField label={t(language, "tiles3dUrl")} value={form.tilesetUrl} onChange={set("tilesetUrl")} />
        )}
        <TextField label={t(language, "tiles3dRequiredHeaders")} value={form.requiredHeaders} onChange={set("requiredHeaders")} />
        {form.kind === "mvt" && <TextField label={t(language, "tiles3dRequiredQuery")} value={form.requiredQuery} onChange={set("requiredQuery")} />}
        <SecretFields language={language} headers={draft.requiredHeaders} query={draft.requiredQuery} secrets={secrets} onChange={setSecrets} />
      </AddingForm>
    </div>
  );
}
