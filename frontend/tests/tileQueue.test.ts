// The queue of map tile commands: a limit in flight, failures retried once without blocking.
import { describe, expect, it } from "vitest";
import { TileMissingError, TileQueue, tileImageAddress } from "../src/map/tileQueue";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe("tile queue", () => {
  it("keeps at most six commands in flight and starts the rest in order", async () => {
    const queue = new TileQueue();
    const started: number[] = [];
    const answers = Array.from({ length: 10 }, () => deferred<string>());
    const requests = answers.map((answer, i) =>
      queue.request(() => {
        started.push(i);
        return answer.promise;
      }),
    );
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    expect(queue.queued()).toBe(4);
    answers[3].resolve("tile 3");
    await settle();
    expect(started).toEqual([0, 1, 2, 3, 4, 5, 6]);
    await expect(requests[3].promise).resolves.toBe("tile 3");
    for (const answer of answers) answer.resolve("done");
    await Promise.all(requests.map((r) => r.promise));
    expect(started).toHaveLength(10);
    expect(queue.inFlight()).toBe(0);
  });

  it("retries a failed tile once, behind the waiting ones, then reports it missing", async () => {
    const queue = new TileQueue(1);
    const order: string[] = [];
    let failures = 0;
    const failing = queue.request(() => {
      order.push("bad");
      failures++;
      return Promise.reject(new Error("MAP_TILE_NETWORK"));
    });
    const good = queue.request(() => {
      order.push("good");
      return Promise.resolve("png");
    });
    await expect(good.promise).resolves.toBe("png");
    const error = await failing.promise.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TileMissingError);
    expect(failures).toBe(2);
    expect(order).toEqual(["bad", "good", "bad"]);
    expect(queue.inFlight()).toBe(0);
  });

  it("succeeds on the retry", async () => {
    const queue = new TileQueue();
    let attempts = 0;
    const request = queue.request(() => (++attempts === 1 ? Promise.reject(new Error("x")) : Promise.resolve("ok")));
    await expect(request.promise).resolves.toBe("ok");
    expect(attempts).toBe(2);
  });

  it("a cancelled waiting tile is never fetched", async () => {
    const queue = new TileQueue(1);
    const first = deferred<string>();
    let secondStarted = false;
    queue.request(() => first.promise);
    const second = queue.request(() => {
      secondStarted = true;
      return Promise.resolve("x");
    });
    second.cancel();
    await expect(second.promise).rejects.toThrow("cancelled");
    first.resolve("a");
    await settle();
    expect(secondStarted).toBe(false);
    expect(queue.inFlight()).toBe(0);
  });

  it.each([
    ["/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"],
    ["iVBORw0KGgo", "data:image/png;base64,iVBORw0KGgo"],
    ["UklGRiQAAABXRUJQ", "data:image/png;base64,UklGRiQAAABXRUJQ"],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
  ])("reads the answer %s as %s", (answer, address) => {
    expect(tileImageAddress(answer)).toBe(address);
  });
});
