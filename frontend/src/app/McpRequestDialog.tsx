// Requests that MCP servers address to the user in this conversation: a form to fill in or
// a page to open in the browser, answered, declined or cancelled. The list is read again
// whenever the program says it changed.
import { useCallback, useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import { type CommandCall, callCommand } from "../ipc/bridge";
import { listenEvent, type Subscribe } from "../ipc/events";
import { errorText } from "./errorText";

export const MCP_REQUESTS_CHANGED = "tellan:mcp-requests-changed";

interface FieldSchema {
  type?: string;
  title?: string;
  description?: string;
  enum?: unknown[];
  default?: unknown;
  format?: string;
  writeOnly?: boolean;
}

// A field the server marks as a secret, as JSON Schema does: typed unseen.
export function isSecretField(field: FieldSchema): boolean {
  return field.format === "password" || field.writeOnly === true;
}

export interface McpRequest {
  requestId: string;
  connectorName?: string;
  params: {
    mode?: string;
    message?: string;
    url?: string;
    requestedSchema?: { properties?: Record<string, FieldSchema>; required?: string[] };
  };
}

export type Values = Record<string, string | boolean>;

export type ElicitationSchema = McpRequest["params"]["requestedSchema"];

export function initialValues(schema: ElicitationSchema): Values {
  const out: Values = {};
  for (const [name, field] of Object.entries(schema?.properties ?? {})) {
    if (field.type === "boolean") out[name] = field.default === true;
    else out[name] = field.default === undefined ? "" : String(field.default);
  }
  return out;
}

// The form's values in the types the schema asks for; empty optional fields are left out.
export function formContent(schema: McpRequest["params"]["requestedSchema"], values: Values): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, field] of Object.entries(schema?.properties ?? {})) {
    const value = values[name];
    if (field.type === "boolean") out[name] = value === true;
    else if (value === "" || value === undefined) continue;
    else if (field.type === "number" || field.type === "integer") out[name] = Number(value);
    else out[name] = value;
  }
  return out;
}

// The fields of an elicitation's requested schema: a check box, a choice or a text or number field each.
export function ElicitationFields({ schema, values, onChange }: {
  schema: ElicitationSchema;
  values: Values;
  onChange(values: Values): void;
}) {
  return (
    <>
      {Object.entries(schema?.properties ?? {}).map(([name, field]) => (
        <label key={name}>
          <span>{field.title ?? name}</span>
          {field.type === "boolean" ? (
            <input type="checkbox" name={name} checked={values[name] === true}
              onChange={(e) => onChange({ ...values, [name]: e.target.checked })} />
          ) : field.enum ? (
            <select name={name} value={String(values[name] ?? "")}
              onChange={(e) => onChange({ ...values, [name]: e.target.value })}>
              <option value="" />
              {field.enum.map((option) => <option key={String(option)} value={String(option)}>{String(option)}</option>)}
            </select>
          ) : (
            <input name={name} autoComplete="off"
              type={isSecretField(field) ? "password" : field.type === "number" || field.type === "integer" ? "number" : "text"}
              required={schema?.required?.includes(name)} value={String(values[name] ?? "")}
              onChange={(e) => onChange({ ...values, [name]: e.target.value })} />
          )}
          {field.description && <small>{field.description}</small>}
        </label>
      ))}
    </>
  );
}

function RequestCard({ request, language, call, onFailure }: {
  request: McpRequest;
  language: Language;
  call: CommandCall;
  onFailure(text: string | null): void;
}) {
  const { params } = request;
  const url = params.mode === "url";
  const [values, setValues] = useState<Values>(() => initialValues(params.requestedSchema));
  const [opened, setOpened] = useState(false);
  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      onFailure(null);
    } catch (error) {
      onFailure(errorText(error, language));
    }
  };
  const reply = (action: "accept" | "decline" | "cancel") =>
    act(() =>
      call("mcp_request_reply", {
        requestId: request.requestId,
        value: action === "accept" && !url ? { action, content: formContent(params.requestedSchema, values) } : { action },
      }),
    );
  return (
    <article className="mcp-request" aria-label={request.connectorName ?? request.requestId}>
      <h3>{request.connectorName}</h3>
      {params.message && <p>{params.message}</p>}
      {url ? (
        <p className="mcp-request-url">
          <code>{params.url}</code>
          <button type="button" onClick={() => act(async () => {
            await call("mcp_request_open_browser", { requestId: request.requestId });
            setOpened(true);
          })}>
            {t(language, "mcpOpenPage")}
          </button>
        </p>
      ) : (
        <form onSubmit={(e) => (e.preventDefault(), void reply("accept"))}>
          <ElicitationFields schema={params.requestedSchema} values={values} onChange={setValues} />
        </form>
      )}
      <footer>
        <button type="button" disabled={url && !opened} onClick={() => void reply("accept")}>
          {t(language, url ? "mcpPageDone" : "mcpSubmit")}
        </button>
        <button type="button" onClick={() => void reply("decline")}>{t(language, "mcpDecline")}</button>
        <button type="button" onClick={() => void reply("cancel")}>{t(language, "mcpCancel")}</button>
      </footer>
    </article>
  );
}

export function McpRequestDialog({ language, conversationId, call = callCommand, subscribe = listenEvent }: {
  language: Language;
  conversationId: string;
  call?: CommandCall;
  subscribe?: Subscribe;
}) {
  const [requests, setRequests] = useState<McpRequest[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const read = useCallback(async () => {
    // A list that cannot be read shows no request; the user's own actions report failures.
    const list = await call<McpRequest[]>("mcp_requests_pending", { conversationId }).catch(() => []);
    setRequests(Array.isArray(list) ? list : []);
  }, [call, conversationId]);
  useEffect(() => {
    void read();
    return subscribe(MCP_REQUESTS_CHANGED, () => void read());
  }, [read, subscribe]);
  if (requests.length === 0 && !failure) return null;
  return (
    <section className="mcp-requests" role="dialog" aria-label={t(language, "mcpRequests")}>
      <h2>{t(language, "mcpRequests")}</h2>
      {requests.map((r) => (
        <RequestCard key={r.requestId} request={r} language={language} call={call} onFailure={setFailure} />
      ))}
      {failure && <p role="alert">{failure}</p>}
      {requests.length > 1 && (
        <button type="button" onClick={() => void call("mcp_requests_cancel", { conversationId }).catch((e) => setFailure(errorText(e, language)))}>
          {t(language, "mcpCancelAll")}
        </button>
      )}
    </section>
  );
}
