// The jobs' grids for the map: each job's plan as the jobs' view read it, and for a partial job
// the missing tiles its manifest lists (`artifacts_inspect`), read once.
import { useEffect, useMemo, useRef, useState } from "react";
import type { CommandCall } from "../ipc/bridge";
import type { JobGridOverlay } from "../map/overlays";
import { coarsestGrid, jobProgress } from "./imagery";
import { type TileAddress, gridMarks } from "./jobGrid";
import type { JobsView } from "./useJobs";

interface InspectedManifest {
  quality?: { missing?: TileAddress[] };
}

export function useJobGrids(call: CommandCall, jobs: JobsView): JobGridOverlay[] {
  const [missing, setMissing] = useState<Record<string, TileAddress[] | null>>({});
  const asked = useRef(new Set<string>());

  useEffect(() => {
    for (const { state, jobId } of jobs.jobs) {
      if (state !== "partial" || asked.current.has(jobId)) continue;
      asked.current.add(jobId);
      call<InspectedManifest>("artifacts_inspect", { jobId }).then(
        (manifest) => setMissing((current) => ({ ...current, [jobId]: manifest.quality?.missing ?? [] })),
        () => setMissing((current) => ({ ...current, [jobId]: null })),
      );
    }
  }, [call, jobs.jobs]);

  return useMemo(
    () =>
      jobs.jobs.flatMap((job) => {
        const stored = jobs.plans?.[job.planId];
        const grid = stored ? coarsestGrid(stored.plan) : null;
        if (!stored || !grid) return [];
        const marks = gridMarks(job.state, jobProgress(jobs.events[job.jobId] ?? []), grid, missing[job.jobId] ?? null);
        return marks ? [{ id: job.jobId, bounds: stored.plan.spec.bounds, grid, marks }] : [];
      }),
    [jobs.jobs, jobs.events, jobs.plans, missing],
  );
}
