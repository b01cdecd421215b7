// The approval view of a plug-in package before it is installed: every command with its
// arguments as the package writes them, the environment variables its servers read, its
// hooks and skills, and the digest that the installation is bound to.
import { type Language, t } from "../i18n";

export interface ConnectorPreview {
  name: string;
  url: string;
  command: string | null;
  args: string[];
  envNames: string[];
  headerNames: string[];
  environmentReads: string[];
  enabled: boolean;
}
export interface HookGroupView {
  event: string;
  matcher: string | null;
  handlers: Record<string, unknown>[];
}
export interface PackagePreview {
  name: string;
  displayName: string;
  version: string;
  description: string;
  sha256: string;
  source: { repository: string; commit: string; path: string; marketplace: string } | null;
  skills: { name: string; description: string }[];
  hooks: HookGroupView[];
  connectors: ConnectorPreview[];
}

// One line per handler: what the agent runtime will run or call.
export function handlerLine(handler: Record<string, unknown>): string {
  if (handler.type === "command") return `command: ${String(handler.command ?? "")}`;
  return `mcp_tool: ${String(handler.server ?? "")} → ${String(handler.tool ?? "")}`;
}

export function HookList({ hooks }: { hooks: HookGroupView[] }) {
  return (
    <ul className="hook-list">
      {hooks.map((group, g) =>
        group.handlers.map((handler, h) => (
          <li key={`${g}-${h}`}>
            <strong>{group.event}</strong>
            {group.matcher ? <small> ({group.matcher})</small> : null} <code>{handlerLine(handler)}</code>
          </li>
        )),
      )}
    </ul>
  );
}

export function PluginPreview({ language, preview }: { language: Language; preview: PackagePreview }) {
  return (
    <div className="plugin-preview" aria-label={t(language, "plugReview")}>
      <h4>
        {preview.displayName} <small>{preview.version}</small>
      </h4>
      <p>{preview.description}</p>
      {preview.source && (
        <p>
          {t(language, "plugSource")}: {preview.source.marketplace} · {preview.source.repository}@{preview.source.commit.slice(0, 12)}
        </p>
      )}
      <h5>{t(language, "plugCommands")}</h5>
      <ul className="plugin-commands">
        {preview.connectors.map((c) => (
          <li key={c.name} data-connector={c.name}>
            <strong>{c.name}</strong>
            {c.command !== null ? (
              <code>{[c.command, ...c.args].join(" ")}</code>
            ) : (
              <code>{c.url}</code>
            )}
            {!c.enabled && <small> ({t(language, "plugDeclaredOff")})</small>}
            {c.environmentReads.length > 0 && (
              <div>
                {t(language, "plugReadsEnv")}: <code>{c.environmentReads.join(", ")}</code>
              </div>
            )}
            {c.envNames.length + c.headerNames.length > 0 && (
              <div>
                {t(language, "plugSecrets")}: <code>{[...c.envNames, ...c.headerNames].join(", ")}</code>
              </div>
            )}
          </li>
        ))}
      </ul>
      <h5>{t(language, "plugHooks")}</h5>
      <HookList hooks={preview.hooks} />
      <h5>{t(language, "extSkills")}</h5>
      <ul>
        {preview.skills.map((s) => (
          <li key={s.name}>
            <strong>{s.name}</strong> <small>{s.description}</small>
          </li>
        ))}
      </ul>
      <p className="plugin-digest">
        SHA-256 <code>{preview.sha256}</code>
      </p>
    </div>
  );
}
