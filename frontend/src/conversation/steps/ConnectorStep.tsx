// The connector form of the window with its review, for mcp_connect and gdal_connect: an
// existing connector (by id or by its exact address) or an installed GIS skill's one goes straight
// to the review; a registry result or a new address is added first, with the secrets the user
// types (kept by the program, never in the answer); for GDAL the user installs a GIS skill, whose
// connector then starts the local GDAL server. The review lists the connector's tools and only
// the user's click enables it; a switched-off connector is not started to list them: nothing of
// it runs before that click, and its tools are listed once it is on.
import { useEffect, useState } from "react";
import { useAction } from "../../app/useAction";
import { t, tf } from "../../i18n";
import { type ConnectorEntry, type ConnectorTool, type ExtensionsListing, pairsOf } from "../../views/ExtensionsView";
import { GisInstallsPanel } from "../../views/ComponentInstalls";
import { TextField } from "../../views/connectionForms";
import { askedText } from "../../views/SourcesView";
import { useCards } from "../cardContext";
import { noteDesktopStepMade } from "../desktopSteps";
import type { StepProps } from "./StepProps";
import { connectorAnswer } from "./stepForms";

interface RegistryServer {
  name: string;
  title: string;
  url: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// A GIS skill's GDAL connector (of the skill `skill`, else any): the shared one without a skill
// lists no tools.
const gisConnector = (listing: ExtensionsListing, skill?: string) =>
  listing.connectors.find((c) => c.transport === "gdalStdio" && (skill ? c.url === `gis:${skill}` : c.url.startsWith("gis:")));

// The connector the agent named, among the account's.
function named(listing: ExtensionsListing, args: Record<string, unknown>, gdal: boolean): ConnectorEntry | undefined {
  if (gdal) return gisConnector(listing);
  return listing.connectors.find((c) => (text(args.connectorId) !== "" && c.id === args.connectorId) || (text(args.url) !== "" && c.url === args.url));
}

// A failure of asking a connector's server, as the user reads it: the host asked, then what came
// back. A local connector asks no host.
function askedFailure(url: string, error: unknown): unknown {
  if (!/^https?:\/\//i.test(url)) return error;
  return { texts: { "zh-CN": askedText(url, error, "zh-CN"), en: askedText(url, error, "en") } };
}

export function ConnectorStep({ step, onDone, onCancel }: StepProps) {
  const { language, call, conversationId } = useCards();
  const gdal = step.tool === "gdal_connect";
  const [connector, setConnector] = useState<ConnectorEntry | null>(null);
  const [tools, setTools] = useState<ConnectorTool[] | null>(null);
  const [form, setForm] = useState({ name: text(step.args.name), url: text(step.args.url), headers: "", query: "" });
  const [ready, setReady] = useState(false);
  const { busy, failure, run } = useAction(language);

  // Inside an action: its failure is the action's, naming the host it asked.
  const listTools = async (found: ConnectorEntry) => {
    try {
      const listed = (await call<{ tools: ConnectorTool[] }>("mcp_tools", { id: found.id, conversationId })).tools;
      setTools(listed);
      return listed;
    } catch (error) {
      throw askedFailure(found.url, error);
    }
  };
  // What this step saved stays when it is cancelled: the cancel tells it.
  const made = (entry: ConnectorEntry) => noteDesktopStepMade(step.id, { kind: "connector", id: entry.id, name: entry.name, enabled: entry.enabled });
  const review = async (found: ConnectorEntry) => {
    setConnector(found);
    setTools(null);
    if (found.enabled) await listTools(found);
  };

  useEffect(() => {
    void run(async () => {
      const listing = await call<ExtensionsListing>("extensions_list");
      const found = named(listing, step.args, gdal);
      setReady(true);
      if (found) return review(found);
      const candidate = text(step.args.registryName) || text(step.args.candidateId);
      if (gdal || !candidate) return;
      const servers = await call<RegistryServer[]>("mcp_registry_search", { query: candidate });
      const server = servers.find((s) => s.name === candidate) ?? (servers.length === 1 ? servers[0] : undefined);
      if (server) setForm((f) => ({ ...f, name: f.name || server.title, url: server.url }));
    });
    // Read once for the step.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step.id]);

  const add = () =>
    run(async () => {
      const listing = await call<ExtensionsListing>("mcp_add", {
        name: form.name,
        url: form.url,
        command: null,
        args: null,
        env: null,
        headers: pairsOf(form.headers),
        query: pairsOf(form.query),
        runtime: null,
      });
      const added = listing.connectors.find((c) => c.url === form.url.trim() || c.url === form.url);
      if (added) made(added);
      if (added) await review(added);
    });

  const installed = (skill: string) =>
    run(async () => {
      const found = gisConnector(await call<ExtensionsListing>("extensions_list"), skill);
      if (found) made(found);
      if (found) await review(found);
    });

  const enable = () =>
    run(async () => {
      if (!connector) return;
      let on = connector;
      if (!on.enabled) {
        await call<ExtensionsListing>("mcp_set_enabled", { id: on.id, enabled: true });
        on = { ...on, enabled: true };
        setConnector(on);
        made(on);
      }
      onDone(connectorAnswer(on, tools ?? (await listTools(on))));
    });

  if (!ready && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;
  return (
    <div className="plan-form connector-step">
      {!connector && !gdal && (
        <>
          <TextField label={t(language, "extName")} value={form.name} onChange={(name) => setForm({ ...form, name })} />
          <TextField label={t(language, "extUrl")} value={form.url} onChange={(url) => setForm({ ...form, url })} />
          <label>
            {t(language, "extHeaders")}
            <textarea value={form.headers} onChange={(e) => setForm({ ...form, headers: e.target.value })} />
          </label>
          <label>
            {t(language, "extQuery")}
            <textarea value={form.query} onChange={(e) => setForm({ ...form, query: e.target.value })} />
          </label>
        </>
      )}
      {!connector && gdal && (
        <>
          <p>{t(language, "stepGdalAdd")}</p>
          <GisInstallsPanel language={language} call={call} onInstalled={(skill) => void installed(skill)} />
        </>
      )}
      {connector && (
        <section className="connector-review" data-testid="connector-review" data-connector-id={connector.id} aria-label={t(language, "stepConnectorReview")}>
          <h4>{tf(language, "stepConnectorReviewOf", { name: connector.name })}</h4>
          {!connector.enabled && <p className="card-note" data-testid="connector-step-off">{t(language, "stepConnectorOff")}</p>}
          {connector.enabled && tools === null && !failure && <p className="workspace-empty">{t(language, "loadingList")}</p>}
          {tools && (
            <ul className="tool-list" aria-label={t(language, "extTools")}>
              {tools.length === 0 && <li>{t(language, "extNoTools")}</li>}
              {tools.map((tool) => (
                <li key={tool.name}>
                  <code>{tool.name}</code> {tool.description && <small>{tool.description}</small>}
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        {!connector ? (
          !gdal && (
            <button type="button" className="app-primary" data-testid="connector-step-add" disabled={busy || !form.name.trim() || !form.url.trim()} onClick={() => void add()}>
              {t(language, "extAddHttp")}
            </button>
          )
        ) : (
          <button type="button" className="app-primary" data-testid="connector-step-enable" disabled={busy || (connector.enabled && tools === null && !failure)} onClick={() => void enable()}>
            {t(language, "stepConnectorEnable")}
          </button>
        )}
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}
