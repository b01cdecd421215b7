// The page's side of the shell's IPC bridge: presence, calls, window operations and the
// command wrapper with the program's error convention.

export interface ShellChannel<T = unknown> {
  id: number;
  onmessage: (message: T) => void;
}

export interface TellanIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  convertFileSrc(value: string, scheme: string): string;
  Channel: new <T = unknown>() => ShellChannel<T>;
}

export interface StartupState {
  ready: Promise<void>;
  startedAt: number;
  finish(): Promise<void>;
}

declare global {
  interface Window {
    __TELLAN_IPC__?: TellanIpc;
    __TELLAN_DESKTOP__?: boolean;
    __TELLAN_STARTUP__?: StartupState;
  }
}

export const MAIN_WINDOW = "main";

// Inside the desktop shell; without it the page runs as the interface preview.
export function isDesktop(): boolean {
  return window.__TELLAN_DESKTOP__ === true && typeof window.__TELLAN_IPC__?.invoke === "function";
}

export class ShellUnavailableError extends Error {
  constructor(command: string) {
    super(`${command}: the desktop shell is not available`);
    this.name = "ShellUnavailableError";
  }
}

// A raw call over the bridge; the promise rejects with the error value unchanged.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = window.__TELLAN_IPC__;
  if (!isDesktop() || !ipc) return Promise.reject(new ShellUnavailableError(command));
  return ipc.invoke(command, args) as Promise<T>;
}

export type WindowOperation = "minimize" | "toggle_maximize" | "close" | "start_dragging";

export function windowOperation<T = void>(operation: WindowOperation): Promise<T> {
  return invoke<T>(`plugin:window|${operation}`, { label: MAIN_WINDOW });
}

export interface CommandError {
  code: string;
  message: string;
}

// The shape of the command wrapper, so views can be given a stand-in.
export type CommandCall = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const AUTH_INVALIDATED_EVENT = "tellan-auth-invalidated";

function isCommandError(value: unknown): value is CommandError {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as CommandError).code === "string" &&
    typeof (value as CommandError).message === "string"
  );
}

// The program's error as an object where it has one: a text error is read as JSON.
export function readCommandError(error: unknown): unknown {
  if (typeof error !== "string") return error;
  try {
    const parsed: unknown = JSON.parse(error);
    return isCommandError(parsed) ? parsed : error;
  } catch {
    return error;
  }
}

// The application's command wrapper: a sign-in that has lapsed makes the interface read
// the sign-in state again; the error itself is passed on.
export async function callCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (raw) {
    const error = readCommandError(raw);
    if (
      !command.startsWith("auth_") &&
      isCommandError(error) &&
      (error.code === "AUTH_REQUIRED" || error.code === "AUTH_EXPIRED")
    ) {
      window.dispatchEvent(new CustomEvent(AUTH_INVALIDATED_EVENT, { detail: { command, code: error.code } }));
    }
    throw error;
  }
}

// The address of a value under one of the program's data schemes, formed by the shell.
export function schemeAddress(value: string, scheme: "tellan-raster" | "tellan-data" | "tellan-terrain"): string {
  const ipc = window.__TELLAN_IPC__;
  if (!isDesktop() || !ipc) throw new ShellUnavailableError(scheme);
  return ipc.convertFileSrc(value, scheme);
}
