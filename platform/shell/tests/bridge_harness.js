// Runs the generated bridge script against a stand-in page and prints what it saw as JSON.
// Usage: node bridge_harness.js <bridge script file> <page origin>
"use strict";
const fs = require("fs");
const vm = require("vm");

const [script, origin] = [fs.readFileSync(process.argv[2], "utf8"), process.argv[3]];
const posted = [];
const replies = {
  desktop_runtime_capabilities: { ok: true, value: { ipcContract: 1 } },
  failing: { ok: false, value: { code: "X_FAILED", message: "no" } },
};
const window = {
  location: { origin },
  webkit: {
    messageHandlers: {
      tellan: {
        postMessage(text) {
          posted.push(JSON.parse(text));
          const { cmd } = JSON.parse(text);
          return Promise.resolve(JSON.stringify(replies[cmd] || { ok: false, value: `Command ${cmd} not allowed by ACL` }));
        },
      },
    },
  },
};
const context = vm.createContext({ window, btoa, console, JSON, Promise, Map, Object, String, Uint8Array, ArrayBuffer, Boolean });
vm.runInContext(script, context);
// A second injection into the same page changes nothing.
vm.runInContext(script, context);

(async () => {
  const out = { present: window.__TELLAN_DESKTOP__ === true, installed: Boolean(window.__TELLAN_IPC__) };
  if (out.installed) {
    const ipc = window.__TELLAN_IPC__;
    out.resolved = await ipc.invoke("desktop_runtime_capabilities");
    try { await ipc.invoke("failing", { a: 1 }); } catch (e) { out.rejected = e; }
    try { await ipc.invoke("plugin:window|maximize", { label: "main" }); } catch (e) { out.refused = e; }
    const received = [];
    const channel = new ipc.Channel((m) => received.push(m));
    await ipc.invoke("with_channel", { events: channel }).catch(() => {});
    window.__TELLAN_IPC_DELIVER__(channel.id, { n: 1 });
    window.__TELLAN_IPC_DELIVER__(channel.id, { n: 2 });
    const once = ipc.transformCallback((m) => received.push({ once: m }), true);
    window.__TELLAN_IPC_DELIVER__(once, 3);
    window.__TELLAN_IPC_DELIVER__(once, 4);
    out.received = received;
    await ipc.invoke("raw_bytes", new Uint8Array([0, 1, 2, 255])).catch(() => {});
    out.posted = posted;
    out.url = ipc.convertFileSrc("a b/c?d", "tellan-raster");
    out.frozen = Object.isFrozen(ipc);
    try { window.__TELLAN_IPC__ = null; } catch (e) { /* read-only */ }
    out.replaceable = window.__TELLAN_IPC__ !== ipc;
  }
  process.stdout.write(JSON.stringify(out));
})();
