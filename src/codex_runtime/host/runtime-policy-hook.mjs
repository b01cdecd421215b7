// The execution policy's lifecycle hook: Codex runs it before and after each built-in tool;
// it hands the event to the agent host's policy endpoint and writes the decision back. Every
// failure blocks the tool (exit code 2): the policy fails closed. The hook holds no secret: the
// endpoint knows it by its process and by the run of the hook that Codex reported.
import fs from "node:fs";
import { startedAsProgram } from "./codex-home.mjs";

export const HOOK_LIMIT_MS = 8000;

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on("data", (chunk) => chunks.push(Buffer.from(chunk)));
    stream.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    stream.on("error", reject);
  });
}

// The decision for one event, or a thrown error whose message says why there is none.
export async function policyDecision(event, endpointFile, { fetchImpl = fetch, limitMs = HOOK_LIMIT_MS } = {}) {
  let endpoint;
  try {
    endpoint = JSON.parse(fs.readFileSync(endpointFile, "utf8"));
  } catch {
    throw new Error("Execution policy unavailable");
  }
  if (typeof endpoint?.url !== "string" || !/^http:\/\/127\.0\.0\.1:\d+\//.test(endpoint.url)) throw new Error("Execution policy endpoint invalid");
  let answer;
  try {
    answer = await fetchImpl(endpoint.url, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: event,
      signal: AbortSignal.timeout(limitMs),
    });
  } catch {
    throw new Error("Execution policy unavailable");
  }
  if (!answer.ok) throw new Error("Execution policy unavailable");
  const decision = await answer.json().catch(() => {
    throw new Error("Execution policy answer invalid");
  });
  if (decision === null || typeof decision !== "object" || Array.isArray(decision)) throw new Error("Execution policy answer invalid");
  return decision;
}

// Runs the hook; resolves with its exit code.
export async function runPolicyHook(endpointFile, { stdin = process.stdin, stdout = process.stdout, stderr = process.stderr, ...options } = {}) {
  try {
    const event = await readAll(stdin);
    const decision = await policyDecision(event, endpointFile, options);
    stdout.write(JSON.stringify(decision));
    return 0;
  } catch (error) {
    stderr.write(`Tellan execution preflight failed: ${error?.message ?? error}\n`);
    return 2;
  }
}

if (startedAsProgram(import.meta.url)) {
  runPolicyHook(process.argv[2]).then((code) => {
    process.exitCode = code;
  });
}
