// node used_home.mjs PROGRAM COUNT ORIGIN: fills the home this process's environment names as
// a user fills it, through the program's own window: the account signs in with the identity
// service at ORIGIN (the loopback service fixture), then COUNT conversations are made with the
// page's "new conversation" menu entry, each kept by the page's own store, and each gets a
// scheduled AI task through the page's command bridge (paused, as the enabled ones are
// limited; its first run a day ahead). The program runs
// under WebKitWebDriver (its test automation switch) and is ended once the page has stored
// them. The data folder is TELLAN_AGENT_DATA_DIR; the Secret Service of the session keeps the
// account's tokens.
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { WAIT_MS, located, pageInvoke, session, startDriver, startupGone, storedConversations, windowUi } from "../../frontend/window-tests/harness.mjs";

const [program, countText, origin] = process.argv.slice(2);
const count = Number(countText);
const data = process.env.TELLAN_AGENT_DATA_DIR;
if (!program || !(count > 0) || !origin || !data) {
  console.error("usage: TELLAN_AGENT_DATA_DIR=... node used_home.mjs PROGRAM COUNT ORIGIN");
  process.exit(2);
}

// The ids of the conversations the page's store holds.
async function conversationIds(driver) {
  return ((await storedConversations(driver))?.conversations ?? []).map((conversation) => conversation.id);
}

// The screen the page shows: the sign-in screen's state, or "workspace".
function screen(driver) {
  return driver.executeScript(
    "const e = document.querySelector('.sign-in'); return e ? e.dataset.authState : document.querySelector('.workspace') ? 'workspace' : null;",
  );
}

mkdirSync(data, { recursive: true });
writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: origin, gatewayOrigin: origin }));
// The browser follows the authorisation redirects to the program's callback.
const browser = join(data, "..", "browser");
writeFileSync(browser, "#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null \"$1\"\n", { mode: 0o755 });
const driver = await startDriver({ ...process.env, BROWSER: browser });
const window = session(driver.url, ["--test-automation"], program);
try {
  const ui = windowUi(window);
  await window.wait(async () => ["disconnected", "workspace"].includes(await screen(window)), WAIT_MS, "no sign-in screen");
  await startupGone(window);
  ui.english = (await window.executeScript("return document.documentElement.lang")) === "en";
  if ((await screen(window)) !== "workspace") await ui.click(ui.byText("登录", "Sign in"));
  await window.wait(async () => (await screen(window)) === "workspace", WAIT_MS, "the account did not sign in");
  const before = (await conversationIds(window)).length;
  const newConversation = ui.byText("新会话", "New conversation");
  for (let made = 0; made < count; made++) await (await located(window, newConversation)).click();
  const wanted = before + count;
  await window.wait(async () => (await conversationIds(window)).length >= wanted, WAIT_MS, `the page did not store ${wanted} conversations`);
  const conversations = await conversationIds(window);
  const nextRunAt = new Date(Date.now() + 24 * 3600 * 1000).toISOString();
  let tasks = 0;
  for (const [index, conversationId] of conversations.entries()) {
    const made = await pageInvoke(window, "ai_schedules_create", {
      conversationId, name: `Weekly summary ${index + 1}`, prompt: "Summarise what changed in the workspace this week.",
      nextRunAt, repeatSeconds: 7 * 24 * 3600, executionId: `bench-${index}`, history: [],
    });
    if (!made.ok) throw new Error(`ai_schedules_create: ${JSON.stringify(made.error)}`);
    const paused = await pageInvoke(window, "ai_schedules_set_enabled", { scheduleId: made.value.scheduleId, enabled: false, nextRunAt: null });
    if (!paused.ok) throw new Error(`ai_schedules_set_enabled: ${JSON.stringify(paused.error)}`);
    tasks++;
  }
  console.log(`${conversations.length} conversations and ${tasks} scheduled tasks stored`);
} finally {
  await window.quit().catch(() => {});
  await driver.stop();
}
