// Runs in the program's page: signed out, sign-in through the browser, the account's calls in
// both processes, sign-out. Gives every answer as it came, as JSON text.
const ipc = window.__TELLAN_IPC__;
const settle = async (cmd, args) => {
  try { return { ok: true, value: await ipc.invoke(cmd, args) }; }
  catch (error) { return { ok: false, value: error }; }
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Ranges are answered by this process; jobs_list is routed to the background runtime.
const accountCalls = async () => ({
  ranges: await settle("boundaries_list", { conversationId: "conversation-e2e-1" }),
  jobs: await settle("jobs_list", {}),
});
const connected = (s) => s.ok && s.value && s.value.state === "connected";
const out = {};
out.before = await settle("auth_status", {});
out.signedOut = await accountCalls();
out.begin = await settle("auth_begin", { restart: false });
let status = out.begin;
// The browser follows the redirects on its own; wait for the flow to end.
for (let i = 0; i < 1800 && !connected(status) && !(status.ok && status.value.state === "disconnected"); i++) {
  await pause(100);
  status = await settle("auth_status", {});
}
out.after = status;
out.profile = await settle("account_profile", { accountId: "user-1" });
out.signedIn = await accountCalls();
out.logout = await settle("auth_logout", {});
out.signedOutAgain = await accountCalls();
return JSON.stringify(out);
