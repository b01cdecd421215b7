// Map tiles fetched through program commands: at most `limit` commands in flight, the rest
// wait in order. A tile whose command fails goes once more to the back of the queue; a
// second failure leaves it missing. Neither holds up the tiles behind it.

export const TILE_COMMANDS_IN_FLIGHT = 6;

export class TileMissingError extends Error {
  constructor(readonly cause: unknown) {
    super("map tile unavailable");
    this.name = "TileMissingError";
  }
}

interface Pending<T> {
  load(): Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
  attempts: number;
  cancelled: boolean;
}

export interface TileRequest<T> {
  promise: Promise<T>;
  cancel(): void;
}

export class TileQueue {
  private readonly waiting: Pending<unknown>[] = [];
  private running = 0;

  constructor(private readonly limit = TILE_COMMANDS_IN_FLIGHT) {}

  inFlight(): number {
    return this.running;
  }

  queued(): number {
    return this.waiting.length;
  }

  request<T>(load: () => Promise<T>): TileRequest<T> {
    let pending!: Pending<T>;
    const promise = new Promise<T>((resolve, reject) => {
      pending = { load, resolve, reject, attempts: 0, cancelled: false };
    });
    this.waiting.push(pending as Pending<unknown>);
    this.pump();
    return {
      promise,
      cancel: () => {
        if (pending.cancelled) return;
        pending.cancelled = true;
        const index = this.waiting.indexOf(pending as Pending<unknown>);
        if (index >= 0) this.waiting.splice(index, 1);
        pending.reject(new DOMException("tile request cancelled", "AbortError"));
      },
    };
  }

  private pump(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const next = this.waiting.shift()!;
      this.run(next);
    }
  }

  private run(pending: Pending<unknown>): void {
    this.running++;
    pending.attempts++;
    let loading: Promise<unknown>;
    try {
      loading = pending.load();
    } catch (error) {
      loading = Promise.reject(error);
    }
    loading.then(
      (value) => {
        this.running--;
        if (!pending.cancelled) pending.resolve(value);
        this.pump();
      },
      (error: unknown) => {
        this.running--;
        if (!pending.cancelled) {
          if (pending.attempts < 2) this.waiting.push(pending);
          else pending.reject(new TileMissingError(error));
        }
        this.pump();
      },
    );
  }
}

// The command's answer as an image address: base64 text or a complete data address. Only the
// 3D preview reads WebP ("UklGR").
export function tileImageAddress(answer: string, { webp = false } = {}): string {
  if (answer.startsWith("data:")) return answer;
  if (answer.startsWith("/9j/")) return `data:image/jpeg;base64,${answer}`;
  if (webp && answer.startsWith("UklGR")) return `data:image/webp;base64,${answer}`;
  return `data:image/png;base64,${answer}`;
}
