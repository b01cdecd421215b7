// The page's local state. Durable keys live in the indexed database `tellan-ui-state-v1`:
// read from memory, written behind in batches with strict durability. Every other key stays
// in the web view's key-value storage.
//
// Leaving the page (a reload) aborts the database transactions it has not finished: durable
// writes not yet committed then go into key-value storage, which takes them at once, and the
// next page's store writes them into the database before it reads anything.
//
// The page left behind still runs: the web view settles the bridge calls it had open (a turn
// that ends after the reload) in it, and its `window` is the next page's. Once it has left it
// keeps its changes in memory only, so that it neither overwrites the next page's records with
// what it knew nor tells the next page of failures that are not its own.

export const UI_STATE_DATABASE = "tellan-ui-state-v1";
export const UI_STATE_VERSION = 1;
export const RECORDS_STORE = "records";
export const STORAGE_ERROR_EVENT = "tellan-state-storage-error";

export const DURABLE_PREFIXES = [
  "tellan-agent-conversations-0.1",
  "tellan-agent-chat-0.1",
  "tellan-agent-legacy-chat-imported-0.1",
  "tellan-agent-pending-generations-0.1",
  "tellan-agent-workspace-list-0.1",
  "tellan-map-session-1:",
  "tellan-agent-plan-presentation-1:",
  "tellan-agent-task-queue-1:",
  "tellan.boundary-bookmarks.v1:",
  "tellan-agent-deleted-conversations-1",
  "tellan-agent-planning-conflicts-1:",
] as const;

export function isDurableKey(key: string): boolean {
  return DURABLE_PREFIXES.some((prefix) => key.startsWith(prefix));
}

export interface UiStateSnapshot {
  schemaVersion: 1;
  entries: [string, string][];
}

// What a backup accepts of the snapshot.
export const UI_STATE_MAX_ENTRIES = 20_000;
export const UI_STATE_MAX_KEY_BYTES = 511;
// Entries that do not fit go, whole and unchanged, into packs: one entry each, whose value
// is the JSON list of the [key, value] pairs it holds.
export const UI_STATE_PACK_PREFIX = "tellan-ui-state-pack-1:";
export const UI_STATE_PACK_SIZE = 1_000;
// Key-value entries holding durable writes left unfinished by the page before: the JSON of the
// value, or null for a removal.
export const UI_STATE_JOURNAL_PREFIX = "tellan-ui-state-journal-1:";

const encoder = new TextEncoder();

function keyFits(key: string): boolean {
  return key.length <= UI_STATE_MAX_KEY_BYTES / 3 || encoder.encode(key).length <= UI_STATE_MAX_KEY_BYTES;
}

// Keeps every entry: those with overlong keys, and those beyond the entry limit, are packed.
export function fitUiState(entries: [string, string][]): [string, string][] {
  const short = entries.filter(([key]) => keyFits(key));
  const long = entries.filter(([key]) => !keyFits(key));
  if (long.length === 0 && short.length <= UI_STATE_MAX_ENTRIES) return entries;
  let packs = 0;
  let direct = short.length;
  for (;;) {
    direct = Math.min(short.length, UI_STATE_MAX_ENTRIES - packs);
    const needed = Math.ceil((long.length + short.length - direct) / UI_STATE_PACK_SIZE);
    if (needed <= packs) break;
    packs = needed;
  }
  const overflow = [...short.slice(direct), ...long];
  const out = short.slice(0, direct);
  for (let i = 0; i < overflow.length; i += UI_STATE_PACK_SIZE)
    out.push([`${UI_STATE_PACK_PREFIX}${i / UI_STATE_PACK_SIZE}`, JSON.stringify(overflow.slice(i, i + UI_STATE_PACK_SIZE))]);
  return out;
}

// The entries a snapshot stands for, packs opened.
export function unpackUiState(entries: [string, string][]): [string, string][] {
  const out: [string, string][] = [];
  for (const [key, value] of entries) {
    if (key.startsWith(UI_STATE_PACK_PREFIX)) out.push(...(JSON.parse(value) as [string, string][]));
    else out.push([key, value]);
  }
  return out;
}

export interface LocalStateStoreOptions {
  indexedDB?: IDBFactory;
  storage?: Storage;
  events?: EventTarget;
}

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });
}

function transactionDone(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error ?? new Error("IndexedDB transaction failed"));
    transaction.onabort = () => reject(transaction.error ?? new Error("IndexedDB transaction aborted"));
  });
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = factory.open(UI_STATE_DATABASE, UI_STATE_VERSION);
    } catch (error) {
      reject(error);
      return;
    }
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(RECORDS_STORE)) request.result.createObjectStore(RECORDS_STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB could not be opened"));
    request.onblocked = () => reject(new Error("本机记录正被另一个窗口占用。"));
  });
}

function storageKeys(storage: Storage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) keys.push(key);
  }
  return keys;
}

export class LocalStateStore {
  // Pending durable writes: a value to put, or null to delete.
  private dirty = new Map<string, string | null>();
  private writing: Promise<void> | null = null;
  // The batch being committed.
  private committing = new Map<string, string | null>();
  private scheduled = false;
  // Keys whose pending writes went into the journal when the page was hidden.
  private journaled: string[] = [];
  // Key-value entries the storage refused: a value, or null for a removal.
  private unsaved = new Map<string, string | null>();
  // Set when the page is unloaded for good; a page shown again from the back-forward cache
  // goes on.
  private left = false;

  private constructor(
    private readonly db: IDBDatabase,
    private readonly memory: Map<string, string>,
    private readonly storage: Storage,
    private readonly events: EventTarget,
  ) {
    events.addEventListener("pagehide", this.onPageHide);
    events.addEventListener("pageshow", this.onPageShow);
  }

  static async open(options: LocalStateStoreOptions = {}): Promise<LocalStateStore> {
    const factory = options.indexedDB ?? globalThis.indexedDB;
    const storage = options.storage ?? globalThis.localStorage;
    if (!factory) throw new Error("IndexedDB is not available");
    const db = await openDatabase(factory);
    try {
      const memory = await LocalStateStore.load(db);
      await LocalStateStore.migrate(db, memory, storage);
      await LocalStateStore.replayJournal(db, memory, storage);
      return new LocalStateStore(db, memory, storage, options.events ?? globalThis);
    } catch (error) {
      db.close();
      throw error;
    }
  }

  private static async load(db: IDBDatabase): Promise<Map<string, string>> {
    const store = db.transaction(RECORDS_STORE, "readonly").objectStore(RECORDS_STORE);
    const [keys, values] = await Promise.all([requestResult(store.getAllKeys()), requestResult(store.getAll())]);
    const memory = new Map<string, string>();
    keys.forEach((key, index) => {
      if (typeof key === "string" && typeof values[index] === "string") memory.set(key, values[index]);
    });
    return memory;
  }

  // Durable keys still in key-value storage move into the database. On first use that is all
  // of them; later only what an interrupted move left behind, which never overrides the
  // database's own copy.
  private static async migrate(db: IDBDatabase, memory: Map<string, string>, storage: Storage): Promise<void> {
    const moving = storageKeys(storage).filter(isDurableKey);
    if (moving.length === 0) return;
    const transaction = db.transaction(RECORDS_STORE, "readwrite", { durability: "strict" });
    const store = transaction.objectStore(RECORDS_STORE);
    const added = new Map<string, string>();
    for (const key of moving) {
      const value = storage.getItem(key);
      if (value === null || memory.has(key)) continue;
      store.put(value, key);
      added.set(key, value);
    }
    await transactionDone(transaction);
    for (const [key, value] of added) memory.set(key, value);
    for (const key of moving) storage.removeItem(key);
  }

  // What the page before left unwritten is newer than the database's copy.
  private static async replayJournal(db: IDBDatabase, memory: Map<string, string>, storage: Storage): Promise<void> {
    const entries = storageKeys(storage).filter((key) => key.startsWith(UI_STATE_JOURNAL_PREFIX));
    if (entries.length === 0) return;
    const writes = new Map<string, string | null>();
    for (const entry of entries) {
      const key = entry.slice(UI_STATE_JOURNAL_PREFIX.length);
      try {
        const value = JSON.parse(storage.getItem(entry) ?? "") as unknown;
        if (isDurableKey(key) && (typeof value === "string" || value === null)) writes.set(key, value);
      } catch {
        // an unreadable entry is dropped
      }
    }
    const transaction = db.transaction(RECORDS_STORE, "readwrite", { durability: "strict" });
    const store = transaction.objectStore(RECORDS_STORE);
    for (const [key, value] of writes) {
      if (value === null) store.delete(key);
      else store.put(value, key);
    }
    await transactionDone(transaction);
    for (const [key, value] of writes) {
      if (value === null) memory.delete(key);
      else memory.set(key, value);
    }
    for (const entry of entries) storage.removeItem(entry);
  }

  getItem(key: string): string | null {
    if (isDurableKey(key)) return this.memory.get(key) ?? null;
    if (this.unsaved.has(key)) return this.unsaved.get(key) ?? null;
    return this.storage.getItem(key);
  }

  setItem(key: string, value: string): void {
    if (!isDurableKey(key)) {
      this.writeStorage(key, value);
      return;
    }
    this.memory.set(key, value);
    this.queue(key, value);
  }

  removeItem(key: string): void {
    if (!isDurableKey(key)) {
      this.writeStorage(key, null);
      return;
    }
    this.memory.delete(key);
    this.queue(key, null);
  }

  keys(): string[] {
    const keys = new Set([...this.memory.keys(), ...storageKeys(this.storage)]);
    for (const [key, value] of this.unsaved) {
      if (value === null) keys.delete(key);
      else keys.add(key);
    }
    return [...keys].sort();
  }

  // Resolves once every write queued so far has been attempted.
  async flush(): Promise<void> {
    if (this.writing) await this.writing.catch(() => undefined);
    if (this.dirty.size > 0) this.writeBatch();
    if (this.writing) await this.writing.catch(() => undefined);
  }

  // Every key beginning with "tellan", durable and ordinary alike, after pending writes,
  // fitted to what a backup accepts.
  async snapshot(): Promise<UiStateSnapshot> {
    await this.flush();
    const entries: [string, string][] = [];
    for (const key of this.keys()) {
      if (!key.startsWith("tellan") || key.startsWith(UI_STATE_PACK_PREFIX) || key.startsWith(UI_STATE_JOURNAL_PREFIX)) continue;
      const value = this.getItem(key);
      if (value !== null) entries.push([key, value]);
    }
    return { schemaVersion: 1, entries: fitUiState(entries) };
  }

  close(): void {
    this.events.removeEventListener("pagehide", this.onPageHide);
    this.events.removeEventListener("pageshow", this.onPageShow);
    this.db.close();
  }

  // The latest value of every key not yet committed; one the storage refuses keeps only the
  // database's chance, as before.
  private onPageHide = (event: Event) => {
    if (!(event as PageTransitionEvent).persisted) this.left = true;
    for (const key of new Set([...this.committing.keys(), ...this.dirty.keys()])) {
      try {
        this.storage.setItem(UI_STATE_JOURNAL_PREFIX + key, JSON.stringify(this.memory.get(key) ?? null));
        this.journaled.push(key);
      } catch {
        // left to the database
      }
    }
  };

  // A page kept in the back-forward cache goes on writing: its journal would override those writes.
  private onPageShow = (event: Event) => {
    if (!(event as PageTransitionEvent).persisted) return;
    this.left = false;
    for (const key of this.journaled) this.storage.removeItem(UI_STATE_JOURNAL_PREFIX + key);
    this.journaled = [];
    if (!this.writing) this.writeBatch();
  };

  // A key-value write the storage refuses (quota, private mode) is kept in memory instead, so
  // the page goes on with the value it chose; the next successful write of the key replaces it.
  private writeStorage(key: string, value: string | null): void {
    if (this.left) {
      this.unsaved.set(key, value);
      return;
    }
    try {
      if (value === null) this.storage.removeItem(key);
      else this.storage.setItem(key, value);
      this.unsaved.delete(key);
    } catch (error) {
      this.unsaved.set(key, value);
      this.events.dispatchEvent(new CustomEvent(STORAGE_ERROR_EVENT, { detail: { error } }));
    }
  }

  private queue(key: string, value: string | null): void {
    this.dirty.set(key, value);
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      if (!this.writing) this.writeBatch();
    });
  }

  private writeBatch(): void {
    if (this.dirty.size === 0 || this.left) return;
    const batch = this.dirty;
    this.dirty = new Map();
    this.committing = batch;
    const writing = this.commit(batch).then(
      () => {
        this.writing = null;
        this.committing = new Map();
        // Changes made while this batch was written go out next.
        if (this.dirty.size > 0) this.writeBatch();
      },
      (error: unknown) => {
        this.writing = null;
        this.committing = new Map();
        // Kept for the next attempt, which the next change starts, unless written again meanwhile.
        for (const [key, value] of batch) if (!this.dirty.has(key)) this.dirty.set(key, value);
        // A batch the leaving aborted is in the journal.
        if (!this.left) this.events.dispatchEvent(new CustomEvent(STORAGE_ERROR_EVENT, { detail: { error } }));
        throw error;
      },
    );
    writing.catch(() => undefined);
    this.writing = writing;
  }

  private async commit(batch: Map<string, string | null>): Promise<void> {
    const transaction = this.db.transaction(RECORDS_STORE, "readwrite", { durability: "strict" });
    const store = transaction.objectStore(RECORDS_STORE);
    for (const [key, value] of batch) {
      if (value === null) store.delete(key);
      else store.put(value, key);
    }
    await transactionDone(transaction);
  }
}
