// The form that registers an imagery source (`sources_save`): its address, inspected on request
// (`source_thumbnail_metadata`), attribution, licence, levels, tile scheme and size, and its
// credential, which the program keeps in the system's secret store. Opened empty by the sources
// view, filled from a saved source to edit it, or with the agent's parameters from the
// conversation; there it can also show one tile of the source as described (`map_preview_tile`)
// and hand the parameters back without saving. A new source whose id is taken asks before it
// replaces the saved one.
import { useEffect, useRef, useState } from "react";
import { ConfirmRow } from "../app/ConfirmRow";
import { errorText } from "../app/errorText";
import { type Language, type TextKey, t } from "../i18n";
import { type CommandCall, readCommandError } from "../ipc/bridge";
import { thumbnailType } from "../state/thumbnailStore";

// The address check's refusals of an address that is not a public HTTPS one.
const NOT_PUBLIC_CODES = new Set(["INVALID_SOURCE_URL", "SOURCE_PRIVATE_ADDRESS"]);

// Refusals of an address that is not a public HTTPS one, which the program gives on this
// computer without sending anything: told with the setting that allows such an address.
const NOT_PUBLIC_REFUSALS: [code: string, message: string, text: TextKey][] = [
  ["SOURCE_UNAUTHORIZED", "Public sources require a public HTTPS endpoint", "sourceNotPublicHttps"],
  ["INVALID_SOURCE_URL", "图源检查仅支持不含凭证的公开 HTTPS 网址", "sourceInspectNotPublic"],
];
export function addressRefusal(raw: unknown): unknown {
  const error = readCommandError(raw) as { code?: unknown; message?: unknown } | null;
  const known = NOT_PUBLIC_REFUSALS.find(([code, message]) => error?.code === code && error?.message === message);
  if (!known) return raw;
  const [code, , text] = known;
  return { texts: { en: `${t("en", text)} (${code})`, "zh-CN": `${t("zh-CN", text)} (${code})` } };
}

export type AuthenticationMode = "queryToken" | "bearerToken" | "headerToken";

export interface SourceForm {
  id: string;
  name: string;
  urlTemplate: string;
  attribution: string;
  license: string;
  minZoom: number;
  maxZoom: number;
  trustedHttp: boolean;
  tokenParameter: string;
  token: string;
  // The rest of an endpoint, as the agent may give it; the defaults when absent.
  scheme?: "XYZ" | "TMS";
  tileSize?: 256 | 512;
  minIntervalMs?: number;
  authenticationMode?: AuthenticationMode | "";
  subdomains?: string[];
  coordinateSystem?: "wgs84" | "gcj02";
  elevationEncoding?: "terrarium";
}

export const EMPTY_SOURCE: SourceForm = {
  id: "",
  name: "",
  urlTemplate: "",
  attribution: "",
  license: "",
  minZoom: 0,
  maxZoom: 18,
  trustedHttp: false,
  tokenParameter: "",
  token: "",
};

// The arguments of sources_save for the form. A credential goes when a token is typed (as a
// query parameter unless the form names another way) or when the form names a way to send
// one, which leaves it waiting for its token (or, editing, keeps the stored one). A saved
// source of the same id is replaced only when asked to.
export function sourceSaveArgs(form: SourceForm, replaceExisting = false) {
  const mode = form.authenticationMode || (form.token ? "queryToken" : "");
  return {
    endpoint: {
      id: form.id.trim(),
      name: form.name.trim(),
      attribution: form.attribution.trim(),
      license: form.license.trim(),
      urlTemplate: form.urlTemplate.trim(),
      scheme: form.scheme ?? "XYZ",
      tileSize: form.tileSize ?? 256,
      networkPolicy: form.trustedHttp ? "UserTrustedHttp" : "PublicHttps",
      minIntervalMs: form.minIntervalMs ?? 0,
      ...(form.subdomains?.length ? { subdomains: form.subdomains } : {}),
      ...(form.coordinateSystem ? { coordinateSystem: form.coordinateSystem } : {}),
      ...(form.elevationEncoding ? { elevationEncoding: form.elevationEncoding } : {}),
    },
    minZoom: form.minZoom,
    maxZoom: form.maxZoom,
    replaceExisting,
    credential: mode
      ? { mode, parameter: form.tokenParameter.trim() || (mode === "queryToken" ? "token" : null), token: form.token || null }
      : null,
  };
}

// The registered source's descriptor, as sources_save answers it.
export interface SavedSource {
  id: string;
  displayName: string;
  minZoom: number;
  maxZoom: number;
  credentialRefVersion?: string | null;
}

// The tile a preview of an address shows: the middle of the world at its coarsest level.
function middleTile(form: SourceForm) {
  const z = Math.max(0, form.minZoom);
  const middle = Math.floor(2 ** z / 2);
  return { z, x: middle, y: middle };
}

interface Props {
  language: Language;
  call: CommandCall;
  initial: SourceForm;
  // The form edits the saved source of its id: the id stays, and saving replaces it.
  editing?: boolean;
  onSaved(saved: SavedSource): void;
  onCancel(): void;
  // The parameters are only looked at: shown with a tile of the address and handed back
  // unsaved.
  onPrepared?(form: SourceForm): void;
}

export function SourceEditor({ language, call, initial, editing = false, onSaved, onCancel, onPrepared }: Props) {
  const [form, setForm] = useState<SourceForm>(initial);
  const [failure, setFailure] = useState<string | null>(null);
  // What the program found at the typed address, and one tile of it; or why it could not.
  const [inspection, setInspection] = useState<string | null>(null);
  const [tile, setTile] = useState<string | null>(null);
  const [checkFailure, setCheckFailure] = useState<string | null>(null);
  // The check reads public HTTPS addresses only: an address the user trusts over HTTP or on this
  // computer's network is refused by it, not wrong, and is used as typed.
  const [localAddress, setLocalAddress] = useState(false);
  // The checks answer under their buttons, brought into view.
  const answer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (inspection || tile || checkFailure || localAddress) answer.current?.scrollIntoView?.({ block: "nearest" });
  }, [inspection, tile, checkFailure, localAddress]);
  // The id is taken by a saved source with other settings: replacing it waits for the user.
  const [taken, setTaken] = useState(false);

  const guard = async (work: () => Promise<void>, show = setFailure) => {
    try {
      await work();
      show(null);
    } catch (error) {
      show(errorText(addressRefusal(error), language));
    }
  };
  const save = (replace = editing) =>
    guard(async () => {
      setTaken(false);
      try {
        onSaved(await call<SavedSource>("sources_save", sourceSaveArgs(form, replace)));
      } catch (raw) {
        if ((readCommandError(raw) as { code?: unknown } | null)?.code !== "SOURCE_EXISTS" || replace) throw raw;
        setTaken(true);
      }
    });
  const inspectAddress = async () => {
    setInspection(null);
    setLocalAddress(false);
    await guard(async () => {
      try {
        setInspection(JSON.stringify(await call<unknown>("source_thumbnail_metadata", { url: form.urlTemplate.trim() }), null, 1));
      } catch (raw) {
        const code = (readCommandError(raw) as { code?: unknown } | null)?.code;
        if (!(form.trustedHttp && typeof code === "string" && NOT_PUBLIC_CODES.has(code))) throw raw;
        setLocalAddress(true);
      }
    }, setCheckFailure);
  };
  const previewTile = async () => {
    setTile(null);
    await guard(async () => {
      // The source as it would be saved: its template, network policy and typed credential.
      const { endpoint, credential } = sourceSaveArgs(form);
      const answer = await call<string>("map_preview_tile", { endpoint, credential, ...middleTile(form) });
      const base64 = answer.startsWith("data:") ? answer.slice(answer.indexOf(",") + 1) : answer;
      setTile(`data:${thumbnailType(base64) ?? "image/png"};base64,${base64}`);
    }, setCheckFailure);
  };

  const field = (key: "id" | "name" | "urlTemplate" | "attribution" | "license" | "minZoom" | "maxZoom" | "tokenParameter" | "token", label: string, type = "text") => (
    <label>
      {label}
      <input
        type={type}
        readOnly={editing && key === "id"}
        value={String(form[key])}
        onChange={(e) => setForm({ ...form, [key]: type === "number" ? Number(e.target.value) : e.target.value })}
      />
    </label>
  );

  return (
    <div className="plan-form source-editor">
      {field("id", t(language, "sourceId"))}
      {field("name", t(language, "sourceName"))}
      {field("urlTemplate", t(language, "urlTemplate"))}
      <div className="panel-actions">
        <button type="button" disabled={!form.urlTemplate.trim()} onClick={() => void inspectAddress()}>
          {t(language, "sourceInspect")}
        </button>
        {onPrepared && (
          <button type="button" disabled={!form.urlTemplate.trim()} onClick={() => void previewTile()}>
            {t(language, "sourcePreviewShow")}
          </button>
        )}
      </div>
      <div className="source-check-answer" ref={answer}>
        {localAddress && (
          <p className="workspace-empty" role="status" data-inspection="local">
            {t(language, "sourceInspectLocal")}
          </p>
        )}
        {checkFailure && (
          <p className="panel-error" role="alert" data-check="failed">
            {checkFailure}
          </p>
        )}
        {inspection && (
          <pre className="source-inspection" aria-label={t(language, "sourceInspection")}>
            {inspection}
          </pre>
        )}
        {tile && <img className="source-preview" data-testid="source-preview-tile" src={tile} alt={t(language, "sourcePreview")} width={128} height={128} />}
      </div>
      {field("attribution", t(language, "attribution"))}
      {field("license", t(language, "licence"))}
      {field("minZoom", t(language, "minZoom"), "number")}
      {field("maxZoom", t(language, "maxZoom"), "number")}
      <label className="inline">
        <input type="checkbox" checked={form.trustedHttp} onChange={(e) => setForm({ ...form, trustedHttp: e.target.checked })} />
        {t(language, "trustedHttp")}
      </label>
      <label>
        {t(language, "sourceScheme")}
        <select value={form.scheme ?? "XYZ"} onChange={(e) => setForm({ ...form, scheme: e.target.value as "XYZ" | "TMS" })}>
          <option value="XYZ">XYZ</option>
          <option value="TMS">TMS</option>
        </select>
      </label>
      <label>
        {t(language, "sourceTileSize")}
        <select value={form.tileSize ?? 256} onChange={(e) => setForm({ ...form, tileSize: Number(e.target.value) as 256 | 512 })}>
          <option value={256}>256</option>
          <option value={512}>512</option>
        </select>
      </label>
      <label>
        {t(language, "sourceAuthentication")}
        <select value={form.authenticationMode ?? ""} onChange={(e) => setForm({ ...form, authenticationMode: e.target.value as SourceForm["authenticationMode"] })}>
          <option value="">{t(language, "sourceAuthNone")}</option>
          <option value="queryToken">{t(language, "sourceAuthQuery")}</option>
          <option value="bearerToken">{t(language, "sourceAuthBearer")}</option>
          <option value="headerToken">{t(language, "sourceAuthHeader")}</option>
        </select>
      </label>
      {field("tokenParameter", t(language, "tokenParameter"))}
      {field("token", t(language, "token"), "password")}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {taken && (
        <ConfirmRow language={language} question="sourceIdTaken" confirm="sourceReplace" onConfirm={() => void save(true)} onKeep={() => setTaken(false)} />
      )}
      <div className="panel-actions">
        {onPrepared ? (
          <button type="button" className="app-primary" data-testid="source-editor-prepared" onClick={() => onPrepared(form)}>
            {t(language, "sourceUseParameters")}
          </button>
        ) : (
          <button type="button" className="app-primary" data-testid="source-editor-save" onClick={() => void save()}>
            {t(language, "save")}
          </button>
        )}
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}
