// The SQL connections (MySQL/MariaDB, SQL Server, SQLite, Oracle): the saved ones
// (`sql_connections_list`), a form that tests and saves one with its password and client TLS
// identity (`sql_connection_save`), a connection file of the workspace (`sql_connection_connect`),
// and for each saved one an object search (`sql_objects_search`), a read-only query
// (`sql_query`) and removal (`sql_connection_remove`). Secrets go to the program only.
import { useCallback, useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { RecordsTable } from "./RecordsTable";
import { AddingForm, Choice, ConnectionFileForm, Failure, NO_TLS, TextField, TlsFields, type TlsInput, answerError, hasClientIdentity, sslModeText, tlsDraft, useCommandRun } from "./connectionForms";
import { DATA_CONNECTION_CLOSED_EVENT, raise } from "../app/pageEvents";

export interface SqlConnectionSummary {
  id: string;
  name: string;
  kind: string;
  host: string | null;
  port: number | null;
  database: string;
  user: string | null;
  relativePath: string | null;
  sslMode: string;
  customCa: boolean;
  clientCertificate: boolean;
  authMode: string;
  domain: string | null;
  readOnly: boolean;
}

export const SQL_KINDS = ["mysql", "sqlserver", "sqlite", "oracle"] as const;
const KIND_NAMES: Record<string, string> = { mysql: "MySQL / MariaDB", sqlserver: "SQL Server", sqlite: "SQLite", oracle: "Oracle" };
const SSL_MODES = ["require", "verify-ca", "verify-full", "disable"];
const OBJECT_TYPES = ["table", "schema", "column", "procedure", "index"];

export interface SqlForm {
  kind: (typeof SQL_KINDS)[number];
  name: string;
  host: string;
  port: string;
  database: string;
  user: string;
  password: string;
  relativePath: string;
  sslMode: string;
  authMode: "password" | "windowsDomain";
  domain: string;
}

const EMPTY: SqlForm = {
  kind: "mysql",
  name: "",
  host: "",
  port: "",
  database: "",
  user: "",
  password: "",
  relativePath: "",
  sslMode: "require",
  authMode: "password",
  domain: "",
};

// The draft of sql_connection_save for the form: a SQLite file has no server, TLS or account;
// an empty port is the kind's default; only SQL Server takes a Windows domain, and it takes
// no client identity.
export function sqlDraft(form: SqlForm, tls: TlsInput) {
  const file = form.kind === "sqlite";
  const domain = form.kind === "sqlserver" && form.authMode === "windowsDomain";
  const material = file ? NO_TLS : form.kind === "sqlserver" ? { ...tls, clientCert: null, clientKey: null, bundle: null } : tls;
  return {
    name: form.name.trim(),
    kind: form.kind,
    host: file ? null : form.host.trim(),
    port: file || form.port.trim() === "" ? null : Number(form.port),
    database: file ? null : form.database.trim(),
    user: file ? null : form.user.trim(),
    relativePath: file ? form.relativePath.trim() : null,
    sslMode: file ? null : form.sslMode,
    password: file ? "" : form.password,
    ...tlsDraft(material),
    clientCertificate: hasClientIdentity(material),
    authMode: domain ? "windowsDomain" : "password",
    domain: domain ? form.domain.trim() : null,
  };
}

interface ToolAnswer {
  result?: unknown;
  untrustedContent?: boolean;
}

type Rows = Record<string, unknown>[];
const isRows = (rows: unknown): rows is Rows => Array.isArray(rows) && rows.every((row) => row && typeof row === "object");

// The row sets of a query's result, where it has them: one, or one per statement.
export function resultRows(result: unknown): Rows[] | null {
  const { rows, statements } = (result ?? {}) as { rows?: unknown; statements?: unknown };
  if (isRows(rows)) return [rows];
  if (!Array.isArray(statements) || statements.length === 0) return null;
  const sets = statements.map((statement) => (statement as { rows?: unknown } | null)?.rows);
  return sets.every(isRows) ? sets : null;
}


function RowsTable({ language, rows }: { language: Language; rows: Rows }) {
  if (rows.length === 0) return <p className="workspace-empty">{t(language, "sqlNoRows")}</p>;
  const columns = [...new Set(rows.flatMap((row) => Object.keys(row)))];
  return (
    <>
      <small>{tf(language, "sqlRows", { n: rows.length })}</small>
      <div className="connection-result">
        <RecordsTable columns={columns} records={rows} />
      </div>
    </>
  );
}

export function ResultTable({ language, result }: { language: Language; result: unknown }) {
  const sets = resultRows(result);
  if (!sets) return <pre className="connection-result">{JSON.stringify(result, null, 2)}</pre>;
  return (
    <>
      {sets.map((rows, i) => (
        <RowsTable key={i} language={language} rows={rows} />
      ))}
    </>
  );
}

function SavedSqlConnection({
  language,
  call,
  connection,
  onRemoved,
}: {
  language: Language;
  call: CommandCall;
  connection: SqlConnectionSummary;
  onRemoved(): void;
}) {
  const [panel, setPanel] = useState<"search" | "query" | null>(null);
  const [pattern, setPattern] = useState("%");
  const [objectType, setObjectType] = useState("table");
  const [sql, setSql] = useState("");
  const [answer, setAnswer] = useState<ToolAnswer | null>(null);
  const { busy, failure, setFailure, run: runCommand } = useCommandRun();

  const run = (command: string, args: Record<string, unknown>) =>
    runCommand(async () => {
      setAnswer(null);
      setAnswer(await call<ToolAnswer>(command, args));
    });

  const remove = () =>
    runCommand(async () => {
      await call("sql_connection_remove", { connectionId: connection.id });
      raise(DATA_CONNECTION_CLOSED_EVENT, { kind: "sql", connectionId: connection.id });
      onRemoved();
    });

  const show = (next: "search" | "query") => {
    setPanel(panel === next ? null : next);
    setAnswer(null);
    setFailure(null);
  };

  const where = connection.kind === "sqlite" ? connection.relativePath : `${connection.host ?? ""}:${connection.port ?? ""}/${connection.database}`;
  const marks = [
    KIND_NAMES[connection.kind] ?? connection.kind,
    connection.kind === "sqlite" ? null : sslModeText(connection.sslMode, language),
    connection.customCa ? t(language, "connectionCustomCa") : null,
    connection.clientCertificate ? t(language, "connectionClientCert") : null,
    connection.readOnly ? t(language, "connectionReadOnly") : null,
  ].filter(Boolean);
  return (
    <li data-connection-id={connection.id}>
      <strong>{connection.name}</strong>
      <small>{where}</small>
      <small>{marks.join(" · ")}</small>
      <div className="panel-actions">
        <button type="button" onClick={() => show("search")}>
          {t(language, "sqlSearch")}
        </button>
        <button type="button" onClick={() => show("query")}>
          {t(language, "sqlQuery")}
        </button>
        <button type="button" onClick={() => void remove()}>
          {t(language, "remove")}
        </button>
      </div>
      {panel === "search" && (
        <div className="plan-form">
          <TextField label={t(language, "sqlSearchPattern")} value={pattern} onChange={setPattern} />
          <Choice label={t(language, "sqlObjectType")} value={objectType} options={OBJECT_TYPES.map((o) => [o, o])} onChange={setObjectType} />
          <div className="panel-actions">
            <button
              type="button"
              disabled={busy}
              onClick={() => void run("sql_objects_search", { connectionId: connection.id, request: { objectType, pattern: pattern || "%" } })}
            >
              {t(language, "sqlSearch")}
            </button>
          </div>
        </div>
      )}
      {panel === "query" && (
        <div className="plan-form">
          <label>
            {t(language, "sqlQueryText")}
            <textarea rows={4} value={sql} onChange={(e) => setSql(e.target.value)} />
          </label>
          <div className="panel-actions">
            <button type="button" className="app-primary" disabled={busy || sql.trim() === ""} onClick={() => void run("sql_query", { connectionId: connection.id, sql })}>
              {t(language, "sqlRun")}
            </button>
          </div>
        </div>
      )}
      <Failure error={failure} language={language} />
      {panel && answer && (
        <div className="connection-answer" data-answer={panel}>
          {answer.untrustedContent && <small>{t(language, "untrustedResult")}</small>}
          <ResultTable language={language} result={answer.result} />
        </div>
      )}
    </li>
  );
}

export function SqlConnectionsView({ language, call, conversationId }: { language: Language; call: CommandCall; conversationId: string }) {
  const [connections, setConnections] = useState<SqlConnectionSummary[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<SqlForm>(EMPTY);
  const [tls, setTls] = useState<TlsInput>(NO_TLS);
  const { busy, failure, setFailure, run } = useCommandRun();

  const reload = useCallback(() => {
    call<{ connections: SqlConnectionSummary[] }>("sql_connections_list").then((read) => setConnections(read.connections), setFailure);
  }, [call]);
  useEffect(reload, [reload]);

  // Leaving the form drops what was typed into it, secrets first.
  const closeForm = () => {
    setForm(EMPTY);
    setTls(NO_TLS);
    setAdding(false);
  };

  // A refused test comes back as the answer's error: nothing was saved.
  const submit = (command: "sql_connection_save" | "sql_connection_connect", args: Record<string, unknown>, done: () => void) =>
    run(async () => {
      const refused = answerError(await call<unknown>(command, args));
      setFailure(refused);
      if (!refused) {
        done();
        reload();
      }
    });

  const set = (key: keyof SqlForm) => (value: string) => setForm({ ...form, [key]: value });
  const file = form.kind === "sqlite";
  const sslModes = SSL_MODES.filter((mode) => form.kind !== "sqlserver" || mode !== "verify-ca");

  if (!connections && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;
  return (
    <section className="connections-section" aria-label={t(language, "sqlConnections")}>
      <h3>{t(language, "sqlConnections")}</h3>
      {connections?.length === 0 && <p className="workspace-empty">{t(language, "noConnections")}</p>}
      <ul className="source-list">
        {connections?.map((connection) => (
          <SavedSqlConnection key={connection.id} language={language} call={call} connection={connection} onRemoved={reload} />
        ))}
      </ul>
      <Failure error={failure} language={language} />
      <AddingForm
        language={language}
        adding={adding}
        busy={busy}
        saveLabel={busy ? t(language, "connectionSaving") : undefined}
        onAdd={() => setAdding(true)}
        onSave={() => void submit("sql_connection_save", { conversationId, draft: sqlDraft(form, tls) }, closeForm)}
        onCancel={closeForm}
      >
        <Choice label={t(language, "connectionKind")} value={form.kind} options={SQL_KINDS.map((k) => [k, KIND_NAMES[k]])} onChange={set("kind")} />
        <TextField label={t(language, "connectionName")} value={form.name} onChange={set("name")} />
        {file ? (
          <TextField label={t(language, "connectionFilePath")} value={form.relativePath} onChange={set("relativePath")} />
        ) : (
          <>
            <TextField label={t(language, "connectionHost")} value={form.host} onChange={set("host")} />
            <TextField label={t(language, "connectionPort")} value={form.port} onChange={set("port")} type="number" />
            <TextField label={t(language, "connectionDatabase")} value={form.database} onChange={set("database")} />
            {form.kind === "sqlserver" && (
              <Choice
                label={t(language, "connectionAuthMode")}
                value={form.authMode}
                options={[
                  ["password", t(language, "authPassword")],
                  ["windowsDomain", t(language, "authWindowsDomain")],
                ]}
                onChange={set("authMode")}
              />
            )}
            {form.kind === "sqlserver" && form.authMode === "windowsDomain" && (
              <TextField label={t(language, "connectionDomain")} value={form.domain} onChange={set("domain")} />
            )}
            <TextField label={t(language, "connectionUser")} value={form.user} onChange={set("user")} />
            <TextField label={t(language, "connectionPassword")} value={form.password} onChange={set("password")} type="password" />
            <Choice label={t(language, "connectionSslMode")} value={form.sslMode} options={sslModes.map((m) => [m, sslModeText(m, language)])} onChange={set("sslMode")} />
            <TlsFields language={language} value={tls} onChange={setTls} clientIdentity={form.kind !== "sqlserver"} />
          </>
        )}
      </AddingForm>
      <ConnectionFileForm
        language={language}
        busy={busy}
        onConnect={(credentialFile, done) => void submit("sql_connection_connect", { conversationId, request: { credentialFile } }, done)}
      />
    </section>
  );
}
