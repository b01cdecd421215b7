// What the host reads and writes: the lines of a stream, a JSON object of one, an error
// with a code, a request body read to a limit, and a Codex notification as the program's event.

// Calls `onLine` with each line of `stream` (UTF-8, ended by "\n" or "\r\n"; a last line left
// without one when the stream ends), then `onEnd` once, when it ends or close() is called.
export function readLines(stream, onLine, onEnd = () => {}) {
  let pieces = [];
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    stream.off("data", onData);
    onEnd();
  };
  const line = (text) => onLine(text.endsWith("\r") ? text.slice(0, -1) : text);
  function onData(chunk) {
    if (typeof chunk === "string") chunk = Buffer.from(chunk);
    let start = 0;
    let at;
    while (open && (at = chunk.indexOf(10, start)) !== -1) {
      if (pieces.length) {
        pieces.push(chunk.subarray(start, at));
        const whole = Buffer.concat(pieces);
        pieces = [];
        line(whole.toString("utf8"));
      } else {
        line(chunk.toString("utf8", start, at));
      }
      start = at + 1;
    }
    if (open && start < chunk.length) pieces.push(chunk.subarray(start));
  }
  stream.on("data", onData);
  stream.once("end", () => {
    if (open && pieces.length) line(Buffer.concat(pieces).toString("utf8"));
    pieces = [];
    close();
  });
  stream.once("close", close);
  return { close };
}

// A JSON object, or null for anything else.
export function parseObject(line) {
  try {
    const value = JSON.parse(line);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

export function codedError(code, message, extra = {}) {
  const error = new Error(message);
  error.code = code;
  Object.assign(error, extra);
  return error;
}

// Reads a request body, stopping one byte past the limit.
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.destroy();
        reject(codedError("BRIDGE_BODY", "Responses request too large"));
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// A Codex notification as the program's event line, from Codex's own text: its method and
// params as written, less the emittedAtMs Codex puts last (the program stamps its own). Only
// for a line holding nothing else; undefined otherwise.
const EMITTED_AT = ',"emittedAtMs":';
export function eventText(line, message, runId) {
  let keys = 0;
  let stamped = false;
  for (const key in message) {
    if (key === "emittedAtMs") stamped = true;
    else if (key !== "method" && key !== "params") return undefined;
    ++keys;
  }
  if (keys !== (stamped ? 3 : 2) || line[0] !== "{" || line[line.length - 1] !== "}") return undefined;
  let end = line.length - 1;
  if (stamped) {
    end = line.lastIndexOf(EMITTED_AT);
    if (end < 0 || !/^\d+$/.test(line.slice(end + EMITTED_AT.length, -1))) return undefined;
  }
  return `{"type":"event",${line.slice(1, end)},"runId":${JSON.stringify(runId)}}`;
}
