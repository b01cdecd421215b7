// The skills and MCP connectors of the signed-in account: skills imported from a folder, the
// workspace or GitHub (catalogue search, inspection, staging), previewed, switched and removed;
// connectors added over stdio or HTTP with their secrets and runtime settings (shown once added), the local GDAL connector, registry
// search, switching, credentials, the tools a connector offers, the browser sign-in and removal. Every change answers with
// the account's listing, which the view shows as it comes.
import { RemoveButton } from "../app/ConfirmRow";
import { useCallback, useEffect, useState } from "react";
import { McpSignInPanel } from "../app/McpSignInPanel";
import { useAction } from "../app/useAction";
import { type Language, type TextKey, hasText, namedText, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Subscribe } from "../ipc/events";
import { GisInstallsPanel } from "./ComponentInstalls";

export interface SkillEntry {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  sourceUrl: string | null;
  contentSha256: string | null;
}
export interface ConnectorEntry {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  transport: "http" | "stdio" | "gdalStdio";
  private?: boolean;
  command?: string | null;
  headerNames?: string[];
  queryNames?: string[];
  oauth?: boolean;
  envNames?: string[];
  argumentCount?: number;
  runtime?: McpServerSettings;
}
// A connector's runtime settings, as `mcp_add` takes them and the listing shows them.
export interface McpServerSettings {
  cwd: string | null;
  envVars: string[];
  envHttpHeaders: Record<string, string>;
  bearerTokenEnvVar: string | null;
  startupTimeoutSec: number | null;
  toolTimeoutSec: number | null;
  enabledTools: string[] | null;
  disabledTools: string[];
}
export interface ExtensionsListing {
  skills: SkillEntry[];
  connectors: ConnectorEntry[];
  registeredApps: unknown[];
}
// One tool of a connector as `mcp_tools` describes it to the agent.
export interface ConnectorTool {
  name: string;
  description: string | null;
  inputSchema: unknown;
}
interface Found {
  id: string;
  name: string;
  source?: string;
  description?: string;
  relativePath?: string;
  url?: string;
  title?: string;
}


// "Name=value" lines as a map; blank lines are left out.
export function pairsOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    const at = line.indexOf("=");
    if (at < 0) out[line.trim()] = "";
    else out[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return out;
}

const linesOf = (text: string) => text.split("\n").filter((line) => line.length > 0);
const namesOf = (text: string) => text.split("\n").map((line) => line.trim()).filter((line) => line.length > 0);

export interface RuntimeForm {
  cwd: string;
  envVars: string;
  envHeaders: string;
  bearer: string;
  startup: string;
  toolTimeout: string;
  enabledTools: string;
  disabledTools: string;
}
export const EMPTY_RUNTIME: RuntimeForm = { cwd: "", envVars: "", envHeaders: "", bearer: "", startup: "", toolTimeout: "", enabledTools: "", disabledTools: "" };

const NOT_SECONDS = { texts: { "zh-CN": "MCP 超时须为正数秒", en: "A time limit must be a positive number of seconds." } };

function seconds(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  if (!Number.isFinite(value)) throw NOT_SECONDS;
  return value;
}

// The settings of the form that fit the transport, or null when none is set; the program
// judges the values themselves.
export function runtimeOf(form: RuntimeForm, stdio: boolean): McpServerSettings | null {
  const settings: McpServerSettings = {
    cwd: stdio && form.cwd !== "" ? form.cwd : null,
    envVars: stdio ? namesOf(form.envVars) : [],
    envHttpHeaders: stdio ? {} : Object.fromEntries(Object.entries(pairsOf(form.envHeaders)).map(([h, v]) => [h, v.trim()])),
    bearerTokenEnvVar: !stdio && form.bearer.trim() !== "" ? form.bearer.trim() : null,
    startupTimeoutSec: seconds(form.startup),
    toolTimeoutSec: seconds(form.toolTimeout),
    enabledTools: namesOf(form.enabledTools).length > 0 ? namesOf(form.enabledTools) : null,
    disabledTools: namesOf(form.disabledTools),
  };
  const set = settings.cwd !== null || settings.envVars.length > 0 || Object.keys(settings.envHttpHeaders).length > 0 ||
    settings.bearerTokenEnvVar !== null || settings.startupTimeoutSec !== null || settings.toolTimeoutSec !== null ||
    settings.enabledTools !== null || settings.disabledTools.length > 0;
  return set ? settings : null;
}

// The runtime settings a connector was added with, those that are set.
function RuntimeFacts({ language, runtime }: { language: Language; runtime: McpServerSettings }) {
  const rows: [string, TextKey, string][] = [];
  if (runtime.cwd !== null) rows.push(["cwd", "extCwd", runtime.cwd]);
  if (runtime.envVars.length > 0) rows.push(["envVars", "extEnvVars", runtime.envVars.join(", ")]);
  const headers = Object.entries(runtime.envHttpHeaders);
  if (headers.length > 0) rows.push(["envHttpHeaders", "extEnvHeaders", headers.map(([h, v]) => `${h}=${v}`).join(", ")]);
  if (runtime.bearerTokenEnvVar !== null) rows.push(["bearerTokenEnvVar", "extBearerVar", runtime.bearerTokenEnvVar]);
  if (runtime.startupTimeoutSec !== null) rows.push(["startupTimeoutSec", "extStartupTimeout", String(runtime.startupTimeoutSec)]);
  if (runtime.toolTimeoutSec !== null) rows.push(["toolTimeoutSec", "extToolTimeout", String(runtime.toolTimeoutSec)]);
  if (runtime.enabledTools !== null) rows.push(["enabledTools", "extEnabledTools", runtime.enabledTools.join(", ")]);
  if (runtime.disabledTools.length > 0) rows.push(["disabledTools", "extDisabledTools", runtime.disabledTools.join(", ")]);
  if (rows.length === 0) return null;
  return (
    <dl className="connector-runtime" aria-label={t(language, "extRuntime")}>
      {rows.map(([key, label, value]) => (
        <div key={key} data-runtime={key}>
          <dt>{t(language, label)}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function ExtensionsView({ language, call, conversationId, subscribe }: {
  language: Language;
  call: CommandCall;
  conversationId: string;
  subscribe?: Subscribe;
}) {
  const [listing, setListing] = useState<ExtensionsListing | null>(null);
  const [found, setFound] = useState<Found[]>([]);
  const [preview, setPreview] = useState<string | null>(null);
  const [signIn, setSignIn] = useState<string | null>(null);
  const [form, setForm] = useState({ folder: "", query: "", link: "", name: "", url: "", command: "", args: "", env: "", headers: "", keys: "", registry: "" });
  const [runtime, setRuntime] = useState<RuntimeForm>(EMPTY_RUNTIME);
  const [secrets, setSecrets] = useState<Record<string, { headers: string; query: string }>>({});
  const [tools, setTools] = useState<Record<string, ConnectorTool[]>>({});
  const { busy, failure, run } = useAction(language);

  const act = useCallback((work: () => Promise<ExtensionsListing | void>) =>
    run(async () => {
      const next = await work();
      if (next) setListing(next);
    }), [run]);
  useEffect(() => void act(() => call<ExtensionsListing>("extensions_list")), [act, call]);

  const input = (key: keyof typeof form, label: TextKey, area = false) => (
    <label>
      {t(language, label)}
      {area ? (
        <textarea value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
      ) : (
        <input value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
      )}
    </label>
  );
  const connectorArgs = (stdio: boolean) => ({
    name: form.name,
    url: stdio ? "" : form.url,
    command: stdio ? form.command : null,
    args: stdio ? linesOf(form.args) : null,
    env: stdio ? pairsOf(form.env) : null,
    headers: stdio ? null : pairsOf(form.headers),
    query: stdio ? null : pairsOf(form.keys),
    runtime: runtimeOf(runtime, stdio),
  });
  const runtimeInput = (key: keyof RuntimeForm, label: TextKey, area = false) => (
    <label>
      {t(language, label)}
      {area ? (
        <textarea value={runtime[key]} onChange={(e) => setRuntime({ ...runtime, [key]: e.target.value })} />
      ) : (
        <input value={runtime[key]} onChange={(e) => setRuntime({ ...runtime, [key]: e.target.value })} />
      )}
    </label>
  );
  const add = (stdio: boolean) =>
    act(async () => {
      const next = await call<ExtensionsListing>("mcp_add", connectorArgs(stdio));
      setRuntime(EMPTY_RUNTIME);
      return next;
    });

  return (
    <div className="extensions-view">
      {failure && <p className="panel-error" role="alert">{failure}</p>}
      <section aria-label={t(language, "extSkills")}>
        <h3>{t(language, "extSkills")}</h3>
        <ul className="skill-list">
          {listing?.skills.map((skill) => (
            <li key={skill.id} data-skill-id={skill.id}>
              {/* A skill the page has no words for is named and described in its author's. */}
              <strong translate={hasText(`skillName_${skill.name}`) ? undefined : "no"}>{namedText("skillName_", skill.name, skill.name, language)}</strong>{" "}
              <small translate={hasText(`skillDescription_${skill.name}`) ? undefined : "no"}>
                {namedText("skillDescription_", skill.name, skill.description, language)}
              </small>
              <div className="panel-actions">
                <button type="button" disabled={busy} onClick={() => void act(() => call("skill_set_enabled", { id: skill.id, enabled: !skill.enabled }))}>
                  {t(language, skill.enabled ? "extDisable" : "extEnable")}
                </button>
                <button type="button" disabled={busy} onClick={() => void run(async () => setPreview(await call<string>("skill_preview", { id: skill.id })))}>
                  {t(language, "extPreview")}
                </button>
                {skill.enabled && (
                  <button type="button" disabled={busy} onClick={() => void run(async () => setPreview(await call<string>("skill_read", { name: skill.name })))}>
                    {t(language, "extSkillAsRead")}
                  </button>
                )}
                {skill.id !== "builtin-source-creator" && (
                  <RemoveButton language={language} disabled={busy} onRemove={() => void act(() => call("skill_remove", { id: skill.id }))} />
                )}
              </div>
            </li>
          ))}
        </ul>
        {preview !== null && (
          <div className="skill-preview">
            <pre>{preview}</pre>
            <button type="button" onClick={() => setPreview(null)}>{t(language, "extClose")}</button>
          </div>
        )}
        <div className="plan-form">
          {input("folder", "extFolderPath")}
          <button type="button" disabled={busy} onClick={() => void act(() => call("skill_import", { path: form.folder }))}>
            {t(language, "extImportFolder")}
          </button>
          <button type="button" disabled={busy} onClick={() => void run(async () => setFound(await call<Found[]>("workspace_skills_list", { conversationId })))}>
            {t(language, "extWorkspaceSkills")}
          </button>
          {input("query", "extCatalogue")}
          <button type="button" disabled={busy} onClick={() => void run(async () => setFound(await call<Found[]>("skill_catalog_search", { query: form.query })))}>
            {t(language, "extSearch")}
          </button>
          {input("link", "extLink")}
          <button type="button" disabled={busy} onClick={() => void run(async () => setFound(await call<Found[]>("skill_source_inspect", { url: form.link })))}>
            {t(language, "extInspect")}
          </button>
        </div>
        <ul className="skill-found">
          {found.map((entry) => (
            <li key={entry.relativePath ?? entry.url ?? entry.id} data-found={entry.relativePath ?? entry.url ?? entry.id}>
              <strong translate="no">{entry.title ?? entry.name}</strong> <small translate="no">{entry.source ?? entry.description ?? entry.relativePath}</small>
              {entry.relativePath !== undefined ? (
                <button type="button" disabled={busy} onClick={() => void act(() => call("workspace_skill_import", { conversationId, relativePath: entry.relativePath }))}>
                  {t(language, "extImportSkill")}
                </button>
              ) : entry.url !== undefined ? (
                <button type="button" onClick={() => setForm({ ...form, name: entry.title ?? entry.name, url: entry.url ?? "" })}>
                  {t(language, "extUse")}
                </button>
              ) : (
                <button type="button" disabled={busy} onClick={() => void act(async () => {
                  await call("skill_remote_stage", { source: entry.id });
                  return call<ExtensionsListing>("extensions_list");
                })}>
                  {t(language, "extStage")}
                </button>
              )}
            </li>
          ))}
        </ul>
      </section>
      <GisInstallsPanel language={language} call={call} subscribe={subscribe}
        onInstalled={() => void act(() => call<ExtensionsListing>("extensions_list"))} />
      <section aria-label={t(language, "extConnectors")}>
        <h3>{t(language, "extConnectors")}</h3>
        <ul className="connector-list">
          {listing?.connectors.map((connector) => (
            <li key={connector.id} data-connector-id={connector.id}>
              <strong translate="no">{connector.name}</strong> <small translate="no">{connector.transport === "stdio" ? connector.command : connector.url}</small>
              <div className="panel-actions">
                <button type="button" disabled={busy} onClick={() => void act(() => call("mcp_set_enabled", { id: connector.id, enabled: !connector.enabled }))}>
                  {t(language, connector.enabled ? "extDisable" : "extEnable")}
                </button>
                <button type="button" disabled={busy} onClick={() => void run(async () => {
                  const listed = await call<{ tools: ConnectorTool[] }>("mcp_tools", { id: connector.id, conversationId });
                  setTools((shown) => ({ ...shown, [connector.id]: listed.tools }));
                })}>
                  {t(language, "extTools")}
                </button>
                {connector.transport === "http" && (
                  <button type="button" onClick={() => setSignIn(signIn === connector.id ? null : connector.id)}>
                    {t(language, "extSignIn")}
                  </button>
                )}
                <RemoveButton language={language} disabled={busy} onRemove={() => void act(() => call("mcp_remove", { id: connector.id }))} />
              </div>
              {connector.runtime && <RuntimeFacts language={language} runtime={connector.runtime} />}
              {connector.transport === "http" && (
                <div className="plan-form">
                  <label>
                    {t(language, "extHeaders")}
                    <textarea value={secrets[connector.id]?.headers ?? ""} onChange={(e) => setSecrets({ ...secrets, [connector.id]: { query: secrets[connector.id]?.query ?? "", headers: e.target.value } })} />
                  </label>
                  <label>
                    {t(language, "extQuery")}
                    <textarea value={secrets[connector.id]?.query ?? ""} onChange={(e) => setSecrets({ ...secrets, [connector.id]: { headers: secrets[connector.id]?.headers ?? "", query: e.target.value } })} />
                  </label>
                  <button type="button" disabled={busy} onClick={() => void act(async () => {
                    const entry = secrets[connector.id] ?? { headers: "", query: "" };
                    if (entry.headers.trim()) await call("mcp_header_credentials_set", { id: connector.id, headers: pairsOf(entry.headers) });
                    if (entry.query.trim()) await call("mcp_query_credentials_set", { id: connector.id, query: pairsOf(entry.query) });
                    setSecrets({ ...secrets, [connector.id]: { headers: "", query: "" } });
                    return call<ExtensionsListing>("extensions_list");
                  })}>
                    {t(language, "extCredentials")}
                  </button>
                </div>
              )}
              {tools[connector.id] && (
                <ul className="tool-list" aria-label={t(language, "extTools")}>
                  {tools[connector.id].length === 0 && <li>{t(language, "extNoTools")}</li>}
                  {tools[connector.id].map((tool) => (
                    <li key={tool.name}>
                      <code>{tool.name}</code> {tool.description && <small translate="no">{tool.description}</small>}
                    </li>
                  ))}
                </ul>
              )}
              {signIn === connector.id && <McpSignInPanel language={language} connectorId={connector.id} call={call} />}
            </li>
          ))}
        </ul>
        <div className="plan-form">
          {input("name", "extName")}
          <fieldset className="connector-runtime-form">
            <legend>{t(language, "extRuntime")}</legend>
            {runtimeInput("startup", "extStartupTimeout")}
            {runtimeInput("toolTimeout", "extToolTimeout")}
            {runtimeInput("enabledTools", "extEnabledTools", true)}
            {runtimeInput("disabledTools", "extDisabledTools", true)}
          </fieldset>
          {input("url", "extUrl")}
          {input("headers", "extHeaders", true)}
          {input("keys", "extQuery", true)}
          {runtimeInput("envHeaders", "extEnvHeaders", true)}
          {runtimeInput("bearer", "extBearerVar")}
          <button type="button" disabled={busy} onClick={() => void add(false)}>
            {t(language, "extAddHttp")}
          </button>
          {input("command", "extCommand")}
          {input("args", "extArgs", true)}
          {input("env", "extEnv", true)}
          {runtimeInput("cwd", "extCwd")}
          {runtimeInput("envVars", "extEnvVars", true)}
          <button type="button" disabled={busy} onClick={() => void add(true)}>
            {t(language, "extAddStdio")}
          </button>
          <button type="button" disabled={busy} onClick={() => void act(() => call("mcp_add_gdal"))}>
            {t(language, "extAddGdal")}
          </button>
          {input("registry", "extRegistry")}
          <button type="button" disabled={busy} onClick={() => void run(async () => setFound(await call<Found[]>("mcp_registry_search", { query: form.registry })))}>
            {t(language, "extSearch")}
          </button>
        </div>
      </section>
    </div>
  );
}
