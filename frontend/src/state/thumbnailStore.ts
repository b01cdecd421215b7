// Preview images of imagery sources, in their own indexed database: PNG or JPEG, at most
// 2 MiB each; after each write only the 128 most recently used within 24 MiB in all remain.

export const THUMBNAIL_DATABASE = "tellan-source-thumbnails-v1";
export const THUMBNAIL_STORE = "images";
export const THUMBNAIL_MAX_BYTES = 2_097_152;
export const THUMBNAILS_KEPT = 128;
export const THUMBNAILS_MAX_TOTAL = 25_165_824;

export interface Thumbnail {
  key: string;
  mimeType: "image/png" | "image/jpeg";
  // The image as Base64 text.
  data: string;
  // Decoded bytes.
  size: number;
  usedAt: number;
}

// The kind of a Base64 image by its first bytes; other kinds are not kept.
export function thumbnailType(base64: string): Thumbnail["mimeType"] | null {
  if (base64.startsWith("/9j/")) return "image/jpeg";
  if (base64.startsWith("iVBORw0KGg")) return "image/png";
  return null;
}

export function decodedSize(base64: string): number {
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return Math.floor((base64.length * 3) / 4) - padding;
}

export const thumbnailAddress = (thumbnail: Pick<Thumbnail, "mimeType" | "data">) => `data:${thumbnail.mimeType};base64,${thumbnail.data}`;

function done<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function finished(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error);
  });
}

export class ThumbnailStore {
  private constructor(
    private readonly db: IDBDatabase,
    private readonly now: () => number,
  ) {}

  static async open(factory: IDBFactory = indexedDB, now: () => number = Date.now): Promise<ThumbnailStore> {
    const request = factory.open(THUMBNAIL_DATABASE, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(THUMBNAIL_STORE, { keyPath: "key" });
    return new ThumbnailStore(await done(request), now);
  }

  close(): void {
    this.db.close();
  }

  // The image under the key, marked as used now; null when none is kept.
  async get(key: string): Promise<Thumbnail | null> {
    const transaction = this.db.transaction(THUMBNAIL_STORE, "readwrite");
    const store = transaction.objectStore(THUMBNAIL_STORE);
    const found = (await done(store.get(key))) as Thumbnail | undefined;
    if (found) store.put({ ...found, usedAt: this.now() });
    await finished(transaction);
    return found ?? null;
  }

  // Keeps a PNG or JPEG given as Base64 text; false when it is neither or too large.
  async put(key: string, base64: string): Promise<boolean> {
    const mimeType = thumbnailType(base64);
    const size = decodedSize(base64);
    if (!mimeType || size > THUMBNAIL_MAX_BYTES) return false;
    const transaction = this.db.transaction(THUMBNAIL_STORE, "readwrite");
    const store = transaction.objectStore(THUMBNAIL_STORE);
    store.put({ key, mimeType, data: base64, size, usedAt: this.now() } satisfies Thumbnail);
    const all = (await done(store.getAll())) as Thumbnail[];
    all.sort((a, b) => b.usedAt - a.usedAt || (a.key === key ? -1 : b.key === key ? 1 : 0));
    let total = 0;
    all.forEach((entry, i) => {
      total += entry.size;
      if (i >= THUMBNAILS_KEPT || total > THUMBNAILS_MAX_TOTAL) store.delete(entry.key);
    });
    await finished(transaction);
    return true;
  }

  async keys(): Promise<string[]> {
    const transaction = this.db.transaction(THUMBNAIL_STORE, "readonly");
    return (await done(transaction.objectStore(THUMBNAIL_STORE).getAllKeys())) as string[];
  }
}
