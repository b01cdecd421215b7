// The "tasks and results" panel: the area, imagery planning and approval, the jobs, data
// downloads, background commands, agent tasks with their spending, and schedules.
import { type ReactNode, useEffect, useMemo, useState } from "react";
import { type Language, type TextKey, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { AreaPanel } from "../map/AreaPanel";
import type { Area } from "../map/area";
import type { NewArea, RangeKeeping } from "../map/rangeSave";
import type { MapOverlays } from "../map/overlays";
import type { Convert } from "../map/raster";
import { AgentTasksPanel } from "./AgentTasksPanel";
import { BackgroundCommandsPanel } from "./BackgroundCommandsPanel";
import { DataDownloadsPanel } from "./DataDownloadsPanel";
import { DataPlanner } from "./DataPlanner";
import { ImageryPlanner } from "./ImageryPlanner";
import { JOB_STATE_TEXT, JobsPanel, resultHandlers } from "./JobsPanel";
import { SchedulesPanel } from "./SchedulesPanel";
import { stateCounts } from "./sectionState";
import { type Job, coarsestGrid } from "./imagery";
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
  // An area imported here, to be kept as a range of the conversation, and how that stands.
  onNewArea?(made: NewArea): void;
  keeping?: RangeKeeping | null;
  onOverlays(update: (current: MapOverlays) => MapOverlays): void;
  // Changes whenever a source has been saved.
  sourcesRevision?: number;
  // Forms scheme addresses; the shell's conversion unless a test hands in its own.
  convert?: Convert;
  // The page's local state: bookmarks and planning conflicts; without it nothing is kept.
  store?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
}

// A section of the panel, collapsed to its title and a one-line state until opened; `open`
// opens it when it comes to be used (a task of its own running or last).
function TaskSection(props: { language: Language; title: TextKey; state?: string | null; open?: boolean; children: ReactNode }) {
  return (
    <details className="task-section" open={props.open} data-section={props.title}>
      <summary>
        <span className="task-section-title">{t(props.language, props.title)}</span>
        {props.state && <small className="task-section-state">{props.state}</small>}
      </summary>
      {props.children}
    </details>
  );
}

// How many downloads are in each state, the newest download's state first, for the section's title.
const jobsState = (list: Job[], language: Language) => stateCounts(list, (job) => t(language, JOB_STATE_TEXT[job.state]));

type ReportedSection = "backgroundCommands" | "agentTasks" | "schedules";

export function TasksPanel(props: TasksPanelProps) {
  const { language, call, conversationId, accountId = null, area, onArea, onNewArea, keeping = null, onOverlays, convert, sourcesRevision = 0, store = null } = props;
  const jobs = useJobs(call, conversationId);
  const jobGrids = useJobGrids(call, jobs);
  // The lines the sections' own lists report for their collapsed titles.
  const [states, setStates] = useState<Partial<Record<ReportedSection, string | null>>>({});
  const [onCommands, onAgentTasks, onSchedules] = useMemo(
    () =>
      (["backgroundCommands", "agentTasks", "schedules"] as const).map(
        (section: ReportedSection) => (state: string | null) =>
          setStates((current) => (current[section] === state ? current : { ...current, [section]: state })),
      ),
    [],
  );
  useEffect(() => {
    onOverlays((current) => ({ ...current, jobGrids }));
    // Only the grids' own changes are handed on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobGrids]);
  return (
    <>
      <AreaPanel
        language={language}
        call={call}
        conversationId={conversationId}
        area={area}
        onArea={onArea}
        onNewArea={onNewArea}
        keeping={keeping}
        accountId={accountId}
        store={store}
      />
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
      <TaskSection language={language} title="jobs" open={jobs.jobs.length > 0} state={jobsState(jobs.jobs, language)}>
        <JobsPanel
          language={language}
          call={call}
          conversationId={conversationId}
          jobs={jobs}
          convert={convert}
          {...resultHandlers(onOverlays)}
        />
      </TaskSection>
      <DataDownloadsPanel language={language} call={call} conversationId={conversationId} convert={convert} />
      <TaskSection language={language} title="moreDownloads">
        <DataPlanner language={language} call={call} conversationId={conversationId} area={area} />
      </TaskSection>
      <TaskSection language={language} title="backgroundCommands" state={states.backgroundCommands}>
        <BackgroundCommandsPanel language={language} call={call} conversationId={conversationId} onState={onCommands} />
      </TaskSection>
      <TaskSection language={language} title="agentTasks" state={states.agentTasks}>
        <AgentTasksPanel language={language} call={call} conversationId={conversationId} accountId={accountId} onState={onAgentTasks} />
      </TaskSection>
      <TaskSection language={language} title="schedules" state={states.schedules}>
        <SchedulesPanel language={language} call={call} conversationId={conversationId} store={store} onState={onSchedules} />
      </TaskSection>
    </>
  );
}
