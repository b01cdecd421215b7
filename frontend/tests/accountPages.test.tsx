// The account pages and the workspace list over stand-ins for the gateway's commands and the
// workspace commands, with the page's local memory in a plain store.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { type AccountPage, AccountPages, MESSAGES_KEY_PREFIX, PAYMENT_REQUESTS_KEY_PREFIX, dayBound } from "../src/views/AccountPages";
import { WORKSPACE_LIST_KEY, WorkspaceList } from "../src/views/WorkspaceList";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const view = useContainer();

function memoryStore() {
  const items = new Map<string, string>();
  return { items, getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
}

type Answer = (args: Record<string, unknown>) => unknown;

function program(answers: Record<string, Answer>) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) throw new Error(command);
    return answer(args) as T;
  };
  return { call, calls };
}

const refuse = (code: string, message: string) => () => {
  throw { code, message };
};

async function show(page: AccountPage, call: ReturnType<typeof program>["call"], store = memoryStore(), language: "en" | "zh-CN" = "en") {
  let current = page;
  const render = () =>
    view.root().render(
      <AccountPages language={language} call={call} store={store} accountId="acct-1" page={current} onPage={(p) => ((current = p), render())} />,
    );
  await act(async () => render());
  await settle();
  return store;
}

const within = (selector: string) => view.container().querySelector<HTMLElement>(selector)!;
const press = (scope: HTMLElement, text: string) => act(async () => buttonIn(scope, text).click());
const alertText = () => view.container().querySelector('[role="alert"]')?.textContent ?? null;

describe("messages", () => {
  const messages = {
    messages: [
      { id: "m-1", title: "Welcome", body: "Hello", createdAt: "2026-12-01", read: false, links: [{ label: "Read more", url: "https://example.com/a" }] },
      { id: "m-2", title: "Old news", body: "", createdAt: "2026-11-01", read: true, url: "https://example.com/b" },
    ],
  };

  it("shows the messages, opens a link through the program and reports a message read once", async () => {
    const p = program({
      agent_messages_list: () => messages,
      agent_messages_read: () => ({ ok: true }),
      agent_message_open_link: (args) => (args.url === "https://example.com/a" ? null : refuse("MESSAGES_LINK", "消息链接不可用。")()),
    });
    const store = await show("messages", p.call);
    expect(within('[data-message-id="m-1"]').dataset.unread).toBe("true");
    expect(within('[data-message-id="m-2"]').dataset.unread).toBe("false");
    await press(within('[data-message-id="m-1"]'), "Read more");
    expect(p.calls).toContainEqual(["agent_message_open_link", { url: "https://example.com/a" }]);
    await press(within('[data-message-id="m-2"]'), "https://example.com/b");
    expect(alertText()).toMatch(/MESSAGES_LINK/);

    await press(within('[data-message-id="m-1"]'), "Mark as read");
    expect(p.calls).toContainEqual(["agent_messages_read", { accountId: "acct-1", messageIds: ["m-1"] }]);
    expect(within('[data-message-id="m-1"]').dataset.unread).toBe("false");
    expect(JSON.parse(store.items.get(`${MESSAGES_KEY_PREFIX}acct-1`)!)).toEqual({ read: ["m-1"] });

    // Shown again, the page remembers what it reported although the gateway still says unread.
    act(() => view.root().render(<></>));
    await show("messages", p.call, store);
    expect(within('[data-message-id="m-1"]').dataset.unread).toBe("false");
    expect(p.calls.filter(([name]) => name === "agent_messages_read")).toHaveLength(1);
  });

  it("keeps a message unread when the report fails, and tells the failure", async () => {
    const p = program({ agent_messages_list: () => messages, agent_messages_read: refuse("MESSAGES_UNAVAILABLE", "消息服务暂不可用，请稍后重试。") });
    const store = await show("messages", p.call);
    await press(within('[data-message-id="m-1"]'), "Mark as read");
    expect(within('[data-message-id="m-1"]').dataset.unread).toBe("true");
    expect(alertText()).toMatch(/MESSAGES_UNAVAILABLE/);
    expect(store.items.has(`${MESSAGES_KEY_PREFIX}acct-1`)).toBe(false);
  });
});

describe("usage and payments", () => {
  it("shows the usage figures as the gateway gives them", async () => {
    const p = program({ agent_usage: () => ({ quotaEnforced: true, period: { used: 1200, limit: 5000 } }) });
    await show("usage", p.call);
    expect(within('[data-fact="period.used"] dd').textContent).toBe("1200");
    expect(within('[data-fact="quotaEnforced"] dd').textContent).toBe("true");
  });

  it("orders a plan with a request key kept across a lost answer, then pays it in the browser", async () => {
    let fail = true;
    const p = program({
      agent_payment_snapshot: () => ({
        status: { available: true, checkoutEnabled: true, billingMode: "token-quota", products: [{ productId: "p-100", name: "100 credits", price: "10", currency: "CNY" }] },
        wallet: { balance: 42 },
      }),
      agent_payment_action: (args) => {
        if (args.action === "create") {
          if (fail) {
            fail = false;
            throw { code: "GATEWAY_UNAVAILABLE", message: "Tellan Agent 模型服务暂时不可达" };
          }
          return { order: { orderId: "TLA" + "a".repeat(32), status: "pending", environment: "sandbox" } };
        }
        return { opened: true, order: { orderId: args.orderId, status: "paying" }, fixture: null };
      },
    });
    const store = await show("payments", p.call);
    expect(within('[data-fact="balance"]').textContent).toBe("42");
    expect(within('[data-fact="billing"]').textContent).toBe("token-quota");
    const product = within('[data-product-id="p-100"]');
    expect(product.textContent).toContain("100 credits 10 CNY");
    await press(product, "Order");
    expect(alertText()).toMatch(/GATEWAY_UNAVAILABLE/);
    await press(product, "Order");
    const creates = p.calls.filter(([, args]) => args.action === "create").map(([, args]) => args);
    expect(creates).toHaveLength(2);
    expect(creates[0]).toEqual({ action: "create", productId: "p-100", requestKey: creates[0].requestKey, orderId: null });
    expect(creates[1].requestKey).toBe(creates[0].requestKey);
    // Answered: the next purchase of the plan is a new one.
    expect(JSON.parse(store.items.get(`${PAYMENT_REQUESTS_KEY_PREFIX}acct-1`)!)).toEqual({});

    const order = within(`[data-order-id="TLA${"a".repeat(32)}"]`);
    await press(order, "Pay in the browser");
    expect(p.calls.at(-1)).toEqual(["agent_payment_action", { action: "checkout", orderId: `TLA${"a".repeat(32)}`, productId: null, requestKey: null }]);
    expect(within('[data-page="payments"] [role="status"]').textContent).toBe("The checkout page was opened in the browser.");
    expect(alertText()).toBeNull();
  });

  it("tells that the service offers no payments, and offers no order", async () => {
    const p = program({
      agent_payment_snapshot: () => ({
        status: { candidate: true, available: false, checkoutEnabled: false, environment: "disabled", fixture: false, billingMode: "unlimited-test", products: [] },
        wallet: null,
      }),
    });
    await show("payments", p.call, memoryStore(), "zh-CN");
    expect(within('[data-page="payments"]').textContent).toContain("当前服务尚未开放支付。");
    expect(within('[data-fact="billing"]').textContent).toBe("unlimited-test");
    expect(view.container().querySelector('[data-fact="balance"]')).toBeNull();
  });
});

describe("credit history", () => {
  it("queries a period page by page and exports its statement to the chosen CSV file", async () => {
    const p = program({
      agent_credit_history: (args) => {
        const query = args.query as Record<string, unknown>;
        return query.cursor === "c2"
          ? { records: [{ id: "u-3", credits: 1 }], nextCursor: null }
          : { records: [{ id: "u-1", credits: 5 }, { id: "u-2", credits: 7, model: "m" }], nextCursor: "c2" };
      },
      "plugin:dialog|save": () => "/home/u/statement.csv",
      agent_credit_history_export: () => ({ records: 3, bytes: 120, asOf: 1700000000000, sha256: "AB".repeat(32) }),
    });
    await show("history", p.call);
    expect(p.calls[0]).toEqual(["agent_credit_history", { query: { kind: "usage", from: null, to: null, cursor: null, limit: 20 } }]);
    const page = within('[data-page="history"]');
    await act(async () => typeIn(page, "Records", "orders"));
    await act(async () => typeIn(page, "From", "2026-12-01"));
    await act(async () => typeIn(page, "To", "2026-12-02"));
    await press(page, "Show");
    const period = { kind: "orders", from: dayBound("2026-12-01", false), to: dayBound("2026-12-02", true) };
    expect(period.to! - period.from!).toBe(2 * 86_400_000);
    expect(p.calls.at(-1)).toEqual(["agent_credit_history", { query: { ...period, cursor: null, limit: 20 } }]);
    expect([...page.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["id", "credits", "model"]);
    await press(page, "More records");
    expect(p.calls.at(-1)).toEqual(["agent_credit_history", { query: { ...period, cursor: "c2", limit: 20 } }]);
    expect(page.querySelectorAll("tbody tr")).toHaveLength(3);
    expect([...page.querySelectorAll("button")].some((b) => b.textContent === "More records")).toBe(false);

    await press(page, "Export CSV…");
    const [, saveArgs] = p.calls.find(([name]) => name === "plugin:dialog|save")!;
    expect(saveArgs).toEqual({
      options: { title: "Save the statement", defaultPath: "tellan-orders-history.csv", filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
    expect(p.calls.at(-1)).toEqual(["agent_credit_history_export", { query: period, path: "/home/u/statement.csv" }]);
    expect(page.querySelector('[role="status"]')!.textContent).toBe(`Exported 3 records (120 bytes, SHA-256 ${"AB".repeat(32)}).`);
  });

  it("refuses a period that ends before it starts, and exports nothing when the dialog is cancelled", async () => {
    const p = program({ agent_credit_history: () => ({ records: [] }), "plugin:dialog|save": () => null });
    await show("history", p.call);
    const page = within('[data-page="history"]');
    expect(page.textContent).toContain("No records.");
    await act(async () => typeIn(page, "From", "2026-12-05"));
    await act(async () => typeIn(page, "To", "2026-12-01"));
    await press(page, "Show");
    expect(alertText()).toBe("The start must lie before the end");
    await act(async () => typeIn(page, "From", ""));
    await press(page, "Export CSV…");
    expect(p.calls.map(([name]) => name)).toEqual(["agent_credit_history", "plugin:dialog|save"]);
  });
});

describe("workspace list", () => {
  it("lists the default and the conversation's workspace, renames one and removes another from the list only", async () => {
    const store = memoryStore();
    store.setItem(WORKSPACE_LIST_KEY, JSON.stringify({ workspaces: [{ directory: "/data/old", name: "Old project" }] }));
    const p = program({
      workspace_default: () => ({ directory: "/home/u/Documents/Tellan Agent", permission: "confirmEach", outputCrs: null }),
      workspace_get: () => ({ directory: "/data/survey", permission: "fullAccess", outputCrs: null }),
      workspace_open_directory: () => null,
    });
    await act(async () => view.root().render(<WorkspaceList language="en" call={p.call} store={store} conversationId="conv-0001" />));
    await settle();
    const item = (directory: string) => within(`[data-directory="${directory}"]`);
    const names = () => [...view.container().querySelectorAll('[data-fact="name"]')].map((e) => e.textContent);
    expect(names()).toEqual(["Old project", "Tellan Agent", "survey"]);
    expect(item("/data/survey").textContent).toContain("Current conversation");

    await act(async () => typeIn(item("/data/survey"), "Name", "  Survey 2026 "));
    await press(item("/data/survey"), "Rename");
    expect(names()).toEqual(["Old project", "Tellan Agent", "Survey 2026"]);
    await act(async () => typeIn(item("/data/old"), "Name", " "));
    await press(item("/data/old"), "Rename");
    expect(alertText()).toBe("Enter a name");

    // The open conversation's workspace is opened, not removed.
    expect([...item("/data/survey").querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Rename", "Open folder", "List the GIS files"]);
    await press(item("/data/survey"), "Open folder");
    expect(p.calls.at(-1)).toEqual(["workspace_open_directory", { conversationId: "conv-0001" }]);
    await press(item("/data/old"), "Remove from the list");
    await press(item("/data/old"), "Keep");
    expect(names()).toHaveLength(3);
    await press(item("/data/old"), "Remove from the list");
    await press(item("/data/old"), "Discard it");
    expect(names()).toEqual(["Tellan Agent", "Survey 2026"]);
    expect(JSON.parse(store.items.get(WORKSPACE_LIST_KEY)!)).toEqual({
      workspaces: [
        { directory: "/home/u/Documents/Tellan Agent", name: "Tellan Agent" },
        { directory: "/data/survey", name: "Survey 2026" },
      ],
    });
    expect(p.calls.map(([name]) => name).filter((n) => n !== "workspace_open_directory")).toEqual(["workspace_default", "workspace_get"]);
  });

  it("lists the current workspace's GIS files, says when there are none and shows a refusal", async () => {
    let files: unknown = () => ["Roads.SHP", "a/b/deep.tif"];
    const p = program({
      workspace_default: () => ({ directory: "/home/u/Tellan Agent" }),
      workspace_get: () => ({ directory: "/data/survey" }),
      workspace_gis_files_list: (args) => (files as Answer)(args),
    });
    await act(async () => view.root().render(<WorkspaceList language="en" call={p.call} store={memoryStore()} conversationId="conv-0001" />));
    await settle();
    const current = within('[data-directory="/data/survey"]');
    await press(current, "List the GIS files");
    expect(p.calls.at(-1)).toEqual(["workspace_gis_files_list", { conversationId: "conv-0001" }]);
    expect([...current.querySelectorAll("ul[aria-label='GIS files'] code")].map((e) => e.textContent)).toEqual(["Roads.SHP", "a/b/deep.tif"]);
    // Only the current workspace offers its files.
    expect(within('[data-directory="/home/u/Tellan Agent"]').textContent).not.toContain("List the GIS files");

    files = () => [];
    await press(current, "List the GIS files");
    expect(current.textContent).toContain("The workspace holds no GIS file.");
    files = refuse("WORKSPACE_READ_FAILED", "Permission denied");
    await press(current, "List the GIS files");
    expect(alertText()).toBe("The workspace cannot be read. (WORKSPACE_READ_FAILED)");
  });
});
