// The execution checkpoint on disk: one state file written whole or appended to, the decision
// log, the stored results of side effects, and the bounds of what is kept.
import fs from "node:fs";
import path from "node:path";

const CHECKPOINT = "execution-checkpoint.json";
const DECISIONS = "execution-decisions.jsonl";
export const RESULTS = "execution-results";
// How long a read's checkpoint change and decisions wait to be written with the ones after.
export const QUEUED_WRITE_MS = 1000;

// Writes a text to a file opened with `flags`; durable: and waits for the disk.
function writeThrough(file, flags, text, durable) {
  const fd = fs.openSync(file, flags, 0o600);
  try {
    fs.writeSync(fd, text);
    if (durable) fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Writes a state file whole through a ".tmp" file that then replaces it.
export function writeReplacing(file, text, durable = true) {
  const temporary = `${file}.tmp`;
  writeThrough(temporary, "w", text, durable);
  fs.renameSync(temporary, file);
}

// Appends a text to a state file; durable: and waits for the disk.
export function appendTo(file, text, durable = true) {
  writeThrough(file, "a", text, durable);
}

// A state file written as a first line that holds the whole state and appended lines that
// each hold one change after it: the parsed first line, the changes, and whether the text
// ends a line (a file written whole before changes were appended does not). A last line cut
// off by a crash is no change.
export function readAppended(file) {
  const text = fs.readFileSync(file, "utf8");
  const lines = text.split("\n").filter((line) => line !== "");
  const changes = [];
  lines.slice(1).forEach((line, i) => {
    try {
      changes.push(JSON.parse(line));
    } catch (error) {
      if (i !== lines.length - 2) throw error;
    }
  });
  return { state: JSON.parse(lines[0] ?? ""), changes, ended: text.endsWith("\n") };
}

// Beyond these counts the oldest settled entries of a kind leave the checkpoint.
const KEPT = { coreOperations: 32, operations: 256, evidence: 256, failures: 64, discoveryPages: 100 };
// Bytes of appended operation changes after which the checkpoint is written whole again.
const APPENDED_LIMIT = 64 * 1024;

// Removes the oldest of the entries `droppable` picks while more than `kept` of them are
// left; their keys.
function dropOldest(entries, droppable, kept) {
  const keys = Object.keys(entries).filter((key) => droppable(entries[key]));
  const gone = keys.slice(0, Math.max(0, keys.length - kept));
  for (const key of gone) delete entries[key];
  return gone;
}

function emptyCheckpoint() {
  return {
    version: 1, revision: 1, conversation: null, goal: null, requirements: {}, operations: {}, failures: {}, evidence: {},
    nativeResources: {}, run: null, metrics: { executed: 0, reused: 0, blocked: 0, retries: 0, strategyReviews: 0 },
    stagnation: 0, stagnationBucket: null, contract: null, capabilitiesHash: null, discovered: {}, discoveryRevision: null,
    discoveryPages: {}, latestUserInput: null, planningOutputRevision: null, lastDecision: null, connectionsRevision: null,
  };
}

// The checkpoint of one conversation and the policy's decision log, kept in `home`.
export class PolicyCheckpoint {
  constructor(home, { now = () => Date.now(), queuedWriteMs = QUEUED_WRITE_MS } = {}) {
    this.home = home;
    this.now = now;
    this.queuedWriteMs = queuedWriteMs;
    this.flushTimer = null;
    this.saveQueued = false;
    this.decisions = [];
    fs.mkdirSync(home, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(home, RESULTS), { recursive: true, mode: 0o700 });
    this.file = path.join(home, CHECKPOINT);
    // Bytes of operation changes appended since the checkpoint was last written whole, and
    // whether one of them was waited for on the disk.
    this.appended = 0;
    this.appendedDurably = false;
    let stored = null;
    try {
      stored = readAppended(this.file);
    } catch (error) {
      if (error?.code !== "ENOENT") throw error;
    }
    const loaded = stored?.state;
    if (loaded && loaded.version !== 1) throw new Error("Unsupported checkpoint version");
    this.checkpoint = loaded ?? emptyCheckpoint();
    for (const change of stored?.changes ?? []) {
      for (const [key, op] of Object.entries(change.operations ?? {})) this.putOperation(key, op);
      if (change.lastDecision) this.checkpoint.lastDecision = change.lastDecision;
    }
    // A side effect pending at a crash has an open outcome, never a permission to resend.
    let changed = Boolean(stored && (stored.changes.length || !stored.ended));
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.state === "pending") {
        op.state = "unknown";
        op.recovery = "reconcile";
        changed = true;
      }
    }
    if (changed || !loaded) this.save();
  }

  // A change that makes calls produced before it stale.
  raiseRevisions() {
    const c = this.checkpoint;
    c.revision += 1;
    if (c.goal) c.goal.revision += 1;
  }

  // A copy of the checkpoint as it stands.
  view() {
    return structuredClone(this.checkpoint);
  }

  // Every change a crash must not lose (side effects and the run's own changes) is written
  // at once and waits for the disk, after the decisions queued before it. A read's result and
  // decisions leave nothing to recover: they wait up to a second to go in one write with the
  // reads after them, as replacing the checkpoint can wait milliseconds on the disk's
  // writeback, and once a call it held up the calls behind it.
  save(durable = true) {
    if (!durable) {
      this.saveQueued = true;
      this.queueFlush();
      return;
    }
    this.saveQueued = false;
    this.writeDecisions(false);
    this.writeWhole(true);
  }

  // Replacing changes appended and waited for waits for the disk too.
  writeWhole(durable) {
    this.prune();
    writeReplacing(this.file, `${JSON.stringify(this.checkpoint)}\n`, durable || this.appendedDurably);
    this.appended = 0;
    this.appendedDurably = false;
  }

  // A change of operations alone (a built-in call's): appended to the checkpoint file after
  // the decisions before it; the file is written whole again once the appended changes have
  // grown.
  saveOperations(keys, durable = true) {
    if (this.appended >= APPENDED_LIMIT) return this.save(durable);
    const c = this.checkpoint;
    const dropped = this.pruneOperations(false);
    const operations = Object.fromEntries([...keys, ...dropped].map((key) => [key, c.operations[key] ?? null]));
    const line = `${JSON.stringify({ operations, lastDecision: c.lastDecision })}\n`;
    this.writeDecisions(false);
    appendTo(this.file, line, durable);
    this.appended += Buffer.byteLength(line);
    this.appendedDurably ||= durable;
  }

  // An operation stored as the newest (null removes it).
  putOperation(key, op) {
    const operations = this.checkpoint.operations;
    delete operations[key];
    if (op) operations[key] = op;
  }

  // The oldest settled operations beyond their bound, built-in ones only unless `all`, leave
  // with their stored results; their keys.
  pruneOperations(all = true) {
    const c = this.checkpoint;
    const settled = (op) => op.state !== "pending" && op.state !== "unknown";
    const core = (op) => String(op.tool).startsWith("core:");
    const dropped = dropOldest(c.operations, (op) => core(op) && settled(op), KEPT.coreOperations);
    if (all) {
      for (const key of dropOldest(c.operations, (op) => !core(op) && settled(op), KEPT.operations)) {
        fs.rmSync(path.join(this.home, RESULTS, `${key}.json`), { force: true });
        dropped.push(key);
      }
    }
    return dropped;
  }

  // What the checkpoint keeps is bounded. Unresolved operations, the evidence of resources,
  // of an accepted goal and the goal's verified evidence always stay; the oldest of the rest go.
  prune() {
    const c = this.checkpoint;
    this.pruneOperations(true);
    const goalId = c.goal?.id ?? null;
    const needed = new Set([...(c.goal?.acceptedEvidence ?? []), ...Object.values(c.nativeResources ?? {}).map((r) => r.evidenceId)]);
    dropOldest(c.evidence, (e) => !needed.has(e.id) && !(e.verified && e.goalId === goalId), KEPT.evidence);
    dropOldest(c.failures, () => true, KEPT.failures);
    dropOldest(c.discoveryPages, () => true, KEPT.discoveryPages);
  }

  queueFlush() {
    if (this.flushTimer) return;
    this.flushTimer = setTimeout(() => this.flush(), this.queuedWriteMs);
    this.flushTimer.unref();
  }

  // Writes what is queued now.
  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.writeDecisions(false);
    if (!this.saveQueued) return;
    this.saveQueued = false;
    this.writeWhole(false);
  }

  // The decisions not yet written, in their order, in one append.
  writeDecisions(durable) {
    if (!this.decisions.length) return;
    const text = this.decisions.join("");
    this.decisions = [];
    const fd = fs.openSync(path.join(this.home, DECISIONS), "a", 0o600);
    try {
      fs.writeSync(fd, text);
      if (durable) fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  }

  log(kind, fields = {}, durable = true) {
    const c = this.checkpoint;
    const entry = { version: 1, revision: c.revision, goalId: c.goal?.id ?? null, runId: c.run?.id ?? null, at: this.now(), kind, ...fields };
    c.lastDecision = entry;
    this.decisions.push(JSON.stringify(entry) + "\n");
    if (durable) this.writeDecisions(true);
    else this.queueFlush();
  }

  storedResult(op) {
    if (op.result !== undefined) return structuredClone(op.result);
    try {
      return JSON.parse(fs.readFileSync(path.join(this.home, RESULTS, `${op.resultRef}.json`), "utf8"));
    } catch {
      return null;
    }
  }
}
