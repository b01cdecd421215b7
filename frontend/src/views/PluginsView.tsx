// The plug-ins of the signed-in account: a package folder previewed and imported after its
// approval, the installed plug-ins switched, their hooks reviewed and removed; and the
// marketplaces: added, refreshed and removed, their entries with the reasons some cannot be
// installed, and a plug-in prepared for review, installed or discarded.
import { RemoveButton } from "../app/ConfirmRow";
import { useCallback, useEffect, useState } from "react";
import { useAction } from "../app/useAction";
import { type Language, namedText, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { HookList, type HookGroupView, type PackagePreview, PluginPreview } from "./PluginPreview";

export interface PluginSummary {
  id: string;
  name: string;
  displayName: string;
  version: string;
  sha256: string;
  enabledSkills: number;
  enabledConnectors: number;
  skillIds: string[];
  connectorIds: string[];
  hooksCount: number;
  hooksReviewed: boolean;
  enabledHooks: number;
}
interface HookPreview {
  id: string;
  displayName: string;
  sha256: string;
  hooks: HookGroupView[];
  enabled: boolean;
  reviewed: boolean;
}
interface EntryListing {
  name: string;
  displayName: string;
  version: string;
  description: string;
  components: string[];
  unavailableReason: string | null;
  fileCount: number;
}
interface MarketplaceListing {
  id: string;
  displayName: string;
  repository: string;
  builtin: boolean;
  commit: string | null;
  entries: EntryListing[];
}
// A package waiting for approval: a folder, or a marketplace stage.
type Pending = { kind: "folder"; path: string; preview: PackagePreview } | { kind: "stage"; stageId: string; preview: PackagePreview };

// A plug-in is on while any of its parts is on.
export function pluginEnabled(p: PluginSummary): boolean {
  return p.enabledSkills + p.enabledConnectors + p.enabledHooks > 0;
}

export function PluginsView({ language, call }: { language: Language; call: CommandCall }) {
  const [plugins, setPlugins] = useState<PluginSummary[]>([]);
  const [markets, setMarkets] = useState<MarketplaceListing[]>([]);
  const [folder, setFolder] = useState("");
  const [source, setSource] = useState("");
  const [pending, setPending] = useState<Pending | null>(null);
  const [approveHooks, setApproveHooks] = useState(false);
  const [review, setReview] = useState<HookPreview | null>(null);
  const { busy, failure, run } = useAction(language);

  const reload = useCallback(async () => {
    setPlugins((await call<{ plugins: PluginSummary[] }>("plugins_list")).plugins);
    setMarkets((await call<{ marketplaces: MarketplaceListing[] }>("plugin_marketplaces_list")).marketplaces);
  }, [call]);
  useEffect(() => void run(reload), [run, reload]);

  const install = () =>
    run(async () => {
      if (!pending) return;
      const choice = { expectedSha256: pending.preview.sha256, enabled: true, hooksApproved: approveHooks };
      if (pending.kind === "folder") await call("plugin_import", { path: pending.path, ...choice });
      else await call("plugin_marketplace_install", { stageId: pending.stageId, ...choice });
      setPending(null);
      setApproveHooks(false);
      await reload();
    });
  const dismiss = () =>
    run(async () => {
      if (pending?.kind === "stage") await call("plugin_marketplace_discard", { stageId: pending.stageId });
      setPending(null);
    });

  return (
    <div className="plugins-view">
      {failure && <p className="panel-error" role="alert">{failure}</p>}
      <section aria-label={t(language, "plugins")}>
        <h3>{t(language, "plugins")}</h3>
        <ul className="plugin-list">
          {plugins.map((p) => (
            <li key={p.id} data-plugin-id={p.id}>
              <strong>{p.displayName}</strong> <small>{p.version}</small>
              <small>
                {" "}
                {t(language, "plugHooks")}: {p.enabledHooks}/{p.hooksCount}
              </small>
              <div className="panel-actions">
                <button type="button" disabled={busy} onClick={() => void run(async () => {
                  await call("plugin_set_enabled", { id: p.id, enabled: !pluginEnabled(p) });
                  await reload();
                })}>
                  {t(language, pluginEnabled(p) ? "extDisable" : "extEnable")}
                </button>
                {p.hooksCount > 0 && (
                  <button type="button" disabled={busy} onClick={() => void run(async () => setReview(await call<HookPreview>("plugin_hooks_preview", { id: p.id })))}>
                    {t(language, "plugReviewHooks")}
                  </button>
                )}
                <RemoveButton language={language} disabled={busy} onRemove={() => void run(async () => {
                  await call("plugin_remove", { id: p.id });
                  await reload();
                })} />
              </div>
            </li>
          ))}
        </ul>
        <div className="plan-form">
          <label>
            {t(language, "plugFolder")}
            <input value={folder} onChange={(e) => setFolder(e.target.value)} />
          </label>
          <button type="button" disabled={busy || !folder} onClick={() => void run(async () => {
            setPending({ kind: "folder", path: folder, preview: await call<PackagePreview>("plugin_preview", { path: folder }) });
          })}>
            {t(language, "plugCheck")}
          </button>
        </div>
      </section>

      {pending && (
        <section className="plugin-approval" aria-label={t(language, "plugReview")}>
          <PluginPreview language={language} preview={pending.preview} />
          {pending.preview.hooks.length > 0 && (
            <label>
              <input type="checkbox" checked={approveHooks} onChange={(e) => setApproveHooks(e.target.checked)} />
              {t(language, "plugApproveHooks")}
            </label>
          )}
          <div className="panel-actions">
            <button type="button" disabled={busy} onClick={() => void install()}>{t(language, "plugInstall")}</button>
            <button type="button" disabled={busy} onClick={() => void dismiss()}>{t(language, "plugDiscard")}</button>
          </div>
        </section>
      )}

      {review && (
        <div className="plugin-hook-review" role="dialog" aria-label={t(language, "plugReviewHooks")}>
          <h4>{review.displayName}</h4>
          <HookList hooks={review.hooks} />
          <div className="panel-actions">
            <button type="button" disabled={busy} onClick={() => void run(async () => {
              await call("plugin_hooks_set_enabled", { id: review.id, expectedSha256: review.sha256, enabled: !(review.enabled && review.reviewed) });
              setReview(null);
              await reload();
            })}>
              {t(language, review.enabled && review.reviewed ? "plugHooksOff" : "plugHooksOn")}
            </button>
            <button type="button" onClick={() => setReview(null)}>{t(language, "extClose")}</button>
          </div>
        </div>
      )}

      <section aria-label={t(language, "plugMarketplaces")}>
        <h3>{t(language, "plugMarketplaces")}</h3>
        <div className="plan-form">
          <label>
            {t(language, "plugMarketSource")}
            <input value={source} onChange={(e) => setSource(e.target.value)} />
          </label>
          <button type="button" disabled={busy || !source} onClick={() => void run(async () => {
            await call("plugin_marketplace_add", { source });
            setSource("");
            await reload();
          })}>
            {t(language, "extStage")}
          </button>
        </div>
        {markets.map((m) => (
          <div key={m.id} className="marketplace" data-marketplace-id={m.id}>
            <strong>{m.builtin ? namedText("marketplaceName_", m.repository, m.displayName, language) : m.displayName}</strong>{" "}
            <small translate="no">{m.repository}</small>
            <div className="panel-actions">
              <button type="button" disabled={busy} onClick={() => void run(async () => {
                await call("plugin_marketplace_refresh", { id: m.id });
                await reload();
              })}>
                {t(language, "plugRefresh")}
              </button>
              {!m.builtin && (
                <RemoveButton language={language} disabled={busy} onRemove={() => void run(async () => {
                  await call("plugin_marketplace_remove", { id: m.id });
                  await reload();
                })} />
              )}
            </div>
            <ul>
              {m.entries.map((e) => (
                <li key={e.name} data-entry={e.name}>
                  <strong>{e.displayName}</strong> <small>{e.version} {e.components.join(" · ")}</small>
                  {e.unavailableReason ? (
                    <small className="entry-reason"> {e.unavailableReason}</small>
                  ) : (
                    <button type="button" disabled={busy} onClick={() => void run(async () => {
                      const staged = await call<{ stageId: string; bundle: PackagePreview }>("plugin_marketplace_prepare", { marketplaceId: m.id, name: e.name });
                      setPending({ kind: "stage", stageId: staged.stageId, preview: staged.bundle });
                    })}>
                      {t(language, "plugCheck")}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </section>
    </div>
  );
}
