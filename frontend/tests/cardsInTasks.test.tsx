// What the conversation's cards share with the tasks panel: a plan opened in the planner to be
// edited, and a job's rate of tiles.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { settle, useContainer } from "./render";
import type { Area } from "../src/map/area";
import { ImageryPlanner } from "../src/tasks/ImageryPlanner";
import { type JobEvent, jobRate } from "../src/tasks/imagery";
import { requestPlanEdit } from "../src/tasks/planEdit";

const view = useContainer();

const source = (id: string) => ({
  descriptor: { id, displayName: id, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 18 },
  endpoint: { urlTemplate: `https://${id}.example/{z}/{x}/{y}.png` },
});
const polygon = [[[116.3, 39.9], [116.4, 39.9], [116.4, 40.0], [116.3, 39.9]]];
const stored = {
  planId: "tool-plan",
  plan: {
    spec: {
      sourceId: "second",
      bounds: [116.3, 39.9, 116.4, 40.0],
      boundary: { polygons: [polygon] },
      zoomLevels: [12, 13, 14],
      outputFormats: ["mbtiles", "png"],
      exportOptions: { targetCrs: "EPSG:4326" },
      outputDirectory: "/w/run-1",
    },
  },
};

async function planner(conversationId: string, areas: Area[], sourcesRevision = 0) {
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    if (command === "sources_list") return [source("first"), source("second")];
    if (command === "plans_get") return args.planId === "tool-plan" ? stored : null;
    if (command === "output_directory_suggest") return "/w/next";
    return null;
  }) as never;
  await act(async () =>
    view.root().render(
      <ImageryPlanner language="en" call={call} conversationId={conversationId} area={null} sourcesRevision={sourcesRevision} onPlan={() => undefined} onStarted={() => undefined} onArea={(a) => areas.push(a)} />,
    ),
  );
  await settle();
}

const form = () => {
  const c = view.container();
  const inputs = [...c.querySelectorAll<HTMLInputElement>(".plan-form input")];
  return {
    source: c.querySelector<HTMLSelectElement>(".plan-form select")!.value,
    zoom: inputs.filter((i) => i.type === "number").map((i) => i.value),
    formats: [...c.querySelectorAll<HTMLInputElement>(".plan-formats input:checked")].map((i) => i.parentElement!.textContent),
    crs: inputs.filter((i) => i.type !== "number" && i.type !== "checkbox")[0].value,
  };
};

describe("a plan opened in the planner", () => {
  it.each([
    ["while the planner is shown", true],
    ["before the planner is shown (the tasks panel closed)", false],
  ])("takes its source, levels, formats, CRS and area %s", async (_, mountedFirst) => {
    const conversationId = crypto.randomUUID();
    const areas: Area[] = [];
    if (mountedFirst) await planner(conversationId, areas);
    requestPlanEdit(conversationId, "tool-plan");
    if (!mountedFirst) await planner(conversationId, areas);
    await settle();
    expect(form()).toEqual({ source: "second", zoom: ["12", "14"], formats: ["MBTiles", "PNG"], crs: "EPSG:4326" });
    expect(areas).toEqual([{ polygons: [polygon], bounds: [116.3, 39.9, 116.4, 40.0] }]);
  });

  it("keeps its source when the sources are read again", async () => {
    const conversationId = crypto.randomUUID();
    await planner(conversationId, []);
    requestPlanEdit(conversationId, "tool-plan");
    await settle();
    await planner(conversationId, [], 1);
    expect(form().source).toBe("second");
  });

  it("leaves another conversation's planner as it is", async () => {
    const areas: Area[] = [];
    await planner(crypto.randomUUID(), areas);
    requestPlanEdit(crypto.randomUUID(), "tool-plan");
    await settle();
    expect(form().source).toBe("first");
    expect(areas).toEqual([]);
  });
});

const event = (seq: number, second: number, state: JobEvent["state"], completedTiles?: number): JobEvent => ({
  jobId: "j",
  seq,
  occurredAt: `2026-01-01T10:00:${String(second).padStart(2, "0")}Z`,
  state,
  ...(completedTiles === undefined ? {} : { completedTiles, totalTiles: 100 }),
});

describe("a job's rate", () => {
  const second = (s: number) => Date.parse("2026-01-01T10:00:00Z") + s * 1000;
  // [case, events, the second it is read at, the rate]
  it.each([
    ["tiles over the seconds of the stretch", [event(1, 0, "downloading", 0), event(2, 4, "downloading", 10), event(3, 10, "downloading", 30)], 10, 3],
    ["only the latest stretch after a resume", [event(1, 0, "downloading", 0), event(2, 50, "downloading", 90), event(3, 51, "paused"), event(4, 52, "downloading", 0), event(5, 54, "downloading", 8)], 54, 4],
    ["none from one event", [event(1, 0, "downloading", 5)], 0, null],
    ["none while paused", [event(1, 0, "downloading", 0), event(2, 5, "downloading", 5), event(3, 6, "paused")], 6, null],
    ["none without time between", [event(1, 3, "downloading", 0), event(2, 3, "downloading", 5)], 3, null],
    // 30 tiles in 10 s, then nothing for 20 s: read then, 30 tiles in 30 s.
    ["falling while no tile arrives", [event(1, 0, "downloading", 0), event(2, 10, "downloading", 30)], 30, 1],
    ["falling after a snapshot that counts nothing", [event(1, 0, "downloading", 0), event(2, 10, "downloading", 30), event(3, 15, "downloading")], 30, 1],
    ["none once no tile came for 30 s", [event(1, 0, "downloading", 0), event(2, 10, "downloading", 30)], 40, null],
  ] as const)("%s", (_, events, at, rate) => {
    expect(jobRate([...events], second(at))).toBe(rate);
  });
});
