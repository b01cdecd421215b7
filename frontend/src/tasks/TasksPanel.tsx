// The "tasks and results" panel: the area, imagery planning and approval, and the jobs.
import { type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AreaPanel } from "../map/AreaPanel";
import type { Area } from "../map/area";
import { type MapOverlays, replaceById } from "../map/overlays";
import type { Convert } from "../map/raster";
import { DataDownloadsPanel } from "./DataDownloadsPanel";
import { DataPlanner } from "./DataPlanner";
import { ImageryPlanner } from "./ImageryPlanner";
import { JobsPanel } from "./JobsPanel";
import { useJobs } from "./useJobs";

interface TasksPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  onArea(area: Area | null): void;
  onOverlays(update: (current: MapOverlays) => MapOverlays): void;
  // Forms scheme addresses; the shell's conversion unless a test hands in its own.
  convert?: Convert;
}

export function TasksPanel(props: TasksPanelProps) {
  const { language, call, conversationId, area, onArea, onOverlays, convert } = props;
  const jobs = useJobs(call);
  return (
    <>
      <AreaPanel language={language} call={call} conversationId={conversationId} area={area} onArea={onArea} />
      <ImageryPlanner
        language={language}
        call={call}
        conversationId={conversationId}
        area={area}
        onPlan={(stored) =>
          onOverlays((current) => ({
            ...current,
            plan: stored
              ? {
                  bounds: stored.plan.spec.bounds,
                  grid: [...stored.plan.tileGrids].sort((a, b) => a.zoom - b.zoom)[0] ?? null,
                }
              : null,
          }))
        }
        onStarted={() => void jobs.refresh()}
      />
      <JobsPanel
        language={language}
        call={call}
        conversationId={conversationId}
        jobs={jobs}
        convert={convert}
        onShowResult={(jobId, image) =>
          onOverlays((current) => ({
            ...current,
            images: replaceById(current.images, { id: `artifact-${jobId}`, ...image }),
          }))
        }
        onShowRaster={(raster) => onOverlays((current) => ({ ...current, rasters: replaceById(current.rasters, raster) }))}
      />
      <DataPlanner language={language} call={call} conversationId={conversationId} area={area} />
      <DataDownloadsPanel language={language} call={call} conversationId={conversationId} convert={convert} />
    </>
  );
}
