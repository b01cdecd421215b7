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
// Large calls arrive here as POST requests; the stand-in answers as the shell does.
const fetched = [];
const fetch = async (url, init) => {
  const body = typeof init.body === "string" ? init.body : Array.from(init.body);
  fetched.push({ url, method: init.method, headers: init.headers, size: body.length });
  const cmd = decodeURIComponent(url.slice(url.lastIndexOf("/") + 1));
  const reply = cmd === "big_refused" ? { status: 413, text: "too large" }
    : cmd === "big_failing" ? { status: 200, outcome: "reject", text: JSON.stringify({ code: "X_FAILED" }) }
    : { status: 200, outcome: "resolve", text: JSON.stringify(typeof body === "string" ? JSON.parse(body).args.tail : body.length) };
  return { status: reply.status, text: async () => reply.text,
           headers: { get: (name) => (name === "Tellan-IPC-Reply" ? reply.outcome : null) } };
};
const window = {
  fetch,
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
const context = vm.createContext({ window, btoa, console, JSON, Promise, Map, Object, String, Uint8Array, ArrayBuffer, Boolean,
                                  performance, queueMicrotask, setTimeout });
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
    // A batch, as the shell sends it: one JSON text of id, payload pairs.
    window.__TELLAN_IPC_DELIVER_BATCH__(JSON.stringify([channel.id, { n: 5, s: "a\"b\u2028" }, channel.id, [6]]));
    // Several batches in one call, as the shell sends what waited while its last call was out.
    window.__TELLAN_IPC_DELIVER_BATCH__(JSON.stringify([channel.id, 7]), JSON.stringify([channel.id, 8, channel.id, 9]));
    out.received = received;
    // A message that outlasts the task's share: what follows waits, batch texts and single
    // messages in the order they came, and an answer settles only after all of them.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const ordered = [];
    const slow = new ipc.Channel((m) => {
      ordered.push(m);
      if (m === 0) for (const end = performance.now() + 20; performance.now() < end;);
    });
    window.__TELLAN_IPC_DELIVER_BATCH__(JSON.stringify([slow.id, 0, slow.id, 1]), JSON.stringify([slow.id, 2]));
    window.__TELLAN_IPC_DELIVER__(slow.id, 3);
    window.__TELLAN_IPC_DELIVER_BATCH__(JSON.stringify([slow.id, 4]));
    out.heldBack = ordered.length;
    await ipc.invoke("after_slow").catch(() => {});
    out.ordered = ordered;
    await ipc.invoke("raw_bytes", new Uint8Array([0, 1, 2, 255])).catch(() => {});
    const settle = (promise) => promise.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
    const filler = "x".repeat(140000);
    out.big = await settle(ipc.invoke("plugin:window|is_maximized", { filler, tail: 5 }));
    out.bigBytes = await settle(ipc.invoke("big_bytes", new Uint8Array(100000)));
    out.bigFailing = await settle(ipc.invoke("big_failing", { filler }));
    out.bigRefused = await settle(ipc.invoke("big_refused", { filler }));
    out.fetched = fetched;
    out.posted = posted;
    out.url = ipc.convertFileSrc("a b/c?d", "tellan-raster");
    out.frozen = Object.isFrozen(ipc);
    try { window.__TELLAN_IPC__ = null; } catch (e) { /* read-only */ }
    out.replaceable = window.__TELLAN_IPC__ !== ipc;
  }
  process.stdout.write(JSON.stringify(out));
})();
