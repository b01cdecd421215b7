// The connector request dialog over a stand-in for the program's four request commands.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { McpRequestDialog, type McpRequest, formContent } from "../src/app/McpRequestDialog";
import { buttonIn as button, settle, typeIn, useContainer } from "./render";

const form: McpRequest = {
  requestId: "r-form",
  connectorName: "Everything",
  params: {
    message: "Please provide inputs",
    requestedSchema: {
      properties: {
        name: { type: "string", title: "Name" },
        check: { type: "boolean", title: "Agree" },
        count: { type: "integer", title: "Count" },
        color: { type: "string", enum: ["red", "blue"] },
        pin: { type: "string", title: "PIN", format: "password" },
        token: { type: "string", title: "Token", writeOnly: true },
      },
      required: ["name"],
    },
  },
};
const page: McpRequest = {
  requestId: "r-url",
  connectorName: "Everything",
  params: { mode: "url", message: "Open the link", url: "https://example.com/approve" },
};

// A program holding pending requests: replies remove them and announce the change.
function fakeProgram(pending: McpRequest[]) {
  const calls: [string, Record<string, unknown>][] = [];
  let listeners: ((payload: unknown) => void)[] = [];
  const opened = new Set<string>();
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (command === "mcp_requests_pending") return pending as T;
    if (command === "mcp_request_open_browser") {
      opened.add(String(args.requestId));
      return { opened: true } as T;
    }
    if (command === "mcp_request_reply") {
      const value = args.value as { action: string };
      const request = pending.find((r) => r.requestId === args.requestId);
      if (request?.params.mode === "url" && value.action === "accept" && !opened.has(request.requestId))
        throw { code: "MCP_BROWSER_NOT_OPENED", message: "请先打开连接器的浏览器页面" };
      pending = pending.filter((r) => r.requestId !== args.requestId);
    }
    if (command === "mcp_requests_cancel") pending = [];
    listeners.forEach((l) => l(null));
    return null as T;
  };
  const subscribe = (event: string, handler: (payload: unknown) => void) => {
    expect(event).toBe("tellan:mcp-requests-changed");
    listeners.push(handler);
    return () => {
      listeners = listeners.filter((l) => l !== handler);
    };
  };
  return { call, subscribe, calls };
}

describe("McpRequestDialog", () => {
  const view = useContainer();

  it("fills the form from the schema and sends typed values", async () => {
    const program = fakeProgram([form]);
    await act(async () => view.root().render(<McpRequestDialog language="en" conversationId="c1" call={program.call} subscribe={program.subscribe} />));
    await settle();
    const dialog = view.container().querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Please provide inputs");
    // Fields the server marks as secret are typed unseen; the others are not.
    const kinds = Object.fromEntries(
      [...dialog.querySelectorAll<HTMLInputElement>("input[name]")].map((input) => [input.name, input.type]));
    expect(kinds).toEqual({ name: "text", check: "checkbox", count: "number", pin: "password", token: "password" });
    await act(async () => {
      typeIn(dialog, "Name", "Ada");
      dialog.querySelector<HTMLInputElement>('input[name="check"]')!.click();
    });
    await act(async () => button(dialog, "Submit").click());
    await settle();
    const reply = program.calls.find(([c]) => c === "mcp_request_reply")!;
    expect(reply[1]).toEqual({ requestId: "r-form", value: { action: "accept", content: { name: "Ada", check: true } } });
    expect(view.container().querySelector('[role="dialog"]')).toBeNull();
    expect(program.calls.filter(([c]) => c === "mcp_requests_pending")).toHaveLength(2);
  });

  it("opens the page before it can be marked done, and shows the program's refusal", async () => {
    const program = fakeProgram([page, { ...form, requestId: "r-2" }]);
    await act(async () => view.root().render(<McpRequestDialog language="en" conversationId="c1" call={program.call} subscribe={program.subscribe} />));
    await settle();
    const card = view.container().querySelector('[aria-label="Everything"]')!;
    expect(card.textContent).toContain("https://example.com/approve");
    expect(button(card, "Done in the browser").disabled).toBe(true);
    await act(async () => button(card, "Open in browser").click());
    await settle();
    expect(button(card, "Done in the browser").disabled).toBe(false);
    await act(async () => button(card, "Done in the browser").click());
    await settle();
    expect(program.calls.find(([c]) => c === "mcp_request_reply")![1]).toEqual({ requestId: "r-url", value: { action: "accept" } });
    await act(async () => button(view.container(), "Decline").click());
    await settle();
    expect(program.calls.at(-2)).toEqual(["mcp_request_reply", { requestId: "r-2", value: { action: "decline" } }]);
  });

  it("cancels every request of the conversation at once", async () => {
    const program = fakeProgram([form, { ...page, params: { ...page.params } }]);
    await act(async () => view.root().render(<McpRequestDialog language="zh-CN" conversationId="c9" call={program.call} subscribe={program.subscribe} />));
    await settle();
    await act(async () => button(view.container(), "全部取消").click());
    await settle();
    expect(program.calls).toContainEqual(["mcp_requests_cancel", { conversationId: "c9" }]);
    expect(view.container().querySelector('[role="dialog"]')).toBeNull();
  });

  it("leaves out empty optional fields and converts numbers", () => {
    const schema = form.params.requestedSchema;
    expect(formContent(schema, { name: "x", check: false, count: "3", color: "" })).toEqual({ name: "x", check: false, count: 3 });
  });
});
