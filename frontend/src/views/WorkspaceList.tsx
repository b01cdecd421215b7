// The workspaces this page has met (the default one and each conversation's), under names the
// user gives them. Renaming and removing change only the page's list: a conversation stays
// bound to its folder, and nothing in the folder is touched. The current workspace lists its GIS
// files on request.
import { useEffect, useState } from "react";
import { ConfirmRow } from "../app/ConfirmRow";
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";

export const WORKSPACE_LIST_KEY = "tellan-agent-workspace-list-0.1";

export interface KnownWorkspace {
  directory: string;
  name: string;
}

type Store = Pick<Storage, "getItem" | "setItem">;

export function readWorkspaces(store: Store): KnownWorkspace[] {
  try {
    const parsed = JSON.parse(store.getItem(WORKSPACE_LIST_KEY) ?? "null") as { workspaces?: unknown } | null;
    if (!parsed || !Array.isArray(parsed.workspaces)) return [];
    return parsed.workspaces.filter(
      (w): w is KnownWorkspace => typeof w === "object" && w !== null && typeof w.directory === "string" && typeof w.name === "string",
    );
  } catch {
    return [];
  }
}

function writeWorkspaces(store: Store, workspaces: KnownWorkspace[]): void {
  store.setItem(WORKSPACE_LIST_KEY, JSON.stringify({ workspaces }));
}

// The folder's last component, the name a workspace starts with.
export function folderName(directory: string): string {
  const parts = directory.split(/[\\/]+/).filter(Boolean);
  return parts.at(-1) ?? directory;
}

// Adds the folders not yet listed; listed ones keep their names.
export function rememberWorkspaces(store: Store, directories: string[]): KnownWorkspace[] {
  const known = readWorkspaces(store);
  const added = [...new Set(directories)].filter((d) => d && !known.some((w) => w.directory === d));
  const next = [...known, ...added.map((directory) => ({ directory, name: folderName(directory) }))];
  if (added.length > 0) writeWorkspaces(store, next);
  return next;
}

interface Props {
  language: Language;
  call: CommandCall;
  store: Store;
  conversationId: string;
}

export function WorkspaceList({ language, call, store, conversationId }: Props) {
  const [workspaces, setWorkspaces] = useState(() => readWorkspaces(store));
  const [current, setCurrent] = useState<string | null>(null);
  const [names, setNames] = useState<Record<string, string>>({});
  const [removing, setRemoving] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [gisFiles, setGisFiles] = useState<string[] | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([
      call<{ directory: string }>("workspace_default"),
      call<{ directory: string }>("workspace_get", { conversationId }),
    ]).then(
      ([standard, own]) => {
        if (!live) return;
        setWorkspaces(rememberWorkspaces(store, [standard.directory, own.directory]));
        setCurrent(own.directory);
      },
      (error) => live && setFailure(errorText(error, language)),
    );
    return () => {
      live = false;
    };
  }, [call, store, conversationId, language]);

  const save = (next: KnownWorkspace[]) => {
    writeWorkspaces(store, next);
    setWorkspaces(next);
  };

  const rename = (directory: string) => {
    const name = (names[directory] ?? "").trim();
    if (!name) {
      setFailure(t(language, "workspaceNameNeeded"));
      return;
    }
    save(workspaces.map((w) => (w.directory === directory ? { ...w, name } : w)));
    setNames(({ [directory]: _done, ...rest }) => rest);
    setFailure(null);
  };

  const openFolder = async () => {
    try {
      await call("workspace_open_directory", { conversationId });
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const listGisFiles = async () => {
    try {
      setGisFiles(await call<string[]>("workspace_gis_files_list", { conversationId }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  return (
    <div className="workspace-list">
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {workspaces.length === 0 && !failure && <p className="workspace-empty">{t(language, "noWorkspaces")}</p>}
      <ul className="job-list">
        {workspaces.map((w) => (
          <li key={w.directory} className="job" data-directory={w.directory}>
            <div className="job-head">
              <strong data-fact="name">{w.name}</strong>
              {w.directory === current && <span className="job-id">{t(language, "workspaceCurrent")}</span>}
            </div>
            <code>{w.directory}</code>
            <div className="panel-actions">
              <label>
                {t(language, "workspaceName")}
                <input
                  value={names[w.directory] ?? w.name}
                  onChange={(e) => {
                    const value = e.target.value;
                    setNames((n) => ({ ...n, [w.directory]: value }));
                  }}
                />
              </label>
              <button type="button" onClick={() => rename(w.directory)}>
                {t(language, "workspaceRename")}
              </button>
              {w.directory === current ? (
                <>
                  <button type="button" onClick={() => void openFolder()}>
                    {t(language, "openFolder")}
                  </button>
                  <button type="button" onClick={() => void listGisFiles()}>
                    {t(language, "workspaceGisFilesShow")}
                  </button>
                </>
              ) : (
                removing !== w.directory && (
                  <button type="button" onClick={() => setRemoving(w.directory)}>
                    {t(language, "workspaceRemove")}
                  </button>
                )
              )}
            </div>
            {w.directory === current &&
              gisFiles &&
              (gisFiles.length === 0 ? (
                <p className="workspace-empty">{t(language, "workspaceGisFilesNone")}</p>
              ) : (
                <ul className="workspace-gis-files" aria-label={t(language, "workspaceGisFiles")}>
                  {gisFiles.map((path) => (
                    <li key={path}>
                      <code>{path}</code>
                    </li>
                  ))}
                </ul>
              ))}
            {removing === w.directory && (
              <ConfirmRow
                language={language}
                question="workspaceRemoveAsk"
                onConfirm={() => {
                  setRemoving(null);
                  save(workspaces.filter((k) => k.directory !== w.directory));
                }}
                onKeep={() => setRemoving(null)}
              />
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
