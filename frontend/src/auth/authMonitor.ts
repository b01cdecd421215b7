// Reads the sign-in state from the program: at start, every 1.2 s while a sign-in waits,
// every 30 s while signed in, when the window gains focus in either of those states, and
// whenever a command reports that the sign-in has lapsed.
import { AUTH_INVALIDATED_EVENT } from "../ipc/bridge";

export type AuthState = "waiting" | "unconfigured" | "connected" | "disconnected";

export interface AuthStatus {
  state: AuthState;
  userId?: string | null;
  error?: string | null;
}

export const WAITING_POLL_MS = 1_200;
export const CONNECTED_POLL_MS = 30_000;

export function pollDelay(state: AuthState | undefined): number | null {
  if (state === "waiting") return WAITING_POLL_MS;
  if (state === "connected") return CONNECTED_POLL_MS;
  return null;
}

export interface AuthMonitorOptions {
  call<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  onStatus(status: AuthStatus): void;
  onError?(error: unknown): void;
  target?: EventTarget;
  timers?: { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void };
}

const defaultTimers = {
  set: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clear: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class AuthMonitor {
  private status: AuthStatus | null = null;
  private timer: unknown = null;
  private reading = false;
  private readAgain = false;
  private stopped = true;
  private readonly target: EventTarget;
  private readonly timers: NonNullable<AuthMonitorOptions["timers"]>;

  constructor(private readonly options: AuthMonitorOptions) {
    this.target = options.target ?? window;
    this.timers = options.timers ?? defaultTimers;
  }

  current(): AuthStatus | null {
    return this.status;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.target.addEventListener("focus", this.onFocus);
    this.target.addEventListener(AUTH_INVALIDATED_EVENT, this.onInvalidated);
    void this.refresh();
  }

  stop(): void {
    this.stopped = true;
    this.cancelTimer();
    this.target.removeEventListener("focus", this.onFocus);
    this.target.removeEventListener(AUTH_INVALIDATED_EVENT, this.onInvalidated);
  }

  // Reads the state now. A read asked for while one is running is made once it ends.
  async refresh(): Promise<void> {
    if (this.stopped) return;
    if (this.reading) {
      this.readAgain = true;
      return;
    }
    this.cancelTimer();
    this.reading = true;
    try {
      const status = await this.options.call<AuthStatus>("auth_status");
      if (this.stopped) return;
      this.status = status;
      this.options.onStatus(status);
    } catch (error) {
      if (!this.stopped) this.options.onError?.(error);
    } finally {
      this.reading = false;
    }
    if (this.stopped) return;
    if (this.readAgain) {
      this.readAgain = false;
      return this.refresh();
    }
    this.schedule();
  }

  // Sets a state the program answered elsewhere (auth_begin, auth_logout).
  accept(status: AuthStatus): void {
    if (this.stopped) return;
    this.status = status;
    this.options.onStatus(status);
    if (!this.reading) this.schedule();
  }

  private schedule(): void {
    this.cancelTimer();
    const delay = pollDelay(this.status?.state);
    if (delay !== null) this.timer = this.timers.set(() => void this.refresh(), delay);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private readonly onFocus = () => {
    if (pollDelay(this.status?.state) !== null) void this.refresh();
  };

  private readonly onInvalidated = () => {
    void this.refresh();
  };
}
