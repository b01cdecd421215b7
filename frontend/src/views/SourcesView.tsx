// The imagery sources: those registered (`sources_list`) with their credential states and the
// built-in presets (`sources_model_catalog`), and a form that registers one (`sources_save`),
// with its credential kept by the program in the system's secret store, or edits a saved one
// (`sources_get`). A source's preview image is one tile asked of its server on request
// (`map_preview_tile`) and kept for the next time; its readiness, which this computer answers
// without asking the server, is checked on request (`sources_readiness`). A typed address can be inspected before
// it is saved (`source_thumbnail_metadata`), and the built-in source creator's tools can be run
// by hand (`source_creator_tools`, `source_creator_call`).
import { useCallback, useEffect, useRef, useState } from "react";
import { type ThumbnailStore, thumbnailAddress, thumbnailType } from "../state/thumbnailStore";
import { errorText } from "../app/errorText";
import { type Language, type TextKey, hasText, namedText, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { RegisteredSource } from "../tasks/imagery";
import { type AuthenticationMode, EMPTY_SOURCE, SourceEditor, type SourceForm } from "./SourceEditor";

export { sourceSaveArgs, type SourceForm } from "./SourceEditor";

// What the source catalogue tells of a registered source and of a preset; secrets are never in it.
interface CatalogSource {
  id: string;
  credentialState: "ready" | "missing" | "unavailable";
}
interface CatalogPreset {
  id?: string;
  name?: string;
  urlTemplate?: string;
  attribution?: string;
  minZoom?: number;
  maxZoom?: number;
  subdomains?: string[];
  coordinateSystem?: string;
  elevationEncoding?: string;
  scheme?: string;
  tileSize?: number;
  minIntervalMs?: number;
  authenticationMode?: string;
  authenticationParameter?: string;
}

// A preset's name in the page's language, where the page has one for its id.
export const presetName = (preset: CatalogPreset, language: Language) => namedText("presetName_", preset.id, preset.name, language);

// The tile grid and request settings of a preset or a saved endpoint, as the form holds them.
type GridSettings = Pick<CatalogPreset, "scheme" | "tileSize" | "minIntervalMs" | "subdomains" | "coordinateSystem" | "elevationEncoding">;
function gridForm(from: GridSettings): Partial<SourceForm> {
  return {
    scheme: from.scheme === "TMS" ? "TMS" : "XYZ",
    tileSize: from.tileSize === 512 ? 512 : 256,
    minIntervalMs: from.minIntervalMs ?? 0,
    ...(from.subdomains?.length ? { subdomains: from.subdomains } : {}),
    ...(from.coordinateSystem === "gcj02" || from.coordinateSystem === "wgs84" ? { coordinateSystem: from.coordinateSystem } : {}),
    ...(from.elevationEncoding === "terrarium" ? { elevationEncoding: "terrarium" as const } : {}),
  };
}

// The form a preset opens: its own parameters, its attribution shown, the licence and, where
// the preset needs one, the key left to the user.
export function presetForm(preset: CatalogPreset, language: Language): SourceForm | null {
  if (!preset.id || !preset.urlTemplate) return null;
  return {
    ...EMPTY_SOURCE,
    id: preset.id,
    name: presetName(preset, language),
    urlTemplate: preset.urlTemplate,
    attribution: preset.attribution ?? "",
    minZoom: preset.minZoom ?? EMPTY_SOURCE.minZoom,
    maxZoom: preset.maxZoom ?? EMPTY_SOURCE.maxZoom,
    ...gridForm(preset),
    ...(preset.authenticationMode === "queryToken" ? { authenticationMode: "queryToken" as const, tokenParameter: preset.authenticationParameter ?? "" } : {}),
  };
}
interface SourcesCatalog {
  sources: CatalogSource[];
  availablePresets: CatalogPreset[];
}

const CREDENTIAL_TEXT = {
  ready: "credentialReady",
  missing: "credentialMissing",
  unavailable: "credentialUnavailable",
} as const;

// A saved source as the form edits it: its endpoint and levels; its stored token stays stored
// unless another is typed.
interface SavedEndpoint {
  id: string;
  name: string;
  attribution: string;
  license: string;
  urlTemplate: string;
  scheme?: string;
  tileSize?: number;
  networkPolicy?: string;
  minIntervalMs?: number;
  subdomains?: string[];
  coordinateSystem?: string;
  elevationEncoding?: string;
  authentication?: { mode: AuthenticationMode; parameter: string } | null;
}
export function savedSourceForm(source: { descriptor: RegisteredSource["descriptor"]; endpoint: SavedEndpoint }): SourceForm {
  const { descriptor, endpoint } = source;
  const auth = endpoint.authentication ?? null;
  return {
    ...EMPTY_SOURCE,
    id: endpoint.id,
    name: endpoint.name,
    urlTemplate: endpoint.urlTemplate,
    attribution: endpoint.attribution,
    license: endpoint.license,
    minZoom: descriptor.minZoom,
    maxZoom: descriptor.maxZoom,
    trustedHttp: endpoint.networkPolicy === "UserTrustedHttp",
    ...gridForm(endpoint),
    authenticationMode: auth?.mode ?? "",
    tokenParameter: auth?.parameter ?? "",
  };
}

// The host a source's requests go to, as its template names it.
const templateHost = (template: string) => /^[a-z][a-z0-9+.-]*:\/\/([^/?#]+)/i.exec(template)?.[1] ?? template;

// A check that asked the server: which host it asked and what came back, with the HTTP status
// the program's message names.
export function askedText(template: string, error: unknown, language: Language): string {
  const message = (error as { message?: unknown } | null)?.message;
  const status = typeof message === "string" ? /HTTP (\d{3})/.exec(message)?.[1] : undefined;
  return tf(language, "sourceAsked", { host: templateHost(template), answer: errorText(error, language) + (status ? ` · HTTP ${status}` : "") });
}

// The key of a source's preview: another address is another picture.
export const thumbnailKey = (source: RegisteredSource) => `${source.descriptor.id}\n${source.endpoint.urlTemplate}`;

// The tile a preview shows: the middle of the world at the source's coarsest level.
export function previewTile(source: RegisteredSource): { z: number; x: number; y: number } {
  const z = Math.max(0, source.descriptor.minZoom);
  const middle = Math.floor(2 ** z / 2);
  return { z, x: middle, y: middle };
}

// A source's preview: its button, and the tile or what asking for it gave.
function usePreview(language: Language, call: CommandCall, source: RegisteredSource, thumbnails: Promise<ThumbnailStore> | null) {
  const [image, setImage] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const shown = useRef<HTMLElement>(null);
  // The answer comes into view beside the row that asked.
  useEffect(() => {
    if (failure) shown.current?.scrollIntoView?.({ block: "nearest" });
  }, [failure]);
  const key = thumbnailKey(source);
  useEffect(() => {
    let live = true;
    thumbnails
      ?.then((store) => store.get(key))
      .then((kept) => live && kept && setImage(thumbnailAddress(kept)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [thumbnails, key]);

  // The server may take a while (its retries): the row says whom it is asking meanwhile.
  const [asking, setAsking] = useState(false);
  const fetchPreview = async () => {
    setAsking(true);
    setFailure(null);
    try {
      const answer = await call<string>("map_preview_tile", { sourceId: source.descriptor.id, ...previewTile(source) });
      const base64 = answer.startsWith("data:") ? answer.slice(answer.indexOf(",") + 1) : answer;
      setImage(`data:${thumbnailType(base64) ?? "image/webp"};base64,${base64}`);
      setFailure(null);
      await thumbnails?.then((store) => store.put(key, base64)).catch(() => undefined);
    } catch (error) {
      setFailure(askedText(source.endpoint.urlTemplate, error, language));
    } finally {
      setAsking(false);
    }
  };

  if (image) return { control: null, answer: <img className="source-preview" src={image} alt={t(language, "sourcePreview")} width={96} height={96} /> };
  return {
    control: (
      <button type="button" disabled={asking} onClick={() => void fetchPreview()}>
        {t(language, "sourcePreviewShow")}
      </button>
    ),
    answer: asking ? (
      <small data-preview="asking">{tf(language, "sourceAsking", { host: templateHost(source.endpoint.urlTemplate) })}</small>
    ) : (
      failure && (
        <small className="panel-error" role="alert" data-preview="failed" ref={shown}>
          {failure}
        </small>
      )
    ),
  };
}

// The answer of sources_readiness.
interface SourceStatus {
  sourceId: string;
  state: string;
  ready: boolean;
  revision?: number | null;
  errorCode?: string | null;
}

// What this computer holds of the source (its registration, and its key bound to its address);
// the server is not asked, and the answer says so.
function useReadiness(language: Language, call: CommandCall, sourceId: string, keyless: boolean) {
  const [status, setStatus] = useState<SourceStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const check = async () => {
    try {
      setStatus(await call<SourceStatus>("sources_readiness", { sourceId }));
      setFailure(null);
    } catch (error) {
      setStatus(null);
      setFailure(errorText(error, language));
    }
  };
  return {
    control: (
      <button type="button" onClick={() => void check()}>
        {t(language, "sourceReadinessCheck")}
      </button>
    ),
    answer: (
      <>
        {status && (
          <small data-readiness={status.ready ? "ready" : status.state}>
            {status.ready
              ? tf(language, "sourceReady", { key: t(language, keyless ? "sourceReadyKeyless" : "sourceReadyKeyed") })
              : tf(language, "sourceNotReady", {
                  reason: status.errorCode
                    ? errorText({ code: status.errorCode, message: status.errorCode }, language)
                    : t(language, CREDENTIAL_TEXT[status.state as keyof typeof CREDENTIAL_TEXT] ?? "credentialUnavailable"),
                })}
          </small>
        )}
        {failure && <small className="panel-error">{failure}</small>}
      </>
    ),
  };
}

// A registered source's actions in one line, their answers under it.
function SourceChecks({ language, call, source, thumbnails, onEdit }: { language: Language; call: CommandCall; source: RegisteredSource; thumbnails: Promise<ThumbnailStore> | null; onEdit(): void }) {
  const preview = usePreview(language, call, source, thumbnails);
  const readiness = useReadiness(language, call, source.descriptor.id, !(source.endpoint as { authentication?: unknown }).authentication);
  return (
    <>
      <div className="panel-actions">
        <button type="button" onClick={onEdit}>
          {t(language, "edit")}
        </button>
        {preview.control}
        {readiness.control}
      </div>
      {readiness.answer}
      {preview.answer}
    </>
  );
}

interface CreatorTool {
  name: string;
  description?: string;
}

// The source creator's tools, one run by hand with its arguments as a JSON object.
function SourceCreator({ language, call }: { language: Language; call: CommandCall }) {
  const [tools, setTools] = useState<CreatorTool[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [args, setArgs] = useState("{}");
  const [answer, setAnswer] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const open = async () => {
    try {
      const catalogue = await call<{ tools: CreatorTool[] }>("source_creator_tools");
      setTools(catalogue.tools);
      setChosen(catalogue.tools[0]?.name ?? "");
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  const runTool = async () => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(args);
    } catch {
      parsed = null;
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
      setFailure(t(language, "sourceCreatorArgsInvalid"));
      return;
    }
    setBusy(true);
    try {
      setAnswer(JSON.stringify(await call<unknown>("source_creator_call", { toolName: chosen, arguments: parsed }), null, 1));
      setFailure(null);
    } catch (error) {
      setAnswer(null);
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };
  // A tool by the page's name for it, and what it does in the page's words; the description the
  // program gives is written for the agent.
  const named = (prefix: string, name: string) => (hasText(`${prefix}${name}`) ? t(language, `${prefix}${name}` as TextKey) : null);
  const help = chosen ? named("sourceCreatorHelp_", chosen) : null;
  return (
    <section className="source-creator" aria-label={t(language, "sourceCreator")}>
      <h3>{t(language, "sourceCreator")}</h3>
      {tools === null ? (
        <div className="panel-actions">
          <button type="button" onClick={() => void open()}>
            {t(language, "sourceCreatorOpen")}
          </button>
        </div>
      ) : (
        <div className="plan-form">
          <label>
            {t(language, "sourceCreatorTool")}
            <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
              {tools.map((x) => (
                <option key={x.name} value={x.name} translate={named("sourceCreatorTool_", x.name) ? undefined : "no"}>
                  {named("sourceCreatorTool_", x.name) ?? x.name}
                </option>
              ))}
            </select>
          </label>
          {help && <small>{help}</small>}
          <label>
            {t(language, "sourceCreatorArgs")}
            <textarea rows={3} value={args} onChange={(e) => setArgs(e.target.value)} />
          </label>
          <div className="panel-actions">
            <button type="button" disabled={busy || !chosen} onClick={() => void runTool()}>
              {t(language, "sourceCreatorRun")}
            </button>
          </div>
        </div>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {answer && <pre className="source-creator-answer">{answer}</pre>}
    </section>
  );
}

export function SourcesView({
  language,
  call,
  onSaved,
  thumbnails = null,
}: {
  language: Language;
  call: CommandCall;
  onSaved?(): void;
  // The store of preview images; without it nothing is kept.
  thumbnails?: Promise<ThumbnailStore> | null;
}) {
  const [sources, setSources] = useState<RegisteredSource[] | null>(null);
  // The form being filled: empty, a preset's, or a saved source's to edit.
  const [adding, setAdding] = useState<SourceForm | null>(null);
  const [editing, setEditing] = useState(false);
  const add = (form: SourceForm | null) => {
    setEditing(false);
    setAdding(form);
  };
  const edit = async (sourceId: string) => {
    try {
      const saved = await call<Parameters<typeof savedSourceForm>[0] | null>("sources_get", { sourceId });
      if (!saved) {
        setFailure(t(language, "sourceGone"));
        reload();
        return;
      }
      setFailure(null);
      setEditing(true);
      setAdding(savedSourceForm(saved));
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  // The form opened from a preset below it comes into view.
  useEffect(() => {
    if (adding) document.querySelector(".source-editor")?.scrollIntoView?.({ block: "nearest" });
  }, [adding]);
  const [failure, setFailure] = useState<string | null>(null);
  const [catalog, setCatalog] = useState<SourcesCatalog | null>(null);
  const [catalogFailure, setCatalogFailure] = useState<string | null>(null);

  const reload = useCallback(() => {
    call<RegisteredSource[]>("sources_list").then(setSources, (error) => setFailure(errorText(error, language)));
    call<SourcesCatalog>("sources_model_catalog").then(
      (read) => {
        setCatalog(read);
        setCatalogFailure(null);
      },
      (error) => setCatalogFailure(errorText(error, language)),
    );
  }, [call]);
  useEffect(reload, [reload]);

  // Nothing to act on until the first read settles: controls shown earlier would move under
  // the pointer when the list arrives.
  if (!sources && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;

  return (
    <div className="sources-view">
      {sources?.length === 0 && <p className="workspace-empty">{t(language, "noSources")}</p>}
      <ul className="source-list">
        {sources?.map((source) => {
          const { descriptor, endpoint } = source;
          const state = catalog?.sources.find((entry) => entry.id === descriptor.id)?.credentialState;
          // A source without authentication is ready with no key at all: it says so.
          const keyless = state === "ready" && !(endpoint as { authentication?: unknown }).authentication;
          return (
            <li key={descriptor.id} data-source-id={descriptor.id}>
              <strong translate="no">{descriptor.displayName}</strong>
              <small translate="no">{endpoint.urlTemplate}</small>
              <small>
                <span data-attribution>{descriptor.attribution}</span> · <span translate="no">{descriptor.license}</span> · z{descriptor.minZoom}–{descriptor.maxZoom}
                {descriptor.credentialRefVersion ? ` · ${t(language, "credentialStored")}` : ""}
              </small>
              {state && (
                <small data-credential-state={state}>{t(language, keyless ? "credentialNotNeeded" : CREDENTIAL_TEXT[state])}</small>
              )}
              <SourceChecks language={language} call={call} source={source} thumbnails={thumbnails} onEdit={() => void edit(descriptor.id)} />
            </li>
          );
        })}
      </ul>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {adding ? (
        <SourceEditor
          key={`${editing}\n${adding.id}`}
          language={language}
          call={call}
          initial={adding}
          editing={editing}
          onSaved={() => {
            add(null);
            reload();
            onSaved?.();
          }}
          onCancel={() => add(null)}
        />
      ) : (
        <div className="panel-actions">
          <button type="button" onClick={() => add(EMPTY_SOURCE)}>
            {t(language, "addSource")}
          </button>
        </div>
      )}
      {/* Last, so that the catalogue arriving after the list moves no control. */}
      <h3>{t(language, "builtinPresets")}</h3>
      {catalogFailure && (
        <p className="panel-error" role="alert">
          {catalogFailure}
        </p>
      )}
      <ul className="source-list preset-list">
        {catalog?.availablePresets.map((preset) => (
          <li key={preset.id} data-preset-id={preset.id}>
            <strong>{presetName(preset, language)}</strong>
            <small>
              <span translate="no">{preset.id}</span> · <span data-attribution>{preset.attribution}</span> · z{preset.minZoom}–{preset.maxZoom}
              {preset.authenticationMode ? ` · ${t(language, "presetNeedsKey")}` : ""}
            </small>
            {presetForm(preset, language) && (
              <button
                type="button"
                onClick={() => add(presetForm(preset, language))}
              >
                {t(language, "usePreset")}
              </button>
            )}
          </li>
        ))}
      </ul>
      <SourceCreator language={language} call={call} />
    </div>
  );
}
