// When the interface reads the sign-in state, over a program stand-in and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthMonitor, type AuthStatus } from "../src/auth/authMonitor";
import { AUTH_INVALIDATED_EVENT } from "../src/ipc/bridge";

let states: AuthStatus["state"][];
let reads: number;
let seen: AuthStatus[];
let monitor: AuthMonitor;
let target: EventTarget;

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers();
  reads = 0;
  seen = [];
  target = new EventTarget();
  monitor = new AuthMonitor({
    call: async <T,>(command: string) => {
      expect(command).toBe("auth_status");
      const state = states[Math.min(reads, states.length - 1)];
      reads++;
      return { state } as T;
    },
    onStatus: (status) => seen.push(status),
    target,
  });
});

afterEach(() => {
  monitor.stop();
  vi.useRealTimers();
});

describe("sign-in state polling", () => {
  it.each([
    { state: "waiting", interval: 1_200 },
    { state: "connected", interval: 30_000 },
  ] as const)("reads every $interval ms while $state", async ({ state, interval }) => {
    states = [state];
    monitor.start();
    await settle();
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(interval - 1);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(interval * 3);
    expect(reads).toBe(5);
  });

  it.each(["disconnected", "unconfigured"] as const)("stops reading once %s, even on focus", async (state) => {
    states = [state];
    monitor.start();
    await settle();
    await vi.advanceTimersByTimeAsync(120_000);
    target.dispatchEvent(new Event("focus"));
    await settle();
    expect(reads).toBe(1);
    expect(seen.map((s) => s.state)).toEqual([state]);
  });

  it("reads at once on focus while signed in, and restarts the interval from there", async () => {
    states = ["connected"];
    monitor.start();
    await settle();
    await vi.advanceTimersByTimeAsync(20_000);
    target.dispatchEvent(new Event("focus"));
    await settle();
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(3);
  });

  it("reads at once when a command reports a lapsed sign-in, whatever the state", async () => {
    states = ["disconnected", "disconnected", "connected"];
    monitor.start();
    await settle();
    target.dispatchEvent(new Event(AUTH_INVALIDATED_EVENT));
    await settle();
    target.dispatchEvent(new Event(AUTH_INVALIDATED_EVENT));
    await settle();
    expect(seen.map((s) => s.state)).toEqual(["disconnected", "disconnected", "connected"]);
  });

  it("moves from the waiting rhythm to the signed-in one when the sign-in completes", async () => {
    states = ["waiting", "waiting", "connected"];
    monitor.start();
    await vi.advanceTimersByTimeAsync(2_400);
    expect(reads).toBe(3);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(reads).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(4);
  });

  it("makes one more read, not several, for requests that arrive during a read", async () => {
    states = ["connected"];
    let release!: () => void;
    let calls = 0;
    const slow = new AuthMonitor({
      call: <T,>() => {
        calls++;
        return new Promise<T>((resolve) => (release = () => resolve({ state: "connected" } as T)));
      },
      onStatus: () => undefined,
      target,
    });
    slow.start();
    target.dispatchEvent(new Event(AUTH_INVALIDATED_EVENT));
    target.dispatchEvent(new Event(AUTH_INVALIDATED_EVENT));
    release();
    await settle();
    expect(calls).toBe(2);
    release();
    await settle();
    expect(calls).toBe(2);
    slow.stop();
  });
});
