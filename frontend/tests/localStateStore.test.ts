import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it } from "vitest";
import {
  LocalStateStore,
  RECORDS_STORE,
  STORAGE_ERROR_EVENT,
  UI_STATE_DATABASE,
  fitUiState,
  isDurableKey,
  unpackUiState,
} from "../src/state/localStateStore";

let factory: IDBFactory;

beforeEach(() => {
  factory = new IDBFactory();
  localStorage.clear();
});

function open() {
  return LocalStateStore.open({ indexedDB: factory, storage: localStorage, events: window });
}

async function databaseRecords(): Promise<Record<string, unknown>> {
  const db = await new Promise<IDBDatabase>((resolve, reject) => {
    const request = factory.open(UI_STATE_DATABASE, 1);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const store = db.transaction(RECORDS_STORE).objectStore(RECORDS_STORE);
  const [keys, values] = await Promise.all(
    [store.getAllKeys(), store.getAll()].map(
      (request) => new Promise<unknown[]>((resolve) => (request.onsuccess = () => resolve(request.result))),
    ),
  );
  db.close();
  return Object.fromEntries(keys.map((key, i) => [String(key), values[i]]));
}

describe("durable keys", () => {
  it.each([
    ["tellan-agent-conversations-0.1", true],
    ["tellan-agent-chat-0.1:abc", true],
    ["tellan-map-session-1:conv", true],
    ["tellan.boundary-bookmarks.v1:u1", true],
    ["tellan-agent-deleted-conversations-1", true],
    ["tellan-agent-theme", false],
    ["tellan-agent-language-v1", false],
    ["tellan-map-session-1", false],
  ])("%s durable: %s", (key, durable) => {
    expect(isDurableKey(key)).toBe(durable);
  });
});

describe("LocalStateStore", () => {
  it("moves durable keys from key-value storage into the database on first use", async () => {
    localStorage.setItem("tellan-agent-conversations-0.1", "[1]");
    localStorage.setItem("tellan-map-session-1:c1", "{}");
    localStorage.setItem("tellan-agent-theme", "dark");

    const store = await open();
    expect(store.getItem("tellan-agent-conversations-0.1")).toBe("[1]");
    expect(store.getItem("tellan-agent-theme")).toBe("dark");
    expect(localStorage.getItem("tellan-agent-conversations-0.1")).toBeNull();
    expect(localStorage.getItem("tellan-map-session-1:c1")).toBeNull();
    expect(localStorage.getItem("tellan-agent-theme")).toBe("dark");
    store.close();

    expect(await databaseRecords()).toEqual({ "tellan-agent-conversations-0.1": "[1]", "tellan-map-session-1:c1": "{}" });
  });

  it("never lets a leftover storage copy override the database", async () => {
    const first = await open();
    first.setItem("tellan-agent-chat-0.1", "new");
    await first.flush();
    first.close();
    localStorage.setItem("tellan-agent-chat-0.1", "stale");
    localStorage.setItem("tellan-agent-task-queue-1:c", "queued");

    const second = await open();
    expect(second.getItem("tellan-agent-chat-0.1")).toBe("new");
    expect(second.getItem("tellan-agent-task-queue-1:c")).toBe("queued");
    expect(localStorage.length).toBe(0);
    second.close();
  });

  it("writes durable keys behind and keeps ordinary keys in key-value storage", async () => {
    const store = await open();
    store.setItem("tellan-agent-conversations-0.1", "a");
    store.setItem("tellan-agent-conversations-0.1", "b");
    store.setItem("tellan-agent-plan-presentation-1:x", "p");
    store.setItem("tellan-agent-sidebar-collapsed", "true");
    expect(store.getItem("tellan-agent-conversations-0.1")).toBe("b");
    expect(localStorage.getItem("tellan-agent-conversations-0.1")).toBeNull();
    expect(localStorage.getItem("tellan-agent-sidebar-collapsed")).toBe("true");
    await store.flush();
    store.removeItem("tellan-agent-plan-presentation-1:x");
    await store.flush();
    store.close();

    expect(await databaseRecords()).toEqual({ "tellan-agent-conversations-0.1": "b" });
    const reopened = await open();
    expect(reopened.getItem("tellan-agent-conversations-0.1")).toBe("b");
    expect(reopened.getItem("tellan-agent-plan-presentation-1:x")).toBeNull();
    reopened.close();
  });

  it("snapshots every tellan key after pending writes", async () => {
    const store = await open();
    store.setItem("tellan-agent-workspace-list-0.1", "[]");
    store.setItem("tellan-agent-theme", "light");
    store.setItem("other-key", "x");
    const snapshot = await store.snapshot();
    expect(snapshot).toEqual({
      schemaVersion: 1,
      entries: [
        ["tellan-agent-theme", "light"],
        ["tellan-agent-workspace-list-0.1", "[]"],
      ],
    });
    store.close();
    expect(await databaseRecords()).toEqual({ "tellan-agent-workspace-list-0.1": "[]" });
  });

  it("raises the storage error event when a write fails and keeps the value in memory", async () => {
    const store = await open();
    const errors: Event[] = [];
    window.addEventListener(STORAGE_ERROR_EVENT, (event) => errors.push(event), { once: true });
    store.close(); // every later transaction fails
    store.setItem("tellan-agent-chat-0.1", "kept");
    await store.flush();
    expect(errors).toHaveLength(1);
    expect(store.getItem("tellan-agent-chat-0.1")).toBe("kept");
  });

  it("keeps refused key-value writes in memory and raises the storage error event for each", async () => {
    localStorage.setItem("tellan-agent-theme", "light");
    localStorage.setItem("tellan-agent-sidebar-collapsed", "false");
    let full = false;
    const quota = () => new DOMException("quota exceeded", "QuotaExceededError");
    const storage = {
      get length() {
        return localStorage.length;
      },
      key: (i: number) => localStorage.key(i),
      getItem: (key: string) => localStorage.getItem(key),
      setItem(key: string, value: string) {
        if (full) throw quota();
        localStorage.setItem(key, value);
      },
      removeItem(key: string) {
        if (full) throw quota();
        localStorage.removeItem(key);
      },
      clear: () => localStorage.clear(),
    } as Storage;
    const store = await LocalStateStore.open({ indexedDB: factory, storage, events: window });
    const errors: unknown[] = [];
    const onError = (event: Event) => errors.push((event as CustomEvent).detail.error);
    window.addEventListener(STORAGE_ERROR_EVENT, onError);
    try {
      full = true;
      expect(() => store.setItem("tellan-agent-theme", "dark")).not.toThrow();
      expect(() => store.removeItem("tellan-agent-sidebar-collapsed")).not.toThrow();
      store.setItem("tellan-agent-language-v1", "{}");
      expect(errors).toHaveLength(3);
      expect((errors[0] as DOMException).name).toBe("QuotaExceededError");
      expect(store.getItem("tellan-agent-theme")).toBe("dark");
      expect(store.getItem("tellan-agent-sidebar-collapsed")).toBeNull();
      expect(store.getItem("tellan-agent-language-v1")).toBe("{}");
      expect(store.keys()).toEqual(["tellan-agent-language-v1", "tellan-agent-theme"]);
      expect(localStorage.getItem("tellan-agent-theme")).toBe("light");
      expect((await store.snapshot()).entries).toEqual([
        ["tellan-agent-language-v1", "{}"],
        ["tellan-agent-theme", "dark"],
      ]);

      // Once storage accepts writes again, it holds the truth.
      full = false;
      store.setItem("tellan-agent-theme", "light");
      expect(store.getItem("tellan-agent-theme")).toBe("light");
      localStorage.setItem("tellan-agent-theme", "dark");
      expect(store.getItem("tellan-agent-theme")).toBe("dark");
      expect(errors).toHaveLength(3);
    } finally {
      window.removeEventListener(STORAGE_ERROR_EVENT, onError);
      store.close();
    }
  });

  // The database as a page sees it: unloading the page hides it, then aborts the transactions
  // it has not finished and closes its connection, as the web view does on a reload.
  function page() {
    const events = new EventTarget();
    const unfinished = new Set<IDBTransaction>();
    let db: IDBDatabase | undefined;
    const indexedDB = {
      open(name: string, version?: number) {
        const request = factory.open(name, version);
        request.addEventListener("success", () => {
          db = request.result;
          const transaction = db.transaction.bind(db);
          db.transaction = ((...args: Parameters<IDBDatabase["transaction"]>) => {
            const made = transaction(...args);
            unfinished.add(made);
            for (const end of ["complete", "abort", "error"]) made.addEventListener(end, () => unfinished.delete(made));
            return made;
          }) as IDBDatabase["transaction"];
        });
        return request;
      },
    } as IDBFactory;
    const unload = () => {
      events.dispatchEvent(new Event("pagehide"));
      for (const transaction of unfinished) transaction.abort();
      db?.close();
    };
    return { open: () => LocalStateStore.open({ indexedDB, storage: localStorage, events }), events, unload };
  }

  describe("a reload just after a change keeps it", () => {
    it.each([
      { name: "a write behind one being committed", waitForCommit: false },
      { name: "a write while the database is held by another page's transaction", waitForCommit: false, held: true },
      { name: "a write just committed", waitForCommit: true },
    ])("$name", async ({ waitForCommit, held }) => {
      const first = await open();
      first.setItem("tellan-agent-chat-0.1:gone", "old");
      first.setItem("tellan-agent-conversations-0.1", "A open");
      await first.flush();
      first.close();

      const before = page();
      const store = await before.open();
      let holding: IDBDatabase | undefined;
      if (held) {
        // A transaction of the same records that outlives the reload queues the page's behind it.
        holding = await new Promise<IDBDatabase>((resolve) => {
          const request = factory.open(UI_STATE_DATABASE, 1);
          request.onsuccess = () => resolve(request.result);
        });
        const records = holding.transaction(RECORDS_STORE, "readwrite").objectStore(RECORDS_STORE);
        let reads = 20;
        const spin = () => {
          if (--reads > 0) records.get("x").onsuccess = spin;
        };
        spin();
      }
      store.setItem("tellan-agent-conversations-0.1", "B open");
      await Promise.resolve();
      // Queued behind the batch being committed.
      store.removeItem("tellan-agent-chat-0.1:gone");
      store.setItem("tellan-agent-chat-0.1:b", "asked");
      if (waitForCommit) await store.flush();
      before.unload();
      holding?.close();

      const after = await open();
      expect([after.getItem("tellan-agent-conversations-0.1"), after.getItem("tellan-agent-chat-0.1:gone"), after.getItem("tellan-agent-chat-0.1:b")])
        .toEqual(["B open", null, "asked"]);
      expect(localStorage.length).toBe(0);
      after.close();
      expect(await databaseRecords()).toEqual({ "tellan-agent-conversations-0.1": "B open", "tellan-agent-chat-0.1:b": "asked" });
    });

    // The web view settles the bridge calls the page left behind still had open (a turn that
    // ends after the reload) in that page, whose window is the next page's by then.
    it("the page left behind neither writes over the next page's records nor tells it of failures", async () => {
      const before = page();
      const store = await before.open();
      const errors: Event[] = [];
      before.events.addEventListener(STORAGE_ERROR_EVENT, (event) => errors.push(event));
      store.setItem("tellan-agent-chat-0.1:c", "asked");
      await Promise.resolve();
      // The batch being committed is aborted by the reload.
      before.unload();

      const after = await open();
      after.setItem("tellan-agent-chat-0.1:c", "answered");
      after.setItem("tellan-agent-theme", "dark");
      await after.flush();
      store.setItem("tellan-agent-chat-0.1:c", "answered as the page before knew it");
      store.setItem("tellan-agent-pending-generations-0.1", "{}");
      store.setItem("tellan-agent-theme", "light");
      await store.flush();
      expect(store.getItem("tellan-agent-theme")).toBe("light");
      expect(errors).toEqual([]);
      after.close();

      const next = await open();
      expect([next.getItem("tellan-agent-chat-0.1:c"), next.getItem("tellan-agent-theme")]).toEqual(["answered", "dark"]);
      next.close();
      expect(await databaseRecords()).toEqual({ "tellan-agent-chat-0.1:c": "answered" });
    });

    it("a page restored from the back-forward cache leaves no journal over its later writes", async () => {
      const before = page();
      const store = await before.open();
      store.setItem("tellan-agent-conversations-0.1", "A open");
      before.events.dispatchEvent(new Event("pagehide"));
      expect(localStorage.length).toBe(1);
      before.events.dispatchEvent(Object.assign(new Event("pageshow"), { persisted: true }));
      expect(localStorage.length).toBe(0);
      store.setItem("tellan-agent-conversations-0.1", "B open");
      await store.flush();
      store.close();
      const after = await open();
      expect(after.getItem("tellan-agent-conversations-0.1")).toBe("B open");
      after.close();
    });
  });

  it("fails to open when the database cannot be opened", async () => {
    const broken = {
      open() {
        throw new DOMException("disk unavailable", "UnknownError");
      },
    } as unknown as IDBFactory;
    await expect(LocalStateStore.open({ indexedDB: broken, storage: localStorage })).rejects.toThrow("disk unavailable");
  });
});

// The checks a backup makes of the snapshot's entries.
function backupRefusal(entries: [string, string][]): string | null {
  if (entries.length > 20_000) return "too many entries";
  for (const [key, value] of entries) {
    if (new TextEncoder().encode(key).length > 511) return `key too long: ${key.slice(0, 40)}`;
    if (!key.startsWith("tellan") || typeof value !== "string") return `invalid entry ${key}`;
  }
  return null;
}

function entriesOf(count: number, prefix = "tellan-agent-chat-0.1:"): [string, string][] {
  return Array.from({ length: count }, (_, i) => [`${prefix}${String(i).padStart(6, "0")}`, `value ${i}`]);
}

// Large inputs: generous limits for a loaded machine.
describe("uiState snapshot within backup limits", { timeout: 30_000 }, () => {
  const longKey = `tellan-map-session-1:${"地".repeat(200)}`; // 621 bytes
  const edgeKey = `tellan-map-session-1:${"a".repeat(511 - 21)}`; // exactly 511 bytes
  it.each([
    { name: "20,000 entries stay as they are", entries: entriesOf(20_000), unchanged: true },
    { name: "a key of 511 bytes stays as it is", entries: [[edgeKey, "x"]] as [string, string][], unchanged: true },
    { name: "20,001 entries", entries: entriesOf(20_001), unchanged: false },
    { name: "a key over 511 bytes", entries: [...entriesOf(3), [longKey, "far"]] as [string, string][], unchanged: false },
    {
      name: "a long history with long keys",
      entries: [...entriesOf(25_500), ...entriesOf(5, `${longKey}:`)],
      unchanged: false,
    },
  ])("$name: accepted by a backup and nothing lost", ({ entries, unchanged }) => {
    const fitted = fitUiState(entries);
    expect(backupRefusal(entries) === null).toBe(unchanged);
    expect(backupRefusal(fitted)).toBeNull();
    if (unchanged) expect(fitted).toBe(entries);
    expect(new Map(unpackUiState(fitted))).toEqual(new Map(entries));
    expect(unpackUiState(fitted)).toHaveLength(entries.length);
  });

  it("keeps durable records of a store that has outgrown the limit", async () => {
    const store = await open();
    for (const [key, value] of entriesOf(20_010)) store.setItem(key, value);
    store.setItem(longKey, "bookmark");
    const snapshot = await store.snapshot();
    expect(backupRefusal(snapshot.entries)).toBeNull();
    const all = new Map(unpackUiState(snapshot.entries));
    expect(all.size).toBe(20_011);
    expect(all.get(longKey)).toBe("bookmark");
    expect(all.get("tellan-agent-chat-0.1:020009")).toBe("value 20009");
    store.close();
  });
});
