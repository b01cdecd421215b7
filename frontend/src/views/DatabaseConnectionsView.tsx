// The PostgreSQL (PostGIS) data connections: the saved ones (`data_connections_list`), a form
// that connects, lists and saves one with its password and client TLS identity
// (`data_connection_save`), a connection file of the workspace (`data_connection_connect`),
// and removal (`data_connection_remove`). What the database offers is shown after a save.
import { useCallback, useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AddingForm, Choice, ConnectionFileForm, Failure, NO_TLS, TextField, TlsFields, type TlsInput, answerError, sslModeText, tlsDraft, useCommandRun } from "./connectionForms";
import { DATA_CONNECTION_CLOSED_EVENT, raise } from "../app/pageEvents";

export interface DatabaseConnection {
  id: string;
  name: string;
  host: string;
  port: number;
  database: string;
  user: string;
  sslMode: string;
  databaseType: string | null;
  sslRootCertPath: string | null;
  clientCertificate: boolean;
}

interface Offered {
  connection?: DatabaseConnection;
  tables?: { name: string; type?: string | null }[] | null;
  layers?: { name: string; geometryType?: string | null; crs?: string | null }[] | null;
}

export interface DatabaseForm {
  name: string;
  host: string;
  port: string;
  database: string;
  user: string;
  password: string;
  sslMode: string;
}

const EMPTY: DatabaseForm = { name: "", host: "", port: "5432", database: "", user: "", password: "", sslMode: "prefer" };
const SSL_MODES = ["prefer", "require", "verify-ca", "verify-full", "disable"];

// The draft of data_connection_save; the name defaults to the database's.
export function databaseDraft(form: DatabaseForm, tls: TlsInput) {
  return {
    name: form.name.trim() || form.database.trim(),
    host: form.host.trim(),
    port: Number(form.port) || 5432,
    database: form.database.trim(),
    user: form.user.trim(),
    password: form.password,
    sslMode: form.sslMode,
    ...tlsDraft(tls),
  };
}

function OfferedList({ language, offered }: { language: Language; offered: Offered }) {
  return (
    <div className="connection-answer" data-offered={offered.connection?.id}>
      {offered.layers && offered.layers.length > 0 && (
        <>
          <h4>{t(language, "connectionLayers")}</h4>
          <ul>
            {offered.layers.map((layer) => (
              <li key={layer.name}>
                {layer.name} {layer.geometryType ?? ""} {layer.crs ?? ""}
              </li>
            ))}
          </ul>
        </>
      )}
      {offered.tables && (
        <>
          <h4>{t(language, "connectionTables")}</h4>
          <ul>
            {offered.tables.map((table) => (
              <li key={table.name}>{table.name}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function DatabaseConnectionsView({ language, call, conversationId }: { language: Language; call: CommandCall; conversationId: string }) {
  const [connections, setConnections] = useState<DatabaseConnection[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<DatabaseForm>(EMPTY);
  const [tls, setTls] = useState<TlsInput>(NO_TLS);
  const [offered, setOffered] = useState<Offered | null>(null);
  const { busy, failure, setFailure, run } = useCommandRun();

  const reload = useCallback(() => {
    call<DatabaseConnection[]>("data_connections_list").then(setConnections, setFailure);
  }, [call]);
  useEffect(reload, [reload]);

  const closeForm = () => {
    setForm(EMPTY);
    setTls(NO_TLS);
    setAdding(false);
  };

  const submit = (command: "data_connection_save" | "data_connection_connect", args: Record<string, unknown>, done: () => void) =>
    run(async () => {
      setOffered(null);
      const answer = await call<Offered>(command, args);
      setFailure(answerError(answer));
      if (answer.connection?.id) {
        setOffered(answer);
        done();
        reload();
      }
    });

  const remove = (connectionId: string) =>
    run(async () => {
      await call("data_connection_remove", { connectionId });
      raise(DATA_CONNECTION_CLOSED_EVENT, { kind: "database", connectionId });
      if (offered?.connection?.id === connectionId) setOffered(null);
      reload();
    });

  const set = (key: keyof DatabaseForm) => (value: string) => setForm({ ...form, [key]: value });

  if (!connections && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;
  return (
    <section className="connections-section" aria-label={t(language, "databaseConnections")}>
      <h3>{t(language, "databaseConnections")}</h3>
      {connections?.length === 0 && <p className="workspace-empty">{t(language, "noConnections")}</p>}
      <ul className="source-list">
        {connections?.map((c) => (
          <li key={c.id} data-connection-id={c.id}>
            <strong translate="no">{c.name}</strong>
            <small translate="no">
              {c.host}:{c.port}/{c.database} · {c.user}
            </small>
            <small>
              {[c.databaseType, sslModeText(c.sslMode, language), c.sslRootCertPath ? t(language, "connectionCustomCa") : null, c.clientCertificate ? t(language, "connectionClientCert") : null]
                .filter(Boolean)
                .join(" · ")}
            </small>
            <div className="panel-actions">
              <button type="button" disabled={busy} onClick={() => void remove(c.id)}>
                {t(language, "remove")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      <Failure error={failure} language={language} />
      {offered && <OfferedList language={language} offered={offered} />}
      <AddingForm
        language={language}
        adding={adding}
        busy={busy}
        saveLabel={busy ? t(language, "connectionSaving") : undefined}
        onAdd={() => setAdding(true)}
        onSave={() => void submit("data_connection_save", { draft: databaseDraft(form, tls) }, closeForm)}
        onCancel={closeForm}
      >
        <TextField label={t(language, "connectionName")} value={form.name} onChange={set("name")} />
        <TextField label={t(language, "connectionHost")} value={form.host} onChange={set("host")} />
        <TextField label={t(language, "connectionPort")} value={form.port} onChange={set("port")} type="number" />
        <TextField label={t(language, "connectionDatabase")} value={form.database} onChange={set("database")} />
        <TextField label={t(language, "connectionUser")} value={form.user} onChange={set("user")} />
        <TextField label={t(language, "connectionPassword")} value={form.password} onChange={set("password")} type="password" />
        <Choice label={t(language, "connectionSslMode")} value={form.sslMode} options={SSL_MODES.map((m) => [m, sslModeText(m, language)])} onChange={set("sslMode")} />
        <TlsFields language={language} value={tls} onChange={setTls} />
      </AddingForm>
      <ConnectionFileForm
        language={language}
        busy={busy}
        onConnect={(credentialFile, done) => void submit("data_connection_connect", { conversationId, request: { credentialFile } }, done)}
      />
    </section>
  );
}
