// What the agent makes shows at once, from its tools' answers: a plan outlined on the map and
// a started job read into the tasks panel and brought into view, over program stand-ins.
import type OlMap from "ol/Map";
import type VectorLayer from "ol/layer/Vector";
import { transformExtent } from "ol/proj";
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { settle, useContainer, waitFor } from "./render";
import { createToolExecutor } from "../src/agent/toolExecutor";
import type { CommandCall } from "../src/ipc/bridge";
import { MapView } from "../src/map/MapView";
import { type MapOverlays, NO_OVERLAYS } from "../src/map/overlays";
import { useJobs } from "../src/tasks/useJobs";

const view = useContainer();
// The page brings items into view with the element's own scrolling, which the test document lacks.
const scrolled: string[] = [];
beforeEach(() => {
  scrolled.length = 0;
  HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
    scrolled.push(this.dataset.jobId ?? "");
  };
});
afterEach(() => {
  delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
});

// The agent's tool run through the page's executor; the program's executor answers `answer`.
function agentTool(tool: string, answer: unknown) {
  const call = (async () => answer) as never;
  return createToolExecutor({ call, conversationId: "c-1", runId: "r-1", desktop: true, inPage: () => undefined })({
    type: "tool",
    callId: "k",
    tool,
    arguments: {},
  });
}

describe("what the agent makes shows at once", () => {
  it.each([
    { tool: "plan_imagery", answer: { planId: "p-1", bounds: [116.2, 39.8, 116.6, 40.1] }, bounds: [116.2, 39.8, 116.6, 40.1] },
    { tool: "data_download_plan", answer: { taskId: "d-1", bounds: [-0.2, 51.4, 0.1, 51.6] }, bounds: [-0.2, 51.4, 0.1, 51.6] },
  ])("a plan of $tool is outlined on the map", async ({ tool, answer, bounds }) => {
    let shown: MapOverlays = NO_OVERLAYS;
    let map: OlMap | null = null;
    const call = (async () => []) as CommandCall;
    function Column() {
      const [overlays, setOverlays] = useState<MapOverlays>(NO_OVERLAYS);
      shown = overlays;
      return <MapView language="en" desktop={false} call={call} area={null} onArea={() => undefined} overlays={overlays} onOverlays={setOverlays} onMap={(m) => (map = m)} />;
    }
    act(() => view.root().render(<Column />));
    // The map is made after the page's first frames.
    await waitFor(() => map !== null);
    await act(async () => void (await agentTool(tool, answer)));
    await settle();
    expect(shown.plan).toEqual({ bounds, grid: null });
    const outlines = map!
      .getLayers()
      .getArray()
      .flatMap((layer) => (layer as VectorLayer).getSource?.()?.getFeatures?.() ?? [])
      .filter((feature) => feature.get("kind") === "bounds");
    expect(outlines).toHaveLength(1);
    const extent = outlines[0].getGeometry()!.getExtent();
    transformExtent(bounds, "EPSG:4326", "EPSG:3857").forEach((edge, i) => expect(extent[i]).toBeCloseTo(edge, 3));
  });

  it("a job the agent started is read into the tasks panel and brought into view, also while a read was under way", async () => {
    const job = { jobId: "j-7", planId: "p-1", state: "queued", createdAt: "2026-01-01T10:00:00Z" };
    let started = false;
    let lists = 0;
    // The panel's first read is still out when the job is made; it answers what it saw before.
    let releaseFirst!: () => void;
    const call = (async (command: string) => {
      if (command === "jobs_list") {
        lists += 1;
        const seen = started ? [job] : [];
        if (lists === 1) await new Promise<void>((resolve) => (releaseFirst = resolve));
        return seen;
      }
      // The agent's plan is this conversation's.
      if (command === "imagery_tasks_list") return [{ stored: { planId: "p-1" }, recordState: "visible", job: null }];
      return [];
    }) as CommandCall;
    function Jobs() {
      const { jobs } = useJobs(call, "c-1");
      return (
        <ul>
          {jobs.map((j) => (
            <li key={j.jobId} data-job-id={j.jobId} />
          ))}
        </ul>
      );
    }
    act(() => view.root().render(<Jobs />));
    await settle();
    started = true;
    await act(async () => void (await agentTool("jobs_start", { jobId: "j-7", planId: "p-1", state: "queued", reused: false, background: true })));
    act(() => releaseFirst());
    await settle();
    expect(lists).toBe(2);
    expect([...view.container().querySelectorAll("li")].map((li) => li.dataset.jobId)).toEqual(["j-7"]);
    expect(scrolled).toEqual(["j-7"]);
  });
});
