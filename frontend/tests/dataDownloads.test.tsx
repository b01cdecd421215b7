// Data-download tasks in the tasks panel, over a stand-in that runs a task when started.
import { act } from "react";
import { expect, it } from "vitest";
import { type DataTask, DataDownloadsPanel } from "../src/tasks/DataDownloadsPanel";
import { useContainer, waitFor } from "./render";

const view = useContainer();

it("approves and starts a planned task, follows it, then inspects and discards it", { timeout: 30_000 }, async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const task: DataTask = {
    id: "dl-1",
    kind: "raster",
    title: "DEM tiles",
    status: "pending",
    planHash: "ph-1",
    outputDir: "/w/dl-1",
    progress: { phase: "pending", completed: 0, total: 4, bytes: 0 },
  };
  let reads = 0;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "data_download_list":
        // The task moves on each read once started.
        if (task.status === "downloading" && ++reads >= 2) {
          task.status = "completed";
          task.progress = { phase: "done", completed: 4, total: 4, bytes: 1024 };
        }
        return (task.status === "discarded" ? [] : [{ ...task }]) as T;
      case "data_download_start":
        task.status = "downloading";
        task.progress = { phase: "download", completed: 1, total: 4, bytes: 256 };
        return { ...task } as T;
      case "data_download_inspect":
        return { files: 1, bytes: 1024 } as T;
      case "data_download_discard":
        task.status = "discarded";
        return null as T;
      default:
        throw new Error(command);
    }
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-1" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-1]");
  await waitFor(() => row() !== null);
  const click = async (text: string) => {
    const found = [...row()!.querySelectorAll("button")].find((b) => b.textContent === text)!;
    await act(async () => found.click());
  };
  await click("Approve and start");
  expect(calls).toContainEqual(["data_download_start", { conversationId: "c-1", taskId: "dl-1", planHash: "ph-1", confirmed: true }]);
  await waitFor(() => row()!.dataset.state === "completed");
  await click("Inspect");
  await waitFor(() => row()!.querySelector("pre") !== null);
  expect(JSON.parse(row()!.querySelector("pre")!.textContent!)).toEqual({ files: 1, bytes: 1024 });
  await click("Discard");
  await waitFor(() => row() === null);
});
