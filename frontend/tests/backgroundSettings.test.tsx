// The background settings view over a stand-in for the program's three commands.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { BackgroundSettings, type BackgroundStatus } from "../src/app/BackgroundSettings";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A runtime that answers like the program: status, start and stop change whether it runs.
function fakeProgram(initial: BackgroundStatus, failures: Record<string, { code: string; message: string }> = {}) {
  const calls: string[] = [];
  let status = initial;
  const call = async <T,>(command: string): Promise<T> => {
    calls.push(command);
    if (failures[command]) throw failures[command];
    if (command === "background_start") status = { running: true, activeDownloads: 2, activeCommands: 1, activeAiTurns: 0 };
    if (command === "background_stop") {
      status = { running: false, activeDownloads: 0, windowRequired: false };
      return { stopped: true } as T;
    }
    return status as T;
  };
  return { call, calls };
}

let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

async function render(call: <T>(command: string) => Promise<T>) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<BackgroundSettings language="en" call={call} />));
}

function button(name: string): HTMLButtonElement {
  return [...container.querySelectorAll("button")].find((b) => b.textContent === name)!;
}

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("BackgroundSettings", () => {
  it("shows a stopped runtime, starts it and stops it again", async () => {
    const program = fakeProgram({ running: false, activeDownloads: 0, windowRequired: false });
    await render(program.call);
    expect(container.querySelector('[role="status"]')!.textContent).toBe("The background runtime is stopped");
    expect(button("Stop").disabled).toBe(true);

    await act(async () => button("Start").click());
    expect(container.querySelector('[role="status"]')!.textContent).toBe("The background runtime is running");
    expect([...container.querySelectorAll("dd")].map((d) => d.textContent)).toEqual(["2", "1", "0"]);
    expect(button("Start").disabled).toBe(true);

    await act(async () => button("Stop").click());
    expect(program.calls).toEqual(["background_status", "background_start", "background_stop", "background_status"]);
    expect(container.querySelector('[role="status"]')!.textContent).toBe("The background runtime is stopped");
  });

  it("shows the page's text for the code and the code when a command fails", async () => {
    const program = fakeProgram(
      { running: true, activeDownloads: 1 },
      { background_stop: { code: "BACKGROUND_BUSY", message: "还有下载、命令、AI 执行或缓存维护在运行，请先停止或等待完成" } },
    );
    await render(program.call);
    await act(async () => button("Stop").click());
    expect(container.querySelector('[role="alert"]')!.textContent).toBe(
      "Downloads, commands, agent runs or cache maintenance are still running; stop them or wait for them to finish. (BACKGROUND_BUSY)",
    );
    // The runtime still runs: the view keeps showing it.
    expect(container.querySelector('[role="status"]')!.textContent).toBe("The background runtime is running");
  });
});
