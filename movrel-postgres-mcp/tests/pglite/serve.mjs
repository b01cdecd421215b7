// PostgreSQL in WebAssembly with the vector extension, served on a free
// loopback port to libpq clients. Runs the SQL file given as its argument
// first, then writes "listening on 127.0.0.1:<port>" to standard error.
// It takes one connection at a time.
import { readFileSync } from "node:fs";
import { PGlite } from "@electric-sql/pglite";
import { vector } from "@electric-sql/pglite/vector";
import { PGLiteSocketServer } from "@electric-sql/pglite-socket";

const db = await PGlite.create({ extensions: { vector } });
await db.exec("CREATE EXTENSION IF NOT EXISTS vector");
if (process.argv[2]) await db.exec(readFileSync(process.argv[2], "utf8"));
const server = new PGLiteSocketServer({ db, host: "127.0.0.1", port: 0 });
await server.start();
process.stderr.write(`listening on ${server.getServerConn()}\n`);

// The database lives in memory: nothing to keep at a stop.
process.on("SIGTERM", () => process.exit(0));
process.on("SIGINT", () => process.exit(0));
