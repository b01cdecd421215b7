// The "tasks and results" panel: the area, imagery planning and approval, the jobs, data
// downloads, background commands, agent tasks with their spending, and schedules.
import { useEffect } from "react";
import { type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AreaPanel } from "../map/AreaPanel";
import type { Area } from "../map/area";
import type { MapOverlays } from "../map/overlays";
import type { Convert } from "../map/raster";
import { AgentTasksPanel } from "./AgentTasksPanel";
import { BackgroundCommandsPanel } from "./BackgroundCommandsPanel";
import { DataDownloadsPanel } from "./DataDownloadsPanel";
import { DataPlanner } from "./DataPlanner";
import { ImageryPlanner } from "./ImageryPlanner";
import { JobsPanel, resultHandlers } from "./JobsPanel";
import { SchedulesPanel } from "./SchedulesPanel";
import { coarsestGrid } from "./imagery";
import { useJobGrids } from "./useJobGrids";
import { useJobs } from "./useJobs";

interface TasksPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // The signed-in account, when known.
  accountId?: string | null;
  area: Area | null;
  onArea(area: Area | null): void;
  onOverlays(update: (current: MapOverlays) => MapOverlays): void;
  // Changes whenever a source has been saved.
  sourcesRevision?: number;
  // Forms scheme addresses; the shell's conversion unless a test hands in its own.
  convert?: Convert;
  // The page's local state: bookmarks and planning conflicts; without it nothing is kept.
  store?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
}

export function TasksPanel(props: TasksPanelProps) {
  const { language, call, conversationId, accountId = null, area, onArea, onOverlays, convert, sourcesRevision = 0, store = null } = props;
  const jobs = useJobs(call, conversationId);
  const jobGrids = useJobGrids(call, jobs);
  useEffect(() => {
    onOverlays((current) => ({ ...current, jobGrids }));
    // Only the grids' own changes are handed on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobGrids]);
  return (
    <>
      <AreaPanel language={language} call={call} conversationId={conversationId} area={area} onArea={onArea} accountId={accountId} store={store} />
      <ImageryPlanner
        language={language}
        call={call}
        conversationId={conversationId}
        area={area}
        sourcesRevision={sourcesRevision}
        accountId={accountId}
        store={store}
        onPlan={(stored) =>
          onOverlays((current) => ({
            ...current,
            plan: stored
              ? {
                  bounds: stored.plan.spec.bounds,
                  grid: coarsestGrid(stored.plan),
                }
              : null,
          }))
        }
        onStarted={() => void jobs.refresh()}
        onArea={onArea}
      />
      <JobsPanel
        language={language}
        call={call}
        conversationId={conversationId}
        jobs={jobs}
        convert={convert}
        {...resultHandlers(onOverlays)}
      />
      <DataPlanner language={language} call={call} conversationId={conversationId} area={area} />
      <DataDownloadsPanel language={language} call={call} conversationId={conversationId} convert={convert} />
      <BackgroundCommandsPanel language={language} call={call} conversationId={conversationId} />
      <AgentTasksPanel language={language} call={call} conversationId={conversationId} accountId={accountId} />
      <SchedulesPanel language={language} call={call} conversationId={conversationId} store={store} />
    </>
  );
}
