// Program events delivered to this page through the shell's event listener.

export type Unsubscribe = () => void;
// Subscribes to one program event; the shape views take, so tests can give a stand-in.
export type Subscribe = (event: string, handler: (payload: unknown) => void) => Unsubscribe;

export const listenEvent: Subscribe = (event, handler) => {
  const ipc = window.__TELLAN_IPC__;
  if (!ipc || typeof ipc.transformCallback !== "function") return () => undefined;
  const callback = ipc.transformCallback((message) => handler((message as { payload?: unknown })?.payload ?? null));
  const id = ipc.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  return () => {
    void id.then((eventId) => ipc.invoke("plugin:event|unlisten", { event, eventId })).catch(() => undefined);
  };
};
