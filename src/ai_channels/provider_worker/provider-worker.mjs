// The provider worker's entry: one generation per process. It reads the native side's lines
// on standard input and writes its own on standard output; it never sees the key or the
// destination, so every exchange is one "http" line answered by the native side.
import { createInterface } from 'node:readline';
import { generateProvider, incompleteGeneration, responseHeaders } from './provider-adapter.mjs';

const write = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);

const queue = [];
let ended = false;
let failed = false;
let wake = null;
let pendingHeaders = null;
let started = false;

function notify() {
  const w = wake;
  wake = null;
  w?.();
}

function failHeaders(message) {
  const p = pendingHeaders;
  pendingHeaders = null;
  p?.reject(new Error(message));
}

const body = {
  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (queue.length) {
        write({ type: 'ack' });
        yield queue.shift();
        continue;
      }
      if (failed) throw new Error('Native transport failed');
      if (ended) return;
      await new Promise((resolve) => {
        wake = resolve;
      });
    }
  },
  getReader() {
    const iterator = this[Symbol.asyncIterator]();
    return {
      read: () => iterator.next(),
      cancel: async () => {
        ended = true;
        notify();
      },
      releaseLock: () => {},
    };
  },
};

function exchange({ body: text }) {
  write({ type: 'http', body: JSON.parse(text) });
  return new Promise((resolve, reject) => {
    pendingHeaders = { resolve, reject };
  });
}

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });

function stop() {
  input.close();
  process.stdin.destroy();
}

async function run(line) {
  const snapshot = line.snapshot ?? {};
  const generationId = typeof line.generationId === 'string' ? line.generationId : '';
  try {
    const generation = await generateProvider(snapshot, 'native-managed', line.request, {
      generationId,
      onDelta: (part, text) => write({ type: 'delta', part, text }),
      onWire: (event, data) => write({ type: 'wire', event, data }),
      exchange,
    });
    write({ type: 'result', generation });
  } catch (error) {
    if (error?.receipt) write({ type: 'result', generation: incompleteGeneration(snapshot, generationId, error) });
    else
      write({
        type: 'failed',
        code: typeof error?.code === 'string' ? error.code : 'PROVIDER_UNAVAILABLE',
        status: Number.isInteger(error?.status) ? error.status : null,
        diagnostic: error?.diagnostic ?? null,
      });
  } finally {
    stop();
  }
}

input.on('line', (text) => {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    process.exitCode = 1;
    stop();
    ended = true;
    notify();
    failHeaders('Native transport ended');
    return;
  }
  switch (line?.type) {
    case 'headers': {
      const p = pendingHeaders;
      pendingHeaders = null;
      const headers = responseHeaders(line.contentType, line.safeHeaders);
      p?.resolve({ ok: line.status >= 200 && line.status <= 299, status: line.status, headers, body });
      break;
    }
    case 'chunk':
      queue.push(Buffer.from(typeof line.data === 'string' ? line.data : '', 'base64'));
      notify();
      break;
    case 'end':
      ended = true;
      notify();
      break;
    case 'error':
      failed = true;
      failHeaders('Native transport failed');
      notify();
      break;
    case 'start':
      if (!started) {
        started = true;
        run(line);
      }
      break;
    default:
      break;
  }
});

input.on('close', () => {
  ended = true;
  notify();
  failHeaders('Native transport ended');
});
