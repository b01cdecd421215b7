// The account pages: the gateway's messages with their links, usage, the payment service with
// its wallet, top-up orders (paid on the provider's checkout page in the browser) and the
// credit history with its CSV statement. The gateway's answers are shown as they come; only
// the members named here are read.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, type TextKey, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { RecordsTable, plainValue } from "./RecordsTable";

export type AccountPage = "messages" | "usage" | "payments" | "history";
export const ACCOUNT_PAGES: AccountPage[] = ["messages", "usage", "payments", "history"];
const PAGE_TITLES: Record<AccountPage, TextKey> = {
  messages: "accountMessages",
  usage: "accountUsage",
  payments: "accountPayments",
  history: "accountCreditHistory",
};

export const PAYMENT_OPEN_EVENT = "tellan:payment-open";
export const CREDITS_CHANGED_EVENT = "tellan:credits-changed";
export const MESSAGES_KEY_PREFIX = "tellan-agent-messages-1:";
export const PAYMENT_REQUESTS_KEY_PREFIX = "tellan-agent-payment-requests-v1:";

type Json = Record<string, unknown>;
type Store = Pick<Storage, "getItem" | "setItem">;

const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");

function readJson(store: Store, key: string): Json {
  try {
    const parsed: unknown = JSON.parse(store.getItem(key) ?? "null");
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// A value of the gateway as one line.
const plain = plainValue;

// The scalar members of an answer, nested objects one level down as "outer.inner".
export function facts(answer: unknown): [string, string][] {
  if (!isObject(answer)) return answer === null || answer === undefined ? [] : [["", plain(answer)]];
  return Object.entries(answer).flatMap(([key, value]): [string, string][] =>
    isObject(value) ? Object.entries(value).map(([inner, v]) => [`${key}.${inner}`, plain(v)]) : [[key, plain(value)]],
  );
}

function Facts({ rows }: { rows: [string, string][] }) {
  return (
    <dl className="approval-facts">
      {rows.map(([key, value]) => (
        <div key={key} data-fact={key}>
          <dt>{key}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

interface PageProps {
  language: Language;
  call: CommandCall;
  accountId: string;
  store: Store;
}

// ---- Messages -------------------------------------------------------------------------

export interface Message {
  id: string;
  title: string;
  body: string;
  createdAt: string;
  read: boolean;
  links: { label: string; url: string }[];
}

export function readMessages(answer: unknown): Message[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.messages) ? answer.messages : [];
  return list.filter(isObject).map((m) => {
    const links = Array.isArray(m.links)
      ? m.links.filter(isObject).map((l) => ({ label: textOf(l.label ?? l.title) || textOf(l.url), url: textOf(l.url) }))
      : typeof m.url === "string"
        ? [{ label: textOf(m.linkLabel) || m.url, url: m.url }]
        : [];
    return {
      id: textOf(m.id),
      title: textOf(m.title),
      body: textOf(m.body ?? m.content),
      createdAt: textOf(m.createdAt),
      read: m.read === true,
      links: links.filter((l) => l.url !== ""),
    };
  });
}

// The ids this page has reported read for the account, so they are not reported again.
function readMarks(store: Store, accountId: string): string[] {
  const marks = readJson(store, MESSAGES_KEY_PREFIX + accountId).read;
  return Array.isArray(marks) ? marks.filter((id): id is string => typeof id === "string") : [];
}

// At most 100 identifiers travel in one report.
export const READ_BATCH = 100;

function MessagesPage({ language, call, accountId, store }: PageProps) {
  const [messages, setMessages] = useState<Message[] | null>(null);
  const [marked, setMarked] = useState(() => readMarks(store, accountId));
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    call<unknown>("agent_messages_list").then(
      (answer) => setMessages(readMessages(answer)),
      (error) => setFailure(errorText(error, language)),
    );
  }, [call, language]);

  const markRead = async (ids: string[]) => {
    try {
      for (let i = 0; i < ids.length; i += READ_BATCH)
        await call("agent_messages_read", { accountId, messageIds: ids.slice(i, i + READ_BATCH) });
      const next = [...new Set([...marked, ...ids])];
      store.setItem(MESSAGES_KEY_PREFIX + accountId, JSON.stringify({ read: next }));
      setMarked(next);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const open = async (url: string) => {
    try {
      await call("agent_message_open_link", { url });
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const unread = (m: Message) => !m.read && !marked.includes(m.id);
  return (
    <div className="account-page" data-page="messages">
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {messages === null && !failure && <p className="workspace-empty">{t(language, "accountLoading")}</p>}
      {messages?.length === 0 && <p className="workspace-empty">{t(language, "noMessages")}</p>}
      <ul className="job-list">
        {messages?.map((m) => (
          <li key={m.id} className="job message" data-message-id={m.id} data-unread={String(unread(m))}>
            <div className="job-head">
              <strong>{m.title}</strong>
              <span className="job-id">{unread(m) ? t(language, "messageUnread") : m.createdAt}</span>
            </div>
            {m.body && <p>{m.body}</p>}
            <div className="panel-actions">
              {m.links.map((link) => (
                <button key={link.url} type="button" onClick={() => void open(link.url)}>
                  {link.label}
                </button>
              ))}
              {unread(m) && (
                <button type="button" onClick={() => void markRead([m.id])}>
                  {t(language, "messageMarkRead")}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- Usage ----------------------------------------------------------------------------

function UsagePage({ language, call }: PageProps) {
  const [usage, setUsage] = useState<unknown>(undefined);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    call<unknown>("agent_usage").then(setUsage, (error) => setFailure(errorText(error, language)));
  }, [call, language]);
  const rows = usage === undefined ? [] : facts(usage);
  return (
    <div className="account-page" data-page="usage">
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {usage === undefined && !failure && <p className="workspace-empty">{t(language, "accountLoading")}</p>}
      {usage !== undefined && rows.length === 0 && <p className="workspace-empty">{t(language, "usageNothing")}</p>}
      <Facts rows={rows} />
    </div>
  );
}

// ---- Payments -------------------------------------------------------------------------

interface Product {
  id: string;
  name: string;
  price: string;
}

function readProducts(status: unknown): Product[] {
  const list = isObject(status) && Array.isArray(status.products) ? status.products : [];
  return list.filter(isObject).map((p) => ({
    id: textOf(p.productId ?? p.id),
    name: textOf(p.name ?? p.title) || textOf(p.productId ?? p.id),
    price: [textOf(p.price ?? p.amount), textOf(p.currency)].filter(Boolean).join(" "),
  }));
}

// The order number of an order answer, wherever the answer holds it.
export function orderIdOf(answer: unknown): string | null {
  if (!isObject(answer)) return null;
  const order = isObject(answer.order) ? answer.order : answer;
  const id = order.orderId ?? order.id;
  return typeof id === "string" ? id : null;
}

// The idempotency key of a purchase: the same product at the same price keeps its key until
// the gateway has answered the creation, so a repeat after a lost answer makes no second order.
export function purchaseKey(store: Store, accountId: string, product: Product): string {
  const key = PAYMENT_REQUESTS_KEY_PREFIX + accountId;
  const kept = readJson(store, key);
  const slot = `${product.id}|${product.price}`;
  const existing = kept[slot];
  if (typeof existing === "string") return existing;
  const made = crypto.randomUUID();
  store.setItem(key, JSON.stringify({ ...kept, [slot]: made }));
  return made;
}

function forgetPurchaseKey(store: Store, accountId: string, product: Product): void {
  const key = PAYMENT_REQUESTS_KEY_PREFIX + accountId;
  const { [`${product.id}|${product.price}`]: _done, ...rest } = readJson(store, key);
  store.setItem(key, JSON.stringify(rest));
}

type OrderAction = "checkout" | "refresh" | "cancel" | "refund";
const ORDER_ACTIONS: [OrderAction, TextKey][] = [
  ["checkout", "paymentCheckout"],
  ["refresh", "paymentRefresh"],
  ["cancel", "paymentCancel"],
  ["refund", "paymentRefund"],
];

function PaymentsPage({ language, call, accountId, store }: PageProps) {
  const [snapshot, setSnapshot] = useState<{ status: unknown; wallet: unknown } | null>(null);
  const [order, setOrder] = useState<unknown>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const reload = useCallback(() => {
    call<{ status: unknown; wallet: unknown }>("agent_payment_snapshot").then(setSnapshot, (error) => setFailure(errorText(error, language)));
  }, [call, language]);
  useEffect(() => {
    reload();
    window.addEventListener(CREDITS_CHANGED_EVENT, reload);
    return () => window.removeEventListener(CREDITS_CHANGED_EVENT, reload);
  }, [reload]);

  const act = async (work: () => Promise<void>) => {
    try {
      await work();
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const buy = (product: Product) =>
    act(async () => {
      const requestKey = purchaseKey(store, accountId, product);
      const answer = await call<unknown>("agent_payment_action", { action: "create", productId: product.id, requestKey, orderId: null });
      forgetPurchaseKey(store, accountId, product);
      setOrder(answer);
      setNotice(null);
    });

  const onOrder = (action: OrderAction) =>
    act(async () => {
      const orderId = orderIdOf(order);
      const answer = await call<Json>("agent_payment_action", { action, orderId, productId: null, requestKey: null });
      if (action === "checkout") {
        setNotice(t(language, "paymentCheckoutOpened"));
        if (answer.order !== null && answer.order !== undefined) setOrder(answer.order);
      } else {
        setOrder(answer);
        setNotice(null);
        window.dispatchEvent(new Event(CREDITS_CHANGED_EVENT));
      }
    });

  const status = isObject(snapshot?.status) ? snapshot.status : {};
  const wallet = isObject(snapshot?.wallet) ? snapshot.wallet : null;
  const products = readProducts(snapshot?.status);
  const orderId = orderIdOf(order);
  return (
    <div className="account-page" data-page="payments">
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {snapshot === null && !failure && <p className="workspace-empty">{t(language, "accountLoading")}</p>}
      {snapshot && (
        <>
          {status.available === false && <p className="workspace-empty">{t(language, "paymentUnavailable")}</p>}
          <dl className="approval-facts">
            <dt>{t(language, "paymentBillingMode")}</dt>
            <dd data-fact="billing">{plain(status.billingMode)}</dd>
            {wallet && (
              <>
                <dt>{t(language, "paymentBalance")}</dt>
                <dd data-fact="balance">{plain(wallet.balance)}</dd>
              </>
            )}
          </dl>
          {products.length > 0 && (
            <>
              <h4>{t(language, "paymentProducts")}</h4>
              <ul className="job-list">
                {products.map((product) => (
                  <li key={product.id} className="job" data-product-id={product.id}>
                    <span>
                      {product.name} {product.price}
                    </span>
                    {status.checkoutEnabled !== false && (
                      <button type="button" onClick={() => void buy(product)}>
                        {t(language, "paymentBuy")}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
      {orderId && (
        <section className="payment-order" data-order-id={orderId} aria-label={t(language, "paymentOrder")}>
          <h4>
            {t(language, "paymentOrder")} {orderId}
          </h4>
          <Facts rows={facts(isObject(order) && isObject(order.order) ? order.order : order)} />
          <div className="panel-actions">
            {ORDER_ACTIONS.map(([action, label]) => (
              <button key={action} type="button" onClick={() => void onOrder(action)}>
                {t(language, label)}
              </button>
            ))}
          </div>
          {notice && <p role="status">{notice}</p>}
        </section>
      )}
    </div>
  );
}

// ---- Credit history -------------------------------------------------------------------

export type HistoryKind = "usage" | "orders" | "refunds" | "reservations";
const HISTORY_KINDS: HistoryKind[] = ["usage", "orders", "refunds", "reservations"];
export const HISTORY_PAGE = 20;

// A day of the date field as milliseconds: its start, or for the end the start of the next day.
export function dayBound(day: string, end: boolean): number | null {
  if (!day) return null;
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d + (end ? 1 : 0)).getTime();
}

export class HistoryRangeError extends Error {
  texts: Record<Language, string>;
  constructor(language: Language) {
    super(t(language, "historyRangeInvalid"));
    this.texts = { "zh-CN": t("zh-CN", "historyRangeInvalid"), en: t("en", "historyRangeInvalid") };
  }
}

function readHistory(answer: unknown): { records: Json[]; cursor: string | null } {
  const list = Array.isArray(answer) ? answer : isObject(answer) ? (answer.records ?? answer.items ?? []) : [];
  const cursor = isObject(answer) ? (answer.nextCursor ?? answer.cursor ?? null) : null;
  return { records: Array.isArray(list) ? list.filter(isObject) : [], cursor: typeof cursor === "string" && cursor !== "" ? cursor : null };
}

function HistoryPage({ language, call }: PageProps) {
  const [kind, setKind] = useState<HistoryKind>("usage");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [records, setRecords] = useState<Json[] | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const range = () => {
    const start = dayBound(from, false);
    const end = dayBound(to, true);
    if (start !== null && end !== null && start >= end) throw new HistoryRangeError(language);
    return { kind, from: start, to: end };
  };

  const query = async (after: string | null) => {
    try {
      const answer = readHistory(
        await call<unknown>("agent_credit_history", { query: { ...range(), cursor: after, limit: HISTORY_PAGE } }),
      );
      setRecords((current) => (after === null ? answer.records : [...(current ?? []), ...answer.records]));
      setCursor(answer.cursor);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  useEffect(() => {
    void query(null);
    // The first page of the first kind; later pages on request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const exportCsv = async () => {
    try {
      const query = range();
      const path = await call<string | null>("plugin:dialog|save", {
        options: {
          title: t(language, "historyExportTitle"),
          defaultPath: `tellan-${kind}-history.csv`,
          filters: [{ name: "CSV", extensions: ["csv"] }],
        },
      });
      if (!path) return;
      const summary = await call<{ records: number; bytes: number; asOf: number; sha256: string }>("agent_credit_history_export", {
        query,
        path,
      });
      setNotice(tf(language, "historyExported", { records: summary.records, bytes: summary.bytes, sha256: summary.sha256 }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const columns = [...new Set((records ?? []).flatMap((r) => Object.keys(r)))];
  return (
    <div className="account-page" data-page="history">
      <form
        className="plan-form"
        onSubmit={(event) => {
          event.preventDefault();
          void query(null);
        }}
      >
        <label>
          {t(language, "historyKind")}
          <select value={kind} onChange={(e) => setKind(e.target.value as HistoryKind)}>
            {HISTORY_KINDS.map((k) => (
              <option key={k} value={k}>
                {t(language, `historyKind_${k}`)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t(language, "historyFrom")}
          <input type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
        </label>
        <label>
          {t(language, "historyTo")}
          <input type="date" value={to} onChange={(e) => setTo(e.target.value)} />
        </label>
        <div className="panel-actions">
          <button type="submit" className="app-primary">
            {t(language, "historyQuery")}
          </button>
          <button type="button" onClick={() => void exportCsv()}>
            {t(language, "historyExport")}
          </button>
        </div>
      </form>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {notice && <p role="status">{notice}</p>}
      {records?.length === 0 && <p className="workspace-empty">{t(language, "historyNone")}</p>}
      {records && records.length > 0 && (
        <RecordsTable className="cache-table history-table" columns={columns} records={records} cell={plain} />
      )}
      {cursor && (
        <button type="button" onClick={() => void query(cursor)}>
          {t(language, "historyMore")}
        </button>
      )}
    </div>
  );
}

// ---- The pages together ---------------------------------------------------------------

interface AccountPagesProps extends PageProps {
  page: AccountPage;
  onPage(page: AccountPage): void;
}

export function AccountPages(props: AccountPagesProps) {
  const { language, page, onPage } = props;
  const Page = { messages: MessagesPage, usage: UsagePage, payments: PaymentsPage, history: HistoryPage }[page];
  return (
    <div className="account-pages">
      <div className="account-tabs" role="tablist">
        {ACCOUNT_PAGES.map((p) => (
          <button key={p} type="button" role="tab" aria-selected={p === page} onClick={() => onPage(p)}>
            {t(language, PAGE_TITLES[p])}
          </button>
        ))}
      </div>
      <Page key={page} {...props} />
    </div>
  );
}
