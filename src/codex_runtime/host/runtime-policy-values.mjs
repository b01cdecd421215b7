// Values the execution policy's parts share: a value's canonical JSON and its SHA-256 keys,
// refusals, and a native connector call in its canonical form.
import { createHash } from "node:crypto";

import { TELLAN_POLICY } from "./runtime-policy-tellan.mjs";

const VOLATILE = new Set(["readAt", "observedAt", "durationMs", "createdAt", "updatedAt", "requestId", "callId"]);

function sortKeys(value, drop) {
  if (value === undefined) return null;
  if (Array.isArray(value)) return value.map((item) => sortKeys(item, drop));
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const key of Object.keys(value).sort()) {
    if (drop && VOLATILE.has(key)) continue;
    out[key] = sortKeys(value[key], drop);
  }
  return out;
}

export const sha256 = (text) => createHash("sha256").update(text).digest("hex");

// SHA-256 of the value's JSON, keys sorted and the time and request keys dropped at every depth.
export function hash(value) {
  return sha256(JSON.stringify(sortKeys(value, true)));
}

// A value hashed whole (a tool's arguments, its schema, a question asked): a key named like
// a time or request key is still part of it.
export function argumentsHash(args) {
  return sha256(JSON.stringify(sortKeys(args, false)));
}

// The key of an operation: the goal and its revision, the tool and its arguments (kept whole).
export function operationKey(goalId, goalRevision, tool, args) {
  return sha256(JSON.stringify([goalId, goalRevision, tool, sortKeys(args, false)]));
}

// A value's JSON with its keys sorted: equal values give equal texts.
export const json = (v) => JSON.stringify(sortKeys(v, false));

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// A native connector's tool called through mcp_call counts as that tool, with its own
// arguments and the result inside the call's envelope.
export function canonicalCall(tool, args, result) {
  if (tool !== "mcp_call" || !TELLAN_POLICY.nativeConnectors.includes(args?.connectorId) || typeof args?.toolName !== "string") {
    return [tool, args, result];
  }
  const inner = isObject(result) && result.connectorId !== undefined && "result" in result ? result.result : result;
  return [args.toolName, args.arguments ?? {}, inner];
}

export function refusal(code, message, extra = {}) {
  return { error: code, message, runtimePolicy: true, ...extra };
}
