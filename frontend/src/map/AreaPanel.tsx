// The area of interest in the tasks panel: its extent; a GeoJSON file read by the program
// (`boundary_inspect`), a boundary file of the workspace (`workspace_boundaries_list`,
// `workspace_boundary_use`) or a US county (`us_county_boundary`); the saved ranges of the
// conversation (`boundaries_list`, `boundaries_get`, `boundaries_save`, `boundaries_combine`)
// and the account's bookmarked ranges, kept in the page for use in any conversation. An area
// imported here or drawn on the map becomes a range of the conversation, which the agent reads,
// at the next message or when the user saves it under a name.
import { type ChangeEvent, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t, tf } from "../i18n";
import { formatBytes } from "../tasks/imagery";
import type { CommandCall } from "../ipc/bridge";
import { type Area, areaBounds, boundaryImport } from "./area";
import { type NewArea, type RangeKeeping, type RangeSummary, type StoredRange, nextRangeName, shownRangeName } from "./rangeSave";

// A boundary as the program reads it from a file or a service.
interface BoundaryRead {
  name: string;
  geometry: { polygons: Area["polygons"] };
}

interface AreaPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  onArea(area: Area | null): void;
  // An imported area, to be kept as a range of the conversation, and how that stands with the
  // conversation's name field; without them the panel keeps the name field itself.
  onNewArea?(made: NewArea): void;
  keeping?: RangeKeeping | null;
  // The signed-in account and the store its bookmarks live in; without them none are kept.
  accountId?: string | null;
  store?: Pick<Storage, "getItem" | "setItem"> | null;
}

export const BOUNDARY_BOOKMARKS_PREFIX = "tellan.boundary-bookmarks.v1:";
export const BOOKMARKS_KEPT = 50;
// A bookmark's geometry as JSON text, at most.
export const BOOKMARK_MAX_BYTES = 262_144;

export interface BoundaryBookmark {
  boundaryId: string;
  name: string;
  bounds: Area["bounds"];
  polygons: Area["polygons"];
}

export function readBookmarks(text: string | null): BoundaryBookmark[] {
  try {
    const value = JSON.parse(text ?? "[]") as unknown;
    if (!Array.isArray(value)) return [];
    return value.filter(
      (b): b is BoundaryBookmark =>
        typeof b === "object" && b !== null && typeof b.boundaryId === "string" && typeof b.name === "string" && Array.isArray(b.polygons) && Array.isArray(b.bounds),
    );
  } catch {
    return [];
  }
}

// The list with the bookmark first (replacing one of the same range), at most BOOKMARKS_KEPT.
export function withBookmark(list: BoundaryBookmark[], bookmark: BoundaryBookmark): BoundaryBookmark[] {
  return [bookmark, ...list.filter((b) => b.boundaryId !== bookmark.boundaryId)].slice(0, BOOKMARKS_KEPT);
}

export function formatBounds(bounds: Area["bounds"]): string {
  return bounds.map((value) => value.toFixed(4)).join(", ");
}

export function AreaPanel({ language, call, conversationId, area, onArea, onNewArea, keeping = null, accountId = null, store = null }: AreaPanelProps) {
  // The conversation's saved ranges, once read.
  const [listed, setRanges] = useState<{ conversationId: string; ranges: RangeSummary[] } | null>(null);
  const ranges = listed?.conversationId === conversationId ? listed.ranges : null;
  const bookmarksKey = accountId && store ? `${BOUNDARY_BOOKMARKS_PREFIX}${accountId}` : null;
  const [bookmarks, setBookmarks] = useState<BoundaryBookmark[]>([]);
  useEffect(() => setBookmarks(bookmarksKey ? readBookmarks(store!.getItem(bookmarksKey)) : []), [bookmarksKey, store]);
  const keepBookmarks = (next: BoundaryBookmark[]) => {
    if (!bookmarksKey) return;
    store!.setItem(bookmarksKey, JSON.stringify(next));
    setBookmarks(next);
  };
  const [failure, setFailure] = useState<string | null>(null);
  const [ownName, setOwnName] = useState("");
  const name = keeping ? keeping.name : ownName;
  const setName = keeping ? keeping.onName : setOwnName;
  const file = useRef<HTMLInputElement>(null);
  // Saved ranges ticked for combining.
  const [selected, setSelected] = useState<string[]>([]);
  // The workspace's boundary files once asked for.
  const [workspaceFiles, setWorkspaceFiles] = useState<string[] | null>(null);
  const [county, setCounty] = useState({ stateFips: "", countyName: "" });
  const [countyBusy, setCountyBusy] = useState(false);

  const reload = useCallback(() => {
    call<RangeSummary[]>("boundaries_list", { conversationId }).then(
      (list) => setRanges({ conversationId, ranges: list }),
      (error) => setFailure(errorText(error, language)),
    );
  }, [call, conversationId]);

  // Read again once the area shown is saved as a range.
  useEffect(reload, [reload, area?.boundaryId]);
  // Kept here, the name field shows the name of the range the area is saved as, to be changed and
  // saved again.
  useEffect(() => {
    if (!keeping && area?.name) setOwnName(shownRangeName(area.name, language));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [area?.boundaryId, area?.name, language]);
  useEffect(() => {
    setSelected([]);
    setWorkspaceFiles(null);
  }, [conversationId]);

  // Shows a boundary the program read, named after its source, and keeps it as a range; a saved
  // range with its id.
  const showRead = (read: BoundaryRead, shownName: string, boundaryId?: string) => {
    const polygons = read.geometry.polygons;
    const shown: Area = { polygons, bounds: areaBounds(polygons) };
    setFailure(null);
    if (!keeping) setOwnName(shownRangeName(shownName, language));
    if (boundaryId) onArea({ ...shown, boundaryId, name: shownName, conversationId });
    else if (onNewArea) onNewArea({ area: shown, name: shownName });
    else onArea(shown);
  };

  const importFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const chosen = event.target.files?.[0];
    event.target.value = "";
    if (!chosen) return;
    try {
      const read = await call<BoundaryRead>("boundary_inspect", { name: chosen.name, text: await chosen.text() });
      showRead(read, chosen.name.replace(/\.(geo)?json$/i, ""));
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const listWorkspaceFiles = async () => {
    try {
      setWorkspaceFiles(await call<string[]>("workspace_boundaries_list", { conversationId }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const useWorkspaceFile = async (relativePath: string) => {
    try {
      const read = await call<BoundaryRead>("workspace_boundary_use", { conversationId, relativePath });
      showRead(read, (relativePath.split("/").at(-1) ?? relativePath).replace(/\.(geo)?json$/i, ""));
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const fetchCounty = async () => {
    const stateFips = county.stateFips.trim();
    const countyName = county.countyName.trim();
    if (!/^\d{2}$/.test(stateFips)) {
      setFailure(t(language, "countyFipsInvalid"));
      return;
    }
    setCountyBusy(true);
    try {
      const read = await call<BoundaryRead>("us_county_boundary", { stateFips, countyName });
      showRead(read, read.name || countyName);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setCountyBusy(false);
    }
  };

  const combine = async () => {
    try {
      const stored = await call<StoredRange>("boundaries_combine", { conversationId, boundaryIds: selected, name: name.trim() || null });
      showRead(stored, stored.name, stored.boundaryId);
      setSelected([]);
      reload();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // The area saved under the name given: a new name gives a range of its own, which the area
  // then is.
  const save = async () => {
    const given = name.trim();
    if (!area || !given) return;
    // A default name left as shown is the name the range has.
    const wanted = area.name && given === shownRangeName(area.name, language) ? area.name : given;
    try {
      const stored = await call<StoredRange>("boundaries_save", { conversationId, boundary: boundaryImport(wanted, area) });
      setFailure(null);
      onArea({ polygons: area.polygons, bounds: area.bounds, boundaryId: stored.boundaryId, name: stored.name, conversationId });
      reload();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const use = async (boundaryId: string) => {
    try {
      const stored = await call<StoredRange>("boundaries_get", { conversationId, boundaryId });
      showRead(stored, stored.name, boundaryId);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const bookmark = async (boundaryId: string) => {
    try {
      const stored = await call<StoredRange>("boundaries_get", { conversationId, boundaryId });
      const entry: BoundaryBookmark = { boundaryId, name: stored.name, bounds: stored.bounds, polygons: stored.geometry.polygons };
      if (new TextEncoder().encode(JSON.stringify(entry.polygons)).length > BOOKMARK_MAX_BYTES)
        throw { texts: { "zh-CN": tf("zh-CN", "bookmarkTooLarge", { size: formatBytes(BOOKMARK_MAX_BYTES) }), en: tf("en", "bookmarkTooLarge", { size: formatBytes(BOOKMARK_MAX_BYTES) }) } };
      setFailure(null);
      keepBookmarks(withBookmark(bookmarks, entry));
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const applyBookmark = (entry: BoundaryBookmark) => showRead({ name: entry.name, geometry: { polygons: entry.polygons } }, entry.name);

  // What the agent has of the area: the conversation's saved ranges are what it reads. Not yet
  // one, the area is saved at the next message under the name in the field, else the next default
  // (known once the conversation's ranges are read).
  const savedHere = area?.boundaryId !== undefined && area.conversationId === conversationId;
  const atMessage = name.trim() || (ranges && nextRangeName(language, ranges.map((range) => range.name)));
  const rangeNote = !area
    ? null
    : keeping?.state === "saving"
      ? t(language, "areaRangeSaving")
      : keeping?.state === "failed"
        ? tf(language, "areaRangeFailed", { error: errorText(keeping.error, language) })
        : savedHere
          ? tf(language, "areaRangeSaved", { name: shownRangeName(area.name ?? "", language) })
          : !keeping
            ? t(language, "areaRangeUnsaved")
            : atMessage
              ? tf(language, "areaRangeAtMessage", { name: atMessage })
              : t(language, "areaRangeAtMessageUnnamed");

  return (
    <section className="panel-section" aria-label={t(language, "area")}>
      <h3>{t(language, "area")}</h3>
      {area ? (
        <>
          <p className="area-bounds" data-testid="area-bounds">
            {formatBounds(area.bounds)}
          </p>
          <p className="area-range" data-testid="area-range" data-range-id={savedHere ? area.boundaryId : undefined} role={keeping?.state === "failed" ? "alert" : undefined}>
            {rangeNote}
          </p>
        </>
      ) : (
        <p className="workspace-empty">{t(language, "noArea")}</p>
      )}
      <div className="panel-actions">
        <button type="button" onClick={() => file.current?.click()}>
          {t(language, "importGeoJson")}
        </button>
        <input
          ref={file}
          type="file"
          accept=".geojson,.json,application/geo+json,application/json"
          hidden
          onChange={(e) => void importFile(e)}
          data-testid="geojson-input"
        />
        <button type="button" onClick={() => void listWorkspaceFiles()}>
          {t(language, "workspaceBoundariesShow")}
        </button>
      </div>
      {workspaceFiles &&
        (workspaceFiles.length === 0 ? (
          <p className="workspace-empty">{t(language, "workspaceBoundariesNone")}</p>
        ) : (
          <ul className="range-list" aria-label={t(language, "workspaceBoundaries")}>
            {workspaceFiles.map((path) => (
              <li key={path}>
                <button type="button" onClick={() => void useWorkspaceFile(path)}>
                  {path}
                </button>
              </li>
            ))}
          </ul>
        ))}
      <form
        className="panel-actions county-form"
        aria-label={t(language, "countyBoundary")}
        onSubmit={(e) => {
          e.preventDefault();
          void fetchCounty();
        }}
      >
        <input
          value={county.stateFips}
          placeholder={t(language, "countyStatePlaceholder")}
          aria-label={t(language, "countyStateFips")}
          inputMode="numeric"
          maxLength={2}
          onChange={(e) => setCounty({ ...county, stateFips: e.target.value })}
        />
        <input
          value={county.countyName}
          placeholder={t(language, "countyNamePlaceholder")}
          aria-label={t(language, "countyName")}
          onChange={(e) => setCounty({ ...county, countyName: e.target.value })}
        />
        <button type="submit" disabled={countyBusy || !county.stateFips.trim() || !county.countyName.trim()}>
          {t(language, countyBusy ? "countyFetching" : "countyFetch")}
        </button>
      </form>
      {area && (
        <div className="panel-actions">
          <input
            value={name}
            placeholder={t(language, "rangeName")}
            aria-label={t(language, "rangeName")}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="button" disabled={!name.trim()} onClick={() => void save()}>
            {t(language, "saveRange")}
          </button>
        </div>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {ranges && ranges.length > 0 && (
        <ul className="range-list" aria-label={t(language, "savedRanges")}>
          {ranges.map((range) => (
            <li key={range.boundaryId}>
              <input
                type="checkbox"
                aria-label={`${t(language, "combineSelect")}: ${shownRangeName(range.name, language)}`}
                checked={selected.includes(range.boundaryId)}
                onChange={(e) => {
                  const on = e.target.checked;
                  setSelected((list) => (on ? [...list, range.boundaryId] : list.filter((id) => id !== range.boundaryId)));
                }}
              />
              <button type="button" onClick={() => void use(range.boundaryId)} title={formatBounds(range.bounds)}>
                {shownRangeName(range.name, language)}
              </button>
              {bookmarksKey && !bookmarks.some((b) => b.boundaryId === range.boundaryId) && (
                <button type="button" onClick={() => void bookmark(range.boundaryId)}>
                  {t(language, "bookmarkRange")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {selected.length > 0 && (
        <div className="panel-actions">
          <button type="button" onClick={() => void combine()}>
            {t(language, "combineRanges")}
          </button>
        </div>
      )}
      {bookmarks.length > 0 && (
        <ul className="range-list" aria-label={t(language, "boundaryBookmarks")}>
          {bookmarks.map((entry) => (
            <li key={entry.boundaryId} data-bookmark-id={entry.boundaryId}>
              <button type="button" onClick={() => applyBookmark(entry)} title={formatBounds(entry.bounds)}>
                {shownRangeName(entry.name, language)}
              </button>
              <button type="button" onClick={() => keepBookmarks(bookmarks.filter((b) => b.boundaryId !== entry.boundaryId))}>
                {t(language, "bookmarkRemove")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
