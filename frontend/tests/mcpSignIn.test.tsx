// The connector's browser sign-in panel over a stand-in for the program's sign-in commands.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { McpSignInPanel, type OAuthView } from "../src/app/McpSignInPanel";
import { buttonIn, settle, useContainer, waitFor } from "./render";

// A program whose sign-in completes after the browser was opened and a status was read.
function fakeProgram(pending: OAuthView | null = null) {
  const calls: string[] = [];
  let record: OAuthView | null = pending;
  let opened = false;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(command);
    switch (command) {
      case "mcp_oauth_pending":
        return record as T;
      case "mcp_oauth_start":
        record = { authorizationId: "a1", connectorId: String(args.id), state: "waiting", message: "请在浏览器中完成授权" };
        return { authorizationId: "a1", state: "waiting" } as T;
      case "mcp_oauth_open":
        opened = true;
        return null as T;
      case "mcp_oauth_status":
        if (opened && calls.filter((c) => c === "mcp_oauth_status").length > 1)
          record = { ...record!, state: "authorized", message: "授权已保存" };
        return record as T;
      case "mcp_oauth_cancel":
        record = { ...record!, state: "cancelled", message: "授权已取消" };
        return record as T;
      case "mcp_oauth_disconnect":
        return { disconnected: true, revocation: "revoked", message: "已断开本机授权，服务端令牌撤销请求已确认" } as T;
    }
    throw { code: "COMMAND_NOT_FOUND", message: command };
  };
  return { call, calls };
}

const button = (scope: Element, text: string) => [...scope.querySelectorAll("button")].find((b) => b.textContent === text);

describe("McpSignInPanel", () => {
  const view = useContainer();
  const status = () => view.container().querySelector('[role="status"]')!.textContent;

  it("starts, opens the browser and follows the sign-in to its end, then disconnects", async () => {
    const program = fakeProgram();
    await act(async () => view.root().render(<McpSignInPanel language="en" connectorId="web" call={program.call} pollMs={20} />));
    await settle();
    expect(status()).toBe("No sign-in in progress");
    await act(async () => buttonIn(view.container(), "Sign in").click());
    await settle();
    expect(program.calls.slice(0, 4)).toEqual(["mcp_oauth_pending", "mcp_oauth_start", "mcp_oauth_status", "mcp_oauth_open"]);
    await waitFor(() => status() === "The sign-in was saved.");
    await act(async () => buttonIn(view.container(), "Disconnect").click());
    await settle();
    expect(status()).toBe("Disconnected here; the server confirmed revoking the tokens.");
  });

  it("resumes a waiting sign-in and cancels it", async () => {
    const program = fakeProgram({ authorizationId: "a0", connectorId: "web", state: "waiting", message: "请在浏览器中完成授权" });
    await act(async () => view.root().render(<McpSignInPanel language="en" connectorId="web" call={program.call} pollMs={60_000} />));
    await settle();
    expect(status()).toBe("Finish the sign-in in the browser.");
    expect(button(view.container(), "Sign in")).toBeUndefined();
    await act(async () => buttonIn(view.container(), "Cancel sign-in").click());
    await settle();
    expect(status()).toBe("The sign-in was cancelled.");
    expect(button(view.container(), "Sign in")).toBeDefined();
  });

  it.each([
    ["en", "授权超时，请重新发起", "The sign-in timed out; start it again."],
    ["zh-CN", "授权超时，请重新发起", "授权超时，请重新发起"],
    // A code's row whose Chinese text is the message.
    ["en", "授权已结束，请重新发起", "The sign-in has ended; start it again."],
    // A message the page has no text for.
    ["en", "提供方返回了未知错误", "The sign-in did not complete."],
    ["zh-CN", "提供方返回了未知错误", "提供方返回了未知错误"],
  ] as const)("tells a failed sign-in in %s: %s", async (language, message, shown) => {
    const program = fakeProgram({ authorizationId: "a0", connectorId: "web", state: "failed", message });
    await act(async () => view.root().render(<McpSignInPanel language={language} connectorId="web" call={program.call} />));
    await settle();
    expect(status()).toBe(shown);
  });

  it("tells the sign-in's states in Chinese on a Chinese page", async () => {
    const program = fakeProgram({ authorizationId: "a0", connectorId: "web", state: "waiting", message: "请在浏览器中完成授权" });
    await act(async () => view.root().render(<McpSignInPanel language="zh-CN" connectorId="web" call={program.call} pollMs={60_000} />));
    await settle();
    expect(status()).toBe("请在浏览器中完成授权");
    await act(async () => buttonIn(view.container(), "取消授权").click());
    await settle();
    expect(status()).toBe("授权已取消");
  });

  it("shows the program's error with its code", async () => {
    const call = async <T,>(command: string): Promise<T> => {
      if (command === "mcp_oauth_pending") return null as T;
      throw { code: "MCP_AUTH_BUSY", message: "此连接器已有待完成的授权" };
    };
    await act(async () => view.root().render(<McpSignInPanel language="en" connectorId="web" call={call} />));
    await settle();
    await act(async () => buttonIn(view.container(), "Sign in").click());
    await settle();
    expect(view.container().querySelector('[role="alert"]')!.textContent).toBe("This connector already has a sign-in waiting to be finished. (MCP_AUTH_BUSY)");
  });
});
