// The area of interest in the tasks panel: its extent, GeoJSON import and the saved ranges
// of the conversation (`boundaries_list`, `boundaries_get`, `boundaries_save`).
import { type ChangeEvent, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type Area, areaBounds, areaFromGeoJson, boundaryImport } from "./area";

interface RangeSummary {
  boundaryId: string;
  name: string;
  bounds: [number, number, number, number];
  polygonCount: number;
}

interface StoredRange extends RangeSummary {
  geometry: { polygons: Area["polygons"] };
}

interface AreaPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  onArea(area: Area | null): void;
}

export function formatBounds(bounds: Area["bounds"]): string {
  return bounds.map((value) => value.toFixed(4)).join(", ");
}

export function AreaPanel({ language, call, conversationId, area, onArea }: AreaPanelProps) {
  const [ranges, setRanges] = useState<RangeSummary[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [name, setName] = useState("");
  const file = useRef<HTMLInputElement>(null);

  const reload = useCallback(() => {
    call<RangeSummary[]>("boundaries_list", { conversationId }).then(
      (list) => setRanges(list),
      (error) => setFailure(errorText(error, language)),
    );
  }, [call, conversationId]);

  useEffect(reload, [reload]);

  const importFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const chosen = event.target.files?.[0];
    event.target.value = "";
    if (!chosen) return;
    try {
      const imported = areaFromGeoJson(await chosen.text());
      setFailure(null);
      setName(chosen.name.replace(/\.(geo)?json$/i, ""));
      onArea(imported);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const save = async () => {
    if (!area || !name.trim()) return;
    try {
      await call("boundaries_save", { conversationId, boundary: boundaryImport(name.trim(), area) });
      setFailure(null);
      reload();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const use = async (boundaryId: string) => {
    try {
      const stored = await call<StoredRange>("boundaries_get", { conversationId, boundaryId });
      const polygons = stored.geometry.polygons;
      setFailure(null);
      setName(stored.name);
      onArea({ polygons, bounds: areaBounds(polygons) });
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  return (
    <section className="panel-section" aria-label={t(language, "area")}>
      <h3>{t(language, "area")}</h3>
      {area ? (
        <p className="area-bounds" data-testid="area-bounds">
          {formatBounds(area.bounds)}
        </p>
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
      </div>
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
      {ranges.length > 0 && (
        <ul className="range-list" aria-label={t(language, "savedRanges")}>
          {ranges.map((range) => (
            <li key={range.boundaryId}>
              <button type="button" onClick={() => void use(range.boundaryId)} title={formatBounds(range.bounds)}>
                {range.name}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
